/*
 * Draws the board's pins as a value change dump (VCD) of five one-bit signals. Bus phases are
 * reported when they end, so the callbacks work back from that moment and queue each level change
 * under its own cycle. Once changes are older than the horizon, a flush takes them from the queue
 * in time order, merges what the master drives with what holds a line low, and prints those that
 * alter a level inside the requested window. The finishing call empties the queue and closes the
 * trace.
 */
#include "vcd.h"

#include <algorithm>

#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

namespace reg = tavrel::sim::si5351;

// Both tables are indexed by Signal, so their order must follow that enum. SCL and SDA come first,
// because the code tests s <= kSda to pick out the bus lines.
constexpr char kIds[] = {'!', '"', '#', '$', '%'};
constexpr const char *kNames[] = {"SCL", "SDA", "BUTTON", "CLK0_ENABLED", "CLK1_ENABLED"};
// Changes are drawn after the fact: a phase is reported when it ends, and
// the longest one (a repeated START with the address byte, or a byte read
// and its ACK) spans at most this many SCL periods.
constexpr uint64_t kHorizonPeriods = 24;

// ns from core cycles at 16 MHz (62.5 ns each), rounded down.
uint64_t ns(uint64_t cycle) { return cycle * 125u / 2u; }

struct BitTiming {
  uint64_t low;    // SCL low, L
  uint64_t high;   // SCL high, H
  uint64_t delay;  // SDA change after SCL falls
  uint64_t period() const { return low + high; }
};

// Every length is in core cycles. With startCycles() 16 and an SCLH field of 3, one t is 16 / 4 =
// 4 cycles; an SDADEL field of 1 then gives a delay of 8.
BitTiming timing(I2c &i2c) {
  const uint32_t t = i2c.timingr();
  const uint64_t high = i2c.startCycles();  // (SCLH + 1) t
  const uint64_t sclh = ((t & I2C_TIMINGR_SCLH_Msk) >> I2C_TIMINGR_SCLH_Pos) + 1u;
  const uint64_t unit = high / sclh;  // t in core cycles
  const uint64_t sdadel = (t & I2C_TIMINGR_SDADEL_Msk) >> I2C_TIMINGR_SDADEL_Pos;
  BitTiming b{};
  b.high = high;
  b.low = i2c.sclPeriodCycles() - high;
  b.delay = (sdadel + 1u) * unit;
  return b;
}

}  // namespace

