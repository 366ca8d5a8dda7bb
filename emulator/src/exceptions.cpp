#include "exceptions.h"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "bytes.h"
#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kXpsrT = 1u << 24;
constexpr uint32_t kXpsrApsrMsk = 0xF8000000u;  // N Z C V Q
constexpr uint32_t kXpsrStackAlign = 1u << 9;   // stacked xPSR: 4 bytes of padding
constexpr uint32_t kFrameWords = 8;
constexpr uint32_t kFrameBytes = kFrameWords * 4;

// Priorities: lower is more urgent; thread mode runs below every level.
constexpr int kPriorityNmi = -2;
constexpr int kPriorityHardFault = -1;
constexpr int kPriorityThread = 4;

}  // namespace

ExceptionModel::ExceptionModel(Cpu &cpu, Scb &scb, Nvic &nvic, SysTickTimer &sysTick)
    : cpu_(cpu),
      sram_(cpu.sram()),
      sramBase_(Cpu::sramBase()),
      scb_(scb),
      nvic_(nvic),
      sysTick_(sysTick) {}

int ExceptionModel::priority(uint32_t exc) const {
  switch (exc) {
    case EXC_NMI:
      return kPriorityNmi;
    case EXC_HARDFAULT:
      return kPriorityHardFault;
    case EXC_SVCALL:
      return static_cast<int>(scb_.svCallPriority());
    case EXC_PENDSV:
      return static_cast<int>(scb_.pendSvPriority());
    case EXC_SYSTICK:
      return static_cast<int>(scb_.sysTickPriority());
    default:
      return exc >= 16 ? static_cast<int>(nvic_.priority(exc - 16)) : kPriorityThread;
  }
}

bool ExceptionModel::primask() const {
  uint32_t v = 0;
  uc_reg_read(cpu_.engine(), UC_ARM_REG_PRIMASK, &v);
  return (v & 1u) != 0;
}

int ExceptionModel::executionPriority(bool pm) const {
  int p = kPriorityThread;
  for (uint32_t e : active_) {
    p = std::min(p, priority(e));
  }
  if (pm) {
    p = std::min(p, 0);
  }
  return p;
}

bool ExceptionModel::inHardFaultOrNmi() const {
  return std::any_of(active_.begin(), active_.end(),
                     [](uint32_t a) { return a == EXC_HARDFAULT || a == EXC_NMI; });
}

std::optional<ExceptionModel::Result> ExceptionModel::takePending(uint32_t returnAddress) {
  uint32_t best = 0;
  int bestPrio = kPriorityThread;
  // Same priority: the lower exception number wins (the first one considered).
  auto consider = [&](uint32_t exc) {
    const int p = priority(exc);
    if (best == 0 || p < bestPrio) {
      best = exc;
      bestPrio = p;
    }
  };
  if (scb_.nmiPending()) consider(EXC_NMI);
  if (scb_.pendSvPending()) consider(EXC_PENDSV);
  if (sysTick_.pending()) consider(EXC_SYSTICK);
  const uint32_t irqs = nvic_.pendingMask() & nvic_.enabledMask();
  for (uint32_t n = 0; n < NVIC_IRQ_COUNT; ++n) {
    if ((irqs >> n) & 1u) consider(16 + n);
  }
  if (best == 0 || bestPrio >= executionPriority(primask())) {
    return std::nullopt;
  }
  switch (best) {
    case EXC_NMI:
      scb_.clearNmi();
      break;
    case EXC_PENDSV:
      scb_.clearPendSv();
      break;
    case EXC_SYSTICK:
      sysTick_.clearPending();
      break;
    default:
      nvic_.clearPending(best - 16);
      break;
  }
  return enter(best, returnAddress);
}

