/*
 * Reads a 32-bit little-endian ARM executable into an ElfImage and answers questions about it:
 * which bytes belong in flash, which symbol has a name, which function covers an address. load()
 * reads a regular file into memory and hands it to parse(), which builds a Parser for a single
 * run. The Parser takes headers, segments, entry point, sections and symbols in that order,
 * because later steps rely on ranges that earlier ones checked. A malformed file ends in an
 * ImageError carrying the file's name. The lookups search index vectors the Parser sorted, so they
 * must compare the same way it did.
 */
#include "elf_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_extra.h"
#include "printable.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

// ELF32 layout: identification, header, program header, section header and
// symbol entries (field offsets into each), and the codes this reader knows.
constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
constexpr std::size_t kEiClass = 4;
constexpr std::size_t kEiData = 5;
constexpr std::size_t kEiVersion = 6;
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kDataLsb = 1;
constexpr uint32_t kVersionCurrent = 1;
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachineArm = 40;

// Offsets from the start of the file. The tables further down use offsets from the start of one
// entry instead, so those are added to the entry's own position.
constexpr std::size_t kEhdrSize = 52;
constexpr std::size_t kEType = 16;
constexpr std::size_t kEMachine = 18;
constexpr std::size_t kEVersion = 20;
constexpr std::size_t kEEntry = 24;
constexpr std::size_t kEPhoff = 28;
constexpr std::size_t kEShoff = 32;
constexpr std::size_t kEEhsize = 40;
constexpr std::size_t kEPhentsize = 42;
constexpr std::size_t kEPhnum = 44;
constexpr std::size_t kEShentsize = 46;
constexpr std::size_t kEShnum = 48;
constexpr std::size_t kEShstrndx = 50;

constexpr std::size_t kPhdrSize = 32;
constexpr std::size_t kPType = 0;
constexpr std::size_t kPOffset = 4;
constexpr std::size_t kPVaddr = 8;
constexpr std::size_t kPPaddr = 12;
constexpr std::size_t kPFilesz = 16;
constexpr std::size_t kPMemsz = 20;
constexpr uint32_t kPtLoad = 1;
constexpr uint16_t kPnXnum = 0xFFFFu;  // extended program header numbering

constexpr std::size_t kShdrSize = 40;
constexpr std::size_t kShName = 0;
constexpr std::size_t kShType = 4;
constexpr std::size_t kShOffset = 16;
constexpr std::size_t kShSize = 20;
constexpr std::size_t kShLink = 24;
constexpr std::size_t kShEntsize = 36;
constexpr uint32_t kShtNull = 0;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtNote = 7;
constexpr uint32_t kShtNobits = 8;
// Section indices from 0xFF00 up are reserved codes (absolute symbols, for example) and do not
// index the section table. 0xFFFF among them says that the real index is stored elsewhere.
constexpr uint16_t kShnLoreserve = 0xFF00u;
constexpr uint16_t kShnXindex = 0xFFFFu;

constexpr std::size_t kSymSize = 16;
constexpr std::size_t kStName = 0;
constexpr std::size_t kStValue = 4;
constexpr std::size_t kStSize = 8;
constexpr std::size_t kStInfo = 12;
constexpr std::size_t kStShndx = 14;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;

// One past the last 32-bit address, so it needs 64 bits. A range may end exactly here; only a
// larger end is refused.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
constexpr uint32_t kThumbBit = 1u;
// The shortest Thumb instruction. A 32-bit one is two such halfwords, so the entry check covers
// its first half.
constexpr uint32_t kThumbInstructionBytes = 2u;

std::string dec(uint64_t v) { return std::to_string(v); }

// The section header fields the reader uses, decoded once so that sections() can look at any
// header by index while it works on another.
struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint32_t offset;
  uint32_t size;
  uint32_t link;
  uint32_t entsize;
};

// Closes the descriptor whichever way load() leaves.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable: two owners would close the same descriptor twice.
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Turns an errno value into the tail of a "<path>: ..." message. Codes without a wording of their
// own get the system's text in brackets.
std::string reason(int err) {
  switch (err) {
    case ENOENT:
      return "no such file";
    case EACCES:
      return "cannot be read (permission denied)";
    case ENOTDIR:
      return "no such file (a part of the path is not a directory)";
    case ELOOP:
      return "cannot be opened (too many symbolic links)";
    default:
      return std::string("cannot be read (") + std::strerror(err) + ")";
  }
}

}  // namespace

// Pads to at least 8 hex digits and grows for 64-bit values: 0x20 gives 0x00000020, 2^32 gives
// 0x100000000. The longest result, 16 digits with prefix and terminator, takes 19 of the 24 bytes.
std::string formatAddress(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
  return b;
}

