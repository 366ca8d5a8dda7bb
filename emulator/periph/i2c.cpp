/*
 * Emulates an I2C master as a state machine whose phases last a computed number of HCLK cycles.
 * Register writes start or resume phases, schedule() sets the time in due_ at which the current
 * one ends, and advance() runs the handlers that have come due, passing bytes to the attached bus
 * and events to the observer. Phases that wait for software have no due time, which is how clock
 * stretching appears. Lines held low from outside freeze the timing (SCL) or corrupt data and cost
 * arbitration (SDA). The register accessors do not advance time themselves.
 */
#include "i2c.h"

#include <string>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

using namespace extra;

namespace {

// Software can set these bits but not clear them by writing 0, so writeCr2() keeps them out of the
// normal merge.
constexpr uint32_t kCr2Control = I2C_CR2_START | I2C_CR2_STOP | I2C_CR2_NACK;
// Fields that must not change while START is pending.
constexpr uint32_t kCr2Latched =
    I2C_CR2_SADD_Msk | I2C_CR2_RD_WRN | I2C_CR2_ADD10 | I2C_CR2_HEAD10R | I2C_CR2_NBYTES_Msk;
// Fields that only change while PE = 0.
constexpr uint32_t kCr1Restricted = I2C_CR1_ANFOFF | I2C_CR1_DNF_Msk | I2C_CR1_NOSTRETCH;
constexpr uint32_t kCr1NotModelled = I2C_CR1_TXDMAEN | I2C_CR1_RXDMAEN | I2C_CR1_SBC |
                                     I2C_CR1_WUPEN | I2C_CR1_SMBHEN | I2C_CR1_SMBDEN |
                                     I2C_CR1_ALERTEN | I2C_CR1_PECEN;
// ISR flags that PE = 0 returns to their reset values.
constexpr uint32_t kPeResetFlags = I2C_ISR_BUSY | I2C_ISR_TXE | I2C_ISR_TXIS | I2C_ISR_RXNE |
                                   I2C_ISR_ADDR | I2C_ISR_NACKF | I2C_ISR_TCR | I2C_ISR_TC |
                                   I2C_ISR_STOPF | I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR |
                                   I2C_ISR_DIR | I2C_ISR_ADDCODE_Msk;
// Used directly as a mask on isr_, which works because each clear bit sits at the position of the
// flag it clears.
constexpr uint32_t kIcrClears = I2C_ICR_ADDRCF | I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_BERRCF |
                                I2C_ICR_ARLOCF | I2C_ICR_OVRCF | I2C_ICR_PECCF | I2C_ICR_TIMOUTCF |
                                I2C_ICR_ALERTCF;
constexpr uint32_t kAddress7Shift = 1u;  // SADD[7:1] holds a 7-bit address
constexpr uint32_t kAddress7Msk = 0x7Fu;
constexpr uint32_t kDefaultClockHz = HSI16_HZ;

uint32_t field(uint32_t reg, uint32_t msk, uint32_t pos) { return (reg & msk) >> pos; }

}  // namespace

// bus may be null: addresses and written bytes then get no device ACK, and reads return 0xFF.
I2c::I2c(tavrel::sim::I2cBus *bus) : RegisterBlock("I2C2", I2C2_BASE, I2C_SIZE, false), bus_(bus) {
  pclkHz_ = kDefaultClockHz;
  reset();
}

void I2c::reset() {
  // Must come first, while the phase and deviceOpen_ still describe the transfer, so that an open
  // device gets its STOP. held_ is left alone because the lines are held from outside.
  peReset(0);
  cr1_ = cr2_ = oar1_ = oar2_ = timingr_ = timeoutr_ = 0;
  isr_ = I2C_ISR_RESET;
  rxdr_ = txdr_ = 0;
  lastStop_ = kNoEvent;
  peClearedAt_ = kNoEvent;
}

void I2c::setClocks(uint32_t hclkHz, uint32_t pclkHz) {
  // Rejected clocks leave the previous ones in force. The check keeps the ratio set here at 1 or
  // more, which matters because sclHz() divides by it. The ratio is a whole number: 64 MHz over 16
  // MHz gives 4. A phase already scheduled keeps its old end time.
  if (pclkHz == 0 || hclkHz < pclkHz) {
    return;
  }
  pclkHz_ = pclkHz;
  hclkPerPclk_ = hclkHz / pclkHz;
}

