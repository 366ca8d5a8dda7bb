// The reader of the firmware's ELF32 little-endian ARM image, for the
// emulated board and the run-time routine check. Every field it uses is
// checked before it is trusted: the ELF header, the program headers against
// the file and the chip's memory map, the section headers and the symbol and
// string tables. A bad file gives an ImageError whose text names the file,
// the field and its value; an image that loads is safe to place in flash and
// SRAM as it is.
#ifndef TAVREL_EMU_ELF_IMAGE_H
#define TAVREL_EMU_ELF_IMAGE_H

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::emu {

// [base, base + size) of the 32-bit address space; the end may be 2^32.
struct AddressRange {
  uint32_t base = 0;
  uint32_t size = 0;
  uint64_t end() const { return uint64_t{base} + size; }
  // [address, address + length) lies inside (an empty range at any address
  // from base to end() does too).
  bool contains(uint64_t address, uint64_t length) const {
    return address >= base && address <= end() && length <= end() - address;
  }
};

// Where an image may put its bytes.
struct MemoryLayout {
  AddressRange flash;       // load (physical) addresses of every segment's file bytes
  uint32_t flashAlias = 0;  // the same flash, seen at this base too
  AddressRange ram;         // run (virtual) addresses of segments that do not run from flash
  // e_entry is Thumb code (bit 0 set), as the reset handler of a Cortex-M
  // image; otherwise it only has to lie in a flash segment (the run-time
  // check's table).
  bool entryIsThumbCode = true;

  // Flash address of a load address in flash or in its alias; the address
  // unchanged when it is in neither.
  uint64_t inFlash(uint64_t address) const;
};

// The emulated board's part, an STM32G031x8: 64 KiB of flash at 0x08000000
// (aliased at 0 at boot), 8 KiB of SRAM at 0x20000000.
MemoryLayout boardLayout();

// A malformed or unreadable image. Callers tell it from other failures to
// report a bad input (exit status 2 for the command line).
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  uint32_t index;             // program header number
  uint32_t paddr;             // load address
  uint32_t vaddr;             // run address
  std::vector<uint8_t> data;  // file bytes (filesz)
  uint32_t memsz;
};

struct ElfSymbol {
  std::string name;
  uint32_t value;
  uint32_t size;
  bool function;         // STT_FUNC
  uint16_t section = 0;  // st_shndx
  bool global = false;   // STB_GLOBAL or STB_WEAK

  static constexpr uint16_t kAbsolute = 0xFFF1u;  // SHN_ABS: a value, not an address in a section
  bool absolute() const { return section == kAbsolute; }
};

// An entry of a note section (SHT_NOTE), loaded or not.
struct ElfNote {
  std::string section;  // the section's name
  std::string owner;    // up to its first zero byte
  uint32_t type = 0;
  std::vector<uint8_t> desc;
};

class ElfImage {
 public:
  // Reads and checks the file at `path`; messages start with `path`.
  // Throws ImageError.
  static ElfImage load(const std::string &path, const MemoryLayout &layout = boardLayout());
  // Checks an image already in memory; messages start with `name`.
  static ElfImage parse(const std::vector<uint8_t> &bytes, const std::string &name,
                        const MemoryLayout &layout = boardLayout());
  static ElfImage parse(const uint8_t *bytes, std::size_t size, const std::string &name,
                        const MemoryLayout &layout = boardLayout());

  // Largest file load() reads: far above any image with debug information
  // for a 64 KiB part.
  static constexpr std::size_t kMaxFileBytes = 64u * 1024u * 1024u;

  const std::string &name() const { return name_; }
  const MemoryLayout &layout() const { return layout_; }
  uint32_t entry() const { return entry_; }
  // Loadable segments with file bytes, in program header order.
  const std::vector<ElfSegment> &segments() const { return segments_; }
  const std::vector<ElfSymbol> &symbols() const { return symbols_; }
  // The entries of every note section, in file order.
  const std::vector<ElfNote> &notes() const { return notes_; }
  // False for a stripped image (no symbol table at all).
  bool hasSymbolTable() const { return hasSymtab_; }

  // The symbol of that name; a global one before a local one of the same
  // name, and of several alike the first in the symbol table.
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
  class Parser;
  std::string name_;
  MemoryLayout layout_;
  uint32_t entry_ = 0;
  bool hasSymtab_ = false;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::vector<ElfNote> notes_;
  const ElfSymbol *named(const std::string &name) const;
  std::vector<std::size_t> byName_;  // indices into symbols_, sorted by name, one per name
  std::vector<std::size_t> functionsByAddr_;
};

// "0x08010010": the spelling of addresses and field values in the image's
// messages (a value of 2^32 or more gets the digits it needs).
std::string formatAddress(uint64_t v);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_ELF_IMAGE_H
