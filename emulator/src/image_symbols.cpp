/*
 * Looks up the linker and handler symbols of an ELF image and keeps a value only after checking it
 * against the memory layout. Resolver::run() goes through the symbols by purpose; each step opens
 * a Group, which collects missing names and failed checks and turns them into at most one warning.
 * A symbol that fails leaves its output field unset instead of stopping the run, so callers get
 * whatever could be resolved plus the reasons for the rest. The steps share out_, and data() reads
 * back the bounds it has just stored there.
 */
#include "image_symbols.h"

#include <algorithm>

#include "printable.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kWordBytes = 4u;
constexpr uint32_t kThumbBit = 1u;
constexpr uint32_t kThumbInstructionBytes = 2u;

bool aligned(uint32_t v) { return v % kWordBytes == 0; }

std::string join(const std::vector<std::string> &parts, const char *sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return s;
}

std::string rangeText(const AddressRange &r) {
  return formatAddress(r.base) + " up to " + formatAddress(r.end());
}

// The problems of one group of symbols that serve one purpose; a group with
// problems becomes one warning saying what the run cannot tell.
class Group {
 public:
  // `consequence` outlives the group (a literal): a warning is rare, a
  // group is made six times per image.
  Group(const ElfImage &image, const char *consequence)
      : image_(image), consequence_(consequence) {}

  // The symbol, or nullopt after noting that it is missing.
  std::optional<ElfSymbol> find(const char *name) {
    auto s = image_.symbol(name);
    if (!s) missing_.push_back(name);
    return s;
  }
  void problem(std::string text) { problems_.push_back(std::move(text)); }
  // Also true before the first find(), so ask only after all lookups and checks of the group.
  bool ok() const { return missing_.empty() && problems_.empty(); }

  // Missing names are joined into one part ahead of the other problems, so two absent symbols read
  // "no symbols _sdata, _edata", and the consequence closes the line. A group without problems
  // adds nothing.
  void report(std::vector<std::string> &warnings) const {
    if (ok()) return;
    std::vector<std::string> parts;
    if (!missing_.empty()) {
      parts.push_back((missing_.size() == 1 ? "no symbol " : "no symbols ") + join(missing_, ", ") +
                      (image_.hasSymbolTable() ? "" : " (stripped image?)"));
    }
    parts.insert(parts.end(), problems_.begin(), problems_.end());
    warnings.push_back(printable(image_.name()) + ": " + join(parts, "; ") + ": " + consequence_);
  }

 private:
  const ElfImage &image_;
  const char *consequence_;
  std::vector<std::string> missing_;
  std::vector<std::string> problems_;
};

// Good for one run() only, which moves the result out. The image is held by reference and must
// outlive the resolver.
class Resolver {
 public:
  explicit Resolver(const ElfImage &image) : image_(image), m_(image.layout()) {}

  BoardSymbols run() {
    frequenza();
    stack();
    data();
    bss();
    {
      // A group of its own, so that a bad _Min_Stack_Size is not reported as making the stack use
      // unknown.
      Group g(image_, "the reserved stack size is unknown");
      out_.minStackSize = size(g, "_Min_Stack_Size");
      g.report(out_.warnings);
    }
    handlers();
    return std::move(out_);
  }

 private:
  void frequenza() {
    Group g(image_, "the requested frequency is unknown");
    auto s = g.find("frequenza");
    if (s) {
      if (s->function) {
        g.problem("symbol frequenza at " + formatAddress(s->value) +
                  " is a function, not a variable");
      } else if (!aligned(s->value) || !m_.ram.contains(s->value, kWordBytes)) {
        // The check covers all four bytes, so a word starting at the very end of SRAM is refused.
        g.problem("symbol frequenza at " + formatAddress(s->value) +
                  " is not a word-aligned variable in SRAM (" + rangeText(m_.ram) + ")");
      } else if (s->size != 0 && s->size != kWordBytes) {
        // Size 0 passes: it means the symbol table gives no size, not that the variable is empty.
        g.problem("symbol frequenza has size " + std::to_string(s->size) +
                  ", not the 4 of its uint32_t");
      }
    }
    // ok() implies that find() succeeded, so s holds a symbol here.
    if (g.ok()) out_.frequenza = s->value;
    g.report(out_.warnings);
  }

