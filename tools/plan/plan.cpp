// tavrel-plan's runner: the board, the frequency as typed, and the plan found
// by running the firmware's planner and driver against the chip model. The
// forms the plan is written in are plan_format.cpp's.
#include "plan.h"

#include <limits>
#include <stdexcept>

#include "host_platform.h"
#include "printable.h"

namespace tavrel::plan {

namespace {

// Held in 64 bits so that the parser can compare its wider running value with the 32-bit limit
// before narrowing it.
constexpr uint64_t kMaxHz = std::numeric_limits<uint32_t>::max();

// The host platform with hi2c2 set up as the board's MX_I2C2_Init leaves it.
void freshBoard() {
  // Resetting first makes each plan independent of the ones before it: no register value or log
  // entry is carried from one channel of the band to the next. The Init fields must be filled in
  // before HAL_I2C_Init, which reads them.
  host::reset();
  hi2c2.Instance = I2C2;
  hi2c2.Init.Timing = BOARD_I2C2_TIMING;
  hi2c2.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  if (HAL_I2C_Init(&hi2c2) != HAL_OK) {
    throw std::runtime_error("the host platform's I2C2 did not initialise");
  }
}

// Flattens the chip's log into single-register accesses in bus order. Address probes and transfers
// the chip did not acknowledge are dropped, and a transfer of several bytes becomes one access per
// byte, on consecutive registers from its first.
std::vector<BusAccess> accessesOf(const std::vector<sim::Si5351Transfer> &log) {
  std::vector<BusAccess> out;
  for (const sim::Si5351Transfer &t : log) {
    if (t.kind == sim::Si5351Transfer::Kind::Probe || !t.acked) {
      continue;
    }
    for (std::size_t i = 0; i < t.data.size(); ++i) {
      out.push_back(BusAccess{t.kind == sim::Si5351Transfer::Kind::Write,
                              static_cast<uint8_t>(t.reg + i), t.data[i]});
    }
  }
  return out;
}

// Reads do not count. explain uses this to learn from the bus whether the driver carried out an
// operation, instead of repeating the driver's own limits.
bool wrote(const std::vector<BusAccess> &seq, unsigned reg) {
  for (const BusAccess &a : seq) {
    if (a.write && a.reg == reg) {
      return true;
    }
  }
  return false;
}

// The limits apply to twice the output frequency. Validity is tested first because the other
// fields mean nothing for a refused plan. A value exactly on the low limit is Low, and one exactly
// on the high limit is still Main.
Range rangeOf(const si5351Plan_t &p) {
  if (p.valid == 0u) {
    return Range::None;
  }
  if (p.twoFout > SI5351_PLAN_HIGH_RANGE_2F) {
    return Range::High;
  }
  if (p.twoFout <= SI5351_PLAN_LOW_RANGE_2F) {
    return Range::Low;
  }
  return Range::Main;
}

// Uses the driver's own encoder for a + b/c, so the parameters shown cannot drift from the
// firmware's arithmetic. The fits flag is passed on and not treated as an error here.
Parameters encoded(uint32_t a, uint32_t b, uint32_t c) {
  const si5351Ratio_t r = si5351_encodeRatio(a, b, c);
  return Parameters{r.p1, r.p2, r.p3, r.fits != 0u};
}

// What the firmware refuses or leaves out, from the plan and the bus.
void explain(Plan &p) {
  // Needs the recorded sequence, the decoded chip state and the runs flag, so planFor calls it
  // last. Apart from a plan that does not exist, which returns early, the conditions are
  // independent and one plan can collect several notes.
  const si5351Plan_t &q = p.plan;
  const std::string f = std::to_string(p.frequencyHz) + " Hz";
  if (p.range == Range::None) {
    p.notes.push_back(p.frequencyHz == 0u
                          ? "the firmware plans nothing for 0 Hz: CalcRegisters returns at once "
                            "and writes nothing"
                          : "the firmware plans nothing for 2^31 Hz and above (twice the "
                            "frequency would wrap): CalcRegisters returns at once and writes "
                            "nothing");
    return;
  }
  if (p.range == Range::Low) {
    p.notes.push_back("low range (2 x " + f + " <= " + std::to_string(SI5351_PLAN_LOW_RANGE_2F) +
                      " Hz): the R search gives r = " + std::to_string(q.r) + " (code " +
                      std::to_string(q.rd) +
                      "), which reaches no register; R stays 2, so the plan is for r x the "
                      "request = " +
                      std::to_string(static_cast<uint64_t>(q.r) * p.frequencyHz) + " Hz");
  }
  if (p.range == Range::High) {
    p.notes.push_back("high range (2 x " + f + " > " + std::to_string(SI5351_PLAN_HIGH_RANGE_2F) +
                      " Hz): d = 4 goes to the chip as an ordinary integer ratio; the "
                      "divide-by-4 bits reach no register");
  }
  // Only the PLL operation writes PLL A's block, only the Multisynth
  // operation the first byte of a Multisynth block (the R divider touches +2).
  const bool pllWritten = wrote(p.sequence, SI5351_PLLA_BLOCK);
  const bool msWritten = wrote(p.sequence, SI5351_MS_BLOCK_BASE);
  // Narrowed to 8 bits just as planFor does before encoding, so the note names the same
  // multiplier; a value of 256 would show as 0.
  const unsigned mult = static_cast<uint8_t>(q.a);
  if (!pllWritten) {
    p.notes.push_back("si5351_setupPLL refuses the multiplier " + std::to_string(mult) +
                      " (it takes " + std::to_string(SI5351_PLL_MULT_MIN) + " to " +
                      std::to_string(SI5351_PLL_MULT_MAX) +
                      "): PLL A's registers 26-33 and the PLL reset (177) are not written");
  }
  if (!msWritten) {
    // 18 bits hold at most 262143. A ratio of 2051 gives 128 x 2051 - 512 = 262016 and fits, while
    // 2052 gives 262144 and does not. Ratios of 2049 to 2051 therefore fit the field yet exceed
    // what the chip divides by, which is why the decoded ratio gets its own test below.
    p.notes.push_back("si5351_setupMultisynth refuses the ratio " + std::to_string(q.d) +
                      " (P1 = 128 x d - 512 does not fit 18 bits): Multisynth 0 and 1 (42-57) "
                      "and the CLK0/CLK1 control bytes (16, 17) are not written; CLK0 and CLK1 "
                      "stay powered down");
  }
  // Checked only when the block was written, since otherwise the decoded PLL does not come from
  // this plan and the refusal note already explains it.
  if (pllWritten && !p.chipPll.inRange) {
    p.notes.push_back("PLL A decodes to " + fixed(p.chipPll.hz, 1) + " Hz (ratio " +
                      fixed(p.chipPll.ratio, 6) +
                      "), outside 600-900 MHz: it does not lock and nothing it feeds runs");
  }
  if (msWritten && !p.chipMs0.valid) {
    p.notes.push_back("the Multisynth ratio " + fixed(p.chipMs0.ratio, 6) +
                      " is not one the chip divides by (4 only in divide-by-4 mode, 6, 8, or "
                      "above 8 up to 2048)");
  }
  if (!p.runs) {
    p.notes.push_back("no output reaches " + f + ": CLK0 and CLK1 do not run");
  }
}

}  // namespace

// ---------------------------------------------------------------- the board

const BoardProfile_t &board() { return boardProfile(); }

// The match is exact and case-sensitive. The result points into the table of profiles, and null
// means that no profile has the name.
const BoardProfile_t *namedBoard(const std::string &name) {
  for (const BoardProfile_t &p : BOARD_PROFILES) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Gives an empty string on success and the reason otherwise. A refused profile is never put in
// force, so the previous board stays. The name must not be null, because the second message builds
// a string from it.
std::string useBoard(const BoardProfile_t &p) {
  // The rules the build's checks apply to a crystal (si5351.h); a named
  // profile and an image's note passed the rest when they were built.
  if (!si5351_crystalUsable(p.crystalHz)) {
    return "crystal " + std::to_string(p.crystalHz) +
           " Hz: not within 1000 ppm of 24, 25 or 27 MHz (the build refuses it too)";
  }
  // These conditions also protect the channel arithmetic: a raster of 0 would divide by zero in
  // boardChannels, and a low edge above the high edge would wrap the unsigned difference.
  if (!boardLoadKnown(p.crystalLoadPf) || p.rasterHz == 0u || p.bandLowHz > p.bandHighHz) {
    return "board " + std::string(p.name) + ": not a board the firmware builds for";
  }
  boardProfileUse(p);
  return {};
}

// Counts both edges: (1800000 - 585000) / 9000 = 135 steps, hence 136 channels. If the band is not
// a whole number of steps, the division drops the remainder and the last channel lies below the
// upper edge.
uint32_t boardChannels() {
  return (board().bandHighHz - board().bandLowHz) / board().rasterHz + 1u;
}
// Channels count from 0 at the lower edge. The result lies within the band only for k below
// boardChannels(); k itself is not checked.
uint32_t boardChannelHz(uint32_t k) { return board().bandLowHz + k * board().rasterHz; }

// The part below 1 MHz is padded to six digits before its trailing zeros go, or the leading zeros
// would be lost: 25000500 gives 500, then 000500, then 0005, so 25.0005 MHz. For 25000000 nothing
// is left and the point is omitted, giving 25 MHz.
std::string crystalText(uint32_t hz) {
  std::string digits = std::to_string(hz % 1000000u);
  digits.insert(0, 6 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return std::to_string(hz / 1000000u) + (digits.empty() ? "" : "." + digits) + " MHz";
}

// ---------------------------------------------------------------- input

ParsedFrequency parseFrequency(const std::string &text) {
  ParsedFrequency out;
  // Fills in the result and returns it, so each refusal below is a single return. The hertz value
  // is set only at the very end, so a failed parse carries no partial number.
  const auto fail = [&](const std::string &why) {
    out.ok = false;
    out.error = "bad frequency " + emu::inQuotes(text) + ": " + why;
    return out;
  };
  // One strict form: DIGITS [. DIGITS] [UNIT], nothing around it, so that
  // a script's typo is refused rather than read as something else.
  if (text.empty()) {
    return fail("empty (give a frequency such as 1359000, 1359k or 1.359M)");
  }
  const std::string &s = text;
  // Blanks and a leading minus are caught ahead of the general syntax so that the message names
  // the actual mistake; further down they would only come out as not a number.
  for (const char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      return fail("contains a blank (write the number and its unit together: 1359kHz)");
    }
  }
  if (s[0] == '-') {
    return fail("negative (a frequency is 0 to 4294967295 Hz)");
  }
  std::size_t i = 0;
  std::string whole, fraction;
  // Compares with the character range instead of calling isdigit, which depends on the locale and
  // is undefined for negative char values.
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    whole += s[i++];
  }
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      fraction += s[i++];
    }
  }
  const std::size_t numberEnd = i;
  // Everything after the number counts as the unit, whatever it holds. In 1e6 that is e6, refused
  // below because it is not all letters, while 12x gets as far as the unknown-unit message.
  const std::string unit = s.substr(i);
  bool letters = true;
  for (char ch : unit) {
    letters = letters && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
  }
  // This test must precede the one for the point: a lone point or a bare MHz has no digits at all,
  // whereas 5. and .5 have some and get the more exact message about both sides.
  if (whole.empty() && fraction.empty()) {
    return fail(
        "not a number (digits with an optional fraction and unit: 1359000, 1359k, "
        "1359kHz, 1.359M)");
  }
  if (point && (whole.empty() || fraction.empty())) {
    return fail("a decimal point needs digits on both sides (0.5M, 1.0M)");
  }
  if (!letters) {
    return fail("not a number: " + emu::inQuotes(s.substr(numberEnd)) +
                " after the digits (no exponents or signs; units Hz, k, kHz, M, MHz)");
  }
  // Lower-cased in plain ASCII for comparison. The original spelling is kept too, since M and m
  // have to be told apart.
  std::string lower;
  for (char ch : unit) {
    lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  }
  unsigned decimals = 0;  // the unit's power of ten
  if (lower.empty() || lower == "hz") {
    decimals = 0;
  } else if (lower == "k" || lower == "khz") {
    // The unit is case-insensitive except for the single letter M: mhz and MHZ are accepted, but a
    // lone m is refused instead of being guessed at.
    decimals = 3;
  } else if (unit == "M" || lower == "mhz") {
    decimals = 6;
  } else if (unit == "m") {
    return fail("unit 'm' is ambiguous (milli or mega?); write M or MHz");
  } else {
    return fail("unknown unit " + emu::inQuotes(unit) + " (known: Hz, k, kHz, M, MHz)");
  }

  const std::string tooLarge = "above 4294967295 Hz, the largest 32-bit frequency";
  uint64_t hz = 0;
  for (char ch : whole) {
    hz = hz * 10u + static_cast<uint64_t>(ch - '0');
    // Checked after each digit, not once at the end, so the value stays within 32 bits before the
    // next multiplication and a very long run of digits cannot wrap round to a small number.
    if (hz > kMaxHz) {
      return fail(tooLarge);
    }
  }
  for (unsigned k = 0; k < decimals; ++k) {
    hz *= 10u;  // at most 2^32 * 10^6: no overflow of 64 bits
  }
  // Weight in hertz of the first digit after the point, a tenth of the unit. For 1.359M it starts
  // at 100000 and adds 300000 + 50000 + 9000 to the 1000000 already there, giving 1359000. Integer
  // steps keep this exact, with no floating-point rounding.
  uint64_t weight = 1;
  for (unsigned k = 1; k < decimals; ++k) {
    weight *= 10u;
  }
  for (std::size_t k = 0; k < fraction.size(); ++k) {
    const uint64_t digit = static_cast<uint64_t>(fraction[k] - '0');
    if (k < decimals) {
      hz += digit * weight;
      // Falls to 0 after the last digit that is worth at least 1 Hz, but the index test keeps it
      // from being used again.
      weight /= 10u;
    } else if (digit != 0u) {
      // Digits finer than 1 Hz are accepted only as zeros: 1.3590k is 1359 Hz, while 1.0005k would
      // need half a hertz and is refused.
      return fail("not a whole number of hertz");
    }
  }
  // The earlier check saw only the digits before the point, without the unit. 4295M passes it as
  // 4295 but comes to 4295000000 Hz, above the limit.
  if (hz > kMaxHz) {
    return fail(tooLarge);
  }
  out.ok = true;
  out.hz = static_cast<uint32_t>(hz);
  return out;
}