// Maps an address in the flash alias to the same offset in flash itself and returns any other
// address unchanged. Alias base + 0x100 becomes flash base + 0x100, so two spellings of one flash
// cell compare equal. The subtraction comes after the >= test, so it cannot wrap.
uint64_t MemoryLayout::inFlash(uint64_t address) const {
  if (address >= flashAlias && address - flashAlias < flash.size) {
    return address - flashAlias + flash.base;
  }
  return address;
}

MemoryLayout boardLayout() {
  MemoryLayout m;
  m.flash = {FLASH_BASE, FLASH_SIZE_G031X8};
  m.flashAlias = extra::kFlashAliasBase;
  m.ram = {SRAM_BASE, SRAM_SIZE};
  // Makes the entry check demand bit 0 in e_entry and strip it before looking up the address.
  m.entryIsThumbCode = true;
  return m;
}

// One pass over the file: header, program headers, sections, symbols, each
// field checked before the next step relies on it.
class ElfImage::Parser {
 public:
  // Keeps the bytes, name and layout by pointer and reference without copying, so all three must
  // outlive the Parser. parse() meets this by using a temporary Parser within one expression.
  Parser(const uint8_t *bytes, std::size_t size, const std::string &name,
         const MemoryLayout &layout)
      : b_(bytes), n_(size), name_(name), m_(layout) {}

  // May run once per Parser, since the result is moved out at the end. entry() needs the segments
  // that programHeaders() stored, and indexSymbols() needs the symbols from sections().
  ElfImage run() {
    img_.name_ = name_;
    img_.layout_ = m_;
    header();
    programHeaders();
    entry();
    sections();
    indexSymbols();
    return std::move(img_);
  }

 private:
  [[noreturn]] void fail(const std::string &what) const {
    throw ImageError(printable(name_) + ": " + what);
  }

  // Reads of ranges the checks before have proved to lie in the file; a
  // read outside is a bug of this reader, not of the file.
  void inFile(std::size_t off, std::size_t len) const {
    // The length is compared with what remains after `off`, not added to it, so a huge `off` or
    // `len` cannot wrap past the test. The order matters: n_ - off is meaningful only once off <=
    // n_.
    if (off > n_ || len > n_ - off) {
      throw std::logic_error(printable(name_) + ": ELF reader read past the checked bytes at " +
                             formatAddress(off));
    }
  }
  uint8_t u8(std::size_t off) const {
    inFile(off, 1);
    return b_[off];
  }
  uint16_t u16(std::size_t off) const {
    inFile(off, 2);
    return static_cast<uint16_t>(b_[off] | (b_[off + 1] << 8));
  }
  uint32_t u32(std::size_t off) const {
    inFile(off, 4);
    // Each byte is widened to unsigned before shifting. A byte of 0x80 or more shifted by 24 as a
    // plain int would reach the sign bit.
    return static_cast<uint32_t>(b_[off]) | (static_cast<uint32_t>(b_[off + 1]) << 8) |
           (static_cast<uint32_t>(b_[off + 2]) << 16) | (static_cast<uint32_t>(b_[off + 3]) << 24);
  }

  // A table of `count` entries of `entry` bytes at `off` lies in the file,
  // or a failure naming the table as `what()` says (written only then).
  template <typename Label>
  void tableInFile(const Label &what, uint64_t off, uint64_t count, uint64_t entry) const {
    // Callers pass 32-bit offsets, 16-bit counts and small entry sizes, so this 64-bit sum cannot
    // overflow. A table ending exactly at the end of the file is accepted.
    const uint64_t end = off + count * entry;
    if (end > n_) {
      fail(what() + " ends at " + formatAddress(end) + ", past the end of the file (" +
           formatAddress(n_) + ")");
    }
  }

