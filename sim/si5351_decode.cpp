/*
 * Turns a raw register image into ratios, frequencies and plain text, keeping no state between
 * calls. Each divider block is unpacked into P1, P2 and P3 and held as an exact 128-bit fraction,
 * so range checks and products lose nothing; rounding to double happens only for the reported
 * figures. A clock joins its Multisynth's fraction with that of the PLL its control register
 * selects, and the running verdict is taken apart from the frequency. The text functions look at
 * one register byte at a time and know nothing of the rest of the image.
 */
#include "si5351_decode.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tavrel::sim {

using namespace si5351;

namespace {

// GCC and Clang extension; exact products of the 20-bit parameters need it.
__extension__ typedef unsigned __int128 u128;

// A ratio num/den (den > 0) to double: the integer part is exact, only the
// fraction is rounded, so the result is within an ulp of the exact value.
double toDouble(u128 num, u128 den) {
  // A zero denominator would trap here, so callers return on P3 = 0 first; every other denominator
  // passed in is built from non-zero factors.
  const u128 q = num / den;
  const u128 r = num % den;
  return static_cast<double>(static_cast<long double>(q) +
                             static_cast<long double>(r) / static_cast<long double>(den));
}

// A parameter triple as the exact fraction (P1 + 512 + P2/P3) / 128
// = ((P1 + 512) * P3 + P2) / (128 * P3).
struct Fraction {
  // The fraction is left unreduced. P1 = 4096, P2 = 0, P3 = 1 gives 4608 / 128, a ratio of 36.
  u128 num;
  u128 den;
};

constexpr uint32_t kParamOffset = 512;  // added to P1 before the divide by 128
constexpr uint32_t kParamScale = 128;

Fraction ratioOf(uint32_t p1, uint32_t p2, uint32_t p3) {
  // P1 is widened before the multiply: 18 bits times the 20-bit P3 would overflow 32-bit
  // arithmetic.
  return Fraction{(static_cast<u128>(p1) + kParamOffset) * p3 + p2,
                  static_cast<u128>(kParamScale) * p3};
}

uint32_t blockP1(const Si5351Registers &regs, uint8_t base) {
  // The top byte also carries the R code and divide-by-4 bits in a Multisynth block; without the
  // mask they would land above P1's 18 bits.
  return (static_cast<uint32_t>(regs[base + kBlkP1Top] & kBlkP1TopMask) << 16) |
         (static_cast<uint32_t>(regs[base + kBlkP1High]) << 8) | regs[base + kBlkP1Low];
}

uint32_t blockP2(const Si5351Registers &regs, uint8_t base) {
  // P2's top nibble shares its byte with P3's, hence the mask here and the shift in blockP3.
  return (static_cast<uint32_t>(regs[base + kBlkP3P2Top] & kBlkP2TopMask) << 16) |
         (static_cast<uint32_t>(regs[base + kBlkP2High]) << 8) | regs[base + kBlkP2Low];
}

uint32_t blockP3(const Si5351Registers &regs, uint8_t base) {
  return (static_cast<uint32_t>(regs[base + kBlkP3P2Top] >> kBlkP3TopShift) << 16) |
         (static_cast<uint32_t>(regs[base + kBlkP3High]) << 8) | regs[base + kBlkP3Low];
}

}  // namespace

PllState decodePll(const Si5351Registers &regs, int index, uint32_t crystalHz) {
  // Any index but 0 is read as PLL B; there is no range check.
  const uint8_t base = index == 0 ? kRegPllA : kRegPllB;
  PllState s{};
  s.p1 = blockP1(regs, base);
  s.p2 = blockP2(regs, base);
  s.p3 = blockP3(regs, base);
  s.clkinSource = (regs[kRegPllInputSource] & (index == 0 ? kPllSrcClkinA : kPllSrcClkinB)) != 0;
  // The division below needs P3 non-zero. The raw parameters and clkinSource are already filled
  // in, while ratio, hz and inRange stay zero.
  if (s.p3 == 0) {
    return s;  // not decodable
  }
  const Fraction r = ratioOf(s.p1, s.p2, s.p3);
  // With a 25 MHz crystal and 4608 / 128 this is 115200000000 / 128 = 900 MHz, just on the upper
  // VCO limit. The largest product needs more than 64 bits.
  const u128 fNum = r.num * crystalHz;  // f = fNum / r.den
  s.ratio = toDouble(r.num, r.den);
  s.hz = toDouble(fNum, r.den);
  // Both sides are multiplied by the denominator instead of dividing, so a ratio or frequency
  // exactly on a limit is accepted without rounding trouble.
  const bool ratioOk = r.num >= static_cast<u128>(kPllRatioMin) * r.den &&
                       r.num <= static_cast<u128>(kPllRatioMax) * r.den;
  const bool vcoOk =
      fNum >= static_cast<u128>(kVcoMinHz) * r.den && fNum <= static_cast<u128>(kVcoMaxHz) * r.den;
  s.inRange = ratioOk && vcoOk;
  return s;
}

