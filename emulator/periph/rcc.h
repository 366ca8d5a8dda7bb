// RCC of the STM32G031: the HSI16 oscillator with its divider, the system
// clock switch, the AHB/APB prescalers, peripheral resets and clock enables.
// There is no crystal on the board and the PLL is not modelled, so HSERDY
// and PLLRDY never rise and SW can only land on HSISYS.
#ifndef TAVREL_EMU_RCC_H
#define TAVREL_EMU_RCC_H

#include <cstdint>
#include <functional>

#include "register_block.h"

namespace tavrel::emu {

class Rcc : public RegisterBlock {
 public:
  Rcc();

  void reset() override;

  // Clock state for the board (clock gating of register accesses).
  // port: 0 = A, 1 = B, 2 = C, 3 = D, 5 = F.
  bool gpioClockOn(unsigned port) const;
  bool i2c2ClockOn() const;
  bool pwrClockOn() const;
  bool syscfgClockOn() const;
  uint32_t sysclkHz() const;
  uint32_t hclkHz() const;
  uint32_t pclkHz() const;
  uint32_t hclkPerPclk() const;  // APB divider (1, 2, 4, 8, 16)

  // Read-backs of the enable registers (IOPENR, APBENR1, APBENR2): the
  // number of reads so far, and whether the register was written and not
  // read since (a clock enable must be read back before the peripheral is
  // touched).
  uint32_t enableReads(uint32_t offset) const;
  bool readBackPending(uint32_t offset) const;

  // Called with the register offset (IOPRSTR, APBRSTR1, APBRSTR2) and the
  // reset bits that went from 0 to 1; the board resets those peripherals.
  void setResetHook(std::function<void(uint32_t offset, uint32_t bits)> hook) {
    resetHook_ = std::move(hook);
  }

  // Fault injection.
  // hsiNeverReady: HSIRDY reads 0 whatever HSION says.
  // clockSwitchNeverCompletes: after any write to CFGR, SWS reports a source
  // other than the one SW asks for.
  bool hsiNeverReady = false;
  bool clockSwitchNeverCompletes = false;

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  struct EnableReg {
    uint32_t value = 0;
    uint32_t reads = 0;
    bool pending = false;
  };
  bool writeRegister(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now);
  EnableReg *enableReg(uint32_t offset);
  const EnableReg *enableReg(uint32_t offset) const;
  bool hsiReady() const;
  uint32_t crValue() const;
  uint32_t cfgrValue() const;
  void writeReset(uint32_t offset, uint32_t &reg, uint32_t value, uint32_t lanes, uint32_t mask);

  uint32_t cr_ = 0;
  uint32_t icscr_ = 0;
  uint32_t cfgr_ = 0;  // SWS kept separately
  uint32_t sws_ = 0;
  uint32_t ioprstr_ = 0;
  uint32_t apbrstr1_ = 0;
  uint32_t apbrstr2_ = 0;
  EnableReg iopenr_;
  EnableReg apbenr1_;
  EnableReg apbenr2_;
  uint32_t ccipr_ = 0;
  std::function<void(uint32_t, uint32_t)> resetHook_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_RCC_H
