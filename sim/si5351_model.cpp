#include "si5351_model.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace tavrel::sim {

using namespace si5351;

namespace {

// GCC and Clang extension; exact products of the 20-bit parameters need it.
__extension__ typedef unsigned __int128 u128;

// A ratio num/den (den > 0) to double: the integer part is exact, only the
// fraction is rounded, so the result is within an ulp of the exact value.
double toDouble(u128 num, u128 den) {
  const u128 q = num / den;
  const u128 r = num % den;
  return static_cast<double>(static_cast<long double>(q) +
                             static_cast<long double>(r) / static_cast<long double>(den));
}

// A parameter triple as the exact fraction (P1 + 512 + P2/P3) / 128
// = ((P1 + 512) * P3 + P2) / (128 * P3).
struct Fraction {
  u128 num;
  u128 den;
};

// Register number of CLKn's control byte (n = 0..7).
constexpr std::size_t clkControlReg(int n) { return static_cast<std::size_t>(kRegClkControl0 + n); }

constexpr uint32_t kParamOffset = 512;  // added to P1 before the divide by 128
constexpr uint32_t kParamScale = 128;

Fraction ratioOf(uint32_t p1, uint32_t p2, uint32_t p3) {
  return Fraction{(static_cast<u128>(p1) + kParamOffset) * p3 + p2,
                  static_cast<u128>(kParamScale) * p3};
}

}  // namespace

Si5351Model::Si5351Model(uint32_t crystalHz, uint8_t address7)
    : crystalHz_(crystalHz), address7_(address7), time_([] { return uint64_t{0}; }) {
  powerOn();
}

uint8_t Si5351Model::address() const { return address7_; }

void Si5351Model::powerOnRegisters() {
  regs_.fill(0);
  regs_[kRegOutputEnable] = kPowerOnOutputEnable;
  for (int n = 0; n < kClockCount; ++n) {
    regs_[clkControlReg(n)] = kPowerOnClkControl;
  }
  pointer_ = 0;
}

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

void Si5351Model::powerLoss() {
  powerOnRegisters();
  if (inTransaction_) {
    dropTransaction();
  }
}

void Si5351Model::setPresent(bool present) {
  present_ = present;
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
  silent_ = false;
}

void Si5351Model::addFault(const Si5351Fault &fault) {
  if (fault.kind != Si5351Fault::Kind::None) {
    faults_.push_back(fault);
  }
}

void Si5351Model::setTimeSource(std::function<uint64_t()> source) {
  time_ = source ? std::move(source) : [] { return uint64_t{0}; };
}

void Si5351Model::setTransferListener(std::function<void(const Si5351Transfer &)> listener) {
  listener_ = std::move(listener);
}

void Si5351Model::setLogLimit(std::size_t limit) {
  logLimit_ = limit;
  if (log_.size() > logLimit_) {
    log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(logLimit_));
  }
}

uint8_t Si5351Model::reg(uint8_t r) const { return regs_[r]; }
const std::array<uint8_t, 256> &Si5351Model::registers() const { return regs_; }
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

namespace {

// A transaction-numbered fault applies to transaction t.
bool appliesTo(const Si5351Fault &f, uint32_t t) { return f.onward ? t >= f.n : t == f.n; }

}  // namespace

bool Si5351Model::strikes(Si5351Fault::Kind kind) const {
  for (const Si5351Fault &f : faults_) {
    if (f.kind == kind && appliesTo(f, current_.transaction)) {
      return true;
    }
  }
  return false;
}

// ---- bus side ----

void Si5351Model::begin() {
  current_ = Si5351Transfer{Si5351Transfer::Kind::Probe, time_(), ++transactions_, 0, true, 0, {}};
  inTransaction_ = true;
  addressAcked_ = false;
  counted_ = false;
  nackRest_ = false;
}