bool I2c::enabled() const { return (cr1_ & I2C_CR1_PE) != 0; }
bool I2c::analogFilterOn() const { return (cr1_ & I2C_CR1_ANFOFF) == 0; }
uint32_t I2c::digitalFilter() const { return field(cr1_, I2C_CR1_DNF_Msk, I2C_CR1_DNF_Pos); }

// Turns a count of prescaled I2C clocks into HCLK cycles, the time unit of every phase; the PRESC
// field holds the divider minus one.
uint64_t I2c::prescaledCycles(uint32_t count) const {
  const uint64_t presc = field(timingr_, I2C_TIMINGR_PRESC_Msk, I2C_TIMINGR_PRESC_Pos) + 1u;
  return static_cast<uint64_t>(count) * presc * hclkPerPclk_;
}

// The low and high fields also hold their counts minus one. With PRESC = 3, SCLL = 19, SCLH = 15
// and equal clocks, a period is (20 + 16) * 4 = 144 cycles.
uint64_t I2c::sclPeriodCycles() const {
  const uint32_t scll = field(timingr_, I2C_TIMINGR_SCLL_Msk, I2C_TIMINGR_SCLL_Pos) + 1u;
  const uint32_t sclh = field(timingr_, I2C_TIMINGR_SCLH_Msk, I2C_TIMINGR_SCLH_Pos) + 1u;
  return prescaledCycles(scll + sclh);
}

uint64_t I2c::startCycles() const {
  return prescaledCycles(field(timingr_, I2C_TIMINGR_SCLH_Msk, I2C_TIMINGR_SCLH_Pos) + 1u);
}

// SDA and SCL must first be let up again before the START condition, which costs one extra period
// compared with startCycles().
uint64_t I2c::restartCycles() const { return sclPeriodCycles() + startCycles(); }

uint64_t I2c::busFreeCycles() const {
  return prescaledCycles(field(timingr_, I2C_TIMINGR_SCLL_Msk, I2C_TIMINGR_SCLL_Pos) + 1u);
}

double I2c::sclHz() const {
  // Dividing the HCLK ratio back out is exact, since the period is a multiple of it. 144 kernel
  // clocks at 16 MHz give about 111 kHz.
  const uint64_t kernelClocks = sclPeriodCycles() / hclkPerPclk_;
  return static_cast<double>(pclkHz_) / static_cast<double>(kernelClocks);
}

bool I2c::interruptRequest() const {
  // Asked after every register access: a firmware that polls has no
  // interrupt enabled, and that answer needs no look at the flags.
  constexpr uint32_t kAnyIe = I2C_CR1_TXIE | I2C_CR1_RXIE | I2C_CR1_ADDRIE | I2C_CR1_NACKIE |
                              I2C_CR1_STOPIE | I2C_CR1_TCIE | I2C_CR1_ERRIE;
  if ((cr1_ & kAnyIe) == 0) return false;
  // Uses the stored isr_ and not isr(), which only adds BUSY, a flag that no enable here covers.
  const auto on = [this](uint32_t ie, uint32_t flags) {
    return (cr1_ & ie) != 0 && (isr_ & flags) != 0;
  };
  return on(I2C_CR1_TXIE, I2C_ISR_TXIS) || on(I2C_CR1_RXIE, I2C_ISR_RXNE) ||
         on(I2C_CR1_ADDRIE, I2C_ISR_ADDR) || on(I2C_CR1_NACKIE, I2C_ISR_NACKF) ||
         on(I2C_CR1_STOPIE, I2C_ISR_STOPF) || on(I2C_CR1_TCIE, I2C_ISR_TC | I2C_ISR_TCR) ||
         on(I2C_CR1_ERRIE, I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR | I2C_ISR_PECERR |
                               I2C_ISR_TIMEOUT | I2C_ISR_ALERT);
}

// Rounds down to the word, so a byte access inside RXDR also counts as one with a side effect.
bool I2c::readHasNoSideEffect(uint32_t offset) const { return (offset & ~3u) != I2C_RXDR_OFFSET; }

void I2c::misuse(uint64_t now, const char *text) {
  ++misuses_;
  note(now, std::string("I2C2: ") + text);
}

void I2c::emit(I2cBusEvent::Kind kind, uint64_t t, uint8_t byte, bool ack, Line line) {
  if (observer_) {
    observer_(I2cBusEvent{kind, t, address7_, read_, repeated_, byte, ack, line});
  }
}

