// The image loader and the board's symbols on malformed images: each case
// is the real image with one field changed (or a file that is no image at
// all) and the words its message must contain. Expected values come from
// the field that was changed and from the chip's memory map, never from the
// loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"
#include "image_board.h"
#include "image_symbols.h"
#include "stm32g031xx.h"

#ifndef TAVREL_FIRMWARE_ELF
#error "TAVREL_FIRMWARE_ELF must name the firmware image"
#endif

namespace tavrel::emu::test {
namespace {

// Both ends are exclusive: flash stops at 0x08010000 and SRAM at 0x20002000, the figures that the
// expected messages below spell out as literals.
constexpr uint32_t kSramEnd = SRAM_BASE + SRAM_SIZE;
constexpr uint32_t kFlashEnd = FLASH_BASE + FLASH_SIZE_G031X8;
// Handed to the parser as the image's name. A message must begin with it, so the tests can check
// the prefix without a file of that name.
const char *const kName = "Tavrel.elf";

// A path that cannot be opened gives an empty vector, not an error: the stream iterator is then at
// its end from the start.
std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prints at least eight upper-case digits, to match the loader's wording. The argument is 64 bits
// wide so that a sum past 2^32 shows a ninth digit instead of wrapping; the longest result, 19
// bytes with its terminator, fits the buffer.
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
  return b;
}

// The image's bytes with the ELF32 field offsets of the format, read here
// on their own so that the cases can find and change any field.
class ElfBytes {
 public:
  explicit ElfBytes(std::vector<uint8_t> b) : b(std::move(b)) {}
  // Public, because some cases cut, empty or overwrite the raw bytes without going through a
  // field.
  std::vector<uint8_t> b;

  // Little-endian whatever the host: bytes 34 12 read as 0x1234. at() throws on an offset past the
  // end, so a wrong offset fails the test instead of reading stray memory.
  uint16_t u16(std::size_t o) const { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); }
  // The upper half is widened before the shift, since a promoted 16-bit value is a signed int and
  // could overflow.
  uint32_t u32(std::size_t o) const { return u16(o) | static_cast<uint32_t>(u16(o + 2)) << 16; }
  void set16(std::size_t o, uint16_t v) {
    b.at(o) = static_cast<uint8_t>(v);
    b.at(o + 1) = static_cast<uint8_t>(v >> 8);
  }
  void set32(std::size_t o, uint32_t v) {
    set16(o, static_cast<uint16_t>(v));
    set16(o + 2, static_cast<uint16_t>(v >> 16));
  }

