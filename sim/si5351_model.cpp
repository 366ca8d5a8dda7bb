/*
 * Plays the chip on the bus byte by byte, with its register file, transfer log and injected
 * faults. The master's calls come as start, then write or read, then stop: begin opens a numbered
 * record in current_, and finish logs it and hands it to the listener. Between the two,
 * addressAcked_ and nackRest_ decide whether a byte gets through, while silent_ outlasts the
 * transaction. Accepted data bytes go through storeRegister, after which the status is worked out
 * again from the decoded PLLs and the time source.
 */
#include "si5351_model.h"

#include <cstddef>
#include <utility>

namespace tavrel::sim {

using namespace si5351;

// The time source is set in the initialiser list because powerOn already calls it, and calling an
// empty std::function throws.
Si5351Model::Si5351Model(uint32_t crystalHz, uint8_t address7)
    : crystalHz_(crystalHz), address7_(address7), time_([] { return uint64_t{0}; }) {
  powerOn();
}

uint8_t Si5351Model::address() const { return address7_; }

void Si5351Model::powerOnRegisters() {
  // Restores only what the chip itself holds; log, counters and faults are left to the callers,
  // which lets powerLoss share this.
  regs_.fill(0);
  regs_[kRegOutputEnable] = kPowerOnOutputEnable;
  for (int n = 0; n < kClockCount; ++n) {
    regs_[clkControlReg(n)] = kPowerOnClkControl;
  }
  pointer_ = 0;
  powerUpNs_ = time_();
  // Starting from 0 makes every event bit that is high at power-up count as newly risen, so
  // updateStatus puts it into the sticky register at once.
  lastStatus_ = 0;
  updateStatus();
}

// Worked out afresh on each call. Loss of lock stands for a PLL out of range, so both bits are
// high after power-on, when zeroed blocks have P3 = 0.
uint8_t Si5351Model::status() const {
  uint8_t s = kModelRevision;
  if (time_() - powerUpNs_ < kSysInitNs) {
    s = static_cast<uint8_t>(s | kStatusSysInit);
  }
  if (!pll(0).inRange) {
    s = static_cast<uint8_t>(s | kStatusLolA);
  }
  if (!pll(1).inRange) {
    s = static_cast<uint8_t>(s | kStatusLolB);
  }
  return s;
}

void Si5351Model::updateStatus() {
  const uint8_t s = status();
  // Keeps event bits that are high now and were low at the last update: 0x20 before and 0x60 now
  // give 0x40. The mask keeps the revision bits out.
  const uint8_t rose = static_cast<uint8_t>(s & ~lastStatus_ & kStatusEventMask);
  regs_[kRegStatusSticky] = static_cast<uint8_t>(regs_[kRegStatusSticky] | rose);
  regs_[kRegStatus] = s;
  lastStatus_ = s;
}

// Starts the numbering again but keeps the fault list and presence, so a numbered fault can strike
// once more in the new run.
void Si5351Model::powerOn() {
  powerOnRegisters();
  log_.clear();
  dataTransfers_ = 0;
  probes_ = 0;
  transactions_ = 0;
  resets_[0] = resets_[1] = 0;
  silent_ = false;
  inTransaction_ = false;
  addressAcked_ = false;
  counted_ = false;
  nackRest_ = false;
}

// Unlike powerOn this keeps log, counts and silence. An open transaction stays open for stop to
// record, but the chip answers nothing more in it.
void Si5351Model::powerLoss() {
  powerOnRegisters();
  if (inTransaction_) {
    dropTransaction();
  }
}

void Si5351Model::setPresent(bool present) {
  present_ = present;
  // Setting the chip present again does not revive the open transaction; nackRest_ holds until
  // begin starts another.
  if (!present && inTransaction_) {
    dropTransaction();
  }
}

void Si5351Model::dropTransaction() {
  nackRest_ = true;
  addressAcked_ = false;
}

void Si5351Model::setFault(const Si5351Fault &fault) { setFaults({fault}); }

void Si5351Model::setFaults(std::vector<Si5351Fault> faults) {
  faults_.clear();
  for (const Si5351Fault &f : faults) {
    addFault(f);
  }
  // Silence left by an earlier NackFrom must not outlive the list it came from. addFault alone
  // does not lift it.
  silent_ = false;
}

void Si5351Model::addFault(const Si5351Fault &fault) {
  if (fault.kind != Si5351Fault::Kind::None) {
    faults_.push_back(fault);
  }
}

void Si5351Model::setTimeSource(std::function<uint64_t()> source) {
  // time_ is called without a check, so an empty source is replaced by one that returns 0.
  time_ = source ? std::move(source) : [] { return uint64_t{0}; };
}

void Si5351Model::setTransferListener(std::function<void(const Si5351Transfer &)> listener) {
  listener_ = std::move(listener);
}

void Si5351Model::setLogLimit(std::size_t limit) {
  logLimit_ = limit;
  if (log_.size() > logLimit_) {
    // The oldest entries go: with ten logged and a limit of 3, the first seven are erased.
    log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(logLimit_));
  }
}

