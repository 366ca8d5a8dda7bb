// The emulated board as the debugger's target: its core registers, memory
// as the core reads it (the peripheral registers too), the break and watch
// points as the board's debugger hooks, flash programming for `load`, and
// the monitor commands a bench would do by hand.
//
// Emulated time stands still while the target is halted: the board only
// runs inside step() and runSlice(). With a debugger attached, a fault
// halts the board as the core's vector catch would: once the exception
// frame is stacked (its PC the faulting instruction), before the handler's
// first instruction runs.
#ifndef TAVREL_EMU_GDB_BOARD_TARGET_H
#define TAVREL_EMU_GDB_BOARD_TARGET_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "observer.h"
#include "session.h"
#include "target.h"

namespace tavrel::emu::gdb {

class BoardTarget : public Target, private DebugHooks, private BoardObserver {
 public:
  // Emulated time of one slice of a continue.
  static constexpr uint64_t kSliceCycles = cyclesFromMs(250);

  // Runs `board` until `endCycle` (kNoEvent: no end). `afterSlice` is
  // called after every stretch the board ran (the timeline's flush).
  BoardTarget(Board &board, uint64_t endCycle, std::function<void()> afterSlice = {});
  ~BoardTarget() override;
  BoardTarget(const BoardTarget &) = delete;
  BoardTarget &operator=(const BoardTarget &) = delete;

  uint32_t readRegister(int n) override;
  void writeRegister(int n, uint32_t v) override;
  std::size_t readMemory(uint32_t address, uint8_t *out, std::size_t n) override;
  std::size_t writeMemory(uint32_t address, const uint8_t *data, std::size_t n) override;
  std::vector<MemoryRegion> memoryMap() const override;
  void setBreakpoint(uint32_t address, bool on) override;
  void setWatchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) override;
  bool flashErase(uint32_t address, uint32_t length, std::string &why) override;
  bool flashWrite(uint32_t address, const std::string &data, std::string &why) override;
  void flashDone() override;
  void attach(bool attached) override;
  void resetHalted() override;
  StopReason step() override;
  std::optional<StopReason> runSlice() override;
  std::string monitor(const std::string &command, bool &ok) override;

  // The monitor's commands, for `monitor help` and the docs.
  static const char *helpText();

 private:
  // DebugHooks
  bool breakAt(uint32_t address) override;
  bool watch(bool write, uint32_t address, unsigned size, uint64_t value) override;
  // BoardObserver
  void onFault(const Board &, const BoardNote &note) override;
  void onTerminal(const Board &, Terminal, const BoardNote &note) override;
  void onReset(const Board &, ResetCause, uint64_t) override;

  std::optional<StopReason> run(uint64_t maxInstructions);
  void updateHooks();

  Board &board_;
  uint64_t end_;
  std::function<void()> afterSlice_;
  bool attached_ = false;
  std::vector<uint32_t> breaks_;
  struct Watch {
    uint32_t address, length;
    WatchKind kind;
  };
  std::vector<Watch> watches_;
  // The first instruction of a resume runs even on a breakpoint (gdb steps
  // off one itself, but a resume at a breakpoint must not stop at once).
  std::optional<uint32_t> resumeAt_;
  std::optional<StopReason> hit_;  // what a hook or the fault observer saw
  bool flashTouched_ = false;
  std::string terminalText_;  // what the board said when it stopped by itself
};

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_BOARD_TARGET_H
