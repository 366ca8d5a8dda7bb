// The Si5351's settings decoded from a register image: PLLs, Multisynths
// and clock outputs, and what a byte means in the registers the firmware
// writes. Pure functions of the registers (and the crystal), for the chip
// model and for whatever holds a register image: the emulator's timeline
// and panel (through the model), the plan tool (its register map).
#ifndef TAVREL_SIM_SI5351_DECODE_H
#define TAVREL_SIM_SI5351_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "si5351_registers.h"

namespace tavrel::sim {

// What CLKn puts out, decoded from the registers.
struct ClockOutput {
  bool running;      // enabled in reg 3, not powered down, source = own Multisynth
                     // (or crystal), feeding PLL ratio in range and VCO 600-900 MHz,
                     // Multisynth ratio valid
  double hz;         // output frequency (computed also when not running if
                     // decodable, else 0)
  bool inverted;     // control bit 4
  bool enabled;      // reg 3 bit n clear
  bool poweredDown;  // control bit 7
  int pll;           // 0 = A, 1 = B (control bit 5)
  double msRatio;    // Multisynth ratio (4 in divide-by-4 mode)
  unsigned rDiv;     // 1..128
};

// A PLL decoded from its parameter block (26 for A, 34 for B).
// ratio = (P1 + 512 + P2/P3) / 128; hz = crystal * ratio; both 0 when P3 = 0.
// inRange: 15 <= ratio <= 90 and 600 MHz <= hz <= 900 MHz.
// resets: PLL resets requested through register 177 since powerOn() (a
// powerLoss() keeps counting); the registers do not hold it, so only the
// model fills it in (decodePll leaves it 0).
// clkinSource: register 15 feeds this PLL from CLKIN, which this board does
// not drive, so nothing it feeds runs.
struct PllState {
  double ratio;
  double hz;
  bool inRange;
  uint32_t p1, p2, p3;
  uint32_t resets;
  bool clkinSource;
};

// Multisynth n (0..5) decoded from its parameter block (42 + 8n).
// ratio = (P1 + 512 + P2/P3) / 128, or 4 in divide-by-4 mode; 0 when P3 = 0
// outside divide-by-4 mode (not decodable).
// valid: the chip can divide by it: 4 (divide-by-4), 6, 8 or 8 < ratio <=
// 2048, and with integer mode set (control bit 6) an even integer only.
struct MultisynthState {
  double ratio;
  bool decodable;
  bool valid;
  bool divBy4;
  bool integerMode;  // control register bit 6
  unsigned rCode;    // 0..7, divides by 2^rCode
  uint32_t p1, p2, p3;
};

// PLL `index` (0 = A, 1 = B) of the image; resets stays 0.
PllState decodePll(const Si5351Registers &regs, int index, uint32_t crystalHz);
// Multisynth n = 0..5 of the image (all zero for another n).
MultisynthState decodeMultisynth(const Si5351Registers &regs, int n);
// CLKn, n = 0..7 (all zero for another n). Source codes: own Multisynth
// (n = 0..5) runs through the PLL, the Multisynth and the R divider; crystal
// (00) runs the crystal through the R divider (for CLK6/7 undivided); CLKIN
// (not driven on this board) and Multisynth 0/4 do not run. CLK6/7 with
// their own Multisynth (integer-only parts not modelled) report not running
// with hz 0.
ClockOutput decodeClock(const Si5351Registers &regs, int n, uint32_t crystalHz);
// CLKn's output enable (register 3 bit n clear), n = 0..7.
bool outputEnabled(const Si5351Registers &regs, int n);

// The five events of registers 0-2 (b7..b3) set in `value`, b7 first, as
// register `reg` names them: 0 the status (SYS_INIT, LOL_B, LOL_A,
// LOS_CLKIN, LOS_XTAL: high now), 1 the sticky status (SYS_INIT_STKY, ...:
// gone high since last cleared), 2 the mask (the status names: masked from
// the INTR pin). Empty for another register.
std::vector<std::string> statusEvents(uint8_t reg, uint8_t value);
// Register 0's revision bits (b1:0).
unsigned statusRevision(uint8_t status);

// What `value` means in register `reg`, for the status registers (0-2) and
// the registers the firmware writes (output enable, clock control, the
// parameter blocks, PLL reset, crystal load); empty for the others.
std::string describeRegister(uint8_t reg, uint8_t value);

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_SI5351_DECODE_H