uint64_t I2c::nextEvent() const {
  if (stalled_ || due_ == kNoEvent) {
    return kNoEvent;
  }
  // The lead counts back from the end of the phase, so a lost arbitration comes before the normal
  // end. armArbitration() accepts only leads shorter than the time left, which keeps the result in
  // the future when it is armed.
  return arloArmed_ ? due_ - arloLead_ : due_;
}

uint32_t I2c::isr() const {
  // The bus monitor sees a line held low as a bus that is not free.
  return isr_ | (enabled() && anyLineHeld() ? I2C_ISR_BUSY : 0u);
}

// ---------------------------------------------------------------- registers

bool I2c::readWord(uint32_t offset, uint32_t &value, uint64_t now) {
  switch (offset) {
    case I2C_CR1_OFFSET:
      value = cr1_;
      return true;
    case I2C_CR2_OFFSET:
      value = cr2_;
      return true;
    case I2C_OAR1_OFFSET:
      value = oar1_;
      return true;
    case I2C_OAR2_OFFSET:
      value = oar2_;
      return true;
    case I2C_TIMINGR_OFFSET:
      value = timingr_;
      return true;
    case I2C_TIMEOUTR_OFFSET:
      value = timeoutr_;
      return true;
    case I2C_ISR_OFFSET:
      value = isr();
      return true;
    case I2C_ICR_OFFSET:
    case I2C_PECR_OFFSET:
      value = 0;
      return true;
    case I2C_RXDR_OFFSET:
      // The old byte is returned before the waiting one moves up. In that case RXNE is set again
      // at once, and the next read gets the second byte.
      value = rxdr_;
      isr_ &= ~I2C_ISR_RXNE;
      if (phase_ == Phase::RxWait) {
        // The byte held in the shift register moves up; its ACK bit follows.
        rxdr_ = shiftIn_;
        isr_ |= I2C_ISR_RXNE;
        phase_ = Phase::RxAck;
        schedule(now, sclPeriodCycles());
      }
      return true;
    case I2C_TXDR_OFFSET:
      value = txdr_;
      return true;
    default:
      return false;
  }
}

bool I2c::writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  switch (offset) {
    case I2C_CR1_OFFSET:
      writeCr1(value, lanes, now);
      return true;
    case I2C_CR2_OFFSET:
      writeCr2(value, lanes, now);
      return true;
    case I2C_OAR1_OFFSET:
      oar1_ = merge(oar1_, value, lanes, kI2cOar1WritableMsk);
      return true;
    case I2C_OAR2_OFFSET:
      oar2_ = merge(oar2_, value, lanes, kI2cOar2WritableMsk);
      return true;
    case I2C_TIMINGR_OFFSET:
      if (enabled()) {
        misuse(now, "TIMINGR written while PE = 1 (ignored)");
      } else {
        timingr_ = merge(timingr_, value, lanes, kI2cTimingrWritableMsk);
      }
      return true;
    case I2C_TIMEOUTR_OFFSET:
      timeoutr_ = merge(timeoutr_, value, lanes, kI2cTimeoutrWritableMsk);
      if ((timeoutr_ & (I2C_TIMEOUTR_TIMOUTEN | I2C_TIMEOUTR_TEXTEN)) != 0) {
        note(now, "I2C2: SMBus timeouts enabled; they are not modelled");
      }
      return true;
    case I2C_ISR_OFFSET:
      // Writing TXE = 1 flushes TXDR; TXIS is writable only with NOSTRETCH.
      if ((value & lanes & I2C_ISR_TXE) != 0) {
        // Only the flag changes: txdr_ keeps its content, but nextTx() will now ask for a new
        // byte.
        isr_ |= I2C_ISR_TXE;
      }
      return true;
    case I2C_ICR_OFFSET:
      isr_ &= ~(value & lanes & kIcrClears);
      return true;
    case I2C_PECR_OFFSET:
    case I2C_RXDR_OFFSET:
      return true;  // read-only
    case I2C_TXDR_OFFSET:
      writeTxdr(value, lanes, now);
      return true;
    default:
      return false;
  }
}

