/*
 * Builds the two XML documents gdb reads about the target. An index into kNames is also the
 * register number written to the target description, so the table must stay in the order of the
 * register enum. The memory map is built afresh on each call from the regions passed in.
 */
#include "descriptions.h"

#include <cstdio>

namespace tavrel::emu::gdb {
namespace {

std::string hex(uint32_t v) {
  // The longest result, 0xffffffff, takes ten characters and a terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

constexpr const char *kNames[kRegisterCount] = {
    "r0",  "r1",  "r2", "r3", "r4", "r5",   "r6",  "r7",  "r8",      "r9",     "r10",
    "r11", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "control"};

std::string buildTargetXml() {
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int n = kR0; n <= kXpsr; ++n) {
    const char *type = n == kSp ? "data_ptr" : n == kPc ? "code_ptr" : "int";
    x += std::string("<reg name=\"") + kNames[n] + "\" bitsize=\"32\" regnum=\"" +
         std::to_string(n) + "\" type=\"" + type + "\"/>\n";
  }
  x += "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n";
  // Both loops need their enum ranges to be contiguous, with one name for each number.
  for (int n = kMsp; n <= kControl; ++n) {
    const char *type = n == kMsp || n == kPsp ? "data_ptr" : "uint32";
    x += std::string("<reg name=\"") + kNames[n] + "\" bitsize=\"32\" regnum=\"" +
         std::to_string(n) + "\" type=\"" + type + "\"/>\n";
  }
  x += "</feature>\n</target>\n";
  return x;
}

}  // namespace

// Numbers outside the table give "?" instead of reading past it.
const char *registerName(int n) { return n >= 0 && n < kRegisterCount ? kNames[n] : "?"; }

const std::string &targetXml() {
  // Built on the first call; the returned reference stays valid until the program exits.
  static const std::string xml = buildTargetXml();
  return xml;
}

std::string memoryMapXml(const std::vector<MemoryRegion> &regions) {
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<memory-map>\n";
  for (const MemoryRegion &r : regions) {
    const char *type = r.type == MemoryRegion::Type::Flash ? "flash"
                       : r.type == MemoryRegion::Type::Rom ? "rom"
                                                           : "ram";
    x += std::string("<memory type=\"") + type + "\" start=\"" + hex(r.start) + "\" length=\"" +
         hex(r.length) + "\"";
    // Only flash carries an erase unit: a blockSize of 2048 is written as 0x800.
    if (r.type == MemoryRegion::Type::Flash) {
      x += "><property name=\"blocksize\">" + hex(r.blockSize) + "</property></memory>\n";
    } else {
      x += "/>\n";
    }
  }
  x += "</memory-map>\n";
  return x;
}

}  // namespace tavrel::emu::gdb
