// One debugger's session: the packets gdb-multiarch sends to a Cortex-M
// target, answered from a Target. The session does no I/O: it takes a
// decoded packet and returns the reply (unframed) and what the target
// should do next (run, step, nothing; end the run or let it go on alone).
//
// Break and watch points are those of the Cortex-M0+: four breakpoint
// comparators (software and hardware breakpoints share them, as they do
// for code in flash on the chip) and two watchpoint comparators, each over
// a naturally aligned power-of-two range. One more is refused with an
// error, which gdb reports when it inserts them (at `continue` or `step`).
#ifndef TAVREL_EMU_GDB_SESSION_H
#define TAVREL_EMU_GDB_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "target.h"

namespace tavrel::emu::gdb {

constexpr std::size_t kMaxBreakpoints = 4;
constexpr std::size_t kMaxWatchpoints = 2;
constexpr uint32_t kMaxWatchLength = 0x8000u;  // the comparator's widest mask: 15 bits
// Longest memory read answered at once (its hex fills one packet).
constexpr std::size_t kMaxReadBytes = 2048;

struct Breakpoint {
  uint32_t address;
};
struct Watchpoint {
  uint32_t address;
  uint32_t length;
  WatchKind kind;
};

class Session {
 public:
  enum class Action {
    None,      // send the reply, wait for the next packet
    Continue,  // send the reply (if any), run until a stop; then send stopReply()
    Step,      // run one instruction; then send stopReply()
    Kill,      // end the run (exit status 0)
    Detach,    // send the reply; the board runs on without the debugger
  };
  struct Reply {
    std::string payload;
    bool send = true;     // false: no reply to this packet (e.g. 'k', vCont)
    bool binary = false;  // qXfer data: escape it when framing
    Action action = Action::None;
  };

  explicit Session(Target &target) : target_(target) {}

  Reply handle(const std::string &packet);

  // The stop reply for `why` (remembered for '?'), and console text gdb
  // should show before it (an "O" packet payload, or empty).
  std::string stopReply(const StopReason &why);
  std::string consoleBefore(const StopReason &why) const;
  // Text for gdb's console as an "O" packet payload.
  static std::string consoleOutput(const std::string &text);

  bool noAckMode() const { return noAck_; }
  const std::vector<Breakpoint> &breakpoints() const { return breaks_; }
  const std::vector<Watchpoint> &watchpoints() const { return watches_; }
  // Removes every break and watch point from the target (at detach and at
  // the end of the session).
  void clearPoints();

 private:
  Reply readMemory(const std::string &args);
  Reply writeMemory(const std::string &args, bool binary);
  Reply readRegisters();
  Reply writeRegisters(const std::string &hex);
  Reply readRegister(const std::string &args);
  Reply writeRegister(const std::string &args);
  Reply point(const std::string &packet, bool insert);
  Reply query(const std::string &packet);
  Reply vPacket(const std::string &packet);
  Reply resume(char kind, const std::string &addr);
  Reply xfer(const std::string &annex, const std::string &object, const std::string &range);

  Target &target_;
  bool noAck_ = false;
  std::string lastStop_ = "S05";
  std::vector<Breakpoint> breaks_;
  std::vector<Watchpoint> watches_;
  std::string memoryMap_;  // built on first request
};

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_SESSION_H
