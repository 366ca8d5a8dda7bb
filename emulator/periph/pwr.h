// PWR of the STM32G031: CR1 with the regulator range (VOS) and SR2 with the
// VOSF flag, which stays set while the regulator settles after a range change.
#ifndef TAVREL_EMU_PWR_H
#define TAVREL_EMU_PWR_H

#include <cstdint>

#include "register_block.h"

namespace tavrel::emu {

class Pwr : public RegisterBlock {
 public:
  // 20 us at 16 MHz: the regulator's settling time after a VOS change.
  static constexpr uint64_t kDefaultSettleCycles = 320;

  explicit Pwr(uint64_t settleCycles = kDefaultSettleCycles);

  void reset() override;
  uint64_t nextEvent() const override { return settledAt_; }
  void advance(uint64_t now) override;

  uint32_t vos() const;  // VOS field value (1 = range 1, 2 = range 2)
  bool vosfSet() const { return vosf_ || vosNeverSettles; }
  uint64_t settleCycles() const { return settleCycles_; }

  // Fault injection: VOSF reads 1 for ever.
  bool vosNeverSettles = false;

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  uint64_t settleCycles_;
  uint32_t cr1_ = 0;
  bool vosf_ = false;
  uint64_t settledAt_ = kNoEvent;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_PWR_H