void I2c::writeCr1(uint32_t value, uint32_t lanes, uint64_t now) {
  const uint32_t old = cr1_;
  uint32_t v = merge(old, value, lanes, kI2cCr1WritableMsk);
  // Judged by the old PE, so the filters may be set in the same write that turns PE on. Other bits
  // of a rejected write still take effect.
  if ((old & I2C_CR1_PE) != 0 && ((v ^ old) & kCr1Restricted) != 0) {
    misuse(now, "ANFOFF/DNF/NOSTRETCH changed while PE = 1 (ignored)");
    v = (v & ~kCr1Restricted) | (old & kCr1Restricted);
  }
  if ((v & I2C_CR1_NOSTRETCH & ~old) != 0) {
    misuse(now, "NOSTRETCH set; it must stay 0 in master mode");
  }
  // Masking with ~old selects bits that go from 0 to 1, so rewriting CR1 unchanged does not report
  // again.
  if ((v & kCr1NotModelled & ~old) != 0) {
    note(now, "I2C2: DMA, SMBus, PEC or wake-up enabled in CR1; not modelled");
  }
  cr1_ = v;
  const bool wasOn = (old & I2C_CR1_PE) != 0;
  const bool isOn = (v & I2C_CR1_PE) != 0;
  if (wasOn && !isOn) {
    peReset(now);
    // Kept for the check at the next enable: with 3 APB clocks as the minimum and an HCLK ratio of
    // 4, setting PE within fewer than 12 cycles is reported, yet still enables the block.
    peClearedAt_ = now;
  } else if (!wasOn && isOn && peClearedAt_ != kNoEvent &&
             now - peClearedAt_ < static_cast<uint64_t>(I2C_PE_LOW_MIN_APB_CLOCKS) * hclkPerPclk_) {
    misuse(now, "PE set again less than 3 APB clocks after it was cleared");
  }
}

void I2c::peReset(uint64_t now) {
  // Needs the old phase, so the event goes out before the state is cleared. Configuration
  // registers and the data registers survive this reset.
  if (deviceOpen_ && phase_ != Phase::Idle) {
    emit(I2cBusEvent::Kind::Abort, now, 0, false);
  }
  // SCL and SDA released: the devices see a STOP unless a line is held low
  // (then when it is released, see busReleased()).
  if (deviceOpen_ && !anyLineHeld()) {
    if (bus_ != nullptr) {
      bus_->stop();
    }
    deviceOpen_ = false;
  }
  phase_ = Phase::Idle;
  due_ = kNoEvent;
  remaining_ = 0;
  startPending_ = false;
  stalled_ = false;
  arloArmed_ = false;
  rxForcedLow_ = 0;
  cr2_ &= ~kCr2Control;
  // Each listed flag takes its reset value, which for TXE is 1; flags outside the list keep their
  // state.
  isr_ = (isr_ & ~kPeResetFlags) | (I2C_ISR_RESET & kPeResetFlags);
}