// SYS_INIT falls with time alone, so the stored status byte may be behind; this reads it live,
// whereas registers() returns the stored image.
uint8_t Si5351Model::reg(uint8_t r) const { return r == kRegStatus ? status() : regs_[r]; }
const std::array<uint8_t, 256> &Si5351Model::registers() const { return regs_; }
// Stores the byte directly, past the read-only, self-clearing and sticky rules of storeRegister
// and without a status update.
void Si5351Model::setReg(uint8_t r, uint8_t v) { regs_[r] = v; }
const std::vector<Si5351Transfer> &Si5351Model::log() const { return log_; }
void Si5351Model::clearLog() { log_.clear(); }
uint32_t Si5351Model::dataTransfers() const { return dataTransfers_; }
uint32_t Si5351Model::probes() const { return probes_; }

// ---- faults ----

bool Si5351Model::hasFault(Si5351Fault::Kind kind) const {
  for (const Si5351Fault &f : faults_) {
    if (f.kind == kind) {
      return true;
    }
  }
  return false;
}

bool Si5351Model::numbered(const Si5351Fault &f) const {
  switch (numberingOf(f.kind)) {
    case Si5351Numbering::DataTransfer:
      // The number is 0 until countDataTransfer assigns one, so a fault with n >= 1 cannot match
      // earlier in the transaction.
      return current_.number == f.n;
    case Si5351Numbering::Transaction:
      return f.onward ? current_.transaction >= f.n : current_.transaction == f.n;
    case Si5351Numbering::None:
      break;
  }
  return false;
}

bool Si5351Model::strikes(Si5351Fault::Kind kind) const {
  for (const Si5351Fault &f : faults_) {
    if (f.kind == kind && numbered(f)) {
      return true;
    }
  }
  return false;
}

// ---- bus side ----

void Si5351Model::begin() {
  // Opens as an acknowledged probe; later bytes change the kind, and a refusal clears the ACK.
  current_ = Si5351Transfer{Si5351Transfer::Kind::Probe, time_(), ++transactions_, 0, true, 0, {}};
  inTransaction_ = true;
  addressAcked_ = false;
  counted_ = false;
  nackRest_ = false;
}

void Si5351Model::finish() {
  // Still uncounted means no register number reached the chip: an address-only transaction or a
  // refused address.
  if (!counted_) {
    current_.kind = Si5351Transfer::Kind::Probe;
    current_.number = 0;
    current_.reg = 0;
    ++probes_;
  }
  inTransaction_ = false;
  // The record is moved to a local first, so a listener that drives the model cannot alter the one
  // it was handed.
  const Si5351Transfer done = std::move(current_);
  if (logEnabled_ && logLimit_ > 0) {
    if (log_.size() >= logLimit_) {
      // Leaves room for one more: with three entries and a limit of 3, one goes and the push
      // brings it back to three.
      log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(logLimit_ - 1));
    }
    log_.push_back(done);
  }
  if (listener_) {
    listener_(done);
  }
}

bool Si5351Model::countDataTransfer(uint8_t reg, bool registerByte) {
  counted_ = true;
  // The number must be assigned before the faults are tested, as numbered() compares against it.
  current_.number = ++dataTransfers_;
  current_.reg = reg;
  bool nack = registerByte && strikes(Si5351Fault::Kind::NackRegister);
  // The loop does not stop at the first hit, because a NackFrom further on must still set silent_.
  for (const Si5351Fault &f : faults_) {
    switch (f.kind) {
      case Si5351Fault::Kind::NackAt:
        nack = nack || numbered(f);
        break;
      case Si5351Fault::Kind::NackFrom:
        if (numbered(f)) {
          nack = true;
          silent_ = true;
        }
        break;
      case Si5351Fault::Kind::NackReg:
        nack = nack || reg == f.reg;
        break;
      case Si5351Fault::Kind::None:
      case Si5351Fault::Kind::Absent:
      case Si5351Fault::Kind::NackAddress:
      case Si5351Fault::Kind::NackRegister:
      case Si5351Fault::Kind::NackData:
      case Si5351Fault::Kind::CorruptRead:
        break;
    }
  }
  if (nack) {
    nackRest_ = true;
    current_.acked = false;
  }
  return nack;
}

