// Fuzz target of the image loader and the board's symbols (libFuzzer).
// Any input must end in an ImageError naming the file or in an image that
// keeps every promise the board relies on; each promise is checked here on
// its own, and the board's own uses (copying segments into flash, reading
// the variable, painting the stack) are done on buffers of the chip's exact
// sizes so that the sanitizers catch a stray address.
//
// An input that starts with the ELF magic is the file itself. Any other
// input is a list of field edits to one of the seed images (edits()): byte
// mutations alone seldom give one field exactly the value at the end of
// flash or SRAM, where an off-by-one in a check would show.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_image.h"
#include "image_symbols.h"

#ifndef TAVREL_ELF_SEEDS
#error "TAVREL_ELF_SEEDS must name the seed corpus directory"
#endif

namespace {

using tavrel::emu::AddressRange;
using tavrel::emu::BoardSymbols;
using tavrel::emu::ElfImage;
using tavrel::emu::ElfSegment;
using tavrel::emu::ImageError;
using tavrel::emu::MemoryLayout;

const char *const kName = "fuzz.elf";

[[noreturn]] void broken(const char *what, uint64_t value) {
  std::fprintf(stderr, "promise broken: %s (0x%llX)\n", what,
               static_cast<unsigned long long>(value));
  std::abort();
}
void expect(bool ok, const char *what, uint64_t value = 0) {
  if (!ok) broken(what, value);
}

bool inRange(const AddressRange &r, uint64_t a, uint64_t len) {
  return a >= r.base && a + len <= r.end();
}

// An address in the flash alias as the same flash address (the loader's
// own mapping is not used to check the loader).
uint64_t flashAddress(const MemoryLayout &m, uint64_t a) {
  return a >= m.flashAlias && a < uint64_t{m.flashAlias} + m.flash.size
             ? a - m.flashAlias + m.flash.base
             : a;
}

// The chip's flash or SRAM as a buffer of its exact size, made once: a
// stray address runs into the same redzone as on a buffer made for each
// input, without 72 KiB allocated, filled and quarantined twice per input.
// What the buffers hold is never read; only their bounds matter.
std::vector<uint8_t> &chipBuffer(std::vector<uint8_t> &b, uint32_t size) {
  if (b.size() != size) b = std::vector<uint8_t>(size);  // its capacity exactly `size`
  return b;
}

void checkImage(const ElfImage &im, const MemoryLayout &m) {
  static std::vector<uint8_t> flashBuffer;
  std::vector<uint8_t> &flash = chipBuffer(flashBuffer, m.flash.size);
  std::vector<std::pair<uint64_t, uint64_t>> loads;
  std::vector<std::pair<uint64_t, uint64_t>> runs;  // in SRAM
  bool entryInCode = false;
  const uint32_t entry = m.entryIsThumbCode ? im.entry() & ~1u : im.entry();
  if (m.entryIsThumbCode) expect((im.entry() & 1u) != 0, "entry has the Thumb bit", im.entry());
  for (const ElfSegment &s : im.segments()) {
    const uint64_t size = s.data.size();
    expect(size > 0 && s.memsz >= size, "segment sizes", s.memsz);
    expect(uint64_t{s.vaddr} + s.memsz <= (uint64_t{1} << 32), "run range in the address space",
           s.vaddr);
    const uint64_t at = flashAddress(m, s.paddr);
    expect(inRange(m.flash, at, size), "load range in flash", s.paddr);
    std::memcpy(flash.data() + (at - m.flash.base), s.data.data(), size);
    for (const auto &l : loads)
      expect(at + size <= l.first || l.second <= at, "load ranges disjoint", s.paddr);
    loads.emplace_back(at, at + size);
    const uint64_t runAt = flashAddress(m, s.vaddr);
    if (inRange(m.flash, runAt, 0) && runAt < m.flash.end()) {
      expect(runAt == at && s.memsz == size, "flash segment runs where it is loaded", s.vaddr);
      if (runAt <= flashAddress(m, entry) && flashAddress(m, entry) < runAt + size)
        entryInCode = true;
    } else {
      expect(inRange(m.ram, s.vaddr, s.memsz), "run range in SRAM", s.vaddr);
      const uint64_t end = uint64_t{s.vaddr} + s.memsz;
      for (const auto &r : runs)
        expect(end <= r.first || r.second <= s.vaddr, "SRAM ranges disjoint", s.vaddr);
      runs.emplace_back(s.vaddr, end);
    }
  }
  expect(!im.segments().empty(), "something to load");
  expect(entryInCode, "entry in a flash segment", im.entry());
  // The lookups the board makes.
  (void)im.functionAt(im.entry());
  (void)im.loadWord(im.entry() & ~3u);
  (void)im.symbol("frequenza");
}

void checkSymbols(const BoardSymbols &s, const MemoryLayout &m) {
  static std::vector<uint8_t> sramBuffer;
  std::vector<uint8_t> &sram = chipBuffer(sramBuffer, m.ram.size);
  if (s.frequenza) {
    expect(*s.frequenza % 4 == 0 && inRange(m.ram, *s.frequenza, 4), "frequenza a word in SRAM",
           *s.frequenza);
    uint32_t v;
    std::memcpy(&v, sram.data() + (*s.frequenza - m.ram.base), sizeof v);
  }
  if (s.estack)
    expect(*s.estack > m.ram.base && *s.estack <= m.ram.end(), "_estack in SRAM", *s.estack);
  for (const auto &[a, b] : {std::pair(s.sdata, s.edata), std::pair(s.sbss, s.ebss)}) {
    expect(a.has_value() == b.has_value(), "bounds in pairs");
    if (a) expect(*a <= *b && inRange(m.ram, *a, *b - *a), "pair ordered in SRAM", *a);
  }
  if (s.minHeapSize) expect(*s.minHeapSize <= m.ram.size, "heap size plausible", *s.minHeapSize);
  if (s.minStackSize)
    expect(*s.minStackSize <= m.ram.size, "stack size plausible", *s.minStackSize);
  if (s.stackRegion) {
    const AddressRange &r = *s.stackRegion;
    expect(inRange(m.ram, r.base, r.size) && r.base % 4 == 0, "stack region in SRAM", r.base);
    // The region's whole words, as the board paints them, in one memset:
    // the sanitizer checks every byte of the range, as it did word by word.
    std::memset(sram.data() + (r.base - m.ram.base), 0xC5, r.size / 4 * 4);
  }
  for (const auto *h : {&s.handlers.errorHandler, &s.handlers.hardFault, &s.handlers.nmi,
                        &s.handlers.defaultHandler, &s.handlers.reset, &s.handlers.main}) {
    if (*h)
      expect(inRange(m.flash, flashAddress(m, (*h)->base), (*h)->size), "handler in flash",
             (*h)->base);
  }
  for (const std::string &w : s.warnings)
    expect(w.rfind(std::string(kName) + ": ", 0) == 0, "warning names the file");
}

void one(const uint8_t *data, size_t size, const MemoryLayout &m) {
  try {
    const ElfImage im = ElfImage::parse(data, size, kName, m);
    checkImage(im, m);
    checkSymbols(BoardSymbols::resolve(im), m);
  } catch (const ImageError &e) {
    expect(std::strncmp(e.what(), "fuzz.elf: ", 10) == 0, "error names the file");
  }
  // Anything else (a std::logic_error from a read past the checked bytes,
  // bad_alloc, length_error) escapes and is reported as a crash.
}

// The images the edits start from (seeds of the corpus) and, for each, the
// positions and widths of its fields, found by the format's own offsets.
struct Field {
  size_t at;
  size_t width;  // 2 or 4
};
struct Template {
  std::vector<uint8_t> bytes;
  std::vector<Field> fields;
};
std::vector<Template> gTemplates;

uint32_t le(const std::vector<uint8_t> &b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i)
    v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

Template makeTemplate(std::vector<uint8_t> b) {
  Template t{std::move(b), {}};
  auto add = [&](size_t at, size_t width) {
    if (at + width <= t.bytes.size()) t.fields.push_back({at, width});
  };
  for (size_t at : {16u, 18u, 40u, 42u, 44u, 46u, 48u, 50u})
    add(at, 2);                                       // type, machine, sizes, counts
  for (size_t at : {20u, 24u, 28u, 32u}) add(at, 4);  // version, entry, phoff, shoff
  const uint32_t phoff = le(t.bytes, 28, 4), phnum = le(t.bytes, 44, 2);
  for (uint32_t i = 0; i < phnum; ++i) {
    for (size_t f : {0u, 4u, 8u, 12u, 16u, 20u}) add(phoff + 32u * i + f, 4);
  }
  const uint32_t shoff = le(t.bytes, 32, 4), shnum = le(t.bytes, 48, 2);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = shoff + 40u * i;
    for (size_t f : {0u, 4u, 16u, 20u, 24u, 36u}) add(sh + f, 4);
    if (le(t.bytes, sh + 4, 4) == 2) {  // SHT_SYMTAB: name, value, size, section of each symbol
      const uint32_t off = le(t.bytes, sh + 16, 4), size = le(t.bytes, sh + 20, 4);
      for (uint32_t e = off; e + 16 <= off + size; e += 16) {
        add(e, 4);
        add(e + 4, 4);
        add(e + 8, 4);
        add(e + 14, 2);
      }
    }
  }
  return t;
}

