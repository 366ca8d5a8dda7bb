// A Value Change Dump of the board's pins in emulated time, for logic
// analyser software: SCL (PA11) and SDA (PA12) at bit level, the button
// (PC14) and the enable state of CLK0 and CLK1 (register 3 of the Si5351).
//
// The I2C2 master reports each bus phase when it completes; the writer draws
// the phase back from its end with the timing TIMINGR gives (t = PRESC + 1
// kernel clocks, L = (SCLL + 1) t, H = (SCLH + 1) t, P = L + H):
//   START          SDA falls, SCL falls H later;
//   repeated START SDA released, SCL rises L later, SDA falls H later, SCL falls H later;
//   byte           nine bit periods of P: SCL low for L, high for H, SDA set
//                  (SDADEL + 1) t after SCL falls (eight data bits MSB first,
//                  then the receiver's ACK low or NACK high);
//   STOP           SDA low, SCL rises L later, SDA rises H later.
// A bit the master reads (a data byte from the chip) waits for the ACK bit
// that the master gives just before the next phase. Each line is the
// wired-AND of the master and of whatever holds it low from outside.
#ifndef TAVREL_EMU_VCD_H
#define TAVREL_EMU_VCD_H

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "board.h"

namespace tavrel::emu {

class VcdWriter : public BoardObserver {
 public:
  // Writes changes from `from` to `until` (core cycles) into `out`.
  VcdWriter(std::ostream &out, Board &board, uint64_t from = 0, uint64_t until = kNoEvent);
  // Writes what is pending and the closing time stamp (the end of the run
  // or of the window).
  void finish(uint64_t now);

  void onBusPhase(const Board &, const I2cBusEvent &e) override;
  void onButton(const Board &, uint64_t cycle, bool pressed) override;
  void onBusLine(const Board &, uint64_t cycle, BusLine line, bool heldLow) override;
  void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override;
  void onChip(const Board &, uint64_t cycle, bool present, bool powerLost) override;
  void onReset(const Board &, ResetCause cause, uint64_t cycle) override;

 private:
  enum Signal { kScl, kSda, kButton, kClk0Enabled, kClk1Enabled, kSignalCount };
  struct Change {
    Signal signal;
    bool value;
    bool external;  // a hold from outside, not the master's drive
  };

  void master(uint64_t cycle, Signal s, bool level) { pending_.insert({cycle, {s, level, false}}); }
  void byteBits(uint64_t start, uint8_t byte, int bits);
  void ackBit(uint64_t start, bool ack);
  void enables(uint64_t cycle);
  void flush(uint64_t upTo);
  void write(uint64_t cycle, Signal s, bool level);
  void begin();

  std::ostream &out_;
  Board &board_;
  uint64_t from_;
  uint64_t until_;
  bool started_ = false;
  bool finished_ = false;
  uint64_t lastStamp_ = 0;
  bool stamped_ = false;

  // Levels: what the master drives, what holds from outside, and what the
  // file shows.
  bool drive_[kSignalCount] = {true, true, false, false, false};
  bool heldLow_[2] = {false, false};
  bool shown_[kSignalCount] = {true, true, false, false, false};

  std::multimap<uint64_t, Change> pending_;
  bool readAckPending_ = false;  // a byte read by the master waits for its ACK bit
  bool readAck_ = false;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_VCD_H