bool Si5351Model::start(bool read) {
  // Only "register number, repeated START, read" stays one transaction.
  const bool readAfterRegister = inTransaction_ && read &&
                                 current_.kind == Si5351Transfer::Kind::Write &&
                                 current_.data.empty();
  if (!readAfterRegister) {
    if (inTransaction_) {
      finish();
    }
    begin();
  }
  // A repeated START skips begin, so nackRest_ from a refused register byte still blocks the read
  // here, while NackAddress is not tested a second time.
  bool ack = present_ && !silent_ && !hasFault(Si5351Fault::Kind::Absent) && !nackRest_ &&
             (readAfterRegister || !strikes(Si5351Fault::Kind::NackAddress));
  if (ack && read) {
    current_.kind = Si5351Transfer::Kind::Read;
    // After a register byte the transfer is already counted; only a read straight after START is
    // counted here, with the current pointer as its register.
    if (!counted_ && countDataTransfer(pointer_, false)) {
      ack = false;
    }
  }
  if (!ack) {
    current_.acked = false;
  }
  addressAcked_ = ack;
  return ack;
}

bool Si5351Model::write(uint8_t byte) {
  const bool listening =
      inTransaction_ && addressAcked_ && !nackRest_ && current_.kind != Si5351Transfer::Kind::Read;
  if (!listening) {
    if (inTransaction_) {
      current_.acked = false;
    }
    return false;
  }
  // The first byte after the address is the register number. The pointer moves only once the
  // faults have let it through.
  if (!counted_) {
    current_.kind = Si5351Transfer::Kind::Write;
    if (countDataTransfer(byte, true)) {
      return false;
    }
    pointer_ = byte;
    return true;
  }
  if (strikes(Si5351Fault::Kind::NackData)) {
    nackRest_ = true;
    current_.acked = false;
    return false;
  }
  current_.data.push_back(byte);
  // The pointer steps on with each accepted byte, so eight bytes sent after register number 26
  // fill 26 to 33.
  storeRegister(pointer_++, byte);
  return true;
}

uint8_t Si5351Model::read(bool /*ack*/) {
  const bool driving =
      inTransaction_ && addressAcked_ && !nackRest_ && current_.kind == Si5351Transfer::Kind::Read;
  if (!driving) {
    return 0xFF;  // released bus, pull-ups
  }
  // The status bytes depend on time and PLL state, so they are brought up to date just before they
  // are sent.
  if (pointer_ <= kRegStatusSticky) {
    updateStatus();
  }
  uint8_t v = regs_[pointer_++];
  for (const Si5351Fault &f : faults_) {
    if (f.kind == Si5351Fault::Kind::CorruptRead && numbered(f)) {
      // Only the outgoing copy is changed, and the log records it as sent. Masks 0x0F and 0xF0
      // together flip all eight bits.
      v = static_cast<uint8_t>(v ^ f.mask);
    }
  }
  current_.data.push_back(v);
  return v;
}

void Si5351Model::stop() {
  if (inTransaction_) {
    finish();
  }
}

void Si5351Model::storeRegister(uint8_t r, uint8_t v) {
  // The master still gets its ACK and the byte is logged; only the store is dropped.
  if (r == kRegStatus) {
    return;  // read-only
  }
  if (r == kRegPllReset) {
    if ((v & kPllResetA) != 0) {
      ++resets_[0];
    }
    if ((v & kPllResetB) != 0) {
      ++resets_[1];
    }
    // The request is counted above and its bits are removed, so the register reads back with them
    // clear.
    v = static_cast<uint8_t>(v & ~(kPllResetA | kPllResetB));  // self-clearing
  }
  if (r == kRegStatusSticky) {
    // Writing 0x20 over a sticky 0xA0 clears b7 and keeps b5.
    v = static_cast<uint8_t>(regs_[r] & (v | ~kStatusEventMask));  // only 0 clears a bit
  }
  regs_[r] = v;
  // An event that is still high does not set its cleared sticky bit again here, since only a fresh
  // rise counts.
  updateStatus();
}

// ---- decoding ----

PllState Si5351Model::pll(int index) const {
  PllState s = decodePll(regs_, index, crystalHz_);
  // The register image has no reset count, so it is added here, with the same index rule as
  // decodePll.
  s.resets = resets_[index == 0 ? 0 : 1];
  return s;
}

MultisynthState Si5351Model::multisynth(int n) const { return decodeMultisynth(regs_, n); }

ClockOutput Si5351Model::clock(int n) const { return decodeClock(regs_, n, crystalHz_); }

}  // namespace tavrel::sim
