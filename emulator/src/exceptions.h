// The Armv6-M exception model of the Cortex-M0+ core, which the CPU engine
// does not have: priorities (fixed for NMI and HardFault, SHPR2/SHPR3 for
// SVCall, PendSV and SysTick, the NVIC IPR registers for interrupts),
// PRIMASK, the choice of the pending exception to take, entry (an 8-word
// frame on the main stack, 4-byte alignment pad recorded in stacked xPSR bit
// 9, LR = EXC_RETURN, PC from the vector table at VTOR) and return (a branch
// to 0xFFFFFFF1 or 0xFFFFFFF9).
#ifndef TAVREL_EMU_EXCEPTIONS_H
#define TAVREL_EMU_EXCEPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cortex_m0.h"
#include "scb.h"
#include "systick.h"

namespace tavrel::emu {

// EXC_RETURN values are branches into the top of the address space.
constexpr uint32_t kExcReturnArea = 0xFFFFFFF0u;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;  // back to handler mode, MSP
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u;   // back to thread mode, MSP
// Entry and return each cost the core's 15-cycle latency.
constexpr uint64_t kExceptionEntryCycles = 15;
constexpr uint64_t kExceptionReturnCycles = 15;

class ExceptionModel {
 public:
  // The core's registers, its stack in SRAM and its vector fetches all go
  // through `cpu` (which outlives the model).
  ExceptionModel(Cpu &cpu, Scb &scb, Nvic &nvic, SysTickTimer &sysTick);

  void reset() { active_.clear(); }

  enum class Outcome {
    Done,    // entered or returned
    Fault,   // the core takes a HardFault instead (why says what)
    Lockup,  // the core cannot go on
  };
  struct Result {
    Outcome outcome;
    std::string why;
  };

  // Something is pending that may preempt (asked before every block: kept
  // inline).
  bool anyPending() const {
    return sysTick_.pending() || scb_.pendSvPending() || scb_.nmiPending() ||
           (nvic_.pendingMask() & nvic_.enabledMask()) != 0;
  }
  // The pending exception that preempts the current execution priority,
  // taken (its pending state cleared) and entered; nullopt when none can.
  std::optional<Result> takePending(uint32_t returnAddress);
  // `thumb` false: the exception was taken on an instruction the core met
  // with EPSR.T clear, which the stacked xPSR keeps.
  Result enter(uint32_t exc, uint32_t returnAddress, bool thumb = true);
  Result exceptionReturn(uint32_t excReturn);

  int priority(uint32_t exc) const;
  int executionPriority(bool primask) const;
  bool primask() const;
  // A fault now cannot be taken (HardFault or NMI active): lockup.
  bool inHardFaultOrNmi() const;
  const std::vector<uint32_t> &active() const { return active_; }

 private:
  Cpu &cpu_;
  std::vector<uint8_t> &sram_;
  uint32_t sramBase_;
  Scb &scb_;
  Nvic &nvic_;
  SysTickTimer &sysTick_;
  std::vector<uint32_t> active_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_EXCEPTIONS_H
