// System control block of the Cortex-M0+ core (CPUID, ICSR, VTOR, AIRCR,
// SCR, CCR, SHPR2, SHPR3) and the NVIC with its 32 interrupt lines and two
// priority bits. Together with SysTickTimer these make up the system control
// space at 0xE000E000; the board maps the three windows separately:
//   SysTick 0xE000E010 (0x10 bytes), NVIC 0xE000E100 (0xC00), SCB 0xE000ED00 (0x300).
// All three take aligned word accesses only.
#ifndef TAVREL_EMU_SCB_H
#define TAVREL_EMU_SCB_H

#include <cstdint>
#include <functional>

#include "register_block.h"
#include "stm32g031xx.h"
#include "systick.h"

namespace tavrel::emu {

class Scb : public RegisterBlock {
 public:
  // The SysTick pending state lives in `sysTick`; ICSR shows and sets it.
  explicit Scb(SysTickTimer &sysTick);

  void reset() override;

  uint32_t vtor() const { return vtor_; }
  // Priority levels 0..3 (the top two bits of each priority byte).
  uint32_t sysTickPriority() const;
  uint32_t pendSvPriority() const;
  uint32_t svCallPriority() const;
  uint32_t scr() const { return scr_; }

  bool pendSvPending() const { return pendSv_; }
  void clearPendSv() { pendSv_ = false; }
  bool nmiPending() const { return nmi_; }
  void clearNmi() { nmi_ = false; }
  // AIRCR.SYSRESETREQ written with the key: the system resets once the
  // write completes. With a hook set the hook is called at the write;
  // without one the request waits for takeResetRequest().
  void setResetRequestHook(std::function<void()> hook) { resetHook_ = std::move(hook); }
  bool takeResetRequest() {
    const bool r = resetRequest_;
    resetRequest_ = false;
    return r;
  }
  // The exception the core is handling (ICSR.VECTACTIVE), set by the board.
  void setActiveException(uint32_t exception) { active_ = exception; }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  SysTickTimer &sysTick_;
  uint32_t vtor_ = 0, scr_ = 0, shpr2_ = 0, shpr3_ = 0, active_ = 0;
  bool pendSv_ = false, nmi_ = false, resetRequest_ = false;
  std::function<void()> resetHook_;
};

class Nvic : public RegisterBlock {
 public:
  Nvic();

  void reset() override;

  bool enabled(unsigned irq) const { return irq < NVIC_IRQ_COUNT && ((enabled_ >> irq) & 1u) != 0; }
  bool pending(unsigned irq) const { return irq < NVIC_IRQ_COUNT && ((pending_ >> irq) & 1u) != 0; }
  void setPending(unsigned irq);
  void clearPending(unsigned irq);
  uint32_t priority(unsigned irq) const;  // 0..3
  uint32_t enabledMask() const { return enabled_; }
  uint32_t pendingMask() const { return pending_; }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  uint32_t enabled_ = 0;
  uint32_t pending_ = 0;
  uint32_t ipr_[NVIC_IPR_COUNT] = {};
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_SCB_H