  // ELF header fields.
  static constexpr std::size_t kEntry = 24, kPhoff = 28, kShoff = 32, kEhsize = 40, kPhentsize = 42,
                               kPhnum = 44, kShentsize = 46, kShnum = 48, kShstrndx = 50;
  // Program header fields.
  enum Ph : std::size_t {
    kType = 0,
    kOffset = 4,
    kVaddr = 8,
    kPaddr = 12,
    kFilesz = 16,
    kMemsz = 20
  };
  // Program headers are 32 bytes apart. The table's start is read from the current bytes each
  // time, so a change to e_phoff moves all later lookups. With e_phoff 52, p_filesz of segment 1
  // is at 52 + 32 + 16 = 100. The index is not checked against e_phnum.
  std::size_t ph(uint32_t i, Ph f) const { return u32(kPhoff) + 32u * i + f; }
  uint32_t seg(uint32_t i, Ph f) const { return u32(ph(i, f)); }
  void setSeg(uint32_t i, Ph f, uint32_t v) { set32(ph(i, f), v); }
  // Section header fields.
  enum Sh : std::size_t {
    // Inside the class this hides the file-level kName; outside it, E::kName is this offset and
    // plain kName is the image's name.
    kName = 0,
    kShType = 4,
    kShOffset = 16,
    kShSize = 20,
    kLink = 24,
    kEntsize = 36
  };
  // Section headers are 40 bytes apart: sh_link of section 2 lies 2 * 40 + 24 = 104 bytes after
  // the table's start.
  std::size_t sh(uint32_t i, Sh f) const { return u32(kShoff) + 40u * i + f; }
  uint32_t sec(uint32_t i, Sh f) const { return u32(sh(i, f)); }
  uint32_t sections() const { return u16(kShnum); }
  // Resolves names through e_shstrndx as it stands now, so a case that changes that field must
  // look up its sections first.
  uint32_t section(const std::string &name) const {
    const uint32_t names = u16(kShstrndx);
    for (uint32_t i = 0; i < sections(); ++i) {
      if (cstr(sec(names, kShOffset) + sec(i, kName)) == name) return i;
    }
    // Marks the test failed but lets it go on; index 0 is only a value to return, the null section
    // of the format.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // Only the first byte is bounds-checked. The string then runs to its zero byte, so the offset
  // must point into a terminated table.
  std::string cstr(std::size_t o) const { return reinterpret_cast<const char *>(&b.at(o)); }
  // Offset of a symbol's entry in .symtab (fields: 0 name, 4 value, 14 shndx).
  std::size_t sym(const std::string &name) const {
    const uint32_t t = section(".symtab");
    // The symbol table's sh_link names the section that holds its strings.
    const uint32_t str = sec(sec(t, kLink), kShOffset);
    // An ELF32 symbol takes 16 bytes. The first entry with the name wins, whatever its binding.
    for (uint32_t e = sec(t, kShOffset); e < sec(t, kShOffset) + sec(t, kShSize); e += 16) {
      // st_name 0 means an unnamed entry, so it is passed over before any string is compared.
      if (u32(e) != 0 && cstr(str + u32(e)) == name) return e;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
  }
  // The value as stored: for a Thumb function bit 0 is set, and callers that want the address
  // clear it themselves.
  uint32_t symValue(const std::string &name) const { return u32(sym(name) + 4); }
  void setSym(const std::string &name, uint32_t v) { set32(sym(name) + 4, v); }
};

// Read from disk once, on first use. It is const and shared by the tests, so each case changes a
// copy of its own.
const ElfBytes &original() {
  static const ElfBytes image(readFile(TAVREL_FIRMWARE_ELF));
  return image;
}

// Turns the outcome into text. Only ImageError is caught: any other exception escapes and fails
// the test, so a malformed field must be refused with the loader's own error type.
std::string messageOf(const std::vector<uint8_t> &bytes) {
  try {
    ElfImage::parse(bytes, kName);
  } catch (const ImageError &e) {
    return e.what();
  }
  // This text lacks the file name prefix, so an image that loads by mistake fails the prefix check
  // in LoaderRejects.
  return "(loaded)";
}

// The image the cases change: three segments (flash code and constants,
// .data/.bss in SRAM with its load image after the code, the reserved heap
// and stack), section headers with .symtab and .strtab.
TEST(ElfImageFixture, RealImageLoadsAndHasTheExpectedShape) {
  const ElfBytes &e = original();
  // Cases below address segments 0, 1 and 2 by number, so fewer than three would make them edit
  // the wrong bytes.
  ASSERT_GE(e.u16(ElfBytes::kPhnum), 3u);
  EXPECT_EQ(e.seg(0, ElfBytes::kVaddr), FLASH_BASE);
  EXPECT_EQ(e.seg(1, ElfBytes::kVaddr), SRAM_BASE);
  // Segment 1 must have memory beyond its file bytes, which is the zero-filled part.
  EXPECT_GT(e.seg(1, ElfBytes::kMemsz), e.seg(1, ElfBytes::kFilesz));
  // The unchanged image has to load, or a rejection below would say nothing about the field that
  // was changed.
  EXPECT_EQ(messageOf(e.b), "(loaded)");
}

struct Rejected {
  const char *name;
  // Changes the image; returns the fragments the message must contain.
  std::function<std::vector<std::string>(ElfBytes &)> mutate;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the parameter as raw bytes.
void PrintTo(const Rejected &c, std::ostream *os) { *os << c.name; }

class LoaderRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(LoaderRejects, NamingFileFieldAndValue) {
  ElfBytes e = original();
  // The change comes first and the fragments are built along with it, so they can quote values of
  // the changed image.
  const std::vector<std::string> fragments = GetParam().mutate(e);
  const std::string msg = messageOf(e.b);
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(msg.rfind(std::string(kName) + ": ", 0), 0u) << msg;
  for (const std::string &f : fragments)
    EXPECT_NE(msg.find(f), std::string::npos) << "missing: " << f << "\n" << msg;
}

using E = ElfBytes;
// Each entry should break one rule and leave the others intact, so that the check it names is the
// one that answers. Fragments that quote sizes are computed from the image and hold for a rebuilt
// one.
const Rejected kRejected[] = {
    // Files that are no image.
    {"TextFile",
     [](E &e) {
       e.b.assign({'#', '!', '/', 'b', 'i', 'n', '\n'});
       return std::vector<std::string>{"not an ELF file"};
     }},
    {"Empty",
     [](E &e) {
       e.b.clear();
       return std::vector<std::string>{"empty file"};
     }},
    {"TruncatedInHeader",
     [](E &e) {
       // An ELF32 header takes 52 bytes, so 40 cuts it short after the identification bytes.
       e.b.resize(40);
       return std::vector<std::string>{"truncated ELF header", "40 bytes"};
     }},
    {"TruncatedInCode",
     [](E &e) {
       e.b.resize(e.seg(0, E::kOffset) + 16);
       // The size is taken after the cut, so the message must quote the shortened length.
       return std::vector<std::string>{"past the end of the file (" + hex(e.b.size()) + ")"};
     }},
    {"TruncatedBeforeSectionTable",
     [](E &e) {
       // Ten bytes of the table remain, less than one 40-byte header.
       e.b.resize(e.u32(E::kShoff) + 10);
       return std::vector<std::string>{"section header table", "past the end of the file"};
     }},
    // ELF header.
    {"Class64",
     [](E &e) {
       e.b[4] = 2;
       return std::vector<std::string>{"e_ident[EI_CLASS] is 2"};
     }},
    {"BigEndian",
     [](E &e) {
       e.b[5] = 2;
       return std::vector<std::string>{"e_ident[EI_DATA] is 2"};
     }},
    {"IdentVersion",
     [](E &e) {
       e.b[6] = 0;
       return std::vector<std::string>{"e_ident[EI_VERSION] is 0"};
     }},
    {"SharedObject",
     [](E &e) {
       // Offset 16 is e_type, and 3 is a shared object; an executable has 2.
       e.set16(16, 3);
       return std::vector<std::string>{"e_type is 3"};
     }},
    {"NotArm",
     [](E &e) {
       // Offset 18 is e_machine: 62 is x86-64, where 40 would be Arm.
       e.set16(18, 62);
       return std::vector<std::string>{"e_machine is 62"};
     }},
    {"Version",
     [](E &e) {
       e.set32(20, 7);
       return std::vector<std::string>{"e_version is 7"};
     }},
    {"HeaderSize",
     [](E &e) {
       // 64 is the header size of a 64-bit ELF file; the 32-bit one is 52. The next two size cases
       // likewise use the 64-bit figures, 56 instead of 32 and 64 instead of 40.
       e.set16(E::kEhsize, 64);
       return std::vector<std::string>{"e_ehsize is 64"};
     }},
    {"ProgramHeaderSize",
     [](E &e) {
       e.set16(E::kPhentsize, 56);
       return std::vector<std::string>{"e_phentsize is 56"};
     }},
    {"NoProgramHeaders",
     [](E &e) {
       e.set16(E::kPhnum, 0);
       return std::vector<std::string>{"e_phnum is 0"};
     }},
    {"ExtendedProgramHeaders",
     [](E &e) {
       // 0xFFFF is the format's escape value: the real count would then stand in section header 0.
       e.set16(E::kPhnum, 0xFFFF);
       return std::vector<std::string>{"e_phnum is 0xFFFF"};
     }},
    {"ProgramHeadersPastEnd",
     [](E &e) {
       // Eight bytes are left in the file, too few for even one 32-byte program header.
       e.set32(E::kPhoff, static_cast<uint32_t>(e.b.size() - 8));
       return std::vector<std::string>{"program header table (e_phoff " + hex(e.b.size() - 8)};
     }},
    {"SectionHeaderSize",
     [](E &e) {
       e.set16(E::kShentsize, 64);
       return std::vector<std::string>{"e_shentsize is 64"};
     }},
    {"SectionHeadersPastEnd",
     [](E &e) {
       // Chosen so that a 32-bit sum would wrap: seven headers of 40 bytes end at 0x100000018,
       // which cut to 32 bits is 0x18 and would seem to lie inside the file.
       e.set32(E::kShoff, 0xFFFFFF00u);
       return std::vector<std::string>{"section header table (e_shoff 0xFFFFFF00",
                                       "past the end of the file"};
     }},
    {"ExtendedSectionCount",
     [](E &e) {
       // With e_shoff still set, a count of 0 is the format's way of saying that the real count
       // stands in section header 0.
       e.set16(E::kShnum, 0);
       return std::vector<std::string>{"e_shoff", "e_shnum 0"};
     }},
    {"NamesIndexPastTable",
     [](E &e) {
       // An index equal to the count is the smallest one out of range.
       e.set16(E::kShstrndx, static_cast<uint16_t>(e.sections()));
       return std::vector<std::string>{"e_shstrndx is " + std::to_string(e.sections()) +
                                       ", but the image has " + std::to_string(e.sections()) +
                                       " sections"};
     }},
    {"NamesIndexNotStrings",
     [](E &e) {
       // The argument is evaluated before the write, so .text is still found through the proper
       // name table.
       e.set16(E::kShstrndx, static_cast<uint16_t>(e.section(".text")));
       return std::vector<std::string>{"e_shstrndx", "not a string table"};
     }},
    // Program headers.
    {"MemszAllOnes",
     [](E &e) {
       // 0x20000000 + 0xFFFFFFFF is 0x11FFFFFFF; a 32-bit sum would give 0x1FFFFFFF and hide the
       // overflow.
       e.setSeg(1, E::kMemsz, 0xFFFFFFFFu);
       return std::vector<std::string>{
           "segment 1: p_vaddr " + hex(e.seg(1, E::kVaddr)) + " + p_memsz 0xFFFFFFFF",
           "past the 32-bit address space"};
     }},
    {"MemszBelowFilesz",
     [](E &e) {
       // Read before the change, because the message must quote both the new p_memsz and this
       // untouched size.
       const uint32_t f = e.seg(0, E::kFilesz);
       e.setSeg(0, E::kMemsz, f - 4);
       return std::vector<std::string>{"segment 0: p_memsz " + hex(f - 4) +
                                       " is smaller than p_filesz " + hex(f)};
     }},
    {"PaddrWrapsAround",
     [](E &e) {
       // Only 8 bytes remain below 2^32 here, so a longer load image wraps round to address 0.
       e.setSeg(1, E::kPaddr, 0xFFFFFFF8u);
       return std::vector<std::string>{"segment 1: p_paddr 0xFFFFFFF8",
                                       "past the 32-bit address space"};
     }},
    {"FileBytesPastEnd",
     [](E &e) {
       e.setSeg(0, E::kOffset, static_cast<uint32_t>(e.b.size() - 4));
       return std::vector<std::string>{"segment 0: p_offset " + hex(e.b.size() - 4),
                                       "past the end of the file"};
     }},
    {"LoadEndsPastFlash",  // 32 bytes of the data image from 16 below the end of flash
     [](E &e) {
       // Fixing p_filesz makes the end independent of how much data the image has: 0x0800FFF0 +
       // 0x20 = 0x08010010.
       e.setSeg(1, E::kFilesz, 0x20u);
       e.setSeg(1, E::kPaddr, kFlashEnd + 0x10u - 0x20u);
       return std::vector<std::string>{
           "segment 1 ends at 0x08010010, past the end of flash (0x08010000)"};
     }},
    {"LoadedInSram",
     [](E &e) {
       e.setSeg(1, E::kPaddr, SRAM_BASE + 0x100u);
       return std::vector<std::string>{"segment 1 is loaded at p_paddr 0x20000100, outside flash"};
     }},
    {"VaddrOutsideFlashAndSram",
     [](E &e) {
       e.setSeg(1, E::kVaddr, 0x30000000u);
       return std::vector<std::string>{"segment 1 runs at p_vaddr 0x30000000, neither in flash",
                                       "nor in SRAM"};
     }},
    {"VaddrEndsPastSram",
     [](E &e) {
       e.setSeg(2, E::kVaddr, kSramEnd - 0x10u);
       // The expected end is summed in 64 bits, from 0x20001FF0 plus the segment's own size, so it
       // cannot wrap.
       return std::vector<std::string>{
           "segment 2 ends at " + hex(uint64_t{kSramEnd} - 0x10u + e.seg(2, E::kMemsz)),
           "past the end of SRAM (0x20002000)"};
     }},
    {"VaddrOnPeripherals",
     [](E &e) {
       e.setSeg(1, E::kVaddr, I2C2_BASE);
       return std::vector<std::string>{"segment 1 runs at p_vaddr 0x40005800"};
     }},
    {"FlashCodeRunsElsewhere",
     [](E &e) {
       // Only the run address moves. Code in flash executes where it is stored, so the two
       // addresses must be equal.
       e.setSeg(0, E::kVaddr, FLASH_BASE + 0x100u);
       return std::vector<std::string>{
           "segment 0 runs from flash at p_vaddr 0x08000100 but is loaded at p_paddr 0x08000000"};
     }},
    {"FlashSegmentWithZeroFill",
     [](E &e) {
       // Sixteen bytes more in memory than in the file would have to be zeroed at start, which
       // cannot be done by plain writes to flash.
       e.setSeg(0, E::kMemsz, e.seg(0, E::kFilesz) + 0x10u);
       return std::vector<std::string>{"segment 0 runs from flash, but its p_memsz",
                                       "nothing would clear the rest"};
     }},
    {"OverlapInFlash",
     [](E &e) {
       e.setSeg(1, E::kPaddr, e.seg(0, E::kPaddr) + 0x100u);
       return std::vector<std::string>{"segments 0 and 1 overlap in flash"};
     }},
    {"OverlapThroughTheAlias",  // the same flash bytes named at 0 and at 0x08000000
     [](E &e) {
       // Address 0x100 stands for the same byte as 0x08000100, inside segment 0, so the overlap
       // shows only once both are brought to one address range.
       e.setSeg(1, E::kPaddr, 0x100u);
       return std::vector<std::string>{"segments 0 and 1 overlap in flash"};
     }},
    {"OverlapInSram",
     [](E &e) {
       e.setSeg(2, E::kVaddr, e.seg(1, E::kVaddr) + 4u);
       return std::vector<std::string>{"segments 1 and 2 overlap in SRAM"};
     }},
    {"NothingToLoad",
     [](E &e) {
       // Type 0 is an unused entry. e_phnum keeps its value, so this gets past the check that
       // NoProgramHeaders trips.
       for (uint32_t i = 0; i < e.u16(E::kPhnum); ++i) e.setSeg(i, E::kType, 0);
       return std::vector<std::string>{"no loadable segment"};
     }},
    {"EntryOutsideFlash",
     [](E &e) {
       // Bit 0 is set in this and the next two cases, so the place is wrong and not the missing
       // Thumb bit.
       e.set32(E::kEntry, 0x09000001u);
       return std::vector<std::string>{"e_entry 0x09000001 is not in a segment loaded into flash"};
     }},
    {"EntryInSram",
     [](E &e) {
       e.set32(E::kEntry, SRAM_BASE | 1u);
       return std::vector<std::string>{"e_entry 0x20000001 is not in a segment loaded into flash"};
     }},
    {"EntryPastTheCode",  // in flash, but past the bytes the image puts there
     [](E &e) {
       const uint32_t at = e.seg(0, E::kVaddr) + e.seg(0, E::kFilesz) + 0x1000u;
       e.set32(E::kEntry, at | 1u);
       return std::vector<std::string>{"e_entry " + hex(at | 1u) +
                                       " is not in a segment loaded into flash"};
     }},
    {"EntryWithoutThumbBit",
     [](E &e) {
       // The address stays right and only bit 0 goes. A Cortex-M core runs Thumb code only, so an
       // entry without it could not be started.
       const uint32_t at = e.u32(E::kEntry) & ~1u;
       e.set32(E::kEntry, at);
       return std::vector<std::string>{"e_entry " + hex(at) + " has no Thumb bit"};
     }},
    // Sections, symbol and string tables.
    {"StringTablePastEnd",
     [](E &e) {
       const uint32_t s = e.section(".strtab");
       // The table now starts exactly where the file ends, so even its first byte is outside.
       e.set32(e.sh(s, E::kShOffset), static_cast<uint32_t>(e.b.size()));
       return std::vector<std::string>{
           "section " + std::to_string(s) + ": sh_offset " + hex(e.b.size()),
           "past the end of the file"};
     }},
    {"SectionNamePastNames",
     [](E &e) {
       const uint32_t names = e.u16(E::kShstrndx);
       // An offset equal to the table's size is the first one outside it; the last valid one is a
       // byte lower.
       e.set32(e.sh(1, E::kName), e.sec(names, E::kShSize));
       return std::vector<std::string>{"section 1: sh_name " + hex(e.sec(names, E::kShSize)),
                                       "not a string inside the section name table"};
     }},
    {"SymbolEntrySize",
     [](E &e) {
       // 24 is the entry size of a 64-bit ELF symbol.
       e.set32(e.sh(e.section(".symtab"), E::kEntsize), 24);
       return std::vector<std::string>{"(.symtab): sh_entsize is 24, expected 16"};
     }},
    {"SymbolTablePartEntry",
     [](E &e) {
       const uint32_t t = e.section(".symtab");
       // Taking off half of a 16-byte entry leaves a size that is no multiple of 16.
       e.set32(e.sh(t, E::kShSize), e.sec(t, E::kShSize) - 8);
       return std::vector<std::string>{"(.symtab): sh_size",
                                       "not a whole number of 16-byte symbols"};
     }},
    {"SymbolLinkPastTable",
     [](E &e) {
       e.set32(e.sh(e.section(".symtab"), E::kLink), e.sections());
       return std::vector<std::string>{"(.symtab): sh_link " + std::to_string(e.sections()) +
                                       " is not a section"};
     }},
    {"SymbolLinkNotStrings",
     [](E &e) {
       e.set32(e.sh(e.section(".symtab"), E::kLink), e.section(".text"));
       return std::vector<std::string>{"(.symtab): sh_link",
                                       "(.text) of type 1, not a string table"};
     }},
    {"AnyLinkPastTable",
     [](E &e) {
       e.set32(e.sh(2, E::kLink), 999);
       return std::vector<std::string>{"section 2", "sh_link 999 is not a section"};
     }},
    {"TwoSymbolTables",
     [](E &e) {
       // Type 2 marks a symbol table, and the format's usual one is still there, so the image now
       // has two.
       e.set32(e.sh(e.section(".isr_vector"), E::kShType), 2);
       return std::vector<std::string>{"(.isr_vector) and section",
                                       "(.symtab) are both symbol tables"};
     }},
    {"SymbolNamePastStrings",
     [](E &e) {
       const uint32_t size = e.sec(e.section(".strtab"), E::kShSize);
       e.set32(e.sym("frequenza"), size);
       return std::vector<std::string>{"st_name " + hex(size) + " is not a string inside section"};
     }},
    {"StringTableNotTerminated",
     [](E &e) {
       const uint32_t s = e.section(".strtab");
       // The last byte of a string table must be zero; overwriting it leaves the last string
       // running out of the section.
       e.b.at(e.sec(s, E::kShOffset) + e.sec(s, E::kShSize) - 1) = 'x';
       return std::vector<std::string>{"is not a string inside section " + std::to_string(s) +
                                       " (.strtab"};
     }},
    {"SymbolSectionIndex",
     [](E &e) {
       // Offset 14 is st_shndx. 300 lies below the reserved indices, which start at 0xFF00, so it
       // must be taken as a plain section number.
       e.set16(e.sym("frequenza") + 14, 300);
       return std::vector<std::string>{"(frequenza): st_shndx 300 is not a section"};
     }},
    // The board note: an entry must fit its section.
    {"NoteDescriptionPastItsSection",
     [](E &e) {
       const uint32_t n = e.section(".note.tavrel.board");
       // A note starts with three words: name size, description size and type. This enlarges the
       // second to 65536 bytes.
       e.set32(e.sec(n, E::kShOffset) + 4, 0x10000);
       return std::vector<std::string>{"(.note.tavrel.board): the note at +0",
                                       "description 65536 bytes) runs past the section's end"};
     }},
    {"NoteHeaderCutShort",
     [](E &e) {
       e.set32(e.sh(e.section(".note.tavrel.board"), E::kShSize), 8);
       return std::vector<std::string>{"(.note.tavrel.board): the note at +0",
                                       "no room for its 12-byte header"};
     }},
};

INSTANTIATE_TEST_SUITE_P(Malformed, LoaderRejects, ::testing::ValuesIn(kRejected),
                         [](const ::testing::TestParamInfo<Rejected> &i) {
                           // The name becomes part of the test's name, so each must be unique and
                           // made of letters, digits or underscores.
                           return std::string(i.param.name);
                         });

// Files that cannot be read as an image: a message of our own, naming the path.
// The image's board note as the board reads it; a layout this reader does
// not know, or a description cut short, is an image error, not a guess.
TEST(ImageBoardNote, RealImageNamesTheDefaultBoard) {
  const ElfImage image = ElfImage::parse(original().b, kName);
  const std::optional<ImageBoard> b = imageBoard(image);
  // The values below are read through the optional, so the test has to end here if the image has
  // no note.
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->name, "24mhz-9khz");
  EXPECT_EQ(b->crystalHz, 24000000u);
  EXPECT_EQ(b->crystalLoadPf, 10u);
  EXPECT_EQ(b->bandLowHz, 585000u);
  EXPECT_EQ(b->bandHighHz, 1800000u);
  EXPECT_EQ(b->rasterHz, 9000u);
  EXPECT_EQ(b->startHz, 1359000u);

  ElfBytes later = original();
  const uint32_t n = later.section(".note.tavrel.board");
  // The name takes 7 bytes with its terminator and is padded to 8, so the description starts 12 +
  // 8 = 20 bytes into the section.
  const std::size_t desc = later.sec(n, E::kShOffset) + 12 + 8;  // header, "Tavrel" padded
  // The description's first word is the version of its layout.
  later.set32(desc, 2);
  try {
    (void)imageBoard(ElfImage::parse(later.b, kName));
    ADD_FAILURE() << "a version 2 note was read";
  } catch (const ImageError &e) {
    EXPECT_NE(std::string(e.what()).find("is not version 1 of its layout"), std::string::npos)
        << e.what();
  }

  ElfBytes shorter = original();
  // Both sizes shrink together: the entry then fills its 28-byte section exactly, so the loader's
  // fit check passes and the refusal must come from the reader of the board note. The section
  // index still holds, as both copies come from the same image.
  shorter.set32(shorter.sec(n, E::kShOffset) + 4, 8);    // description: 8 bytes,
  shorter.set32(shorter.sh(n, E::kShSize), 12 + 8 + 8);  // and the section ends there
  try {
    (void)imageBoard(ElfImage::parse(shorter.b, kName));
    ADD_FAILURE() << "a short note was read";
  } catch (const ImageError &e) {
    EXPECT_NE(std::string(e.what()).find("holds 8 bytes, version 1 has 52"), std::string::npos)
        << e.what();
  }
}

TEST(ElfImageFile, NotARegularReadableFile) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/tavrel-elf-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char *fragment;
  } cases[] = {
      {dir, "is a directory"},
      {std::string(dir) + "/none.elf", "no such file"},
      {fifo, "not a regular file"},  // and no hang waiting for a writer
      {"/dev/null", "not a regular file"},
      {"/proc/self/mem", "cannot be read"},  // a regular file whose read fails (even for root)
  };
  for (const auto &c : cases) {
    // Adds the path to any failure in this round, since all cases share the same lines.
    SCOPED_TRACE(c.path);
    try {
      ElfImage::load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const ImageError &e) {
      const std::string msg = e.what();
      EXPECT_EQ(msg.rfind(c.path + ": ", 0), 0u) << msg;
      EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
    }
  }
  // The fifo has to go first, because rmdir removes only an empty directory.
  unlink(fifo.c_str());
  rmdir(dir);
}

