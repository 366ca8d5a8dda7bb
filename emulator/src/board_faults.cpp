// The board's fault dispatch: every way the core can go wrong (a CPU
// exception the engine raises, an access the memory map refuses, an
// encoding the engine cannot decode, a failed exception entry or return)
// ends here, becomes a HardFault the firmware takes, or a lockup, and a
// terminal state is named once.
#include <algorithm>

#include "board.h"
#include "bytes.h"

namespace tavrel::emu {

void Board::onSupervisorCall(uint32_t pc) {
  period_.disturb();
  if (exceptions_.priority(EXC_SVCALL) < exceptions_.executionPriority(primask())) {
    const ExceptionModel::Result r = exceptions_.enter(EXC_SVCALL, pc);
    if (r.outcome == ExceptionModel::Outcome::Done) {
      afterEntry();
    } else {
      handle(r, pc, 0);
    }
  } else {
    fault("SVC while SVCall cannot be taken", pc, 0);
  }
}

void Board::onCpuFault(const char *why, uint32_t pc) {
  fault(std::string(why) + " at " + hex32(pc), pc, 0);
}

// The engine stops with an error right after; endEngineRun dispatches it.
void Board::onBadAccess(const char *what, uint32_t address, int size) {
  pendingFault_.set = true;
  pendingFault_.why =
      std::string(what) + " " + hex32(address) + " (" + std::to_string(size) + " bytes)";
  pendingFault_.address = address;
}

void Board::onExceptionReturn(uint32_t excReturn) {
  const ExceptionModel::Result r = exceptions_.exceptionReturn(excReturn);
  if (r.outcome == ExceptionModel::Outcome::Done) {
    markBusy();
    prevBlock_ = 0;
    nextStart_ = std::max(nextStart_, now_) + kExceptionReturnCycles;
    refreshHorizon();
  } else {
    handle(r, excReturn, excReturn);
  }
}

void Board::endEngineRun(const Cpu::RunExit &e) {
  // WFE and YIELD are hints: the core goes on past them (a wait in a loop
  // is skipped as any idle loop is).
  if (e.exit == Cpu::Exit::Ok || e.exit == Cpu::Exit::Hint) return;
  if (pendingFault_.set) {
    const uint32_t at = pc();
    pendingFault_.set = false;
    fault(pendingFault_.why + " at pc " + hex32(at), at, pendingFault_.address);
  } else if (e.exit == Cpu::Exit::InvalidState) {
    const uint32_t at = pc() & ~kThumbBit;
    fault("invalid state (no Thumb bit) at " + hex32(at), at, 0, false);
  } else if (e.exit == Cpu::Exit::InvalidInstruction) {
    // The engine stops on an encoding it cannot decode (UDF and the
    // instructions ARMv6-M lacks) instead of raising its exception hook;
    // the core takes a HardFault there.
    const uint32_t at = pc();
    fault("undefined instruction at " + hex32(at), at, 0);
  } else {
    stopWith(Terminal::Lockup, "CPU engine stopped: " + e.why, pc());
  }
}

void Board::handle(const ExceptionModel::Result &r, uint32_t pc, uint32_t address) {
  period_.disturb();
  switch (r.outcome) {
    case ExceptionModel::Outcome::Done:
      break;
    case ExceptionModel::Outcome::Fault:
      fault(r.why, pc, address);
      break;
    case ExceptionModel::Outcome::Lockup:
      stopWith(Terminal::Lockup, r.why, pc);
      break;
  }
}

void Board::fault(const std::string &why, uint32_t pc, uint32_t address, bool thumb) {
  period_.disturb();
  const BoardNote n{now_, pc, address, why};
  notify([&](BoardObserver &o) { o.onFault(*this, n); });
  if (exceptions_.inHardFaultOrNmi()) {
    const bool nmi = std::find(exceptions_.active().begin(), exceptions_.active().end(), EXC_NMI) !=
                     exceptions_.active().end();
    stopWith(Terminal::Lockup,
             std::string("fault inside ") + (nmi ? "NMI" : "HardFault") + ": " + why, pc);
    return;
  }
  const ExceptionModel::Result r = exceptions_.enter(EXC_HARDFAULT, pc, thumb);
  if (r.outcome == ExceptionModel::Outcome::Done) {
    afterEntry();
  } else {
    stopWith(Terminal::Lockup, why + "; HardFault cannot be taken: " + r.why, pc);
  }
}

void Board::stopWith(Terminal t, const std::string &why, uint32_t pc) {
  if (terminal_ == Terminal::None) {
    terminal_ = t;
    const BoardNote n{now_, pc, 0, why};
    notify([&](BoardObserver &o) { o.onTerminal(*this, t, n); });
  }
  if ((opt_.stopOnTerminal && !resetAhead()) || t == Terminal::Lockup) {
    stopEngine();
  }
}

Terminal Board::terminalAt(uint32_t pc) const {
  const BoardSymbols::Handlers &h = symbols_.handlers;
  const uint32_t at = pc & ~kThumbBit;
  auto in = [at](const std::optional<AddressRange> &r) { return r && r->contains(at, 1); };
  if (in(h.errorHandler)) return Terminal::ErrorHandler;
  if (in(h.hardFault)) return Terminal::HardFault;
  if (in(h.nmi)) return Terminal::Nmi;
  if (in(h.defaultHandler)) return Terminal::DefaultHandler;
  if (in(h.reset)) return Terminal::MainReturned;
  return Terminal::None;
}

}  // namespace tavrel::emu