void I2c::writeCr2(uint32_t value, uint32_t lanes, uint64_t now) {
  const uint32_t old = cr2_;
  const uint32_t setBits = value & lanes & kCr2Control;  // writing 0 clears none of them
  uint32_t v = merge(old, value, lanes, kI2cCr2WritableMsk & ~kCr2Control) | setBits;
  // Reported but still stored. A phase already under way is not affected, because begin() copied
  // the address, direction and byte count.
  if ((old & I2C_CR2_START) != 0 && ((v ^ old) & kCr2Latched) != 0) {
    misuse(now, "SADD/RD_WRN/ADD10/HEAD10R/NBYTES changed while START = 1");
  }
  cr2_ = v;
  if (!enabled()) {
    if (setBits != 0) {
      misuse(now, "START/STOP/NACK set while PE = 0 (cleared)");
    }
    cr2_ &= ~kCr2Control;
    return;
  }
  if ((setBits & I2C_CR2_NACK) != 0) {
    misuse(now, "CR2.NACK is for slave reception; the master NACKs the last byte itself");
    cr2_ &= ~I2C_CR2_NACK;
  }
  if ((setBits & I2C_CR2_START) != 0) {
    // START acts at once only when the bus is idle or the transfer is paused at Tc or Tcr.
    // Otherwise the bit stays in cr2_ until finish() or stopDone() finds it.
    switch (phase_) {
      case Phase::Idle:
        begin(now, false);
        break;
      case Phase::Tc:
        isr_ &= ~I2C_ISR_TC;
        begin(now, true);
        break;
      case Phase::Tcr:
        misuse(now, "START set while TCR = 1 (RELOAD pending)");
        isr_ &= ~I2C_ISR_TCR;
        begin(now, true);
        break;
      case Phase::Stopping:
        break;  // the START follows the STOP
      default:
        misuse(now, "START set during a transfer (held until NBYTES are done)");
        break;
    }
  }
  // Handled after START because begin() may just have moved the phase to Address. A STOP from the
  // same write then stays pending, and nextTx() or nextRx() sends it after an acknowledged
  // address.
  if ((setBits & I2C_CR2_STOP) != 0) {
    switch (phase_) {
      case Phase::Idle:
        misuse(now, "STOP set with no transfer (cleared)");
        cr2_ &= ~I2C_CR2_STOP;
        break;
      case Phase::Tc:
        isr_ &= ~I2C_ISR_TC;
        beginStop(now);
        break;
      case Phase::Tcr:
        isr_ &= ~I2C_ISR_TCR;
        beginStop(now);
        break;
      default:
        break;  // sent at the next byte boundary
    }
  }
  const bool nbytesWritten = (lanes & I2C_CR2_NBYTES_Msk) != 0;
  const uint32_t nbytes = field(cr2_, I2C_CR2_NBYTES_Msk, I2C_CR2_NBYTES_Pos);
  // Resumes a RELOAD transfer with a fresh count. START and STOP have already chosen another way
  // on, hence setBits == 0; a count of zero leaves TCR set and the bus waiting.
  if (phase_ == Phase::Tcr && setBits == 0 && nbytesWritten && nbytes != 0) {
    isr_ &= ~I2C_ISR_TCR;
    remaining_ = nbytes;
    if (read_) {
      nextRx(now);
    } else {
      nextTx(now);
    }
  }
}

void I2c::writeTxdr(uint32_t value, uint32_t lanes, uint64_t now) {
  if (!enabled()) {
    misuse(now, "TXDR written while PE = 0 (ignored)");
    return;
  }
  if ((isr_ & I2C_ISR_TXE) == 0) {
    misuse(now, "TXDR written while TXE = 0 (ignored)");
    return;
  }
  txdr_ = value & lanes & I2C_TXDR_TXDATA_Msk;
  // Outside TxWait the byte simply stays in txdr_, and the cleared TXE tells nextTx() that it is
  // ready.
  isr_ &= ~(I2C_ISR_TXE | I2C_ISR_TXIS);
  if (phase_ == Phase::TxWait) {
    sendByte(now);  // SCL was stretched waiting for this byte
  }
}

// ---------------------------------------------------------------- bus phases

void I2c::advance(uint64_t now) {
  for (;;) {
    // Handlers receive the time of the event, not now, so a late call keeps the spacing. If a
    // phase ended at 100 and now is 1000, the next one is still counted from 100, and several may
    // finish in this loop.
    const uint64_t t = nextEvent();
    if (t == kNoEvent || t > now) {
      break;
    }
    if (arloArmed_) {
      arbitrationLost(t);
      continue;
    }
    // Cleared before the handler runs, so an event fires once; the handler schedules the next
    // phase if there is one.
    due_ = kNoEvent;
    switch (phase_) {
      case Phase::Address:
        addressDone(t);
        break;
      case Phase::TxByte:
        txByteDone(t);
        break;
      case Phase::RxByte:
        rxByteDone(t);
        break;
      case Phase::RxAck:
        nextRx(t);
        break;
      case Phase::Stopping:
        stopDone(t);
        break;
      default:
        break;  // waiting for software
    }
  }
}

void I2c::begin(uint64_t t, bool repeated) {
  if ((cr2_ & I2C_CR2_ADD10) != 0) {
    misuse(t, "10-bit addressing is not modelled (START dropped)");
    cr2_ &= ~I2C_CR2_START;
    return;
  }
  // The field keeps a 7-bit address one bit up: SADD = 0xA0 gives address 0x50.
  address7_ = static_cast<uint8_t>(
      (field(cr2_, I2C_CR2_SADD_Msk, I2C_CR2_SADD_Pos) >> kAddress7Shift) & kAddress7Msk);
  read_ = (cr2_ & I2C_CR2_RD_WRN) != 0;
  repeated_ = repeated;
  remaining_ = field(cr2_, I2C_CR2_NBYTES_Msk, I2C_CR2_NBYTES_Pos);
  isr_ |= I2C_ISR_BUSY;
  // A repeated START already owns the bus and skips this test. For a first START the phase stays
  // as it is, and busReleased() calls begin() again.
  if (!repeated && anyLineHeld()) {
    startPending_ = true;  // the bus is not free: sent once it is
    return;
  }
  startPending_ = false;
  uint64_t s = t;
  if (!repeated && lastStop_ != kNoEvent && s < lastStop_ + busFreeCycles()) {
    // Enforces the bus free time. With the last STOP at 1000, a free time of 80 and START written
    // at 1030, the condition starts at 1080, adding 50 cycles to the phase.
    s = lastStop_ + busFreeCycles();
  }
  phase_ = Phase::Address;
  schedule(t, (s - t) + (repeated ? restartCycles() : startCycles()) + byteCycles());
}

