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
//
// Bus lines held low from outside (setLineHeldLow: a stuck device, a short),
// as the master meets them:
// - Bus not free. While SDA or SCL is held low ISR.BUSY reads 1 (with
//   PE = 1; also after a PE = 0 / PE = 1 cycle, since the line is still low).
//   A START set then is not sent: CR2.START stays 1 and no flag moves until
//   every line is released; the START then waits the bus free time
//   (SCLL + 1) counted from the release, as after a STOP. A START that was
//   set but not yet on the wire (still in its bus free wait) when a line goes
//   low waits in the same way. A polled master waiting for BUSY = 0, TXIS or
//   STOPF therefore runs into its own time-out. (For SDA, the bus monitor
//   takes its fall while SCL is high for a START. For SCL alone the fact
//   sheet is silent; a part leaving BUSY at 0 would start and then hang at
//   its first clock, which ends in the same time-out, so the model reports
//   both lines alike.)
// - SCL held low once a START is on the wire stretches the clock: the phase
//   in progress freezes (nextEvent() = none, no flag changes) and goes on
//   with the time it still needed when SCL is released. The real part
//   restarts its SCL high count at the release; the difference is below one
//   SCL period.
// - SDA held low once a START is on the wire: at the end of the first bit in
//   which the master drives SDA high -- a 1 bit of the address or of a data
//   byte, the SDA release of a repeated START, its NACK of the last byte it
//   reads, or the SDA rise of a STOP -- the master loses arbitration: ISR.ARLO
//   = 1, CR2.START and CR2.STOP cleared, the master lets go of the bus
//   (an Abort event), no STOPF, no TC; BUSY stays 1 until the bus is free.
//   Bits the master sends as 0 go out normally and every ACK bit reads as an
//   ACK (SDA is low), whatever the device answered. Bits the master reads
//   while SDA is held come in as 0. A bit is met by the held line when the
//   line goes low before the bit's end (its SCL high phase, where SDA is
//   sampled, closes the bit); arbitration is lost at that end. The fact
//   sheet does not say how the part treats a STOP it cannot complete; the
//   model counts it as lost arbitration like any other 1 the master drives.
// - A device left in mid-transaction by an abort (arbitration lost, or PE = 0
//   while a line is held) is sent its STOP when the bus goes idle, i.e. when
//   the last held line is released (with no line held, PE = 0 releases the bus
//   at once, as before).
// - Held lines are outside the peripheral: reset() and PE = 0 keep them.
#ifndef TAVREL_EMU_I2C_H
#define TAVREL_EMU_I2C_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "i2c_device.h"
#include "register_block.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

enum class I2cLine { Scl, Sda };

// One bus phase as it completes on the wire, or a line held low from outside
// or released.
struct I2cBusEvent {
  // Abort: the master let go of the bus in mid-transfer (PE = 0, or
  // arbitration lost with ISR.ARLO set). LineLow / LineReleased: `line` is
  // now held low from outside / released (the other fields describe the last
  // transfer and mean nothing here).
  enum class Kind { Start, Write, Read, Stop, Abort, LineLow, LineReleased } kind;
  uint64_t cycle;    // core cycle at which the phase completed
  uint8_t address7;  // the transfer's address
  bool read;         // the transfer's direction
  bool repeated;     // Start: a repeated START
  uint8_t byte;      // Write, Read (as on the wire)
  bool ack;          // Start: address ACK; Write: device ACK; Read: master ACK (as on the wire)
  I2cLine line = I2cLine::Sda;  // LineLow, LineReleased
};

class I2c : public RegisterBlock {
 public:
  using Line = I2cLine;

  explicit I2c(tavrel::sim::I2cBus *bus = nullptr);

