// The firmware image on a bare emulated core, for the tests that run one of
// its functions alone: SRAM mapped, and the image's code and constants
// mapped and loaded where it links them. Initialised data (in SRAM) is left
// for the code under test to copy; no peripheral is mapped.
#ifndef TAVREL_TESTS_RUNTIME_IMAGE_ON_ENGINE_H
#define TAVREL_TESTS_RUNTIME_IMAGE_ON_ENGINE_H

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "cortex_m0.h"
#include "elf_image.h"

namespace tavrel::test {

// SRAM: 8 KiB at 0x2000_0000, so its top (the initial stack) is 0x2000_2000.
constexpr uint32_t kSramBase = 0x20000000u;
constexpr uint32_t kSramSize = 8u * 1024u;
constexpr uint32_t kSramTop = 0x20002000u;
constexpr uint32_t kThumbBit = 1u;

// Maps SRAM and loads `image` into `uc`; what failed, empty when nothing did.
inline std::string mapImage(uc_engine *uc, const tavrel::emu::ElfImage &image) {
  constexpr uint64_t kPage = 4096u;  // the engine maps whole pages
  if (uc_mem_map(uc, kSramBase, kSramSize, UC_PROT_ALL) != UC_ERR_OK) return "SRAM map";
  for (const tavrel::emu::ElfSegment &seg : image.segments()) {
    if (seg.data.empty() || seg.vaddr >= kSramBase) {
      continue;  // initialised data is copied by the code under test
    }
    const uint64_t base = seg.vaddr & ~(kPage - 1u);
    const uint64_t end = (uint64_t{seg.vaddr} + seg.data.size() + kPage - 1u) & ~(kPage - 1u);
    if (uc_mem_map(uc, base, end - base, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
        uc_mem_write(uc, seg.vaddr, seg.data.data(), seg.data.size()) != UC_ERR_OK) {
      return "segment at 0x" + std::to_string(seg.vaddr);
    }
  }
  return {};
}

}  // namespace tavrel::test

#endif  // TAVREL_TESTS_RUNTIME_IMAGE_ON_ENGINE_H