void I2c::addressDone(uint64_t t) {
  cr2_ &= ~I2C_CR2_START;
  const bool deviceAck = bus_ != nullptr && bus_->start(address7_, read_);
  const bool ack = deviceAck || held_[index(Line::Sda)];  // a held SDA reads as ACK
  // Set even after a NACK, since a STOP is still owed; peReset() and busReleased() rely on it to
  // close the transfer.
  deviceOpen_ = true;
  emit(I2cBusEvent::Kind::Start, t, 0, ack);
  if (!ack) {
    isr_ |= I2C_ISR_NACKF;
    // A NACK ends the transfer with a STOP whatever AUTOEND says, and the remaining bytes are
    // dropped.
    beginStop(t);
  } else if (read_) {
    nextRx(t);
  } else {
    nextTx(t);
  }
}

void I2c::nextTx(uint64_t t) {
  // A requested STOP wins at every byte boundary, even with bytes left. The empty-TXDR case comes
  // last and sets no due time, so the bus stands still until writeTxdr().
  if ((cr2_ & I2C_CR2_STOP) != 0) {
    beginStop(t);
  } else if (remaining_ == 0) {
    finish(t);
  } else if ((isr_ & I2C_ISR_TXE) == 0) {
    sendByte(t);  // TXDR was filled ahead of time
  } else {
    isr_ |= I2C_ISR_TXIS;
    phase_ = Phase::TxWait;
    due_ = kNoEvent;
  }
}

void I2c::sendByte(uint64_t t) {
  shiftOut_ = static_cast<uint8_t>(txdr_);
  // TXDR is free as soon as its byte moves to the shift register, so software can queue the next
  // one during this transmission. remaining_ is nonzero here because nextTx() checks it before
  // sending or waiting.
  isr_ |= I2C_ISR_TXE;
  --remaining_;
  phase_ = Phase::TxByte;
  schedule(t, byteCycles());
}

void I2c::txByteDone(uint64_t t) {
  const bool deviceAck = bus_ != nullptr && bus_->write(shiftOut_);
  const bool ack = deviceAck || held_[index(Line::Sda)];
  emit(I2cBusEvent::Kind::Write, t, shiftOut_, ack);
  if (!ack) {
    isr_ |= I2C_ISR_NACKF;
    beginStop(t);
  } else {
    nextTx(t);
  }
}

void I2c::nextRx(uint64_t t) {
  if ((cr2_ & I2C_CR2_STOP) != 0) {
    beginStop(t);
  } else if (remaining_ == 0) {
    finish(t);
  } else {
    phase_ = Phase::RxByte;
    // Covers the 8 data bits only. The ACK bit is a phase of its own, so RXNE can appear before it
    // and SCL can be stretched in between.
    schedule(t, 8 * sclPeriodCycles());
  }
}

void I2c::rxByteDone(uint64_t t) {
  // The master ACKs every byte but the last one of the transfer.
  const bool last = remaining_ == 1 && (cr2_ & I2C_CR2_RELOAD) == 0;
  const uint8_t sent = bus_ != nullptr ? bus_->read(!last) : 0xFFu;
  // Bits during which SDA was held low read as 0: 0xFF with a mask of 0x0F arrives as 0xF0.
  const uint8_t byte = static_cast<uint8_t>(sent & ~rxForcedLow_);
  rxForcedLow_ = 0;
  --remaining_;
  rxNack_ = last;
  emit(I2cBusEvent::Kind::Read, t, byte, !last);
  if ((isr_ & I2C_ISR_RXNE) == 0) {
    rxdr_ = byte;
    isr_ |= I2C_ISR_RXNE;
    phase_ = Phase::RxAck;
    schedule(t, sclPeriodCycles());
  } else {
    shiftIn_ = byte;  // SCL stretched before the ACK bit until RXDR is read
    phase_ = Phase::RxWait;
    due_ = kNoEvent;
  }
}