  void reset() override;
  uint64_t nextEvent() const override;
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
  uint32_t isr() const;
  uint32_t cr1() const { return cr1_; }
  uint32_t cr2() const { return cr2_; }
  // The I2C2 interrupt request line (enabled flag set), for the board's NVIC.
  bool interruptRequest() const;
  // What reads of the registers that can change return now (CR1, CR2, ISR,
  // RXDR, TXDR), without a read's side effect: a phase that ends and
  // leaves them as they were (a probe's address byte acknowledged, a STOP
  // begun) changes nothing the core can see.
  std::array<uint32_t, 5> readable() const { return {cr1_, cr2_, isr(), rxdr_, txdr_}; }
  // The bit of readable()'s index for the register at `offset` (0: one
  // that no phase changes).
  static uint32_t readableIndex(uint32_t offset) {
    switch (offset & ~3u) {
      case I2C_CR1_OFFSET:
        return 1u << 0;
      case I2C_CR2_OFFSET:
        return 1u << 1;
      case I2C_ISR_OFFSET:
        return 1u << 2;
      case I2C_RXDR_OFFSET:
        return 1u << 3;
      case I2C_TXDR_OFFSET:
        return 1u << 4;
      default:
        return 0u;
    }
  }

  // Phase lengths in core cycles.
  uint64_t sclPeriodCycles() const;
  uint64_t byteCycles() const { return 9 * sclPeriodCycles(); }
  uint64_t startCycles() const;
  uint64_t restartCycles() const;
  uint64_t stopCycles() const { return sclPeriodCycles(); }
  uint64_t busFreeCycles() const;

  // Register misuse seen so far (each one also a note).
  uint32_t misuseCount() const { return misuses_; }

  // Something outside the MCU holds `line` low (true) or lets go of it
  // (false), from core cycle `now` on (events due up to `now` happen first).
  // What the master then does is described at the top of this file. Each
  // change is reported to the observer as LineLow / LineReleased.
  void setLineHeldLow(Line line, bool low, uint64_t now);
  // The line is held low from outside.
  bool lineLow(Line line) const { return held_[index(line)]; }
  // CR2.START is set and waits for the bus to be free.
  bool startPending() const { return startPending_; }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  enum class Phase { Idle, Address, TxByte, TxWait, RxByte, RxWait, RxAck, Tc, Tcr, Stopping };

  static constexpr std::size_t index(Line line) { return line == Line::Scl ? 0u : 1u; }
  bool anyLineHeld() const { return held_[0] || held_[1]; }

  void misuse(uint64_t now, const char *text);
  void emit(I2cBusEvent::Kind kind, uint64_t t, uint8_t byte, bool ack, Line line = Line::Sda);
  // The current phase ends `length` cycles after `t` (frozen while SCL is
  // held low); arbitration is re-checked for it.
  void schedule(uint64_t t, uint64_t length);
  // Cycles the current phase still needs (as of `now`); 0 if none is timed.
  uint64_t phaseLeft(uint64_t now) const;
  // A START set but not yet on the wire (bus free wait) when a line goes low.
  bool startNotOnWire(uint64_t now) const;
  // Arms the arbitration loss at the first bit, of those still ahead in the
  // current phase (ending less than `left` cycles before its end), in which
  // the master drives SDA high; disarms it when SDA is free.
  void armArbitration(uint64_t left);
  // Bits of the byte being read that SDA held low forces to 0.
  void markForcedLow(uint64_t left, bool low);
  void arbitrationLost(uint64_t t);
  void busReleased(uint64_t t);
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

  // Lines held low from outside, by index(): SCL, SDA.
  bool held_[2] = {false, false};
  bool startPending_ = false;  // START waits for the bus to be free
  bool stalled_ = false;       // SCL held low froze the phase in progress
  uint64_t stallLeft_ = 0;     // cycles it still needs once SCL is released
  bool arloArmed_ = false;     // SDA held low: arbitration lost at due_ - arloLead_
  uint64_t arloLead_ = 0;
  bool rxNack_ = false;      // RxAck: the master NACKs (last byte read)
  uint8_t rxForcedLow_ = 0;  // RxByte: bits read as 0 because SDA is held low
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_I2C_H
