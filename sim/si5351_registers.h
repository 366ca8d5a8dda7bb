// The Si5351's register layout: register numbers, field positions and
// masks, power-on values and limits, named once for the chip model, the
// register decoder and their users.
#ifndef TAVREL_SIM_SI5351_REGISTERS_H
#define TAVREL_SIM_SI5351_REGISTERS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::sim {

// Register numbers and fields of the chip, named once for the model and its users.
namespace si5351 {
constexpr uint8_t kRegStatus = 0;  // b7 SYS_INIT, b6 LOL_B, b5 LOL_A, b4 LOS_CLKIN, b3 LOS_XTAL
constexpr uint8_t kRegStatusSticky = 1;     // b7..b3 as register 0, set on a rise, cleared by 0
constexpr uint8_t kRegStatusMask = 2;       // b7..b3: 1 masks the event from the INTR pin
constexpr uint8_t kRegOutputEnable = 3;     // bit n set disables CLKn
constexpr uint8_t kRegPllInputSource = 15;  // b2 PLL A, b3 PLL B from CLKIN (0 = crystal)
constexpr uint8_t kRegClkControl0 = 16;     // CLK0..CLK7 control at 16..23
constexpr uint8_t kRegPllA = 26;            // PLL A feedback parameter block
constexpr uint8_t kRegPllB = 34;            // PLL B feedback parameter block
constexpr uint8_t kRegMultisynth0 = 42;     // Multisynth n block at 42 + 8n, n = 0..5
constexpr uint8_t kBlockSize = 8;
constexpr uint8_t kRegPllReset = 177;  // self-clearing
constexpr uint8_t kRegCrystalLoad = 183;

constexpr int kClockCount = 8;
constexpr int kMultisynthCount = 6;  // Multisynth 0..5 use parameter blocks

// Parameter block byte offsets.
constexpr uint8_t kBlkP3High = 0;   // P3[15:8]
constexpr uint8_t kBlkP3Low = 1;    // P3[7:0]
constexpr uint8_t kBlkP1Top = 2;    // P1[17:16] in 1:0; Multisynth: R code 6:4, DIVBY4 3:2
constexpr uint8_t kBlkP1High = 3;   // P1[15:8]
constexpr uint8_t kBlkP1Low = 4;    // P1[7:0]
constexpr uint8_t kBlkP3P2Top = 5;  // P3[19:16] << 4 | P2[19:16]
constexpr uint8_t kBlkP2High = 6;   // P2[15:8]
constexpr uint8_t kBlkP2Low = 7;    // P2[7:0]
constexpr uint8_t kBlkP1TopMask = 0x03;
constexpr uint8_t kBlkRShift = 4;
constexpr uint8_t kBlkRMask = 0x70;
constexpr uint8_t kBlkDivBy4Mask = 0x0C;  // both bits set: divide by 4
constexpr uint8_t kBlkP3TopShift = 4;
constexpr uint8_t kBlkP2TopMask = 0x0F;

// Clock control byte.
constexpr uint8_t kClkPowerDown = 0x80;
constexpr uint8_t kClkIntegerMode = 0x40;
constexpr uint8_t kClkPllB = 0x20;
constexpr uint8_t kClkInvert = 0x10;
constexpr uint8_t kClkSrcShift = 2;
constexpr uint8_t kClkSrcMask = 0x0C;
constexpr uint8_t kClkSrcCrystal = 0;  // source codes (after the shift)
constexpr uint8_t kClkSrcClkin = 1;
constexpr uint8_t kClkSrcMultisynth0 = 2;
constexpr uint8_t kClkSrcOwnMultisynth = 3;
constexpr uint8_t kClkDriveMask = 0x03;

// Register 15 and register 177.
constexpr uint8_t kPllSrcClkinA = 0x04;
constexpr uint8_t kPllSrcClkinB = 0x08;
constexpr uint8_t kPllResetA = 0x20;
constexpr uint8_t kPllResetB = 0x80;

// Status (register 0) and the same events in the sticky status (register 1)
// and the mask (register 2). SYS_INIT is high while the chip initialises
// after power-up (at most 10 ms; modelled as the worst case), LOL_A / LOL_B
// while PLL A / B has a ratio or VCO out of range. LOS_CLKIN and LOS_XTAL
// read 0 here (the crystal is taken to run; CLKIN is not modelled). A sticky
// bit is set when its status bit goes high and stays set until 0 is written
// to it (writing 1 leaves it as it is).
constexpr uint8_t kStatusSysInit = 0x80;
constexpr uint8_t kStatusLolB = 0x40;
constexpr uint8_t kStatusLolA = 0x20;
constexpr uint8_t kStatusLosClkin = 0x10;
constexpr uint8_t kStatusLosXtal = 0x08;
constexpr uint8_t kStatusEventMask = 0xF8;  // b7..b3: the events; b1:0 the revision
constexpr uint8_t kStatusRevisionMask = 0x03;
constexpr uint8_t kModelRevision = 0;  // the revision bits this model reports
constexpr uint64_t kSysInitNs = 10'000'000;

// Power-on values of the unprogrammed part modelled here.
constexpr uint8_t kPowerOnOutputEnable = 0xFF;
constexpr uint8_t kPowerOnClkControl = kClkPowerDown;

// Limits.
constexpr double kVcoMinHz = 600e6;
constexpr double kVcoMaxHz = 900e6;
constexpr uint32_t kPllRatioMin = 15;
constexpr uint32_t kPllRatioMax = 90;
constexpr uint32_t kMsRatioMax = 2048;
}  // namespace si5351

// Register number of CLKn's control byte (n = 0..7).
constexpr std::size_t clkControlReg(int n) {
  return static_cast<std::size_t>(si5351::kRegClkControl0 + n);
}

// The chip's 256 registers, as the model holds them or a register map gives them.
using Si5351Registers = std::array<uint8_t, 256>;

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_SI5351_REGISTERS_H