// The symbols of the unchanged image: all usable, no warning.
TEST(BoardSymbols, RealImageHasEveryBoardSymbol) {
  const ElfImage im = ElfImage::parse(original().b, kName);
  const BoardSymbols s = BoardSymbols::resolve(im);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
  // These two assertions guard the dereferences below.
  ASSERT_TRUE(s.frequenza && s.estack && s.sbss && s.ebss && s.sdata && s.edata && s.sidata);
  ASSERT_TRUE(s.minHeapSize && s.minStackSize && s.stackRegion);
  // The linker script puts the stack top at the end of SRAM and reserves
  // heap and stack above .bss.
  EXPECT_EQ(*s.estack, kSramEnd);
  EXPECT_EQ(s.stackRegion->end(), kSramEnd);
  EXPECT_GE(s.stackRegion->base, *s.ebss + *s.minHeapSize);
  EXPECT_GE(s.stackRegion->size, *s.minStackSize);
  // The reset handler is where the core starts.
  ASSERT_TRUE(s.handlers.reset);
  // e_entry carries the Thumb bit; setting it on the base too lets the two be compared as the same
  // address.
  EXPECT_EQ(s.handlers.reset->base | 1u, original().u32(ElfBytes::kEntry));
  for (const auto *h : {&s.handlers.errorHandler, &s.handlers.hardFault, &s.handlers.nmi,
                        &s.handlers.defaultHandler, &s.handlers.main}) {
    ASSERT_TRUE(h->has_value());
    EXPECT_GE((*h)->base, FLASH_BASE);
    EXPECT_LT((*h)->end(), kFlashEnd);
  }
}