void I2c::finish(uint64_t t) {
  // The order sets the priority: a STOP or START already requested goes before RELOAD, and RELOAD
  // goes before AUTOEND, so AUTOEND has no effect until the last block.
  if ((cr2_ & I2C_CR2_STOP) != 0) {
    beginStop(t);
  } else if ((cr2_ & I2C_CR2_START) != 0) {
    begin(t, true);
  } else if ((cr2_ & I2C_CR2_RELOAD) != 0) {
    isr_ |= I2C_ISR_TCR;
    phase_ = Phase::Tcr;
    due_ = kNoEvent;
  } else if ((cr2_ & I2C_CR2_AUTOEND) != 0) {
    beginStop(t);
  } else {
    isr_ |= I2C_ISR_TC;  // SCL held low until START or STOP
    phase_ = Phase::Tc;
    due_ = kNoEvent;
  }
}

void I2c::beginStop(uint64_t t) {
  phase_ = Phase::Stopping;
  schedule(t, stopCycles());
}

void I2c::stopDone(uint64_t t) {
  if (bus_ != nullptr) {
    bus_->stop();
  }
  deviceOpen_ = false;
  emit(I2cBusEvent::Kind::Stop, t, 0, true);
  isr_ |= I2C_ISR_STOPF;
  isr_ &= ~I2C_ISR_BUSY;
  cr2_ &= ~I2C_CR2_STOP;
  // Must be set before begin() below, which measures the bus free time from it.
  lastStop_ = t;
  phase_ = Phase::Idle;
  due_ = kNoEvent;
  remaining_ = 0;
  // Picks up a START written during the transfer or while the STOP was being sent.
  if ((cr2_ & I2C_CR2_START) != 0) {
    begin(t, false);
  }
}

// ---------------------------------------------------------------- held lines

void I2c::schedule(uint64_t t, uint64_t length) {
  // Callers must set phase_, and shiftOut_ or rxNack_ where used, before calling this, because the
  // SDA checks at the end read them. With SCL held the whole length is put aside until the
  // release.
  if (held_[index(Line::Scl)]) {
    stalled_ = true;  // the next SCL edge waits for the release
    stallLeft_ = length;
    due_ = kNoEvent;
  } else {
    stalled_ = false;
    due_ = t + length;
  }
  rxForcedLow_ = 0;
  markForcedLow(length, held_[index(Line::Sda)]);
  armArbitration(length);
}

uint64_t I2c::phaseLeft(uint64_t now) const {
  if (stalled_) {
    return stallLeft_;
  }
  // A phase waiting for software has no end time and counts as zero cycles left.
  return due_ == kNoEvent || due_ < now ? 0 : due_ - now;
}

bool I2c::startNotOnWire(uint64_t now) const {
  // An Address phase may begin with a bus free wait. If the START takes 60 cycles and the byte
  // 900, 1000 cycles left means nothing has been sent yet, while 900 means the START is done.
  return phase_ == Phase::Address && !repeated_ && phaseLeft(now) >= startCycles() + byteCycles();
}

void I2c::armArbitration(uint64_t left) {
  // Finds where the master would let SDA rise while it is held low. For byte 0x40 with a period of
  // 100 and 900 cycles left, bit 1 gives a lead of 700, so arbitration is lost 200 cycles from
  // now. RxByte has no case because the master does not drive SDA there.
  arloArmed_ = false;
  if (!held_[index(Line::Sda)]) {
    return;
  }
  // Keep the earliest conflict still ahead: the largest lead below `left`.
  const auto conflict = [this, left](uint64_t lead) {
    if (lead < left && (!arloArmed_ || lead > arloLead_)) {
      arloArmed_ = true;
      arloLead_ = lead;
    }
  };
  // Bit k (0 = MSB) of a byte with its ACK bit ends (8 - k) periods before
  // the byte's end.
  const uint64_t period = sclPeriodCycles();
  const auto ones = [&conflict, period](uint8_t byte) {
    for (uint32_t k = 0; k < 8; ++k) {
      if ((byte & (0x80u >> k)) != 0) {
        conflict((8u - k) * period);
      }
    }
  };
  switch (phase_) {
    case Phase::Address:
      ones(static_cast<uint8_t>((address7_ << kAddress7Shift) | (read_ ? 1u : 0u)));
      if (repeated_) {
        conflict(byteCycles() + startCycles());  // SDA released before the repeated START
      }
      break;
    case Phase::TxByte:
      ones(shiftOut_);
      break;
    case Phase::RxAck:
      if (rxNack_) {
        conflict(0);  // the NACK bit
      }
      break;
    case Phase::Stopping:
      conflict(0);  // SDA must rise while SCL is high
      break;
    default:
      break;
  }
}

