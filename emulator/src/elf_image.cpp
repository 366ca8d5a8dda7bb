#include "elf_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tavrel::emu {
namespace {

// ELF32 header and table layouts (offsets into the file).
constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t kElfClass32 = 1;
constexpr uint8_t kElfDataLsb = 1;
constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttFunc = 2;
constexpr std::size_t kEhdrSize = 52;
constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kSymSize = 16;

class Reader {
 public:
  Reader(const std::vector<uint8_t> &b, const std::string &what) : b_(b), what_(what) {}
  void need(std::size_t off, std::size_t len) const {
    if (off > b_.size() || len > b_.size() - off) {
      throw std::runtime_error(what_ + ": truncated ELF file");
    }
  }
  uint8_t u8(std::size_t off) const {
    need(off, 1);
    return b_[off];
  }
  uint16_t u16(std::size_t off) const {
    need(off, 2);
    return static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8));
  }
  uint32_t u32(std::size_t off) const {
    need(off, 4);
    return static_cast<uint32_t>(b_[off]) | (static_cast<uint32_t>(b_[off + 1]) << 8) |
           (static_cast<uint32_t>(b_[off + 2]) << 16) | (static_cast<uint32_t>(b_[off + 3]) << 24);
  }
  std::string str(std::size_t off, std::size_t limit) const {
    std::string s;
    while (off < limit && off < b_.size() && b_[off] != 0) {
      s.push_back(static_cast<char>(b_[off++]));
    }
    return s;
  }
  const std::vector<uint8_t> &bytes() const { return b_; }

 private:
  const std::vector<uint8_t> &b_;
  const std::string &what_;
};

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(path + ": cannot open");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse(bytes, path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &bytes, const std::string &what) {
  Reader r(bytes, what);
  r.need(0, kEhdrSize);
  if (std::memcmp(bytes.data(), kElfMagic, sizeof kElfMagic) != 0 || r.u8(4) != kElfClass32 ||
      r.u8(5) != kElfDataLsb) {
    throw std::runtime_error(what + ": not a 32-bit little-endian ELF file");
  }
  if (r.u16(16) != kElfTypeExec || r.u16(18) != kElfMachineArm) {
    throw std::runtime_error(what + ": not an ARM executable");
  }
  ElfImage img;
  img.entry_ = r.u32(24);
  const uint32_t phoff = r.u32(28);
  const uint32_t shoff = r.u32(32);
  const uint16_t phentsize = r.u16(42);
  const uint16_t phnum = r.u16(44);
  const uint16_t shentsize = r.u16(46);
  const uint16_t shnum = r.u16(48);

  if (phnum != 0 && phentsize < kPhdrSize) {
    throw std::runtime_error(what + ": bad program header size");
  }
  for (uint32_t i = 0; i < phnum; ++i) {
    const std::size_t ph = phoff + static_cast<std::size_t>(i) * phentsize;
    if (r.u32(ph) != kPtLoad) {
      continue;
    }
    const uint32_t offset = r.u32(ph + 4);
    ElfSegment seg;
    seg.vaddr = r.u32(ph + 8);
    seg.paddr = r.u32(ph + 12);
    const uint32_t filesz = r.u32(ph + 16);
    seg.memsz = r.u32(ph + 20);
    r.need(offset, filesz);
    seg.data.assign(bytes.begin() + offset, bytes.begin() + offset + filesz);
    if (filesz > 0) {
      img.segments_.push_back(std::move(seg));
    }
  }

  if (shnum != 0 && shentsize < kShdrSize) {
    throw std::runtime_error(what + ": bad section header size");
  }
  for (uint32_t i = 0; i < shnum; ++i) {
    const std::size_t sh = shoff + static_cast<std::size_t>(i) * shentsize;
    if (r.u32(sh + 4) != kShtSymtab) {
      continue;
    }
    const uint32_t symoff = r.u32(sh + 16);
    const uint32_t symsize = r.u32(sh + 20);
    const uint32_t link = r.u32(sh + 24);
    if (link >= shnum) {
      throw std::runtime_error(what + ": bad string table link");
    }
    const std::size_t strsh = shoff + static_cast<std::size_t>(link) * shentsize;
    const uint32_t stroff = r.u32(strsh + 16);
    const uint32_t strsize = r.u32(strsh + 20);
    r.need(stroff, strsize);
    r.need(symoff, symsize);
    for (uint32_t s = 0; s + kSymSize <= symsize; s += kSymSize) {
      const std::size_t e = symoff + s;
      const uint32_t nameOff = r.u32(e);
      if (nameOff == 0 || nameOff >= strsize) {
        continue;
      }
      ElfSymbol sym;
      sym.name = r.str(stroff + nameOff, static_cast<std::size_t>(stroff) + strsize);
      sym.value = r.u32(e + 4);
      sym.size = r.u32(e + 8);
      sym.function = (r.u8(e + 12) & 0xFu) == kSttFunc;
      if (sym.name.empty() || sym.name[0] == '$') {
        continue;  // mapping symbols ($t, $d)
      }
      if (img.byName_.count(sym.name) == 0) {
        img.byName_[sym.name] = img.symbols_.size();
      }
      img.symbols_.push_back(std::move(sym));
    }
  }
  for (std::size_t i = 0; i < img.symbols_.size(); ++i) {
    if (img.symbols_[i].function && img.symbols_[i].size > 0) {
      img.functionsByAddr_.push_back(i);
    }
  }
  std::sort(img.functionsByAddr_.begin(), img.functionsByAddr_.end(), [&](std::size_t a, std::size_t b) {
    return (img.symbols_[a].value & ~1u) < (img.symbols_[b].value & ~1u);
  });
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    return std::nullopt;
  }
  return symbols_[it->second];
}

const ElfSymbol &ElfImage::require(const std::string &name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    throw std::runtime_error("the image has no symbol " + name);
  }
  return symbols_[it->second];
}

const ElfSymbol *ElfImage::functionAt(uint32_t addr) const {
  addr &= ~1u;
  auto it = std::upper_bound(functionsByAddr_.begin(), functionsByAddr_.end(), addr,
                             [&](uint32_t a, std::size_t i) { return a < (symbols_[i].value & ~1u); });
  if (it == functionsByAddr_.begin()) {
    return nullptr;
  }
  const ElfSymbol &s = symbols_[*(it - 1)];
  const uint32_t start = s.value & ~1u;
  return addr - start < s.size ? &s : nullptr;
}

bool ElfImage::readLoad(uint32_t addr, uint32_t length, std::vector<uint8_t> &out) const {
  out.assign(length, 0xFFu);
  bool any = false;
  for (const ElfSegment &seg : segments_) {
    const uint64_t segEnd = static_cast<uint64_t>(seg.paddr) + seg.data.size();
    const uint64_t lo = std::max<uint64_t>(addr, seg.paddr);
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(addr) + length, segEnd);
    for (uint64_t a = lo; a < hi; ++a) {
      out[a - addr] = seg.data[a - seg.paddr];
      any = true;
    }
  }
  return any;
}

uint32_t ElfImage::loadWord(uint32_t addr) const {
  std::vector<uint8_t> w;
  readLoad(addr, 4, w);
  return static_cast<uint32_t>(w[0]) | (static_cast<uint32_t>(w[1]) << 8) | (static_cast<uint32_t>(w[2]) << 16) |
         (static_cast<uint32_t>(w[3]) << 24);
}

}  // namespace tavrel::emu
