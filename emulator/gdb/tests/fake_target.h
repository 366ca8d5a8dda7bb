// A target with 64 bytes of memory at 0x20000000 and plain registers, for
// the session's tests and its fuzz target: it records what the session
// asks of it.
#ifndef TAVREL_EMU_GDB_TESTS_FAKE_TARGET_H
#define TAVREL_EMU_GDB_TESTS_FAKE_TARGET_H

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "target.h"

namespace tavrel::emu::gdb {

// Keeps registers, 64 bytes of memory and lists of set points in public members, so a test can
// prepare them before driving a session and inspect them after. Register calls index the array
// without a bounds check, so the caller must pass a number below kRegisterCount. Execution is
// canned: a step reports Stepped and a slice reports a breakpoint at once, with no code run.
class FakeTarget : public Target {
 public:
  static constexpr uint32_t kBase = 0x20000000u;
  std::array<uint32_t, kRegisterCount> regs{};
  std::array<uint8_t, 64> mem{};
  std::vector<uint32_t> breaks;
  std::vector<uint32_t> watches;
  int resets = 0;

  uint32_t readRegister(int n) override { return regs[static_cast<std::size_t>(n)]; }
  void writeRegister(int n, uint32_t v) override { regs[static_cast<std::size_t>(n)] = v; }
  std::size_t readMemory(uint32_t a, uint8_t *out, std::size_t n) override {
    std::size_t i = 0;
    // Stops at the first address outside the block and returns the count copied: 8 bytes asked at
    // 0x2000003c give 4, and an address below kBase gives 0.
    for (; i < n && a + i >= kBase && a + i < kBase + mem.size(); ++i) out[i] = mem[a + i - kBase];
    return i;
  }
  std::size_t writeMemory(uint32_t a, const uint8_t *d, std::size_t n) override {
    std::size_t i = 0;
    for (; i < n && a + i >= kBase && a + i < kBase + mem.size(); ++i) mem[a + i - kBase] = d[i];
    return i;
  }
  std::vector<MemoryRegion> memoryMap() const override {
    return {{MemoryRegion::Type::Flash, 0x08000000u, 0x10000u, 0x800u},
            {MemoryRegion::Type::Ram, kBase, 64u, 0u}};
  }
  void setBreakpoint(uint32_t a, bool on) override { mark(breaks, a, on); }
  void setWatchpoint(uint32_t a, uint32_t, WatchKind, bool on) override { mark(watches, a, on); }
  bool flashErase(uint32_t, uint32_t, std::string &) override { return true; }
  bool flashWrite(uint32_t, const std::string &, std::string &) override { return true; }
  void flashDone() override { ++resets; }
  void attach(bool) override {}
  void resetHalted() override { ++resets; }
  StopReason step() override { return StopReason(StopReason::Kind::Stepped); }
  std::optional<StopReason> runSlice() override { return StopReason{StopReason::Kind::Breakpoint}; }
  std::string monitor(const std::string &command, bool &ok) override {
    ok = command == "help";
    return ok ? "help text\n" : "";
  }

 private:
  static void mark(std::vector<uint32_t> &v, uint32_t a, bool on) {
    if (on) {
      // Duplicates are kept on purpose of the list's plain form: setting one address twice leaves
      // two entries, so a repeated call shows up in a test.
      v.push_back(a);
    } else {
      for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == a) {
          // Erasing shifts the later entries down, so the loop ends here; one clear removes one
          // entry, the oldest with that address.
          v.erase(v.begin() + static_cast<long>(i));
          break;
        }
    }
  }
};

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_TESTS_FAKE_TARGET_H