  // Checks the ELF header and stores the position and length of both tables. The length tests come
  // first, because the field reads treat a read outside the file as an error of the reader and
  // throw logic_error instead of ImageError.
  void header() {
    if (n_ == 0) fail("empty file, not an ELF image");
    if (n_ < sizeof kMagic || std::memcmp(b_, kMagic, sizeof kMagic) != 0) {
      fail("not an ELF file (it does not start with 0x7F 'E' 'L' 'F')");
    }
    if (n_ < kEhdrSize) {
      fail("truncated ELF header: the file has " + dec(n_) + " bytes, the header " +
           dec(kEhdrSize));
    }
    if (u8(kEiClass) != kClass32) {
      fail("e_ident[EI_CLASS] is " + dec(u8(kEiClass)) + ", expected 1 (32-bit objects)");
    }
    if (u8(kEiData) != kDataLsb) {
      fail("e_ident[EI_DATA] is " + dec(u8(kEiData)) + ", expected 1 (little-endian)");
    }
    if (u8(kEiVersion) != kVersionCurrent) {
      fail("e_ident[EI_VERSION] is " + dec(u8(kEiVersion)) + ", expected 1");
    }
    if (u16(kEType) != kTypeExec) {
      fail("e_type is " + dec(u16(kEType)) + ", expected 2 (an executable)");
    }
    if (u16(kEMachine) != kMachineArm) {
      fail("e_machine is " + dec(u16(kEMachine)) + ", expected 40 (ARM)");
    }
    if (u32(kEVersion) != kVersionCurrent) {
      fail("e_version is " + dec(u32(kEVersion)) + ", expected 1");
    }
    if (u16(kEEhsize) != kEhdrSize) {
      fail("e_ehsize is " + dec(u16(kEEhsize)) + ", expected 52");
    }
    phoff_ = u32(kEPhoff);
    phnum_ = u16(kEPhnum);
    shoff_ = u32(kEShoff);
    shnum_ = u16(kEShnum);
    shstrndx_ = u16(kEShstrndx);
    if (phnum_ == 0) fail("e_phnum is 0: no program headers, nothing to load");
    if (phnum_ == kPnXnum)
      fail("e_phnum is 0xFFFF (extended numbering), which this reader does not support");
    // The loops step by the fixed entry size, so a file with larger or smaller entries would be
    // read out of step; it is refused here.
    if (u16(kEPhentsize) != kPhdrSize) {
      fail("e_phentsize is " + dec(u16(kEPhentsize)) + ", expected 32");
    }
    tableInFile(
        [&] {
          return "the program header table (e_phoff " + formatAddress(phoff_) + ", e_phnum " +
                 dec(phnum_) + ")";
        },
        phoff_, phnum_, kPhdrSize);
    // An image without sections is accepted, but then the other section fields must be zero too.
    // The early return leaves shnum_ at 0, which makes sections() do nothing.
    if (shnum_ == 0) {
      if (shoff_ != 0) {
        fail("e_shoff is " + formatAddress(shoff_) +
             " with e_shnum 0 (extended section numbering), which this reader does not support");
      }
      if (shstrndx_ != 0)
        fail("e_shstrndx is " + dec(shstrndx_) + " but the image has no sections");
      return;
    }
    if (u16(kEShentsize) != kShdrSize) {
      fail("e_shentsize is " + dec(u16(kEShentsize)) + ", expected 40");
    }
    tableInFile(
        [&] {
          return "the section header table (e_shoff " + formatAddress(shoff_) + ", e_shnum " +
                 dec(shnum_) + ")";
        },
        shoff_, shnum_, kShdrSize);
    if (shstrndx_ == kShnXindex) {
      fail("e_shstrndx is 0xFFFF (extended section index), which this reader does not support");
    }
    // Proves that shstrndx_ can index the header vector in sections(). Index 0 passes and means
    // that the sections have no name table.
    if (shstrndx_ >= shnum_) {
      fail("e_shstrndx is " + dec(shstrndx_) + ", but the image has " + dec(shnum_) + " sections");
    }
  }

  // The half-open range [start, end) that one segment occupies. The end is 64 bits wide because it
  // may be 2^32, and the index is the program header's number, used in messages and to break ties
  // when sorting.
  struct Placed {
    uint32_t index;
    uint64_t start;  // flash address (load ranges) or SRAM address (run ranges)
    uint64_t end;
  };

  // Load range [paddr, paddr + filesz): in flash or in its alias.
  void checkLoadRange(const std::string &label, uint32_t paddr, uint32_t filesz) const {
    // This is the whole test; everything after it only picks the message that fits best. An
    // address that starts inside flash or its alias gets "ends past", any other gets "outside
    // flash".
    if (m_.flash.contains(m_.inFlash(paddr), filesz)) return;
    const uint64_t end = uint64_t{paddr} + filesz;
    // The comparison with end() rules out an address just past flash, so a segment starting there
    // is reported as outside and not as too long.
    if (m_.flash.contains(paddr, 0) && paddr < m_.flash.end()) {
      fail(label + " ends at " + formatAddress(end) + ", past the end of flash (" +
           formatAddress(m_.flash.end()) + ")");
    }
    const uint64_t aliasEnd = uint64_t{m_.flashAlias} + m_.flash.size;
    if (paddr >= m_.flashAlias && paddr < aliasEnd) {
      fail(label + " ends at " + formatAddress(end) + ", past the end of the flash alias (" +
           formatAddress(aliasEnd) + ")");
    }
    fail(label + " is loaded at p_paddr " + formatAddress(paddr) + ", outside flash (" +
         formatAddress(m_.flash.base) + " up to " + formatAddress(m_.flash.end()) + ")");
  }

