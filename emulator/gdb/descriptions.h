// What gdb reads of the target before it debugs it: the target description
// (the M-profile core registers and the system registers an M0+ has) and
// the memory map (where flash, SRAM and the registers are, and flash's
// erase unit, so that gdb's `load` programs it and breakpoints there are
// hardware ones).
#ifndef TAVREL_EMU_GDB_DESCRIPTIONS_H
#define TAVREL_EMU_GDB_DESCRIPTIONS_H

#include <string>
#include <vector>

#include "target.h"

namespace tavrel::emu::gdb {

// The registers of 'g' in order: r0-r12, sp, lr, pc, xpsr, msp, psp,
// primask, control (Reg in target.h).
const std::string &targetXml();
std::string memoryMapXml(const std::vector<MemoryRegion> &regions);
// The register's name in the target description.
const char *registerName(int n);

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_DESCRIPTIONS_H