// Symbols that share a name: the image keeps one per name, a global (or
// weak) one before a local one, and of several alike the first in the
// table. Each case gives two entries of the real image one name and sets
// their bindings; the value found must be the one the rule picks, read from
// the file.
TEST(ElfImageSymbols, OfEntriesSharingANameTheGlobalOneThenTheFirstIsFound) {
  const ElfBytes &o = original();
  const uint32_t t = o.section(".symtab");
  const uint32_t str = o.sec(o.sec(t, ElfBytes::kLink), ElfBytes::kShOffset);
  // Named functions and variables, in table order, with distinct values.
  std::vector<std::size_t> entries;
  for (uint32_t e = o.sec(t, ElfBytes::kShOffset);
       e < o.sec(t, ElfBytes::kShOffset) + o.sec(t, ElfBytes::kShSize); e += 16) {
    // The low four bits of st_info are the type, 1 for a variable and 2 for a function; the high
    // four are the binding.
    const uint8_t type = o.b.at(e + 12) & 0xFu;
    // Names that start with '$' are the Arm mapping symbols, which mark code and data and recur
    // many times.
    if (o.u32(e) == 0 || o.cstr(str + o.u32(e)).rfind('$', 0) == 0 || (type != 1 && type != 2))
      continue;
    // Two entries with equal values would pass whichever one was found, so each value is kept only
    // once.
    const bool seen = std::any_of(entries.begin(), entries.end(),
                                  [&](std::size_t x) { return o.u32(x + 4) == o.u32(e + 4); });
    if (!seen) entries.push_back(e);
  }
  ASSERT_GE(entries.size(), 2u);
  const std::size_t first = entries.front(), second = entries.back();
  // The binding codes of the ELF format.
  constexpr uint8_t kLocal = 0, kGlobal = 1, kWeak = 2;
  struct Case {
    const char *what;
    uint8_t firstBinding, secondBinding;
    bool secondFound;
  };
  for (const Case &c :
       {Case{"local, then global", kLocal, kGlobal, true},
        Case{"local, then weak", kLocal, kWeak, true},
        Case{"global, then local", kGlobal, kLocal, false},
        Case{"two locals", kLocal, kLocal, false}, Case{"two globals", kGlobal, kGlobal, false},
        Case{"weak, then global", kWeak, kGlobal, false}}) {
    ElfBytes e = o;
    // Read before any edit; it is the first entry's name, which both entries will then carry.
    const std::string name = e.cstr(str + e.u32(first));
    e.set32(second, e.u32(first));  // st_name
    // Replaces the binding and keeps the type: weak on a variable gives 2 << 4 | 1 = 0x21.
    e.b.at(first + 12) = static_cast<uint8_t>(c.firstBinding << 4 | (e.b.at(first + 12) & 0xFu));
    e.b.at(second + 12) = static_cast<uint8_t>(c.secondBinding << 4 | (e.b.at(second + 12) & 0xFu));
    const ElfImage im = ElfImage::parse(e.b, kName);
    const std::optional<ElfSymbol> s = im.symbol(name);
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->value, e.u32((c.secondFound ? second : first) + 4)) << c.what << ": " << name;
    // require must follow the same rule as symbol, or callers of the two would get different
    // addresses.
    EXPECT_EQ(im.require(name).value, s->value) << c.what;
  }
}