  // Checks each loadable segment and keeps those that have file bytes. A segment has a load range
  // (where its bytes are stored in flash) and a run range (where the code expects them).
  // Initialised data differs in the two: stored in flash, used in SRAM, so it is entered in both
  // lists.
  void programHeaders() {
    // At most one of each per program header (the table is in the file).
    std::vector<Placed> loads;
    std::vector<Placed> runs;
    loads.reserve(phnum_);
    runs.reserve(phnum_);
    for (uint32_t i = 0; i < phnum_; ++i) {
      // Every entry lies in the file because header() checked the whole table, so the u32 reads
      // below cannot leave it.
      const std::size_t ph = phoff_ + std::size_t{i} * kPhdrSize;
      if (u32(ph + kPType) != kPtLoad) continue;
      const uint32_t offset = u32(ph + kPOffset);
      const uint32_t vaddr = u32(ph + kPVaddr);
      const uint32_t paddr = u32(ph + kPPaddr);
      const uint32_t filesz = u32(ph + kPFilesz);
      const uint32_t memsz = u32(ph + kPMemsz);
      const std::string label = "segment " + dec(i);
      // Added in 64 bits on purpose: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010, whereas a
      // 32-bit sum would wrap to 0x10 and pass.
      if (uint64_t{offset} + filesz > n_) {
        fail(label + ": p_offset " + formatAddress(offset) + " + p_filesz " +
             formatAddress(filesz) + " ends at " + formatAddress(uint64_t{offset} + filesz) +
             ", past the end of the file (" + formatAddress(n_) + ")");
      }
      if (memsz < filesz) {
        fail(label + ": p_memsz " + formatAddress(memsz) + " is smaller than p_filesz " +
             formatAddress(filesz));
      }
      if (uint64_t{vaddr} + memsz > kAddressSpace) {
        fail(label + ": p_vaddr " + formatAddress(vaddr) + " + p_memsz " + formatAddress(memsz) +
             " ends at " + formatAddress(uint64_t{vaddr} + memsz) +
             ", past the 32-bit address space");
      }
      if (uint64_t{paddr} + filesz > kAddressSpace) {
        fail(label + ": p_paddr " + formatAddress(paddr) + " + p_filesz " + formatAddress(filesz) +
             " ends at " + formatAddress(uint64_t{paddr} + filesz) +
             ", past the 32-bit address space");
      }
      // Here filesz is 0 as well, since a smaller memsz was refused above. Skipping such a segment
      // keeps empty ranges out of both lists, which the overlap check depends on.
      if (memsz == 0) continue;  // occupies nothing

      if (filesz > 0) {
        checkLoadRange(label, paddr, filesz);
        // The range is recorded at its real flash address, so a segment given through the alias
        // and one given directly are seen to overlap when they claim the same cells.
        const uint64_t at = m_.inFlash(paddr);
        loads.push_back({i, at, at + filesz});
      }
      const bool runsInFlash =
          m_.flash.contains(m_.inFlash(vaddr), 0) && m_.inFlash(vaddr) < m_.flash.end();
      if (runsInFlash) {
        // Compared after alias translation: a segment may run at the alias and be loaded at the
        // main flash address, provided both name the same cell.
        if (m_.inFlash(vaddr) != m_.inFlash(paddr)) {
          fail(label + " runs from flash at p_vaddr " + formatAddress(vaddr) +
               " but is loaded at p_paddr " + formatAddress(paddr));
        }
        // In flash there is no start-up clearing of a zero-filled tail, so both sizes must agree.
        // This also refuses a flash segment without any file bytes.
        if (memsz != filesz) {
          fail(label + " runs from flash, but its p_memsz " + formatAddress(memsz) +
               " exceeds its p_filesz " + formatAddress(filesz) + ": nothing would clear the rest");
        }
      } else if (m_.ram.contains(vaddr, 0) && vaddr < m_.ram.end()) {
        if (!m_.ram.contains(vaddr, memsz)) {
          fail(label + " ends at " + formatAddress(uint64_t{vaddr} + memsz) +
               ", past the end of SRAM (" + formatAddress(m_.ram.end()) + ")");
        }
        // Uses memsz, not filesz, so zero-initialised space counts as occupied. A segment with
        // filesz 0 and memsz 0x400 adds 0x400 bytes here and nothing to the flash list.
        runs.push_back({i, vaddr, uint64_t{vaddr} + memsz});
      } else {
        fail(label + " runs at p_vaddr " + formatAddress(vaddr) + ", neither in flash (" +
             formatAddress(m_.flash.base) + " up to " + formatAddress(m_.flash.end()) +
             ") nor in SRAM (" + formatAddress(m_.ram.base) + " up to " +
             formatAddress(m_.ram.end()) + ")");
      }
      // A segment without file bytes has had its checks but is not stored: there is nothing to
      // place in flash.
      if (filesz > 0) {
        ElfSegment seg;
        seg.index = i;
        seg.paddr = paddr;
        seg.vaddr = vaddr;
        seg.memsz = memsz;
        // The bytes are copied, so the image stays valid after the file buffer is gone.
        seg.data.assign(b_ + offset, b_ + offset + filesz);
        img_.segments_.push_back(std::move(seg));
      }
    }
    if (loads.empty()) fail("no loadable segment has file bytes: nothing to place in flash");
    noOverlap(loads, "flash");
    noOverlap(runs, "SRAM");
  }

