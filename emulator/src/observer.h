// What the emulated board tells the world as it runs. Observers (the printed
// timeline, the JSON writer, the bus capture, the front panel, tests) are
// called in emulated-time order from inside the run; none of them can change
// what the board does. An exception an observer throws stops the run and is
// rethrown by Board::runUntil.
#ifndef TAVREL_EMU_OBSERVER_H
#define TAVREL_EMU_OBSERVER_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "i2c.h"
#include "si5351_model.h"

namespace tavrel::emu {

class Board;

enum class Terminal {
  None,
  ErrorHandler,    // Error_Handler spin
  HardFault,       // HardFault_Handler spin
  Nmi,             // NMI_Handler spin
  DefaultHandler,  // Default_Handler spin
  MainReturned,    // the spin after main in Reset_Handler
  Hang,            // idle with nothing left that could wake the core
  Lockup,          // a fault the core cannot take (fault in HardFault, bad stack)
};
const char *terminalName(Terminal t);

// The I2C lines, as something on the bus may hold them (the I2C2 model's).
using BusLine = I2cLine;
const char *busLineName(BusLine l);

enum class ResetCause {
  PowerOn,   // the whole board, chip included, lost power and came back
  Pin,       // NRST pulled (or a brown-out of the MCU alone): the chip keeps its registers
  Software,  // the firmware's SYSRESETREQ (SCB AIRCR)
};
const char *resetCauseName(ResetCause c);

// A warning, a fault or a terminal state: when, where and what.
struct BoardNote {
  uint64_t cycle = 0;
  uint32_t pc = 0;       // the block that made it (0: not the core's doing)
  uint32_t address = 0;  // the address accessed, where there is one
  std::string text;
};

class BoardObserver {
 public:
  virtual ~BoardObserver() = default;
  // Each transaction with the Si5351, when it ends (STOP, or a repeated
  // START that begins another one).
  virtual void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &) {}
  // Each phase on the wire as the I2C2 master completes it.
  virtual void onBusPhase(const Board &, const I2cBusEvent &) {}
  // The button's level at PC14 changed (pressed: high).
  virtual void onButton(const Board &, uint64_t cycle, bool pressed) { (void)cycle, (void)pressed; }
  // The firmware read PC14 (GPIOC IDR) and saw `level`.
  virtual void onButtonSampled(const Board &, uint64_t cycle, bool level) {
    (void)cycle, (void)level;
  }
  // Something on the bus started or stopped holding a line low.
  virtual void onBusLine(const Board &, uint64_t cycle, BusLine, bool heldLow) {
    (void)cycle, (void)heldLow;
  }
  // The Si5351 stopped or started answering, or lost power (present stays
  // as it was, poweredOn false then true at the same cycle).
  virtual void onChip(const Board &, uint64_t cycle, bool present, bool powerLost) {
    (void)cycle, (void)present, (void)powerLost;
  }
  virtual void onWarning(const Board &, const BoardNote &) {}
  virtual void onFault(const Board &, const BoardNote &) {}
  virtual void onTerminal(const Board &, Terminal, const BoardNote &) {}
  // The MCU (and for PowerOn the chip) starts again at `cycle`.
  virtual void onReset(const Board &, ResetCause, uint64_t cycle) { (void)cycle; }
};

// The board's observers, called in the order they were added. Not owned.
class ObserverList {
 public:
  void add(BoardObserver *o) {
    if (o != nullptr) list_.push_back(o);
  }
  void remove(BoardObserver *o) {
    list_.erase(std::remove(list_.begin(), list_.end(), o), list_.end());
  }
  template <typename F>
  void notify(F &&f) const {
    for (BoardObserver *o : list_) f(*o);
  }

 private:
  std::vector<BoardObserver *> list_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_OBSERVER_H