struct Unusable {
  const char *name;
  std::function<std::vector<std::string>(ElfBytes &)> mutate;  // returns the warning's fragments
  std::function<bool(const BoardSymbols &)> gone;              // the symbols that must be unknown
};
void PrintTo(const Unusable &c, std::ostream *os) { *os << c.name; }

class SymbolsUnusable : public ::testing::TestWithParam<Unusable> {};

// The image still loads; the symbol is unknown and one warning says why and
// what the run cannot tell.
TEST_P(SymbolsUnusable, UnknownWithAWarning) {
  ElfBytes e = original();
  const std::vector<std::string> fragments = GetParam().mutate(e);
  // The parse stands outside any try block: a bad symbol value must not stop the image loading,
  // and an ImageError here fails the test.
  const ElfImage im = ElfImage::parse(e.b, kName);
  const BoardSymbols s = BoardSymbols::resolve(im);
  EXPECT_TRUE(GetParam().gone(s));
  bool found = false;
  for (const std::string &w : s.warnings) {
    EXPECT_EQ(w.rfind(std::string(kName) + ": ", 0), 0u) << w;
    // All fragments must occur in the same warning. Found piecemeal in several, the reason and its
    // consequence would not belong together.
    bool all = true;
    for (const std::string &f : fragments) all = all && w.find(f) != std::string::npos;
    found = found || all;
  }
  std::string list;
  for (const std::string &w : s.warnings) list += "\n  " + w;
  EXPECT_TRUE(found) << "no warning with every fragment; warnings:" << list;
}

