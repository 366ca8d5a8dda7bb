// A small reader for the firmware's ELF32 little-endian ARM image: the
// loadable segments (placed by physical address, which is where the linker
// put the flash image of .data too) and the symbol table.
#ifndef TAVREL_EMU_ELF_IMAGE_H
#define TAVREL_EMU_ELF_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::emu {

struct ElfSegment {
  uint32_t paddr;             // load address
  uint32_t vaddr;             // run address
  std::vector<uint8_t> data;  // file bytes (filesz)
  uint32_t memsz;
};

struct ElfSymbol {
  std::string name;
  uint32_t value;
  uint32_t size;
  bool function;
};

class ElfImage {
 public:
  // Throws std::runtime_error with a readable message on a file that is not
  // an ELF32 little-endian ARM executable.
  static ElfImage load(const std::string &path);
  static ElfImage parse(const std::vector<uint8_t> &bytes, const std::string &what);

  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  const std::vector<ElfSymbol> &symbols() const { return symbols_; }

  std::optional<ElfSymbol> symbol(const std::string &name) const;
  // Like symbol() but throws when the image has no such symbol.
  const ElfSymbol &require(const std::string &name) const;
  // The function symbol whose [value, value + size) holds addr (Thumb bit
  // ignored), if any.
  const ElfSymbol *functionAt(uint32_t addr) const;

  // Bytes at a load address, from the segments (0xFF where flash is blank).
  bool readLoad(uint32_t addr, uint32_t length, std::vector<uint8_t> &out) const;
  uint32_t loadWord(uint32_t addr) const;

 private:
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::map<std::string, std::size_t> byName_;
  std::vector<std::size_t> functionsByAddr_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_ELF_IMAGE_H
