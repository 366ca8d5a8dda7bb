// What a guest store to SRAM costs in the CPU engine, against a load, with
// one property of the engine's set-up changed at a time from the board's
// (not a test; docs/emulator.md, "The engine's memory layout"). The guest
// code is a loop of one access, a subtract and a branch, in flash.
//
//   tavrel-store-probe                   all variants, timed, alternating
//   tavrel-store-probe VARIANT PASSES    one variant, for an instruction
//                                        counter (run it at two PASSES and
//                                        take the difference)
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cortex_m0.h"
#include "printable.h"
#include "stm32g031xx.h"

using namespace tavrel::emu;

namespace {

// Thumb encodings of the loop: the access through r0 (r1 the data), then
// `subs r2, #1`, `bne` back to the access, and `b .` where the run ends.
constexpr uint16_t kStrR1R0 = 0x6001u;
constexpr uint16_t kLdrR1R0 = 0x6801u;
constexpr uint16_t kSubsR2One = 0x3A01u;
constexpr uint16_t kBneBack3 = 0xD1FCu;  // to the halfword 6 bytes before its own
constexpr uint16_t kBSelf = 0xE7FEu;
constexpr uint32_t kLoopEnd = 6;  // the `b .` after the three halfwords

// An SRAM word on a page of its own (the engine's pages are 1 KiB), and one
// on the first page, beside code placed there.
constexpr uint32_t kDataWord = SRAM_BASE + 0x1000u;
constexpr uint32_t kWordBesideCode = SRAM_BASE + 0x100u;

struct Variant {
  const char *name;
  const char *what;
};
const Variant kVariants[] = {
    {"store", "the board's set-up: flash, then SRAM through mapSram"},
    {"load", "the same set-up, a load instead of the store"},
    {"store-no-spacer", "SRAM mapped right after flash, no spacer"},
    {"store-engine-memory", "SRAM in the engine's own memory (uc_mem_map), spacer kept"},
    {"store-bad-access-hook", "with the board's hook for refused accesses"},
    {"store-4k-pages", "the engine's page size set to 4 KiB"},
    {"store-beside-code", "the loop itself in SRAM, storing to its own page"},
};

bool known(const std::string &v) {
  return std::any_of(std::begin(kVariants), std::end(kVariants),
                     [&](const Variant &k) { return v == k.name; });
}

bool refuseAll(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) { return false; }

class Probe {
 public:
  explicit Probe(const std::string &variant)
      : uc_(open(variant)), flash_(FLASH_SIZE_G031X8, 0xFFu), sram_(SRAM_SIZE, 0u) {
    uc_engine *uc = uc_.get();
    checkEngine(
        uc_mem_map_ptr(uc, FLASH_BASE, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
    if (variant == "store-no-spacer") {
      checkEngine(uc_mem_map_ptr(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram_.data()), "map SRAM");
    } else if (variant == "store-engine-memory") {
      constexpr uint32_t kSpacerBase = 0x60000000u, kSpacerSize = 0x100000u;
      checkEngine(uc_mem_map(uc, kSpacerBase, kSpacerSize, UC_PROT_READ), "map spacer");
      checkEngine(uc_mem_map(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL), "map SRAM");
      checkEngine(uc_mem_unmap(uc, kSpacerBase, kSpacerSize), "unmap spacer");
    } else {
      mapSram(uc, sram_.data());
    }
    if (variant == "store-bad-access-hook") {
      uc_hook h;
      checkEngine(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                              reinterpret_cast<void *>(refuseAll), nullptr, 1, 0),
                  "bad access hook");
    }
    const bool inSram = variant == "store-beside-code";
    code_ = inSram ? SRAM_BASE : FLASH_BASE;
    data_ = inSram ? kWordBesideCode : kDataWord;
    const uint16_t loop[] = {variant == "load" ? kLdrR1R0 : kStrR1R0, kSubsR2One, kBneBack3,
                             kBSelf};
    checkEngine(uc_mem_write(uc, code_, loop, sizeof loop), "write the loop");
  }

  // Host seconds for `passes` passes of the loop.
  double run(uint32_t passes) {
    uc_engine *uc = uc_.get();
    uint32_t value = 0x5A5A5A5Au;
    uc_reg_write(uc, UC_ARM_REG_R0, &data_);
    uc_reg_write(uc, UC_ARM_REG_R1, &value);
    uc_reg_write(uc, UC_ARM_REG_R2, &passes);
    const auto t0 = std::chrono::steady_clock::now();
    checkEngine(uc_emu_start(uc, code_ | kThumbBit, code_ + kLoopEnd, 0, 0), "run the loop");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint32_t left = 1;
    uc_reg_read(uc, UC_ARM_REG_R2, &left);
    if (left != 0) throw std::runtime_error("the loop stopped early");
    return s;
  }

 private:
  static Engine open(const std::string &variant) {
    if (variant != "store-4k-pages") return openCortexM0();
    // The page size can be set only before anything else is.
    uc_engine *uc = nullptr;
    checkEngine(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    Engine e(uc);
    checkEngine(uc_ctl_set_page_size(uc, 4096u), "page size");
    checkEngine(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
    return e;
  }

  Engine uc_;
  std::vector<uint8_t> flash_, sram_;
  uint32_t code_ = 0, data_ = 0;
};

constexpr uint32_t kTimedPasses = 2000000;
constexpr int kRounds = 5;

int table() {
  std::vector<std::vector<double>> ns(std::size(kVariants));
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
      Probe p(kVariants[i].name);
      ns[i].push_back(p.run(kTimedPasses) * 1e9 / kTimedPasses);
    }
  }
  std::printf("host ns a pass (one access, a subtract, a branch), median of %d rounds of %u:\n",
              kRounds, kTimedPasses);
  for (std::size_t i = 0; i < std::size(kVariants); ++i) {
    std::sort(ns[i].begin(), ns[i].end());
    std::printf("  %-22s %7.1f  %s\n", kVariants[i].name, ns[i][kRounds / 2], kVariants[i].what);
  }
  return 0;
}

}  // namespace

static int probeMain(int argc, char **argv) {
  static const char kUsage[] = "usage: tavrel-store-probe [VARIANT PASSES]\n";
  if (argc == 1) return table();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    for (const Variant &v : kVariants) std::printf("  %-22s %s\n", v.name, v.what);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "tavrel-store-probe: %d arguments, none or a variant and a count\n%s",
                 argc - 1, kUsage);
    return 2;
  }
  if (!known(argv[1])) {
    std::fprintf(stderr, "tavrel-store-probe: '%s': no such variant (see --help)\n",
                 printable(argv[1]).c_str());
    return 2;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long long passes = std::strtoull(argv[2], &end, 10);
  if (argv[2][0] < '1' || argv[2][0] > '9' || *end != '\0' || errno != 0 || passes > UINT32_MAX) {
    std::fprintf(stderr, "tavrel-store-probe: '%s': not a count of passes from 1 to %u\n",
                 printable(argv[2]).c_str(), UINT32_MAX);
    return 2;
  }
  Probe p(argv[1]);
  const double s = p.run(static_cast<uint32_t>(passes));
  std::printf("%s: %llu passes in %.3f s host, %.1f ns a pass\n", argv[1], passes, s,
              s * 1e9 / static_cast<double>(passes));
  return 0;
}

int main(int argc, char **argv) {
  try {
    return probeMain(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavrel-store-probe: %s\n", e.what());
    return 1;
  }
}
