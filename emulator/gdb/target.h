// What the debugger's session needs of the thing it debugs: registers,
// memory, break and watch points, flash programming, reset and the
// monitor's commands, and running in slices. The emulated board's adapter
// (board_target.h) is one; the session's tests use a small fake.
#ifndef TAVREL_EMU_GDB_TARGET_H
#define TAVREL_EMU_GDB_TARGET_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::emu::gdb {

// The registers in the order of the target description (and of 'g').
enum Reg : int {
  kR0 = 0,
  kR12 = 12,
  kSp = 13,
  kLr = 14,
  kPc = 15,
  kXpsr = 16,
  kMsp = 17,
  kPsp = 18,
  kPrimask = 19,
  kControl = 20,
  kRegisterCount = 21,
};

struct MemoryRegion {
  enum class Type { Ram, Rom, Flash } type = Type::Ram;
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t blockSize = 0;  // flash: the erase unit
};

enum class WatchKind { Write, Read, Access };

// Why the target stopped (or that it has not).
struct StopReason {
  enum class Kind : int;
  StopReason() = default;
  explicit StopReason(Kind k, std::string why = {}) : kind(k), text(std::move(why)) {}
  enum class Kind : int {
    Halted,       // at reset, or not yet run
    Interrupted,  // the debugger asked (Ctrl-C)
    Stepped,      // one instruction done
    Breakpoint,   // about to execute a breakpoint's address
    Watchpoint,   // right after the access; `address` the watched address
    Fault,        // a fault, before its handler runs; `text` says which
    Lockup,       // the core locked up; `text` says why
    Stopped,      // the board stopped by itself (terminal state); `text` says how
    Exited,       // the run is over (its time limit); `exitCode`
  } kind = Kind::Halted;
  uint32_t address = 0;
  WatchKind watch = WatchKind::Write;
  int exitCode = 0;
  std::string text;
};

class Target {
 public:
  virtual ~Target() = default;

  virtual uint32_t readRegister(int n) = 0;
  virtual void writeRegister(int n, uint32_t v) = 0;
  // Bytes read from `address` on, as the core would read them; stops at
  // the first byte that cannot be read and returns how many were.
  virtual std::size_t readMemory(uint32_t address, uint8_t *out, std::size_t n) = 0;
  // Bytes written (SRAM, peripheral registers), up to the first that cannot be.
  virtual std::size_t writeMemory(uint32_t address, const uint8_t *data, std::size_t n) = 0;
  virtual std::vector<MemoryRegion> memoryMap() const = 0;

  // Hooks for one address each (the session keeps the table and its bounds).
  virtual void setBreakpoint(uint32_t address, bool on) = 0;
  virtual void setWatchpoint(uint32_t address, uint32_t length, WatchKind kind, bool on) = 0;

  // `load`: erase, write, done. Done resets the MCU, halted at the reset vector.
  virtual bool flashErase(uint32_t address, uint32_t length, std::string &why) = 0;
  virtual bool flashWrite(uint32_t address, const std::string &data, std::string &why) = 0;
  virtual void flashDone() = 0;

  // With a debugger (true), faults stop before their handler and the
  // break and watch points count; without one the target runs as it would
  // on the command line.
  virtual void attach(bool attached) = 0;

  // The MCU starts again and stays halted at its reset vector.
  virtual void resetHalted() = 0;

  // Runs one instruction.
  virtual StopReason step() = 0;
  // Runs a slice of the program (bounded in host time); nullopt while it
  // has not stopped.
  virtual std::optional<StopReason> runSlice() = 0;

  // A monitor command; its output, with `ok` false for a command it refused.
  virtual std::string monitor(const std::string &command, bool &ok) = 0;
};

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_TARGET_H