MultisynthState decodeMultisynth(const Si5351Registers &regs, int n) {
  MultisynthState m{};
  if (n < 0 || n >= kMultisynthCount) {
    return m;
  }
  const uint8_t base = static_cast<uint8_t>(kRegMultisynth0 + kBlockSize * n);
  const uint8_t top = regs[base + kBlkP1Top];
  m.p1 = blockP1(regs, base);
  m.p2 = blockP2(regs, base);
  m.p3 = blockP3(regs, base);
  m.rCode = (top & kBlkRMask) >> kBlkRShift;
  m.divBy4 = (top & kBlkDivBy4Mask) == kBlkDivBy4Mask;
  m.integerMode = (regs[clkControlReg(n)] & kClkIntegerMode) != 0;
  // Divide-by-4 ignores the P parameters, so this has to come before the P3 test: a block with P3
  // = 0 is still good in this mode.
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
  // 6 and 8 pass only as whole ratios, so 6.5 and 7 fail. Above 8 any fraction passes, up to and
  // including the maximum.
  const bool inRange = (isInteger && (whole == 6 || whole == 8)) ||
                       (r.num > 8 * r.den && r.num <= static_cast<u128>(kMsRatioMax) * r.den);
  // Integer mode narrows the choice further: a ratio of 9 is valid without it and invalid with it.
  m.valid = inRange && (!m.integerMode || (isInteger && whole % 2 == 0));
  return m;
}

ClockOutput decodeClock(const Si5351Registers &regs, int n, uint32_t crystalHz) {
  ClockOutput c{};
  if (n < 0 || n >= kClockCount) {
    return c;
  }
  const uint8_t ctrl = regs[clkControlReg(n)];
  c.enabled = outputEnabled(regs, n);
  c.poweredDown = (ctrl & kClkPowerDown) != 0;
  c.inverted = (ctrl & kClkInvert) != 0;
  c.pll = (ctrl & kClkPllB) != 0 ? 1 : 0;
  c.rDiv = 1;
  const uint8_t source = (ctrl & kClkSrcMask) >> kClkSrcShift;
  const bool on = c.enabled && !c.poweredDown;

  // decodeMultisynth covers only the lower outputs, so the upper ones leave here with rDiv 1 and
  // their ratio 0.
  if (n >= kMultisynthCount) {
    if (source == kClkSrcCrystal) {
      c.hz = crystalHz;
      c.running = on;
    }
    return c;
  }

  const MultisynthState ms = decodeMultisynth(regs, n);
  c.msRatio = ms.ratio;
  c.rDiv = 1u << ms.rCode;
  // The crystal path bypasses PLL and Multisynth, so their validity has no say in whether the
  // clock runs; the R divider still applies.
  if (source == kClkSrcCrystal) {
    c.hz = toDouble(crystalHz, c.rDiv);
    c.running = on;
    return c;
  }
  if (source != kClkSrcOwnMultisynth) {
    return c;  // CLKIN is not driven; Multisynth 0/4 routing not modelled
  }
  const PllState p = decodePll(regs, c.pll, crystalHz);
  // Without both fractions there is no frequency: hz stays 0, but the control flags, msRatio and
  // rDiv set above are kept.
  if (p.p3 == 0 || !ms.decodable) {
    return c;
  }
  // f = xtal * Npll / (128 * P3pll) / (Nms / (128 * P3ms) * 2^R)
  //   = xtal * Npll * P3ms / (P3pll * Nms * 2^R); divide-by-4: Nms / P3ms = 512.
  const Fraction pr = ratioOf(p.p1, p.p2, p.p3);
  // Divide-by-4 becomes 512 / 128 = 4, so the formula below needs no special case.
  const Fraction mr =
      ms.divBy4 ? Fraction{4 * kParamScale, kParamScale} : ratioOf(ms.p1, ms.p2, ms.p3);
  // A 25 MHz crystal, PLL 4608 / 128 (36) and Multisynth 11520 / 128 (90) with R = 1 give 25 MHz *
  // 36 / 90 = 10 MHz. The numerator stays below 2^98, so it fits.
  const u128 num = static_cast<u128>(crystalHz) * pr.num * mr.den;
  const u128 den = pr.den * mr.num * c.rDiv;
  c.hz = toDouble(num, den);
  // hz is already set, so a setting that fails these checks still reports the frequency it would
  // compute to.
  c.running = on && p.inRange && !p.clkinSource && ms.valid;
  return c;
}

bool outputEnabled(const Si5351Registers &regs, int n) {
  // The range test comes first to keep the shift within the register's eight bits.
  return n >= 0 && n < kClockCount && (regs[kRegOutputEnable] & (1u << n)) == 0;
}