  // Sorted by start, two non-empty ranges overlap exactly when some range
  // starts before its predecessor ends.
  void noOverlap(std::vector<Placed> &ranges, const char *where) const {
    // Equal starts are ordered by index to keep the reported pair the same from run to run.
    std::sort(ranges.begin(), ranges.end(), [](const Placed &a, const Placed &b) {
      return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
      const Placed &a = ranges[k - 1];
      const Placed &c = ranges[k];
      // Ranges that merely touch are fine: [0x08000000, 0x08000200) followed by a start of
      // 0x08000200 passes, a start of 0x080001FF does not.
      if (c.start < a.end) {
        // The message names the segments in program header order, which can differ from their
        // address order.
        const Placed &lo = a.index < c.index ? a : c;
        const Placed &hi = a.index < c.index ? c : a;
        fail("segments " + dec(lo.index) + " and " + dec(hi.index) + " overlap in " + where + ": " +
             formatAddress(lo.start) + " up to " + formatAddress(lo.end) + " and " +
             formatAddress(hi.start) + " up to " + formatAddress(hi.end));
      }
    }
  }

  // Accepts the entry point when its first instruction lies in a segment that runs from flash.
  // With the Thumb rule on, e_entry 0x080000C1 becomes code address 0x080000C0, and both bytes
  // 0xC0 and 0xC1 must be in the segment.
  void entry() {
    const uint32_t e = u32(kEEntry);
    img_.entry_ = e;
    uint32_t code = e;
    uint32_t length = 1;
    if (m_.entryIsThumbCode) {
      if ((e & kThumbBit) == 0) {
        fail("e_entry " + formatAddress(e) +
             " has no Thumb bit (bit 0 clear): a Cortex-M core runs Thumb code only");
      }
      code = e & ~kThumbBit;
      length = kThumbInstructionBytes;
    }
    for (const ElfSegment &s : img_.segments_) {
      const uint64_t runAt = m_.inFlash(s.vaddr);
      // A segment that runs in SRAM fails this first test, so an entry point there is refused even
      // though its bytes are stored in flash. For a segment running in flash, programHeaders() has
      // shown that run and load address are the same cell.
      if (m_.flash.contains(runAt, s.data.size()) &&
          AddressRange{static_cast<uint32_t>(runAt), static_cast<uint32_t>(s.data.size())}.contains(
              m_.inFlash(code), length)) {
        return;
      }
    }
    fail("e_entry " + formatAddress(e) + " is not in a segment loaded into flash");
  }

  // Needs sectionNames_ to be sized already. Before the names are read it gives just the number,
  // as it does for an unnamed section.
  std::string sectionLabel(uint32_t i) const {
    const std::string &n = sectionNames_[i];
    return "section " + dec(i) + (n.empty() ? std::string() : " (" + printable(n) + ")");
  }

  // The NUL-terminated string at `off` of string table `tab`, if it ends
  // inside the table.
  std::optional<std::string> stringAt(const SectionHeader &tab, uint32_t off) const {
    // The offset is checked before the pointer is formed, and the search stops at the table's end,
    // so an unterminated last string yields nullopt instead of running into the following bytes.
    // The caller must know that the table itself lies in the file.
    if (off >= tab.size) return std::nullopt;
    const uint8_t *s = b_ + tab.offset + off;
    const void *nul = std::memchr(s, 0, tab.size - off);
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(s), static_cast<const uint8_t *>(nul) - s);
  }