// ---------------------------------------------------------------- the plan

const char *rangeName(Range r) {
  switch (r) {
    case Range::Low:
      return "low";
    case Range::Main:
      return "main";
    case Range::High:
      return "high";
    case Range::None:
      break;
  }
  return "none";
}

// Drops the reads and keeps bus order. Only the programming sequence is covered: the start-up
// writes and the output enable are held elsewhere in the plan.
std::vector<BusAccess> Plan::writes() const {
  std::vector<BusAccess> out;
  for (const BusAccess &a : sequence) {
    if (a.write) {
      out.push_back(a);
    }
  }
  return out;
}

// Works out the plan twice over: first from the planner's numbers, then by running the driver on a
// freshly reset chip model and reading back what the chip decodes. The driver calls follow the
// firmware's order, and the log is emptied between steps so that each step's accesses can be told
// apart. Throws if start-up or the output enable fails.
Plan planFor(uint32_t hz) {
  Plan p;
  p.frequencyHz = hz;
  p.plan = CalcPlan(hz);
  p.range = rangeOf(p.plan);
  // Without a plan the encoded parameters keep their initial values, but the driver still runs
  // below, which shows on the bus that nothing was programmed.
  if (p.range != Range::None) {
    p.pll = encoded(static_cast<uint8_t>(p.plan.a), p.plan.b, p.plan.c);
    p.multisynth = encoded(p.plan.d, 0u, 1u);
    // The R code is an exponent of two, so the shift turns it into the divider itself.
    p.rDivider = 1u << SI5351_R_DIV_2;
  }

  freshBoard();
  if (si5351_Init() != ERROR_NONE) {
    throw std::runtime_error("si5351_Init failed on the host platform");
  }
  // As the firmware does: the sticky status cleared after si5351_Init and
  // after the programming.
  sim::Si5351Model &model = host::chip();
  std::vector<sim::Si5351Transfer> everyTransfer;  // Init to the enable
  // Moves the log so far into everyTransfer and clears it. Without the clearing, the next
  // accessesOf would also report the earlier steps.
  const auto keepLog = [&] {
    everyTransfer.insert(everyTransfer.end(), model.log().begin(), model.log().end());
    model.clearLog();
  };
  (void)si5351_write8(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY, SI5351_STICKY_CLEAR);
  keepLog();
  CalcRegisters(hz);
  // Taken before the next status write, which would otherwise appear as part of the plan's own
  // sequence.
  p.sequence = accessesOf(model.log());
  (void)si5351_write8(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY, SI5351_STICKY_CLEAR);
  keepLog();
  if (si5351_enableOutputs(APP_OUTPUT_ENABLE_ALL) != ERROR_NONE) {
    throw std::runtime_error("si5351_enableOutputs failed on the host platform");
  }
  const std::vector<BusAccess> enable = accessesOf(model.log());
  // Guards front() below against an empty list, and catches a driver whose enable has grown beyond
  // the single access that the plan has room for.
  if (enable.size() != 1u) {
    throw std::runtime_error("the output enable was not one register write");
  }
  p.enable = enable.front();

  // Read after the last driver call, so the decoded blocks, the clocks and the register image all
  // describe the same final state.
  p.chipPll = model.pll(0);
  p.chipMs0 = model.multisynth(0);
  p.chipMs1 = model.multisynth(1);
  p.clk0 = model.clock(0);
  p.clk1 = model.clock(1);
  p.image = model.registers();
  // The enable's transfers are still in the model's log and are added here without keepLog, as
  // nothing runs on the bus afterwards.
  everyTransfer.insert(everyTransfer.end(), model.log().begin(), model.log().end());
  for (const sim::Si5351Transfer &t : everyTransfer) {
    if (t.kind != sim::Si5351Transfer::Kind::Write || !t.acked) {
      continue;
    }
    for (std::size_t i = 0; i < t.data.size(); ++i) {
      // Transfers are replayed in bus order, so a register written several times ends with its
      // last acknowledged value. Start-up writes are included, unlike in the plan's sequence.
      p.written[static_cast<uint8_t>(t.reg + i)] = t.data[i];
    }
  }
  p.runs = p.clk0.running && p.clk1.running;
  // The error is formed only when both outputs run; otherwise the decoded frequency is not an
  // output to compare. As a scale, 0.0005 Hz at 594000 Hz is about 0.0008 ppm.
  if (p.runs) {
    p.errorHz = p.clk0.hz - static_cast<double>(hz);
    p.errorPpm = p.errorHz / static_cast<double>(hz) * 1e6;
  }
  explain(p);
  return p;
}

