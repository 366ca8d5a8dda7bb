// The emulated core against a peer nobody here wrote: qemu-system-arm's
// Cortex-M0 machine runs the same programs (cases.S), and both must end in
// the same architectural state: the 8 KiB of SRAM the programs use, which
// holds every case's results, the exception log (IPSR, SP, EXC_RETURN and
// the stacked frame of every exception taken) and the final registers and
// flags. A lockup is compared through the peer's register dump.
//
// What the two machines do differently, and so is not compared: time
// (cycle counts, the SysTick counter), the vendor peripherals, VTOR (a
// Cortex-M0 has none), stores to flash (the peer ignores them, the board
// faults as the STM32G031 does; core_cases.S covers that), and WFE with
// nothing to wake it (the peer's WFE does not wait).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kSramBase = 0x20000000u;
constexpr uint32_t kCompared = 0x2000u;  // the board's 8 KiB
constexpr uint32_t kWords = kCompared / 4;

struct DiffCase {
  const char *name;
  uint32_t number;  // the case's index in cases.S
  bool lockup;      // ends in a lockup: registers compared, not SRAM
  const char *elf = TAVREL_DIFF_CASES_ELF;
};

const ElfImage &image(const char *path) {
  static std::map<std::string, ElfImage> loaded;
  auto it = loaded.find(path);
  if (it == loaded.end()) it = loaded.emplace(path, ElfImage::load(path)).first;
  return it->second;
}

void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

// Where a word lies, for the failure message.
std::string region(uint32_t address) {
  const uint32_t off = address - kSramBase;
  std::ostringstream s;
  if (off >= 0x1F00 && off < 0x1F4C) {
    static const char *const kRegs[] = {"r0", "r1",   "r2",   "r3",      "r4",     "r5",  "r6",
                                        "r7", "r8",   "r9",   "r10",     "r11",    "r12", "sp",
                                        "lr", "apsr", "ipsr", "primask", "control"};
    s << "final " << kRegs[(off - 0x1F00) / 4];
  } else if (off >= 0x1000 && off < 0x1E00) {
    static const char *const kEntry[] = {"id", "ipsr", "sp",  "exc_return", "r0",  "r1",
                                         "r2", "r3",   "r12", "lr",         "ret", "xpsr"};
    s << "log entry " << (off - 0x1000) / 48 << " " << kEntry[((off - 0x1000) % 48) / 4];
  } else if (off >= 0x100 && off < 0x1000) {
    s << "result word " << (off - 0x100) / 4;
  } else {
    s << "sram";
  }
  return s.str();
}

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::setw(8) << std::setfill('0') << v;
  return s.str();
}

// What the peer ended in: the SRAM it printed, or its lockup dump.
struct PeerEnd {
  std::vector<uint32_t> sram;
  bool lockup = false;
  std::map<std::string, uint32_t> regs;  // R00..R15, XPSR at a lockup
  std::string output;                    // for the failure message
};

PeerEnd runPeer(const char *elf, uint32_t number) {
  PeerEnd end;
  const std::string qemu = TAVREL_QEMU_ARM;
  if (qemu.empty()) {
    ADD_FAILURE() << "qemu-system-arm was not found when the build was configured (tools/setup "
                     "installs it)";
    return end;
  }
  // The case number goes to SRAM word 0 through the peer's generic loader.
  const std::string cmd = "timeout 60 '" + qemu + "' -M microbit -nographic -monitor none " +
                          "-serial none -semihosting -kernel '" + elf + "' " +
                          "-device loader,addr=0x20000000,data=" + std::to_string(number) +
                          ",data-len=4 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot start " << cmd;
    return end;
  }
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) end.output += buf;
  pclose(p);

  if (end.output.find("Lockup") != std::string::npos) {
    end.lockup = true;
    const std::regex reg("(R[0-9][0-9]|XPSR)=([0-9a-f]{8})");
    for (auto it = std::sregex_iterator(end.output.begin(), end.output.end(), reg);
         it != std::sregex_iterator(); ++it) {
      end.regs[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16));
    }
    return end;
  }
  const std::regex word("\\b[0-9a-f]{8}\\b");
  for (auto it = std::sregex_iterator(end.output.begin(), end.output.end(), word);
       it != std::sregex_iterator() && end.sram.size() < kWords; ++it) {
    end.sram.push_back(static_cast<uint32_t>(std::stoul(it->str(), nullptr, 16)));
  }
  return end;
}