  // The entries of a note section: owner size, description size, type,
  // then owner and description, each padded to 4 bytes.
  void notes(uint32_t index, const SectionHeader &sec) {
    const uint64_t end = uint64_t{sec.offset} + sec.size;
    uint64_t at = sec.offset;
    while (at < end) {
      const std::string where = sectionLabel(index) + ": the note at +" + dec(at - sec.offset);
      if (end - at < 12) fail(where + " has no room for its 12-byte header");
      const uint64_t ownerSize = u32(static_cast<std::size_t>(at));
      const uint64_t descSize = u32(static_cast<std::size_t>(at + 4));
      const uint32_t type = u32(static_cast<std::size_t>(at + 8));
      const uint64_t ownerAt = at + 12;
      // Rounds up to a multiple of 4: an owner of 5 bytes takes 8, one of 4 takes 4. The sizes are
      // held in 64 bits, so even 0xFFFFFFFF rounds up without wrapping and is caught by the check
      // below.
      const uint64_t descAt = ownerAt + ((ownerSize + 3u) & ~uint64_t{3});
      const uint64_t next = descAt + ((descSize + 3u) & ~uint64_t{3});
      if (next > end) {
        fail(where + " (owner " + dec(ownerSize) + " bytes, description " + dec(descSize) +
             " bytes) runs past the section's end");
      }
      ElfNote note;
      note.section = sectionNames_[index];
      note.type = type;
      const uint8_t *owner = b_ + ownerAt;
      // The owner size normally counts the terminating NUL, so the name is cut at the first NUL.
      // Without one, all ownerSize bytes are taken.
      const void *nul = std::memchr(owner, 0, static_cast<std::size_t>(ownerSize));
      note.owner.assign(reinterpret_cast<const char *>(owner),
                        nul ? static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - owner)
                            : static_cast<std::size_t>(ownerSize));
      note.desc.assign(b_ + descAt, b_ + descAt + descSize);
      img_.notes_.push_back(std::move(note));
      at = next;
    }
  }

  // Works in passes over the headers: bounds first, then names, then notes, then the symbol table.
  // The names come before the notes because each note stores its section's name.
  void sections() {
    if (shnum_ == 0) return;
    std::vector<SectionHeader> sh(shnum_);
    sectionNames_.assign(shnum_, std::string());
    for (uint32_t i = 0; i < shnum_; ++i) {
      const std::size_t at = shoff_ + std::size_t{i} * kShdrSize;
      sh[i] = {u32(at + kShName), u32(at + kShType), u32(at + kShOffset),
               u32(at + kShSize), u32(at + kShLink), u32(at + kShEntsize)};
      // Unused headers and sections without file contents (zero-filled data) have no bytes in the
      // file, so their offset and size are not checked. Code that reads a section's bytes must
      // therefore check its type first.
      if (sh[i].type != kShtNull && sh[i].type != kShtNobits &&
          uint64_t{sh[i].offset} + sh[i].size > n_) {
        fail("section " + dec(i) + ": sh_offset " + formatAddress(sh[i].offset) + " + sh_size " +
             formatAddress(sh[i].size) + " ends at " +
             formatAddress(uint64_t{sh[i].offset} + sh[i].size) + ", past the end of the file (" +
             formatAddress(n_) + ")");
      }
    }
    if (shstrndx_ != 0) {
      const SectionHeader &names = sh[shstrndx_];
      // Besides catching a wrong index, this type test guarantees that the table went through the
      // bounds check above, which stringAt() relies on.
      if (names.type != kShtStrtab) {
        fail("e_shstrndx " + dec(shstrndx_) + " names a section of type " + dec(names.type) +
             ", not a string table (3)");
      }
      for (uint32_t i = 0; i < shnum_; ++i) {
        if (sh[i].name == 0) continue;
        auto s = stringAt(names, sh[i].name);
        if (!s) {
          fail("section " + dec(i) + ": sh_name " + formatAddress(sh[i].name) +
               " is not a string inside the section name table (section " + dec(shstrndx_) + ", " +
               formatAddress(names.size) + " bytes)");
        }
        sectionNames_[i] = *s;
      }
    }
    for (uint32_t i = 0; i < shnum_; ++i) {
      if (sh[i].type == kShtNote) notes(i, sh[i]);
    }
    int symtab = -1;
    // Runs through all sections even after finding the symbol table, to detect a second one and to
    // check every sh_link. The latter makes sh[st.link] below a valid index.
    for (uint32_t i = 0; i < shnum_; ++i) {
      if (sh[i].link >= shnum_) {
        fail(sectionLabel(i) + ": sh_link " + dec(sh[i].link) +
             " is not a section (the image has " + dec(shnum_) + ")");
      }
      if (sh[i].type != kShtSymtab) continue;
      if (symtab >= 0) {
        fail(sectionLabel(static_cast<uint32_t>(symtab)) + " and " + sectionLabel(i) +
             " are both symbol tables; an image has one");
      }
      symtab = static_cast<int>(i);
    }
    // Leaves hasSymtab_ untouched and the symbol list empty; a file without symbols is still a
    // usable image.
    if (symtab < 0) return;  // stripped
    const uint32_t t = static_cast<uint32_t>(symtab);
    const SectionHeader &st = sh[t];
    const std::string label = sectionLabel(t);
    if (st.entsize != kSymSize)
      fail(label + ": sh_entsize is " + dec(st.entsize) + ", expected 16");
    if (st.size % kSymSize != 0) {
      fail(label + ": sh_size " + formatAddress(st.size) +
           " is not a whole number of 16-byte symbols");
    }
    const SectionHeader &str = sh[st.link];
    if (str.type != kShtStrtab) {
      fail(label + ": sh_link " + dec(st.link) + " names " + sectionLabel(st.link) + " of type " +
           dec(str.type) + ", not a string table (3)");
    }
    img_.hasSymtab_ = true;
    img_.symbols_.reserve(st.size / kSymSize);  // at most one per entry, the table in the file
    for (uint32_t k = 0; k < st.size / kSymSize; ++k) {
      const std::size_t e = st.offset + std::size_t{k} * kSymSize;
      const uint32_t nameOff = u32(e + kStName);
      std::string name;
      // Offset 0 stands for "no name" and is not looked up; such symbols are dropped further down,
      // after their section index has been checked.
      if (nameOff != 0) {
        auto s = stringAt(str, nameOff);
        if (!s) {
          fail(label + ": symbol " + dec(k) + ": st_name " + formatAddress(nameOff) +
               " is not a string inside " + sectionLabel(st.link) + " (" + formatAddress(str.size) +
               " bytes)");
        }
        name = std::move(*s);
      }
      const uint16_t shndx = u16(e + kStShndx);
      if (shndx == kShnXindex) {
        fail(label + ": symbol " + dec(k) + " (" + printable(name) +
             "): st_shndx 0xFFFF (extended section index), which this reader does not support");
      }
      // Index 0 (undefined) and the reserved codes from 0xFF00 up pass. With 20 sections, 19 and
      // 0xFFF1 are accepted and 20 is refused.
      if (shndx >= shnum_ && shndx < kShnLoreserve) {
        fail(label + ": symbol " + dec(k) + " (" + printable(name) + "): st_shndx " + dec(shndx) +
             " is not a section (the image has " + dec(shnum_) + ")");
      }
      if (name.empty() || name[0] == '$') continue;  // the null symbol, mapping symbols ($t, $d)
      ElfSymbol sym;
      sym.name = std::move(name);
      sym.value = u32(e + kStValue);
      sym.size = u32(e + kStSize);
      const uint8_t info = u8(e + kStInfo);
      // st_info packs the type in its low four bits and the binding in its high four: 0x12 is a
      // global function. Weak symbols count as global here.
      sym.function = (info & 0xFu) == kSttFunc;
      sym.global = (info >> 4) == kStbGlobal || (info >> 4) == kStbWeak;
      sym.section = shndx;
      img_.symbols_.push_back(std::move(sym));
    }
  }

  // One symbol per name, sorted by name (one vector, not a node per
  // symbol): of those that share a name, the first global one, else the
  // first in the table.
  void indexSymbols() {
    std::vector<ElfSymbol> &syms = img_.symbols_;
    std::vector<std::size_t> order(syms.size());
    for (std::size_t i = 0; i < syms.size(); ++i) order[i] = i;
    // The stable sort keeps table order among equal names, which is what makes "first" meaningful
    // below. With a local `init` at 3 and global ones at 7 and 9, index 3 is entered, replaced by
    // 7, and 9 is ignored.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return syms[a].name < syms[b].name; });
    std::vector<std::size_t> &byName = img_.byName_;
    byName.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      if (byName.empty() || syms[byName.back()].name != syms[i].name) {
        byName.push_back(i);
      } else if (!syms[byName.back()].global && syms[i].global) {
        byName.back() = i;
      }
    }
    for (std::size_t i = 0; i < syms.size(); ++i) {
      // Functions of size 0 are left out, since they cover no address and could hide the function
      // before them in functionAt().
      if (syms[i].function && syms[i].size > 0) img_.functionsByAddr_.push_back(i);
    }
    // Function symbols carry the Thumb bit in their value, so it is masked off here and again in
    // functionAt(). Both must use the same key or the binary search breaks.
    std::sort(img_.functionsByAddr_.begin(), img_.functionsByAddr_.end(),
              [&](std::size_t a, std::size_t b) {
                return (syms[a].value & ~kThumbBit) < (syms[b].value & ~kThumbBit);
              });
  }

  const uint8_t *b_;
  std::size_t n_;
  const std::string &name_;
  const MemoryLayout &m_;
  ElfImage img_;
  uint32_t phoff_ = 0;
  uint32_t phnum_ = 0;
  uint32_t shoff_ = 0;
  uint32_t shnum_ = 0;
  uint32_t shstrndx_ = 0;
  // One entry per section once sections() has begun; empty for a section without a name.
  std::vector<std::string> sectionNames_;
};