// Plans each channel from a fresh reset, so the order of channels cannot affect a result. The
// limits come from the board in force, so useBoard has to be called beforehand.
std::vector<Plan> band() {
  std::vector<Plan> out;
  out.reserve(boardChannels());
  for (uint32_t k = 0; k < boardChannels(); ++k) {
    out.push_back(planFor(boardChannelHz(k)));
  }
  return out;
}

// ---------------------------------------------------------------- register names

std::string registerName(uint8_t reg) {
  // The driver's enumerators, by their own spelling.
#define TAVREL_REG(e) \
  case e:             \
    name = #e;        \
    break
  // Stays empty when no case matches, which is how the code after the switch knows to try the PLL
  // blocks. The macro turns the enumerator's spelling into text, so renaming one in the driver
  // changes the name given here.
  std::string name;
  switch (reg) {
    TAVREL_REG(SI5351_REGISTER_0_DEVICE_STATUS);
    TAVREL_REG(SI5351_REGISTER_1_INTERRUPT_STATUS_STICKY);
    TAVREL_REG(SI5351_REGISTER_2_INTERRUPT_STATUS_MASK);
    TAVREL_REG(SI5351_REGISTER_3_OUTPUT_ENABLE_CONTROL);
    TAVREL_REG(SI5351_REGISTER_9_OEB_PIN_ENABLE_CONTROL);
    TAVREL_REG(SI5351_REGISTER_15_PLL_INPUT_SOURCE);
    TAVREL_REG(SI5351_REGISTER_16_CLK0_CONTROL);
    TAVREL_REG(SI5351_REGISTER_17_CLK1_CONTROL);
    TAVREL_REG(SI5351_REGISTER_18_CLK2_CONTROL);
    TAVREL_REG(SI5351_REGISTER_19_CLK3_CONTROL);
    TAVREL_REG(SI5351_REGISTER_20_CLK4_CONTROL);
    TAVREL_REG(SI5351_REGISTER_21_CLK5_CONTROL);
    TAVREL_REG(SI5351_REGISTER_22_CLK6_CONTROL);
    TAVREL_REG(SI5351_REGISTER_23_CLK7_CONTROL);
    TAVREL_REG(SI5351_REGISTER_24_CLK3_0_DISABLE_STATE);
    TAVREL_REG(SI5351_REGISTER_25_CLK7_4_DISABLE_STATE);
    TAVREL_REG(SI5351_REGISTER_42_MULTISYNTH0_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_43_MULTISYNTH0_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_44_MULTISYNTH0_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_45_MULTISYNTH0_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_46_MULTISYNTH0_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_47_MULTISYNTH0_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_48_MULTISYNTH0_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_49_MULTISYNTH0_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_50_MULTISYNTH1_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_51_MULTISYNTH1_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_52_MULTISYNTH1_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_53_MULTISYNTH1_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_54_MULTISYNTH1_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_55_MULTISYNTH1_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_56_MULTISYNTH1_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_57_MULTISYNTH1_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_58_MULTISYNTH2_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_59_MULTISYNTH2_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_60_MULTISYNTH2_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_61_MULTISYNTH2_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_62_MULTISYNTH2_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_63_MULTISYNTH2_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_64_MULTISYNTH2_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_65_MULTISYNTH2_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_66_MULTISYNTH3_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_67_MULTISYNTH3_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_68_MULTISYNTH3_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_69_MULTISYNTH3_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_70_MULTISYNTH3_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_71_MULTISYNTH3_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_72_MULTISYNTH3_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_73_MULTISYNTH3_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_74_MULTISYNTH4_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_75_MULTISYNTH4_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_76_MULTISYNTH4_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_77_MULTISYNTH4_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_78_MULTISYNTH4_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_79_MULTISYNTH4_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_80_MULTISYNTH4_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_81_MULTISYNTH4_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_82_MULTISYNTH5_PARAMETERS_1);
    TAVREL_REG(SI5351_REGISTER_83_MULTISYNTH5_PARAMETERS_2);
    TAVREL_REG(SI5351_REGISTER_84_MULTISYNTH5_PARAMETERS_3);
    TAVREL_REG(SI5351_REGISTER_85_MULTISYNTH5_PARAMETERS_4);
    TAVREL_REG(SI5351_REGISTER_86_MULTISYNTH5_PARAMETERS_5);
    TAVREL_REG(SI5351_REGISTER_87_MULTISYNTH5_PARAMETERS_6);
    TAVREL_REG(SI5351_REGISTER_88_MULTISYNTH5_PARAMETERS_7);
    TAVREL_REG(SI5351_REGISTER_89_MULTISYNTH5_PARAMETERS_8);
    TAVREL_REG(SI5351_REGISTER_90_MULTISYNTH6_PARAMETERS);
    TAVREL_REG(SI5351_REGISTER_91_MULTISYNTH7_PARAMETERS);
    TAVREL_REG(SI5351_REGISTER_092_CLOCK_6_7_OUTPUT_DIVIDER);
    TAVREL_REG(SI5351_REGISTER_165_CLK0_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_166_CLK1_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_167_CLK2_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_168_CLK3_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_169_CLK4_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_170_CLK5_INITIAL_PHASE_OFFSET);
    TAVREL_REG(SI5351_REGISTER_177_PLL_RESET);
    TAVREL_REG(SI5351_REGISTER_183_CRYSTAL_INTERNAL_LOAD_CAPACITANCE);
    default:
      break;
  }
#undef TAVREL_REG
  if (!name.empty()) {
    // SI5351_REGISTER_<digits>_NAME -> NAME
    const std::string prefix = "SI5351_REGISTER_";
    std::size_t i = prefix.size();
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
      ++i;
    }
    // The digits vary in length (0, 16, 092), so they are skipped one at a time; the extra 1
    // passes the underscore. SI5351_REGISTER_16_CLK0_CONTROL becomes CLK0_CONTROL.
    return name.substr(i + 1);
  }
  // The PLL parameter registers are named by their position in the block, counted from 1: with PLL
  // A's block starting at 26, register 28 is PLLA_PARAMETERS_3.
  for (const auto &[base, pll] : {std::pair<uint8_t, const char *>{SI5351_PLLA_BLOCK, "PLLA"},
                                  std::pair<uint8_t, const char *>{SI5351_PLLB_BLOCK, "PLLB"}}) {
    if (reg >= base && reg < base + SI5351_BLOCK_SIZE) {
      return std::string(pll) + "_PARAMETERS_" + std::to_string(reg - base + 1);
    }
  }
  // An empty string means that the register has no name here; it is not an error.
  return {};
}

std::string registerMeaning(uint8_t reg, uint8_t value) {
  return sim::describeRegister(reg, value);
}

}  // namespace tavrel::plan