using S = BoardSymbols;
// Most predicates name what must be unknown, and several also require an unaffected symbol to stay
// known, so that one bad value does not discard the rest.
const Unusable kUnusable[] = {
    {"EbssZero",
     [](E &e) {
       // Without _ebss there is neither a pair of .bss bounds nor a lower limit for the stack
       // region, so those go too, while _estack stays.
       e.setSym("_ebss", 0);
       return std::vector<std::string>{
           "symbol _ebss at 0x00000000 is not a word-aligned address in SRAM",
           "the stack use is unknown"};
     },
     [](const S &s) { return !s.ebss && !s.sbss && !s.stackRegion && s.estack; }},
    {"EbssInFlash",
     [](E &e) {
       e.setSym("_ebss", FLASH_BASE + 0x100u);
       return std::vector<std::string>{"symbol _ebss at 0x08000100",
                                       "the bounds of the zeroed data are unknown"};
     },
     [](const S &s) { return !s.ebss && !s.sbss && !s.stackRegion; }},
    {"EbssBelowSbss",
     [](E &e) {
       const uint32_t sbss = e.symValue("_sbss");
       // Each address taken alone can still be valid; it is their order that makes the pair
       // unusable.
       e.setSym("_ebss", sbss - 4);
       return std::vector<std::string>{"_sbss " + hex(sbss) + " lies above _ebss " + hex(sbss - 4)};
     },
     [](const S &s) { return !s.ebss && !s.sbss; }},
    {"HeapSizeNear2To32",
     [](E &e) {
       // Added to an _ebss of 0x20000100 this would wrap to 0x200000F0 in 32 bits and look like a
       // plausible heap end, so the size has to be judged before it is summed.
       e.setSym("_Min_Heap_Size", 0xFFFFFFF0u);
       return std::vector<std::string>{
           "symbol _Min_Heap_Size 0xFFFFFFF0 is more than the SRAM's 0x00002000 bytes",
           "the stack use is unknown"};
     },
     [](const S &s) { return !s.minHeapSize && !s.stackRegion && s.ebss; }},
    {"HeapReachesAboveEstack",
     [](E &e) {
       const uint32_t ebss = e.symValue("_ebss");
       // _estack itself remains a valid address, but 4 bytes above .bss leave no room for the
       // reserved heap. Only the region between them is lost.
       e.setSym("_estack", ebss + 4);
       return std::vector<std::string>{"_ebss " + hex(ebss), "above _estack " + hex(ebss + 4)};
     },
     [](const S &s) { return !s.stackRegion && s.estack; }},
    {"StackSizeNotAbsolute",
     [](E &e) {
       // Size symbols carry the absolute index 0xFFF1 in st_shndx; with 2 the value would be an
       // address in section 2.
       e.set16(e.sym("_Min_Stack_Size") + 14, 2);
       return std::vector<std::string>{"_Min_Stack_Size is not an absolute value",
                                       "the reserved stack size is unknown"};
     },
     [](const S &s) { return !s.minStackSize; }},
    {"EstackAboveSram",
     [](E &e) {
       // The end of SRAM itself is valid for _estack, as the real image shows, so the first
       // aligned value to refuse is 4 higher.
       e.setSym("_estack", kSramEnd + 4);
       return std::vector<std::string>{"symbol _estack at 0x20002004", "the stack use is unknown"};
     },
     [](const S &s) { return !s.estack && !s.stackRegion; }},
    {"EstackMisaligned",
     [](E &e) {
       e.setSym("_estack", kSramEnd - 2);
       return std::vector<std::string>{"symbol _estack at 0x20001FFE"};
     },
     [](const S &s) { return !s.estack; }},
    {"FrequenzaAtTopOfAddressSpace",
     [](E &e) {
       // The four bytes from here would end at 2 after a 32-bit wrap, so a careless end check
       // would accept them.
       e.setSym("frequenza", 0xFFFFFFFEu);
       return std::vector<std::string>{
           "symbol frequenza at 0xFFFFFFFE is not a word-aligned variable in SRAM",
           "the requested frequency is unknown"};
     },
     [](const S &s) { return !s.frequenza; }},
    {"FrequenzaOnAPeripheral",
     [](E &e) {
       e.setSym("frequenza", I2C2_BASE);
       return std::vector<std::string>{"symbol frequenza at 0x40005800"};
     },
     [](const S &s) { return !s.frequenza; }},
    {"FrequenzaStraddlesSramEnd",
     [](E &e) {
       // A 4-byte read from 0x20001FFE would take its last two bytes from beyond SRAM, though it
       // starts inside.
       e.setSym("frequenza", kSramEnd - 2);
       return std::vector<std::string>{"symbol frequenza at 0x20001FFE"};
     },
     [](const S &s) { return !s.frequenza; }},
    {"SidataOutsideFlash",
     [](E &e) {
       e.setSym("_sidata", SRAM_BASE);
       return std::vector<std::string>{
           "symbol _sidata at 0x20000000 is not a word-aligned address in flash"};
     },
     [](const S &s) { return !s.sidata && s.sdata; }},
    {"ErrorHandlerWithoutThumbBit",
     [](E &e) {
       const uint32_t v = e.symValue("Error_Handler") & ~1u;
       e.setSym("Error_Handler", v);
       return std::vector<std::string>{"symbol Error_Handler at " + hex(v) + " has no Thumb bit",
                                       "the board cannot tell a stop in these functions"};
     },
     [](const S &s) { return !s.handlers.errorHandler && s.handlers.hardFault; }},
    {"HardFaultHandlerInSram",
     [](E &e) {
       // The Thumb bit is set, so the refusal must rest on where the handler lies.
       e.setSym("HardFault_Handler", SRAM_BASE | 1u);
       return std::vector<std::string>{"symbol HardFault_Handler at 0x20000001",
                                       "not inside a segment that runs from flash"};
     },
     [](const S &s) { return !s.handlers.hardFault; }},
    {"SymbolTableGone",  // the table's type cleared: what a strip leaves, but with the other
                         // sections in place
     [](E &e) {
       e.set32(e.sh(e.section(".symtab"), E::kShType), 0);
       return std::vector<std::string>{
           "no symbol frequenza (stripped image?): the requested frequency is unknown"};
     },
     [](const S &s) {
       return !s.frequenza && !s.estack && !s.stackRegion && !s.handlers.errorHandler;
     }},
};