ElfImage ElfImage::load(const std::string &path, const MemoryLayout &layout) {
  // Non-blocking open: a FIFO or device named as the image must not hang
  // the open; only a regular file is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) throw ImageError(printable(path) + ": " + reason(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0) throw ImageError(printable(path) + ": " + reason(errno));
  if (S_ISDIR(st.st_mode))
    throw ImageError(printable(path) + ": is a directory, not an image file");
  if (!S_ISREG(st.st_mode))
    throw ImageError(printable(path) + ": not a regular file, not an image file");
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    throw ImageError(printable(path) + ": " + dec(static_cast<uint64_t>(st.st_size)) +
                     " bytes, more than the " + dec(kMaxFileBytes) + " an image file may have");
  }
  std::vector<uint8_t> bytes;
  // Only a hint from the reported size; the loop reads until end of file, whatever that size was.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      throw ImageError(printable(path) + ": " + reason(errno));
    }
    if (got == 0) break;
    // The limit is applied again to what was actually read, because the file can grow after
    // fstat(). It is tested before the bytes are added, so the buffer stays within the limit.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
      throw ImageError(printable(path) + ": more than the " + dec(kMaxFileBytes) +
                       " bytes an image file may have");
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return parse(bytes, path, layout);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &bytes, const std::string &name,
                         const MemoryLayout &layout) {
  return parse(bytes.data(), bytes.size(), name, layout);
}