  // A word-aligned address from the start to the end of SRAM (a bound:
  // the end itself counts).
  std::optional<uint32_t> sramBound(Group &g, const char *name) {
    auto s = g.find(name);
    if (!s) return std::nullopt;
    // Length 0 is what lets the end address itself pass.
    if (!aligned(s->value) || !m_.ram.contains(s->value, 0)) {
      g.problem(std::string("symbol ") + name + " at " + formatAddress(s->value) +
                " is not a word-aligned address in SRAM (" + rangeText(m_.ram) + ")");
      return std::nullopt;
    }
    return s->value;
  }

  // A start and end pair in SRAM, in order.
  void sramPair(Group &g, const char *startName, const char *endName,
                std::optional<uint32_t> &start, std::optional<uint32_t> &end) {
    // Both names are looked up before either is judged, so one warning can name both.
    auto a = sramBound(g, startName);
    auto b = sramBound(g, endName);
    if (a && b && *a > *b) {
      g.problem(std::string(startName) + " " + formatAddress(*a) + " lies above " + endName + " " +
                formatAddress(*b));
      return;
    }
    // Both bounds are set or neither is; data() subtracts them relying on this and on their order.
    // Equal bounds are a valid empty range.
    if (a && b) {
      start = a;
      end = b;
    }
  }

  // The symbol's value is itself the size, not a place in memory, which is why it must be
  // absolute. The limit of the SRAM size also bounds the sum made in stack().
  std::optional<uint32_t> size(Group &g, const char *name) {
    auto s = g.find(name);
    if (!s) return std::nullopt;
    if (!s->absolute()) {
      g.problem(std::string("symbol ") + name +
                " is not an absolute value but an address in section " +
                std::to_string(s->section));
      return std::nullopt;
    }
    if (s->value > m_.ram.size) {
      g.problem(std::string("symbol ") + name + " " + formatAddress(s->value) +
                " is more than the SRAM's " + formatAddress(m_.ram.size) + " bytes");
      return std::nullopt;
    }
    return s->value;
  }

  void stack() {
    Group g(image_, "the stack use is unknown");
    if (auto s = g.find("_estack")) {
      // The start of SRAM is refused, as a stack growing down from there would have no room; the
      // end is accepted because the first push goes below it.
      if (!aligned(s->value) || s->value <= m_.ram.base || s->value > m_.ram.end()) {
        g.problem("symbol _estack at " + formatAddress(s->value) +
                  " is not a word-aligned stack top above the start of SRAM and at most its end (" +
                  formatAddress(m_.ram.end()) + ")");
      } else {
        out_.estack = s->value;
      }
    }
    // bss() checks _ebss again for its own group, so a bad one shows up in both warnings.
    const auto ebss = sramBound(g, "_ebss");
    out_.minHeapSize = size(g, "_Min_Heap_Size");
    // The region starts where the heap reserve ends, rounded up to a word: _ebss 0x20000404 plus a
    // heap of 0x201 is 0x20000605, which becomes 0x20000608. If an input is absent, its cause is
    // already noted and the region stays unset.
    if (out_.estack && ebss && out_.minHeapSize) {
      // At most twice the SRAM's extent: no wrap in 64 bits.
      const uint64_t start =
          (uint64_t{*ebss} + *out_.minHeapSize + (kWordBytes - 1)) & ~uint64_t{kWordBytes - 1};
      if (start > *out_.estack) {
        g.problem("_ebss " + formatAddress(*ebss) + " + _Min_Heap_Size " +
                  formatAddress(*out_.minHeapSize) + " is " + formatAddress(start) +
                  ", above _estack " + formatAddress(*out_.estack));
      } else {
        // start is at most _estack here, so both casts keep the value: with _estack at 0x20002000
        // the example above leaves 0x19F8 bytes. Equality gives an empty region.
        out_.stackRegion =
            AddressRange{static_cast<uint32_t>(start), static_cast<uint32_t>(*out_.estack - start)};
      }
    }
    g.report(out_.warnings);
  }