INSTANTIATE_TEST_SUITE_P(Image, SymbolsUnusable, ::testing::ValuesIn(kUnusable),
                         [](const ::testing::TestParamInfo<Unusable> &i) {
                           return std::string(i.param.name);
                         });

#ifdef TAVREL_STRIPPED_ELF
// The image as the cross toolchain's strip leaves it: it loads, nothing the
// board uses is known, and each warning points at the stripping.
TEST(BoardSymbols, StrippedImageRunsWithWarnings) {
  const ElfImage im = ElfImage::load(TAVREL_STRIPPED_ELF);
  EXPECT_FALSE(im.hasSymbolTable());
  // The entry point stands in the ELF header, which stripping keeps, so the run can still start at
  // the same place.
  EXPECT_EQ(im.entry(), original().u32(ElfBytes::kEntry));
  const BoardSymbols s = BoardSymbols::resolve(im);
  EXPECT_FALSE(s.frequenza || s.estack || s.sbss || s.ebss || s.sdata || s.edata || s.sidata ||
               s.minHeapSize || s.minStackSize || s.stackRegion);
  EXPECT_FALSE(s.handlers.errorHandler || s.handlers.hardFault || s.handlers.nmi ||
               s.handlers.defaultHandler || s.handlers.reset || s.handlers.main);
  ASSERT_FALSE(s.warnings.empty());
  for (const std::string &w : s.warnings)
    EXPECT_NE(w.find("(stripped image?)"), std::string::npos) << w;
  // Compares a whole warning, not a fragment, and its prefix is the path that was given to load.
  EXPECT_NE(
      std::find(s.warnings.begin(), s.warnings.end(),
                std::string(TAVREL_STRIPPED_ELF) +
                    ": no symbol frequenza (stripped image?): the requested frequency is unknown"),
      s.warnings.end());
}
#endif

}  // namespace
}  // namespace tavrel::emu::test