void Si5351Model::finish() {
  if (!counted_) {
    current_.kind = Si5351Transfer::Kind::Probe;
    current_.number = 0;
    current_.reg = 0;
    ++probes_;
  }
  inTransaction_ = false;
  const Si5351Transfer done = std::move(current_);
  if (logEnabled_ && logLimit_ > 0) {
    if (log_.size() >= logLimit_) {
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
  current_.number = ++dataTransfers_;
  current_.reg = reg;
  bool nack = registerByte && strikes(Si5351Fault::Kind::NackRegister);
  for (const Si5351Fault &f : faults_) {
    switch (f.kind) {
      case Si5351Fault::Kind::NackAt:
        nack = nack || current_.number == f.n;
        break;
      case Si5351Fault::Kind::NackFrom:
        if (current_.number == f.n) {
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
  bool ack = present_ && !silent_ && !hasFault(Si5351Fault::Kind::Absent) && !nackRest_ &&
             (readAfterRegister || !strikes(Si5351Fault::Kind::NackAddress));
  if (ack && read) {
    current_.kind = Si5351Transfer::Kind::Read;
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
  storeRegister(pointer_++, byte);
  return true;
}

uint8_t Si5351Model::read(bool /*ack*/) {
  const bool driving =
      inTransaction_ && addressAcked_ && !nackRest_ && current_.kind == Si5351Transfer::Kind::Read;
  if (!driving) {
    return 0xFF;  // released bus, pull-ups
  }
  uint8_t v = regs_[pointer_++];
  for (const Si5351Fault &f : faults_) {
    if (f.kind == Si5351Fault::Kind::CorruptRead && appliesTo(f, current_.transaction)) {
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
    v = static_cast<uint8_t>(v & ~(kPllResetA | kPllResetB));  // self-clearing
  }
  regs_[r] = v;
}

// ---- decoding ----

uint32_t Si5351Model::blockP1(uint8_t base) const {
  return (static_cast<uint32_t>(regs_[base + kBlkP1Top] & kBlkP1TopMask) << 16) |
         (static_cast<uint32_t>(regs_[base + kBlkP1High]) << 8) | regs_[base + kBlkP1Low];
}

uint32_t Si5351Model::blockP2(uint8_t base) const {
  return (static_cast<uint32_t>(regs_[base + kBlkP3P2Top] & kBlkP2TopMask) << 16) |
         (static_cast<uint32_t>(regs_[base + kBlkP2High]) << 8) | regs_[base + kBlkP2Low];
}

uint32_t Si5351Model::blockP3(uint8_t base) const {
  return (static_cast<uint32_t>(regs_[base + kBlkP3P2Top] >> kBlkP3TopShift) << 16) |
         (static_cast<uint32_t>(regs_[base + kBlkP3High]) << 8) | regs_[base + kBlkP3Low];
}

PllState Si5351Model::pll(int index) const {
  const uint8_t base = index == 0 ? kRegPllA : kRegPllB;
  PllState s{};
  s.p1 = blockP1(base);
  s.p2 = blockP2(base);
  s.p3 = blockP3(base);
  s.resets = resets_[index == 0 ? 0 : 1];
  s.clkinSource = (regs_[kRegPllInputSource] & (index == 0 ? kPllSrcClkinA : kPllSrcClkinB)) != 0;
  if (s.p3 == 0) {
    return s;  // not decodable
  }
  const Fraction r = ratioOf(s.p1, s.p2, s.p3);
  const u128 fNum = r.num * crystalHz_;  // f = fNum / r.den
  s.ratio = toDouble(r.num, r.den);
  s.hz = toDouble(fNum, r.den);
  const bool ratioOk = r.num >= static_cast<u128>(kPllRatioMin) * r.den &&
                       r.num <= static_cast<u128>(kPllRatioMax) * r.den;
  const bool vcoOk =
      fNum >= static_cast<u128>(kVcoMinHz) * r.den && fNum <= static_cast<u128>(kVcoMaxHz) * r.den;
  s.inRange = ratioOk && vcoOk;
  return s;
}

MultisynthState Si5351Model::multisynth(int n) const {
  MultisynthState m{};
  if (n < 0 || n >= kMultisynthCount) {
    return m;
  }
  const uint8_t base = static_cast<uint8_t>(kRegMultisynth0 + kBlockSize * n);
  const uint8_t top = regs_[base + kBlkP1Top];
  m.p1 = blockP1(base);
  m.p2 = blockP2(base);
  m.p3 = blockP3(base);
  m.rCode = (top & kBlkRMask) >> kBlkRShift;
  m.divBy4 = (top & kBlkDivBy4Mask) == kBlkDivBy4Mask;
  m.integerMode = (regs_[clkControlReg(n)] & kClkIntegerMode) != 0;
  if (m.divBy4) {
    m.ratio = 4;
    m.decodable = true;
    m.valid = true;
    return m;
  }
  if (m.p3 == 0) {
    return m;
  }
  const Fraction r = ratioOf(m.p1, m.p2, m.p3);
  m.decodable = true;
  m.ratio = toDouble(r.num, r.den);
  const bool isInteger = r.num % r.den == 0;
  const u128 whole = r.num / r.den;
  const bool inRange = (isInteger && (whole == 6 || whole == 8)) ||
                       (r.num > 8 * r.den && r.num <= static_cast<u128>(kMsRatioMax) * r.den);
  m.valid = inRange && (!m.integerMode || (isInteger && whole % 2 == 0));
  return m;
}

ClockOutput Si5351Model::clock(int n) const {
  ClockOutput c{};
  if (n < 0 || n >= kClockCount) {
    return c;
  }
  const uint8_t ctrl = regs_[clkControlReg(n)];
  c.enabled = (regs_[kRegOutputEnable] & (1u << n)) == 0;
  c.poweredDown = (ctrl & kClkPowerDown) != 0;
  c.inverted = (ctrl & kClkInvert) != 0;
  c.pll = (ctrl & kClkPllB) != 0 ? 1 : 0;
  c.rDiv = 1;
  const uint8_t source = (ctrl & kClkSrcMask) >> kClkSrcShift;
  const bool on = c.enabled && !c.poweredDown;

  if (n >= kMultisynthCount) {
    if (source == kClkSrcCrystal) {
      c.hz = crystalHz_;
      c.running = on;
    }
    return c;
  }

  const MultisynthState ms = multisynth(n);
  c.msRatio = ms.ratio;
  c.rDiv = 1u << ms.rCode;
  if (source == kClkSrcCrystal) {
    c.hz = toDouble(crystalHz_, c.rDiv);
    c.running = on;
    return c;
  }
  if (source != kClkSrcOwnMultisynth) {
    return c;  // CLKIN is not driven; Multisynth 0/4 routing not modelled
  }
  const PllState p = pll(c.pll);
  if (p.p3 == 0 || !ms.decodable) {
    return c;
  }
  // f = xtal * Npll / (128 * P3pll) / (Nms / (128 * P3ms) * 2^R)
  //   = xtal * Npll * P3ms / (P3pll * Nms * 2^R); divide-by-4: Nms / P3ms = 512.
  const Fraction pr = ratioOf(p.p1, p.p2, p.p3);
  const Fraction mr =
      ms.divBy4 ? Fraction{4 * kParamScale, kParamScale} : ratioOf(ms.p1, ms.p2, ms.p3);
  const u128 num = static_cast<u128>(crystalHz_) * pr.num * mr.den;
  const u128 den = pr.den * mr.num * c.rDiv;
  c.hz = toDouble(num, den);
  c.running = on && p.inRange && !p.clkinSource && ms.valid;
  return c;
}

// ---- fault text ----

namespace {

bool parseNumber(const std::string &text, uint32_t &out, bool allowHex) {
  if (text.empty() || text[0] < '0' || text[0] > '9') {
    return false;  // no sign, no blanks
  }
  int radix = 10;
  const char *p = text.c_str();
  if (allowHex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    p += 2;
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
      return false;
    }
  }
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(p, &end, radix);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// "N" or "N-" (from N on), N >= 1.
bool parseTransaction(const std::string &text, Si5351Fault &f) {
  const bool onward = !text.empty() && text.back() == '-';
  uint32_t n = 0;
  if (!parseNumber(onward ? text.substr(0, text.size() - 1) : text, n, false) || n == 0) {
    return false;  // transactions count from 1
  }
  f.n = n;
  f.onward = onward;
  return true;
}

}  // namespace

bool parseSi5351Fault(const std::string &text, Si5351Fault &out) {
  Si5351Fault f{};
  if (text == "none") {
    out = f;
    return true;
  }
  if (text == "absent") {
    f.kind = Si5351Fault::Kind::Absent;
    out = f;
    return true;
  }
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    return false;
  }
  const std::string key = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);
  uint32_t v = 0;
  if (key == "nack-at" || key == "nack-from") {
    if (!parseNumber(value, v, false) || v == 0) {
      return false;  // transfers count from 1
    }
    f.kind = key == "nack-at" ? Si5351Fault::Kind::NackAt : Si5351Fault::Kind::NackFrom;
    f.n = v;
  } else if (key == "nack-reg") {
    if (!parseNumber(value, v, true) || v > 0xFF) {
      return false;
    }
    f.kind = Si5351Fault::Kind::NackReg;
    f.reg = static_cast<uint8_t>(v);
  } else if (key == "nack-address" || key == "nack-register" || key == "nack-data") {
    if (!parseTransaction(value, f)) {
      return false;
    }
    f.kind = key == "nack-address"    ? Si5351Fault::Kind::NackAddress
             : key == "nack-register" ? Si5351Fault::Kind::NackRegister
                                      : Si5351Fault::Kind::NackData;
  } else if (key == "corrupt-read") {
    const std::size_t colon = value.find(':');
    if (!parseTransaction(value.substr(0, colon), f)) {
      return false;
    }
    if (colon != std::string::npos) {
      if (!parseNumber(value.substr(colon + 1), v, true) || v == 0 || v > 0xFF) {
        return false;  // a mask of 0 would corrupt nothing
      }
      f.mask = static_cast<uint8_t>(v);
    }
    f.kind = Si5351Fault::Kind::CorruptRead;
  } else {
    return false;
  }
  out = f;
  return true;
}

}  // namespace tavrel::sim
