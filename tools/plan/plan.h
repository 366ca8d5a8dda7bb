// tavrel-plan's library: what the firmware's planner and driver make of one
// output frequency, found by running them (Core/Src/si5351.cpp, built for the
// host) against the Si5351 model on the host platform's bus, and the text,
// CSV and JSON forms of it.
#ifndef TAVREL_TOOLS_PLAN_PLAN_H
#define TAVREL_TOOLS_PLAN_PLAN_H

#include <array>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main.h"
#include "si5351.h"
#include "si5351_model.h"

namespace tavrel::plan {

// The built profile's raster (the image the build made): by default
// 585000 + k * 9000 Hz, k = 0 .. kChannels - 1.
constexpr uint32_t kChannels = (APP_BAND_TOP_HZ - APP_BAND_BOTTOM_HZ) / APP_STEP_HZ + 1u;
static_assert((APP_BAND_TOP_HZ - APP_BAND_BOTTOM_HZ) % APP_STEP_HZ == 0u,
              "the band's top is on the raster");
constexpr uint32_t channelHz(uint32_t k) { return APP_BAND_BOTTOM_HZ + k * APP_STEP_HZ; }

// ---------------------------------------------------------------- the board

// The board the plans are for: the firmware's planner and driver plan with
// its crystal, the chip model has that crystal, band() walks its band. It
// starts as the profile the build was configured with.
const BoardProfile_t &board();
// The named profile (Core/Inc/board_profile.h), or nullptr.
const BoardProfile_t *namedBoard(const std::string &name);
// Plans from now on for `p`, whose name must outlive its use. Empty, or
// what the firmware's build would refuse about the profile's crystal.
std::string useBoard(const BoardProfile_t &p);
// The active board's channels.
uint32_t boardChannels();
uint32_t boardChannelHz(uint32_t k);
// "24 MHz", "24.00015 MHz": a crystal as the text output writes it.
std::string crystalText(uint32_t hz);

// ---------------------------------------------------------------- input

// A frequency as a person types it: decimal digits with an optional fraction
// and an optional unit (Hz, k, kHz, M, MHz; case does not matter except that
// a bare "m" is refused as ambiguous). Exact: the decimal is scaled by the
// unit in integers, and it must come to a whole number of hertz that fits
// 32 bits. On failure `error` says what was wrong and names the input.
struct ParsedFrequency {
  bool ok = false;
  uint32_t hz = 0;
  std::string error;
};
ParsedFrequency parseFrequency(const std::string &text);

// ---------------------------------------------------------------- the plan

enum class Range { None, Low, Main, High };  // None: the firmware plans nothing
const char *rangeName(Range r);

// One transaction of the programming sequence on the bus.
struct BusAccess {
  bool write;  // false: a read (the R divider's read-modify-write)
  uint8_t reg;
  uint8_t value;
};

struct Parameters {
  uint32_t p1 = 0, p2 = 0, p3 = 0;
  bool fits = false;  // the driver's own test: P1/P2/P3 fit 18/20/20 bits
};

struct Plan {
  uint32_t frequencyHz = 0;
  si5351Plan_t plan{};  // CalcPlan's quantities
  Range range = Range::None;
  Parameters pll;                   // PLL A: a + b/c, encoded by the driver
  Parameters multisynth;            // Multisynth 0 and 1: d + 0/1, encoded by the driver
  unsigned rDivider = 0;            // the R divider CalcRegisters programs (2)
  std::vector<BusAccess> sequence;  // CalcRegisters' transactions, in bus order
  BusAccess enable{};               // the loop's si5351_enableOutputs(0xFF) that follows

  // What the chip makes of the registers after the enable (the model's decode).
  sim::PllState chipPll{};
  sim::MultisynthState chipMs0{}, chipMs1{};
  sim::ClockOutput clk0{}, clk1{};
  std::array<uint8_t, 256> image{};  // every register after Init, programming and enable
  // The last byte the firmware wrote to each register, where it wrote one
  // (the PLL reset, 177, reads back 0 on the chip: it clears itself).
  std::array<std::optional<uint8_t>, 256> written{};

  bool runs = false;     // CLK0 and CLK1 both run
  double errorHz = 0.0;  // CLK0 minus the request, when it runs
  double errorPpm = 0.0;
  std::vector<std::string> notes;  // refusals and what reaches no register

  std::vector<BusAccess> writes() const;  // `sequence` without its reads
};

// Runs si5351_Init, CalcRegisters(hz) and si5351_enableOutputs(0xFF) on a
// fresh host platform and chip model, and reports what reached the chip.
Plan planFor(uint32_t hz);
// planFor of every channel of the active board's band.
std::vector<Plan> band();

// The register's name from the driver's register enumerators (without the
// SI5351_REGISTER_<n>_ prefix), PLLA/PLLB_PARAMETERS_1..8 for the PLL
// blocks; empty for a register the driver does not name.
std::string registerName(uint8_t reg);
// What the byte means, for the registers the programming sequence writes.
std::string registerMeaning(uint8_t reg, uint8_t value);

// ---------------------------------------------------------------- output
// (plan_format.cpp)

// A number with `decimals` places after the point, as every form and note
// writes it.
std::string fixed(double v, int decimals);

void writeText(std::ostream &os, const Plan &p);
nlohmann::ordered_json toJson(const Plan &p);
// One CSV row of a plan, in the band's columns.
void writeCsvHeader(std::ostream &os);
void writeCsvRow(std::ostream &os, const Plan &p, long channel);

void writeBandText(std::ostream &os, const std::vector<Plan> &channels);
void writeBandCsv(std::ostream &os, const std::vector<Plan> &channels);
nlohmann::ordered_json bandJson(const std::vector<Plan> &channels);

// "0xRR,0xVV" for every register, 0 to 255.
void writeRegmap(std::ostream &os, const Plan &p);

}  // namespace tavrel::plan

#endif  // TAVREL_TOOLS_PLAN_PLAN_H