ElfImage ElfImage::parse(const uint8_t *bytes, std::size_t size, const std::string &name,
                         const MemoryLayout &layout) {
  return Parser(bytes, size, name, layout).run();
}

// Binary search in byName_, using the same string order as indexSymbols(). Returns a pointer into
// symbols_, valid as long as the image is, or null for an unknown name.
const ElfSymbol *ElfImage::named(const std::string &name) const {
  auto it =
      std::lower_bound(byName_.begin(), byName_.end(), name,
                       [&](std::size_t i, const std::string &n) { return symbols_[i].name < n; });
  if (it == byName_.end() || symbols_[*it].name != name) return nullptr;
  return &symbols_[*it];
}

// Returns a copy that may outlive the image, unlike require(), which returns a reference into it.
std::optional<ElfSymbol> ElfImage::symbol(const std::string &name) const {
  const ElfSymbol *s = named(name);
  if (s == nullptr) {
    return std::nullopt;
  }
  return *s;
}

// For symbols the caller cannot do without: an absent name is an exception here, where symbol()
// returns nullopt.
const ElfSymbol &ElfImage::require(const std::string &name) const {
  const ElfSymbol *s = named(name);
  if (s == nullptr) {
    throw std::runtime_error(name_ + ": the image has no symbol " + name);
  }
  return *s;
}

// Finds the last function that starts at or below the address and accepts it if the address is
// inside its size. With a start of 0x08000100 and size 0x20, 0x0800011F belongs to it and
// 0x08000120 gives null. Bit 0 is dropped first, so return addresses with the Thumb bit work too.
const ElfSymbol *ElfImage::functionAt(uint32_t addr) const {
  addr &= ~kThumbBit;
  auto it = std::upper_bound(
      functionsByAddr_.begin(), functionsByAddr_.end(), addr,
      [&](uint32_t a, std::size_t i) { return a < (symbols_[i].value & ~kThumbBit); });
  if (it == functionsByAddr_.begin()) {
    return nullptr;
  }
  const ElfSymbol &s = symbols_[*(it - 1)];
  const uint32_t start = s.value & ~kThumbBit;
  // The start is at or below addr, so the difference cannot wrap; comparing it with the size also
  // avoids computing an end address that might.
  return addr - start < s.size ? &s : nullptr;
}

// Fills `out` with `length` bytes as flash would hold them: segment bytes where there are some,
// 0xFF (erased) elsewhere. Returns false when no byte came from a segment. Addresses are matched
// with p_paddr as the file gives it, without alias translation.
bool ElfImage::readLoad(uint32_t addr, uint32_t length, std::vector<uint8_t> &out) const {
  out.assign(length, 0xFFu);
  bool any = false;
  for (const ElfSegment &seg : segments_) {
    const uint64_t segEnd = static_cast<uint64_t>(seg.paddr) + seg.data.size();
    // The overlap of the request and the segment, in 64 bits so that neither end wraps at the top
    // of the address space. Without an overlap lo is not below hi, and the loop does nothing.
    const uint64_t lo = std::max<uint64_t>(addr, seg.paddr);
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(addr) + length, segEnd);
    for (uint64_t a = lo; a < hi; ++a) {
      out[a - addr] = seg.data[a - seg.paddr];
      any = true;
    }
  }
  return any;
}

// Assembles a little-endian word from the load image. Bytes outside the segments count as 0xFF: if
// just the first two are present, as 0x34 0x12, the result is 0xFFFF1234. The caller gets no sign
// that bytes were absent; readLoad() tells whether any were found.
uint32_t ElfImage::loadWord(uint32_t addr) const {
  std::vector<uint8_t> w;
  readLoad(addr, 4, w);
  return static_cast<uint32_t>(w[0]) | (static_cast<uint32_t>(w[1]) << 8) |
         (static_cast<uint32_t>(w[2]) << 16) | (static_cast<uint32_t>(w[3]) << 24);
}

}  // namespace tavrel::emu
