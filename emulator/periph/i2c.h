// I2C2 of the STM32G031 as a single bus master on a simulated bus. The
// register set, the flag rules and the master state machine (address phase,
// ACK/NACK, automatic STOP after a NACK, AUTOEND, repeated START, RELOAD,
// ICR clearing, software reset through PE) follow the chip; bytes go to the
// devices through tavrel::sim::I2cBus.
//
// Timing, in I2C kernel clocks (PCLK; core cycles = kernel clocks times
// HCLK/PCLK), with t = PRESC + 1:
//   SCL period P = (SCLL + 1 + SCLH + 1) * t   (no filter/sync allowance)
//   address or data byte with its ACK bit = 9 P
//   START = (SCLH + 1) * t, repeated START = P + (SCLH + 1) * t,
//   STOP = P, bus free time before a new START after a STOP = (SCLL + 1) * t.
// A master-receiver byte lands in RXDR after its 8th period; its ACK bit
// follows 1 P later (stretched while RXDR is still full).
// Every flag change is an event at nextEvent(); reads never compute time.
#ifndef TAVREL_EMU_I2C_H
#define TAVREL_EMU_I2C_H

#include <cstdint>
#include <functional>
#include <utility>

#include "i2c_device.h"
#include "register_block.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

// One bus phase as it completes on the wire.
struct I2cBusEvent {
  enum class Kind { Start, Write, Read, Stop, Abort } kind;
  uint64_t cycle;    // core cycle at which the phase completed
  uint8_t address7;  // the transfer's address
  bool read;         // the transfer's direction
  bool repeated;     // Start: a repeated START
  uint8_t byte;      // Write, Read
  bool ack;          // Start: address ACK; Write: device ACK; Read: master ACK
};

class I2c : public RegisterBlock {
 public:
  explicit I2c(tavrel::sim::I2cBus *bus = nullptr);

  void reset() override;
  uint64_t nextEvent() const override { return due_; }
  void advance(uint64_t now) override;
  bool readHasNoSideEffect(uint32_t offset) const override;

  void setBus(tavrel::sim::I2cBus *bus) { bus_ = bus; }
  // Kernel clock (PCLK) and core clock (HCLK); HCLK must be a multiple of
  // PCLK (the APB divider). Default 16 MHz both.
  void setClocks(uint32_t hclkHz, uint32_t pclkHz);
  void setObserver(std::function<void(const I2cBusEvent &)> observer) {
    observer_ = std::move(observer);
  }

  // Configuration as the chip holds it.
  bool enabled() const;
  uint32_t timingr() const { return timingr_; }
  bool analogFilterOn() const;
  uint32_t digitalFilter() const;
  double sclHz() const;
  uint32_t isr() const { return isr_; }
  uint32_t cr1() const { return cr1_; }
  uint32_t cr2() const { return cr2_; }
  // The I2C2 interrupt request line (enabled flag set), for the board's NVIC.
  bool interruptRequest() const;

  // Phase lengths in core cycles.
  uint64_t sclPeriodCycles() const;
  uint64_t byteCycles() const { return 9 * sclPeriodCycles(); }
  uint64_t startCycles() const;
  uint64_t restartCycles() const;
  uint64_t stopCycles() const { return sclPeriodCycles(); }
  uint64_t busFreeCycles() const;

  // Register misuse seen so far (each one also a note).
  uint32_t misuseCount() const { return misuses_; }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  enum class Phase { Idle, Address, TxByte, TxWait, RxByte, RxWait, RxAck, Tc, Tcr, Stopping };

  void misuse(uint64_t now, const char *text);
  void emit(I2cBusEvent::Kind kind, uint64_t t, uint8_t byte, bool ack);
  uint64_t prescaledCycles(uint32_t count) const;

  void writeCr1(uint32_t value, uint32_t lanes, uint64_t now);
  void writeCr2(uint32_t value, uint32_t lanes, uint64_t now);
  void writeTxdr(uint32_t value, uint32_t lanes, uint64_t now);
  void peReset(uint64_t now);

  void begin(uint64_t t, bool repeated);
  void addressDone(uint64_t t);
  void nextTx(uint64_t t);
  void sendByte(uint64_t t);
  void txByteDone(uint64_t t);
  void nextRx(uint64_t t);
  void rxByteDone(uint64_t t);
  void finish(uint64_t t);
  void beginStop(uint64_t t);
  void stopDone(uint64_t t);

  tavrel::sim::I2cBus *bus_;
  std::function<void(const I2cBusEvent &)> observer_;
  uint32_t hclkPerPclk_ = 1;
  uint32_t pclkHz_ = HSI16_HZ;

  uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
  uint32_t isr_ = 0, rxdr_ = 0, txdr_ = 0;

  Phase phase_ = Phase::Idle;
  uint64_t due_ = kNoEvent;
  uint64_t lastStop_ = kNoEvent;
  uint64_t peClearedAt_ = kNoEvent;
  bool deviceOpen_ = false;  // a START reached the bus and no STOP yet
  uint8_t address7_ = 0;
  bool read_ = false;
  bool repeated_ = false;
  uint32_t remaining_ = 0;  // bytes of NBYTES still to move
  uint8_t shiftOut_ = 0;
  uint8_t shiftIn_ = 0;
  uint32_t misuses_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_I2C_H