// Values where the checks change their answer: the bounds of flash, its
// alias and SRAM, the SRAM size, the top of the address space.
constexpr std::array<uint32_t, 7> kEdges = {0x08000000u, 0x08010000u, 0x00010000u, 0x20000000u,
                                            0x20002000u, 0x00002000u, 0xFFFFFFFFu};

// Seven bytes per edit: an operation, a position, an operand. On the field
// the position selects: 0: := operand; 1: := an edge value + a delta of
// -4..4; 2: += a delta of -8..7. 3: the halfword at any even offset :=
// operand.
std::vector<uint8_t> edits(const uint8_t *data, size_t size) {
  const Template &t = gTemplates[data[0] % gTemplates.size()];
  std::vector<uint8_t> img = t.bytes;
  for (size_t at = 1; at + 7 <= size; at += 7) {
    const uint8_t op = data[at] % 4;
    const size_t sel = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
    uint32_t operand;
    std::memcpy(&operand, data + at + 3, sizeof operand);
    Field f{(sel % (img.size() / 2)) * 2, 2};
    if (op != 3 && !t.fields.empty()) f = t.fields[sel % t.fields.size()];
    uint32_t v = le(img, f.at, f.width);
    switch (op) {
      case 1:
        v = kEdges[operand % kEdges.size()] + static_cast<uint32_t>((operand >> 8) % 9) - 4u;
        break;
      case 2:
        v += static_cast<uint32_t>(operand % 16) - 8u;
        break;
      default:
        v = operand;
        break;
    }
    for (size_t i = 0; i < f.width && f.at + i < img.size(); ++i)
      img[f.at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return img;
}

}  // namespace

// The same order as TEMPLATES in make_elf_seeds.py.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (const char *name :
       {"minimal.elf", "edges.elf", "flash-alias.elf", "stripped.elf", "no-sections.elf"}) {
    const std::string path = std::string(TAVREL_ELF_SEEDS) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.empty()) {
      std::fprintf(stderr, "fuzz_elf: cannot read the seed %s\n", path.c_str());
      std::abort();
    }
    gTemplates.push_back(makeTemplate(std::move(b)));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const MemoryLayout board = tavrel::emu::boardLayout();
  static const MemoryLayout table = [] {
    MemoryLayout m = tavrel::emu::boardLayout();
    m.entryIsThumbCode = false;
    return m;
  }();
  if (size > 0 && (size < 4 || std::memcmp(data,
                                           "\x7F"
                                           "ELF",
                                           4) != 0)) {
    const std::vector<uint8_t> img = edits(data, size);
    one(img.data(), img.size(), board);
    one(img.data(), img.size(), table);
    return 0;
  }
  one(data, size, board);
  one(data, size, table);
  return 0;
}