std::vector<std::string> statusEvents(uint8_t reg, uint8_t value) {
  struct Event {
    uint8_t bit;
    const char *name;
  };
  static const Event kEvents[] = {{kStatusSysInit, "SYS_INIT"},
                                  {kStatusLolB, "LOL_B"},
                                  {kStatusLolA, "LOL_A"},
                                  {kStatusLosClkin, "LOS_CLKIN"},
                                  {kStatusLosXtal, "LOS_XTAL"}};
  std::vector<std::string> out;
  if (reg != kRegStatus && reg != kRegStatusSticky && reg != kRegStatusMask) {
    return out;
  }
  for (const Event &e : kEvents) {
    if ((value & e.bit) != 0u) {
      out.push_back(std::string(e.name) + (reg == kRegStatusSticky ? "_STKY" : ""));
    }
  }
  return out;
}

unsigned statusRevision(uint8_t status) { return status & kStatusRevisionMask; }

std::string describeRegister(uint8_t reg, uint8_t value) {
  if (reg == kRegStatus || reg == kRegStatusSticky || reg == kRegStatusMask) {
    std::string names;
    for (const std::string &e : statusEvents(reg, value)) {
      names += (names.empty() ? "" : " ") + e;
    }
    const char *const kWhat[] = {" high", " set", " masked"};
    // kWhat is indexed by the register number itself, which works because only registers 0 to 2
    // enter this branch.
    std::string s = (names.empty() ? std::string("no event") : names) + kWhat[reg];
    if (reg == kRegStatus) {
      s += ", revision " + std::to_string(statusRevision(value));
    }
    return s;
  }
  static const char *const kBlockFields[kBlockSize] = {"P3[15:8]", "P3[7:0]", "P1[17:16]",
                                                       "P1[15:8]", "P1[7:0]", "P3[19:16] P2[19:16]",
                                                       "P2[15:8]", "P2[7:0]"};
  if (reg == kRegOutputEnable) {
    return value == 0u      ? "all outputs enabled"
           : value == 0xFFu ? "all outputs disabled"
                            : "bit n set disables CLKn";
  }
  if (reg >= kRegClkControl0 && reg < kRegClkControl0 + kClockCount) {
    // Power-down hides the other fields, so the text stops here whatever they hold.
    if ((value & kClkPowerDown) != 0u) {
      return "CLK" + std::to_string(reg - kRegClkControl0) + " powered down";
    }
    static const char *const kSources[4] = {"crystal", "CLKIN", "Multisynth 0/4",
                                            "its own Multisynth"};
    static const unsigned kDriveMa[4] = {2, 4, 6, 8};
    std::string s = std::string((value & kClkIntegerMode) != 0u ? "integer" : "fractional") +
                    " Multisynth, PLL " + ((value & kClkPllB) != 0u ? "B" : "A") + ", source " +
                    kSources[(value & kClkSrcMask) >> kClkSrcShift] + ", " +
                    std::to_string(kDriveMa[value & kClkDriveMask]) + " mA";
    if ((value & kClkInvert) != 0u) {
      s += ", inverted";
    }
    return s;
  }
  if (reg >= kRegPllA && reg < kRegMultisynth0 + kMultisynthCount * kBlockSize) {
    // PLL and Multisynth blocks lie back to back with one layout, so one modulo finds the field:
    // register 44 gives (44 - 26) % 8 = 2, the P1[17:16] entry.
    const unsigned offset = static_cast<unsigned>(reg - kRegPllA) % kBlockSize;
    // Only a Multisynth block has the R and divide-by-4 bits in this byte; the same offset in a
    // PLL block falls through to the plain field name.
    if (reg >= kRegMultisynth0 && offset == kBlkP1Top) {
      const unsigned code = static_cast<unsigned>(value & kBlkRMask) >> kBlkRShift;
      return "R code " + std::to_string(code) + " (divide by " + std::to_string(1u << code) +
             "), divide-by-4 " + ((value & kBlkDivBy4Mask) == kBlkDivBy4Mask ? "on" : "off") +
             ", P1[17:16]";
    }
    return kBlockFields[offset];
  }
  if (reg == kRegPllReset) {
    std::string s;
    // Both bits give "reset PLL A and PLL B"; neither gives an empty string.
    if ((value & kPllResetA) != 0u) s += "reset PLL A";
    if ((value & kPllResetB) != 0u) s += s.empty() ? "reset PLL B" : " and PLL B";
    return s;
  }
  if (reg == kRegCrystalLoad) {
    static const char *const kLoads[4] = {"crystal load code 00", "crystal load 6 pF",
                                          "crystal load 8 pF", "crystal load 10 pF"};
    // The shift leaves 0 to 3, so the index fits the table and the low six bits are ignored.
    return kLoads[value >> 6];
  }
  return {};
}

}  // namespace tavrel::sim