void I2c::markForcedLow(uint64_t left, bool low) {
  if (phase_ != Phase::RxByte) {
    return;
  }
  // Bit k (0 = MSB) of the 8 data bits ends (7 - k) periods before they end.
  const uint64_t period = sclPeriodCycles();
  for (uint32_t k = 0; k < 8; ++k) {
    // Changes only the bits still to be completed. With a period of 100 and 350 cycles left, bits
    // 4 to 7 qualify, giving 0x0F; earlier bits keep what they had when SDA last changed.
    if ((7u - k) * period < left) {
      const uint8_t bit = static_cast<uint8_t>(0x80u >> k);
      rxForcedLow_ = static_cast<uint8_t>(low ? (rxForcedLow_ | bit) : (rxForcedLow_ & ~bit));
    }
  }
}

void I2c::arbitrationLost(uint64_t t) {
  isr_ |= I2C_ISR_ARLO;  // BUSY stays: the bus is not free until it is released
  cr2_ &= ~(I2C_CR2_START | I2C_CR2_STOP);
  emit(I2cBusEvent::Kind::Abort, t, 0, false);
  // deviceOpen_ is left set, so the devices get their STOP from busReleased() once both lines are
  // free. No STOPF is raised.
  phase_ = Phase::Idle;
  due_ = kNoEvent;
  remaining_ = 0;
  arloArmed_ = false;
  stalled_ = false;
  rxForcedLow_ = 0;
}

void I2c::busReleased(uint64_t t) {
  if (deviceOpen_) {
    if (bus_ != nullptr) {
      bus_->stop();  // SDA rises with SCL high: the devices see a STOP
    }
    deviceOpen_ = false;
  }
  isr_ &= ~I2C_ISR_BUSY;
  lastStop_ = t;  // the bus free time counts from here
  // startPending_ marks a START that found a line held low; begin() reads CR2 afresh and adds the
  // bus free time.
  if (startPending_ && enabled()) {
    begin(t, false);
  }
}

void I2c::setLineHeldLow(Line line, bool low, uint64_t now) {
  // Phases that ended before now must finish under the old line state, so time is brought up to
  // date before held_ changes.
  advance(now);
  bool &held = held_[index(line)];
  if (held == low) {
    return;
  }
  // Both values depend on due_ and stalled_, so they are taken before the code below alters them.
  const uint64_t left = phaseLeft(now);
  const bool notSent = low && startNotOnWire(now);
  held = low;
  emit(low ? I2cBusEvent::Kind::LineLow : I2cBusEvent::Kind::LineReleased, now, 0, false, line);
  if (notSent) {
    // The START had not reached the wire: it waits for a free bus.
    phase_ = Phase::Idle;
    // Drops the planned Address phase; CR2.START stays set and the whole phase is timed anew after
    // the release.
    due_ = kNoEvent;
    stalled_ = false;
    arloArmed_ = false;
    startPending_ = true;
    return;
  }
  if (line == Line::Scl) {
    // Holding SCL freezes a running phase and the release resumes it with the same time left: 300
    // cycles left at the hold end 300 cycles after the release. An armed arbitration loss stays
    // valid because its lead counts from the end.
    if (low && due_ != kNoEvent) {
      stalled_ = true;
      stallLeft_ = left;
      due_ = kNoEvent;
    } else if (!low && stalled_) {
      stalled_ = false;
      due_ = now + stallLeft_;
    }
  } else {
    markForcedLow(left, low);
    armArbitration(left);
  }
  // In any other phase the transfer is still running, and freeing the lines must not look like a
  // STOP.
  if (!anyLineHeld() && phase_ == Phase::Idle) {
    busReleased(now);
  }
}

}  // namespace tavrel::emu