class Differential : public ::testing::TestWithParam<DiffCase> {};

TEST_P(Differential, SameEndStateAsThePeer) {
  const DiffCase &c = GetParam();
  Board board(image(c.elf));
  // The peer's SRAM starts zeroed; the board's holds its power-on pattern.
  for (uint32_t a = kSramBase; a < kSramBase + kCompared; a += 4) board.write32(a, 0);
  board.write32(kSramBase, c.number);
  const uint32_t done = board.symbolAddress("done");
  const bool reached = board.runToAddress(done, cyclesFromMs(100));

  const PeerEnd peer = runPeer(c.elf, c.number);
  if (::testing::Test::HasFailure()) return;

  if (c.lockup) {
    ASSERT_TRUE(peer.lockup) << "the peer did not lock up:\n" << peer.output.substr(0, 2000);
    ASSERT_FALSE(reached) << "the board reached the end instead of locking up";
    EXPECT_EQ(board.terminal(), Terminal::Lockup) << terminalName(board.terminal());
    static const int kRegs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    for (int i = 0; i < 16; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "R%02d", i);
      ASSERT_TRUE(peer.regs.count(name)) << name << " missing from the peer's dump";
      uint32_t ours = board.reg(kRegs[i]);
      if (i == 15) ours &= ~1u;
      EXPECT_EQ(hex(ours), hex(peer.regs.at(name))) << name;
    }
    const uint32_t ipsr = board.activeExceptions().empty() ? 0u : board.activeExceptions().back();
    const uint32_t xpsr = (board.reg(UC_ARM_REG_APSR) & 0xF0000000u) | (1u << 24) | ipsr;
    ASSERT_TRUE(peer.regs.count("XPSR"));
    EXPECT_EQ(hex(xpsr), hex(peer.regs.at("XPSR"))) << "xPSR (N Z C V, T, IPSR)";
    return;
  }

  ASSERT_FALSE(peer.lockup) << "the peer locked up:\n" << peer.output.substr(0, 2000);
  ASSERT_EQ(peer.sram.size(), kWords) << "the peer's output:\n" << peer.output.substr(0, 2000);
  ASSERT_TRUE(reached) << "the board did not reach `done`: " << terminalName(board.terminal())
                       << " at pc " << hex(board.pc());
  int shown = 0, differing = 0;
  std::ostringstream diffs;
  for (uint32_t i = 0; i < kWords; ++i) {
    const uint32_t a = kSramBase + 4 * i;
    const uint32_t ours = board.read32(a);
    if (ours == peer.sram[i]) continue;
    ++differing;
    if (shown++ < 24) {
      diffs << "  " << hex(a) << " " << std::left << std::setw(22) << region(a) << " board "
            << hex(ours) << "  peer " << hex(peer.sram[i]) << "\n";
    }
  }
  EXPECT_EQ(differing, 0) << differing << " words differ:\n" << diffs.str();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Differential,
    ::testing::Values(DiffCase{"AddSubtractCompare", 0, false},
                      DiffCase{"LogicMoveMultiply", 1, false}, DiffCase{"Shifts", 2, false},
                      DiffCase{"ExtendReverse", 3, false}, DiffCase{"LoadStore", 4, false},
                      DiffCase{"LoadStoreMultiple", 5, false}, DiffCase{"Branches", 6, false},
                      DiffCase{"SpecialRegistersHints", 7, false},
                      DiffCase{"FrameAligned", 8, false}, DiffCase{"FramePadded", 9, false},
                      DiffCase{"Priorities", 10, false}, DiffCase{"Preemption", 11, false},
                      DiffCase{"SupervisorCall", 12, false}, DiffCase{"PreciseFaults", 13, false},
                      DiffCase{"FaultInHandler", 14, false}, DiffCase{"FaultInHardFault", 15, true},
                      DiffCase{"SleepHints", 16, false}, DiffCase{"SvcEscalates", 17, false},
                      DiffCase{"InvalidState", 18, false},
                      DiffCase{"EvenResetVector", 0, false, TAVREL_DIFF_EVEN_RESET_ELF}),
    [](const ::testing::TestParamInfo<DiffCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::emu