  void data() {
    Group g(image_, "the bounds of the initialised data are unknown");
    sramPair(g, "_sdata", "_edata", out_.sdata, out_.edata);
    // Must follow sramPair(), whose bounds give the length of the image in flash.
    if (auto s = g.find("_sidata")) {
      const uint64_t at = m_.inFlash(s->value);
      // With the bounds unset the length is 0, so _sidata is then judged by its position alone and
      // may still be stored.
      const uint64_t length = out_.sdata && out_.edata ? *out_.edata - *out_.sdata : 0u;
      if (!aligned(s->value) || !m_.flash.contains(at, 0)) {
        g.problem("symbol _sidata at " + formatAddress(s->value) +
                  " is not a word-aligned address in flash (" + rangeText(m_.flash) + ")");
      } else if (!m_.flash.contains(at, length)) {
        g.problem("the .data image at _sidata " + formatAddress(s->value) + " (" +
                  formatAddress(length) + " bytes) runs past the end of flash (" +
                  formatAddress(m_.flash.end()) + ")");
      } else {
        // The symbol's own value is kept; the address from inFlash() serves the range checks only.
        out_.sidata = s->value;
      }
    }
    g.report(out_.warnings);
  }

  void bss() {
    Group g(image_, "the bounds of the zeroed data are unknown");
    sramPair(g, "_sbss", "_ebss", out_.sbss, out_.ebss);
    g.report(out_.warnings);
  }

  // Code in a segment that runs from flash, Thumb bit set.
  std::optional<AddressRange> code(Group &g, const char *name) {
    auto s = g.find(name);
    if (!s) return std::nullopt;
    // Written only for a problem: most images have none.
    const auto what = [&] {
      return std::string("symbol ") + name + " at " + formatAddress(s->value);
    };
    if (!s->function) {
      g.problem(what() + " is not a function");
      return std::nullopt;
    }
    if ((s->value & kThumbBit) == 0) {
      g.problem(what() + " has no Thumb bit");
      return std::nullopt;
    }
    // Bit 0 marks Thumb state and is no part of the address: 0x08000101 is code at 0x08000100.
    const AddressRange r{s->value & ~kThumbBit, s->size};
    // A function symbol of size 0 is checked as one 2-byte instruction, while the returned range
    // keeps size 0.
    const uint64_t length = std::max<uint64_t>(r.size, kThumbInstructionBytes);
    for (const ElfSegment &seg : image_.segments()) {
      const uint64_t runAt = m_.inFlash(seg.vaddr);
      if (!m_.flash.contains(runAt, seg.data.size())) continue;  // runs from SRAM
      const AddressRange segRange{static_cast<uint32_t>(runAt),
                                  static_cast<uint32_t>(seg.data.size())};
      // The function must fit within a single segment's file data; one that straddles two is
      // refused. Both sides go through inFlash() so that they compare in the same address terms,
      // but the range returned keeps the symbol's own base.
      if (segRange.contains(m_.inFlash(r.base), length)) return r;
    }
    g.problem(what() + " (" + std::to_string(length) +
              " bytes) is not inside a segment that runs from flash");
    return std::nullopt;
  }

  // Each handler is resolved independently: one that fails stays unset and adds to the shared
  // warning, while the others remain usable.
  void handlers() {
    Group g(image_, "the board cannot tell a stop in these functions");
    BoardSymbols::Handlers &h = out_.handlers;
    h.errorHandler = code(g, "Error_Handler");
    h.hardFault = code(g, "HardFault_Handler");
    h.nmi = code(g, "NMI_Handler");
    h.defaultHandler = code(g, "Default_Handler");
    h.reset = code(g, "Reset_Handler");
    h.main = code(g, "main");
    g.report(out_.warnings);
  }

  const ElfImage &image_;
  const MemoryLayout &m_;
  BoardSymbols out_;
};

}  // namespace

BoardSymbols BoardSymbols::resolve(const ElfImage &image) { return Resolver(image).run(); }

}  // namespace tavrel::emu