VcdWriter::VcdWriter(std::ostream &out, Board &board, uint64_t from, uint64_t until)
    : out_(out), board_(board), from_(from), until_(until) {
  out_ << "$comment Tavrel board pins, emulated time $end\n"
       << "$timescale 1 ns $end\n"
       << "$scope module board $end\n";
  for (int s = 0; s < kSignalCount; ++s) {
    out_ << "$var wire 1 " << kIds[s] << " " << kNames[s] << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  drive_[kButton] = shown_[kButton] = board.button();
  heldLow_[kScl] = board.busLineLow(BusLine::Scl);
  heldLow_[kSda] = board.busLineLow(BusLine::Sda);
  // These two levels are queued, not set: they reach drive_ and shown_ at the first flush that
  // covers this cycle, not in the loop below.
  enables(board.now());
  for (int s = 0; s < kSignalCount; ++s) {
    shown_[s] = drive_[s] && !(s <= kSda && heldLow_[s]);
  }
}

void VcdWriter::begin() {
  started_ = true;
  out_ << "#" << ns(from_) << "\n$dumpvars\n";
  for (int s = 0; s < kSignalCount; ++s) {
    out_ << (shown_[s] ? '1' : '0') << kIds[s] << "\n";
  }
  out_ << "$end\n";
  lastStamp_ = ns(from_);
  stamped_ = true;
}

// Changes before from_ print nothing but still update shown_, so that begin() dumps the levels
// that hold when the window opens.
void VcdWriter::write(uint64_t cycle, Signal s, bool level) {
  if (!started_ && cycle >= from_) begin();  // the levels just before this change
  const bool before = shown_[s];
  shown_[s] = level;
  if (cycle < from_ || cycle > until_ || level == before) return;
  const uint64_t stamp = ns(cycle);
  if (!stamped_ || stamp != lastStamp_) {
    out_ << "#" << stamp << "\n";
    lastStamp_ = stamp;
    stamped_ = true;
  }
  out_ << (level ? '1' : '0') << kIds[s] << "\n";
}

void VcdWriter::flush(uint64_t upTo) {
  while (!pending_.empty() && pending_.begin()->first <= upTo) {
    const auto it = pending_.begin();
    const uint64_t cycle = it->first;
    const Change c = it->second;
    pending_.erase(it);
    if (c.external) {
      heldLow_[c.signal] = c.value;
    } else {
      drive_[c.signal] = c.value;
    }
    // A bus line is high only when the master releases it and nothing holds it low. A hold
    // therefore masks the master's changes, and the line returns to the master's latest level when
    // the hold ends.
    const bool line = c.signal <= kSda ? drive_[c.signal] && !heldLow_[c.signal] : drive_[c.signal];
    write(cycle, c.signal, line);
  }
}

// Sends the top bit first. Each bit starts with SCL falling and leaves it high, so whatever
// follows must draw the next fall.
void VcdWriter::byteBits(uint64_t start, uint8_t byte, int bits) {
  const BitTiming b = timing(board_.i2c2());
  for (int i = 0; i < bits; ++i) {
    const uint64_t s = start + static_cast<uint64_t>(i) * b.period();
    master(s, kScl, false);
    master(s + b.delay, kSda, ((byte >> (7 - i)) & 1u) != 0);
    master(s + b.low, kScl, true);
  }
}

void VcdWriter::ackBit(uint64_t start, bool ack) {
  const BitTiming b = timing(board_.i2c2());
  master(start, kScl, false);
  master(start + b.delay, kSda, !ack);
  master(start + b.low, kScl, true);
}

// With a period of 40 cycles, a written byte reported at cycle 1000 began at 1000 - 9 * 40 = 640:
// eight data bits, then the ACK. A read byte counts only eight periods; its ACK is kept in
// readAck_ and drawn in the period just before the next phase.
void VcdWriter::onBusPhase(const Board &, const I2cBusEvent &e) {
  I2c &i2c = board_.i2c2();
  const BitTiming b = timing(i2c);
  const uint64_t p = b.period();
  uint64_t start = e.cycle;
  switch (e.kind) {
    case I2cBusEvent::Kind::Start: {
      const uint64_t byteStart = e.cycle - 9 * p;
      start = byteStart - (e.repeated ? i2c.restartCycles() : i2c.startCycles());
      if (readAckPending_) {
        ackBit(start - p, readAck_);
        readAckPending_ = false;
      }
      if (e.repeated) {
        // SDA has to rise while SCL is low, so that its fall with SCL high reads as a START and
        // not as data.
        master(start, kScl, false);
        master(start + b.delay, kSda, true);
        master(start + b.low, kScl, true);
        master(start + b.low + b.high, kSda, false);
      } else {
        master(start, kSda, false);
      }
      const uint8_t address = static_cast<uint8_t>((e.address7 << 1) | (e.read ? 1u : 0u));
      byteBits(byteStart, address, 8);
      ackBit(byteStart + 8 * p, e.ack);
      break;
    }
    case I2cBusEvent::Kind::Write:
      start = e.cycle - 9 * p;
      byteBits(start, e.byte, 8);
      ackBit(start + 8 * p, e.ack);
      break;
    case I2cBusEvent::Kind::Read:
      start = e.cycle - 8 * p;
      if (readAckPending_) {
        // The flag stays set because this byte's own ACK replaces the one just drawn.
        ackBit(start - p, readAck_);
      }
      byteBits(start, e.byte, 8);
      readAckPending_ = true;
      readAck_ = e.ack;
      break;
    case I2cBusEvent::Kind::Stop:
      start = e.cycle - p;
      if (readAckPending_) {
        ackBit(start - p, readAck_);
        readAckPending_ = false;
      }
      master(start, kScl, false);
      master(start + b.delay, kSda, false);
      master(start + b.low, kScl, true);
      master(e.cycle, kSda, true);
      break;
    case I2cBusEvent::Kind::Abort:
      // The master lets go of both lines.
      readAckPending_ = false;
      master(e.cycle, kScl, true);
      master(e.cycle, kSda, true);
      break;
    case I2cBusEvent::Kind::LineLow:
    case I2cBusEvent::Kind::LineReleased:
      return;  // drawn from the board's own report of the line
  }
  const uint64_t horizon = kHorizonPeriods * p;
  // Later phases may still add changes inside the horizon, so those wait. The test also keeps the
  // unsigned subtraction from wrapping early in a run.
  if (board_.now() > horizon) flush(board_.now() - horizon);
}

void VcdWriter::onButton(const Board &, uint64_t cycle, bool pressed) {
  pending_.insert({cycle, {kButton, pressed, false}});
}

void VcdWriter::onBusLine(const Board &, uint64_t cycle, BusLine line, bool heldLow) {
  pending_.insert({cycle, {line == BusLine::Scl ? kScl : kSda, heldLow, true}});
}

void VcdWriter::enables(uint64_t cycle) {
  const tavrel::sim::Si5351Registers &regs = board_.chip().registers();
  pending_.insert({cycle, {kClk0Enabled, tavrel::sim::outputEnabled(regs, 0), false}});
  pending_.insert({cycle, {kClk1Enabled, tavrel::sim::outputEnabled(regs, 1), false}});
}

void VcdWriter::onTransfer(const Board &b, const tavrel::sim::Si5351Transfer &t) {
  if (t.kind == tavrel::sim::Si5351Transfer::Kind::Write && t.acked &&
      t.reg == reg::kRegOutputEnable) {
    enables(b.now());
  }
}

void VcdWriter::onChip(const Board &b, uint64_t, bool, bool powerLost) {
  if (powerLost) enables(b.now());
}

void VcdWriter::onReset(const Board &b, ResetCause cause, uint64_t cycle) {
  // The master's pins are released at reset: both lines idle high.
  readAckPending_ = false;
  master(cycle, kScl, true);
  master(cycle, kSda, true);
  // Only a power cycle resets the chip's registers; after an MCU reset the enables stay as they
  // were.
  if (cause == ResetCause::PowerOn) enables(b.now());
}

void VcdWriter::finish(uint64_t now) {
  if (finished_) return;
  finished_ = true;
  flush(kNoEvent);
  // When no change reached from_, the starting levels have not been written yet.
  if (!started_) begin();
  const uint64_t end = std::min(now, until_);
  if (ns(end) > lastStamp_) out_ << "#" << ns(end) << "\n";
  out_.flush();
}

}  // namespace tavrel::emu