ExceptionModel::Result ExceptionModel::enter(uint32_t exc, uint32_t returnAddress, bool thumb) {
  // r0-r3, r12, lr, sp, xpsr in one engine call.
  static const int kEntryRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                    UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  uint32_t in[8];
  void *inPtr[8];
  for (int i = 0; i < 8; ++i) inPtr[i] = &in[i];
  uc_reg_read_batch(cpu_.engine(), const_cast<int *>(kEntryRegs), inPtr, 8);
  uint32_t sp = in[6];
  const uint32_t xpsr = in[7];
  const uint32_t ipsr = active_.empty() ? 0u : active_.back();
  const bool pad = (sp & 4u) != 0;
  const uint32_t frame = (sp - kFrameBytes) & ~7u;
  const uint64_t sramEnd = static_cast<uint64_t>(sramBase_) + sram_.size();
  if (frame < sramBase_ || frame + static_cast<uint64_t>(kFrameBytes) > sramEnd) {
    return {Outcome::Lockup, "exception " + std::to_string(exc) + ": stack frame at " +
                                 hex32(frame) + " lies outside SRAM"};
  }
  const uint32_t words[kFrameWords] = {
      in[0],
      in[1],
      in[2],
      in[3],
      in[4],
      in[5],
      returnAddress & ~kThumbBit,
      (xpsr & kXpsrApsrMsk) | (thumb ? kXpsrT : 0u) | ipsr | (pad ? kXpsrStackAlign : 0u)};
  for (uint32_t i = 0; i < kFrameWords; ++i) {
    putLe32(sram_.data() + (frame - sramBase_) + 4 * i, words[i]);
  }
  const uint32_t slot = scb_.vtor() + 4u * exc;
  const std::optional<uint32_t> fetched = cpu_.tryRead32(slot);
  const bool critical = exc == EXC_HARDFAULT || exc == EXC_NMI;
  if (!fetched) {
    const std::string why = "vector " + std::to_string(exc) + " fetched from " + hex32(slot) +
                            " (VTOR " + hex32(scb_.vtor()) + ") outside memory";
    return {critical ? Outcome::Lockup : Outcome::Fault, why};
  }
  const uint32_t vector = *fetched;
  if ((vector & kThumbBit) == 0) {
    // Loading a vector without the Thumb bit faults on the first instruction.
    const std::string why =
        "vector " + std::to_string(exc) + " is " + hex32(vector) + " (no Thumb bit)";
    return {critical ? Outcome::Lockup : Outcome::Fault, why + (critical ? "" : ": hard fault")};
  }
  sp = frame;
  uint32_t lr = active_.empty() ? kExcReturnThread : kExcReturnHandler;
  // The engine's IPSR too, which MRS reads (and with which the engine
  // itself may take a branch to EXC_RETURN as an exception return).
  static const int kOutRegs[4] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
  uint32_t vectorPc = vector;
  uint32_t newIpsr = exc;
  void *outPtr[4] = {&sp, &lr, &newIpsr, &vectorPc};
  uc_reg_write_batch(cpu_.engine(), const_cast<int *>(kOutRegs), outPtr, 4);
  active_.push_back(exc);
  scb_.setActiveException(exc);
  return {Outcome::Done, {}};
}

ExceptionModel::Result ExceptionModel::exceptionReturn(uint32_t excReturn) {
  if (active_.empty()) {
    return {Outcome::Fault, "branch to " + hex32(excReturn) + " outside an exception handler"};
  }
  const bool toThread = active_.size() == 1;
  if (excReturn != (toThread ? kExcReturnThread : kExcReturnHandler)) {
    return {Outcome::Fault, "exception return with EXC_RETURN " + hex32(excReturn) +
                                " that does not match the active exceptions"};
  }
  uint32_t sp = 0;
  uc_reg_read(cpu_.engine(), UC_ARM_REG_SP, &sp);
  const uint64_t sramEnd = static_cast<uint64_t>(sramBase_) + sram_.size();
  if (sp < sramBase_ || sp + static_cast<uint64_t>(kFrameBytes) > sramEnd) {
    return {Outcome::Lockup,
            "exception return: stack frame at " + hex32(sp) + " lies outside SRAM"};
  }
  uint32_t w[kFrameWords];
  for (uint32_t i = 0; i < kFrameWords; ++i) {
    w[i] = le32(sram_.data() + (sp - sramBase_) + 4 * i);
  }
  sp += kFrameBytes + ((w[7] & kXpsrStackAlign) ? 4u : 0u);
  uint32_t apsr = w[7] & kXpsrApsrMsk;  // the flags
  uint32_t pc = w[6] | kThumbBit;
  uint32_t ipsr = active_.size() > 1 ? active_[active_.size() - 2] : 0u;
  static const int kRegsOut[10] = {UC_ARM_REG_R0,   UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                   UC_ARM_REG_R12,  UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_APSR,
                                   UC_ARM_REG_IPSR, UC_ARM_REG_PC};
  void *outPtr[10] = {&w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &sp, &apsr, &ipsr, &pc};
  uc_reg_write_batch(cpu_.engine(), const_cast<int *>(kRegsOut), outPtr, 10);
  active_.pop_back();
  scb_.setActiveException(active_.empty() ? 0u : active_.back());
  return {Outcome::Done, {}};
}

}  // namespace tavrel::emu
