// tavrel-plan's forms of a plan: text, CSV and JSON, for one frequency and
// for the band, and the register map.
#include <cmath>
#include <cstdio>
#include <ostream>

#include "plan.h"
#include "si5351_decode.h"

namespace tavrel::plan {

namespace {

// The mask keeps the result at two digits whatever the caller passes, so each value prints as
// exactly four characters, such as 0x0A. The register map's fixed line width rests on this.
std::string hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
  return buf;
}

// The plus flag writes a sign on positive values and zero too, so 0.0032 at six decimals becomes
// +0.003200. The CSV rows use fixed() instead and carry no plus sign.
std::string signedFixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+.*f", decimals, v);
  return buf;
}

// The three terms appear as the plan holds them, as in 25+148373/1048572. The text has no comma,
// so it can stand in a CSV field without quotes.
std::string ratioText(const si5351Plan_t &p) {
  return std::to_string(p.a) + "+" + std::to_string(p.b) + "/" + std::to_string(p.c);
}

// The status, the sticky status and the mask.
constexpr uint8_t kStatusRegisters[] = {sim::si5351::kRegStatus, sim::si5351::kRegStatusSticky,
                                        sim::si5351::kRegStatusMask};

}  // namespace

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---------------------------------------------------------------- output

void writeText(std::ostream &os, const Plan &p) {
  const si5351Plan_t &q = p.plan;
  os << "Frequency " << p.frequencyHz << " Hz\n";
  // With no range there is no plan to describe, so its quantities and encoded parameters are left
  // out; the sections after this block are still written.
  if (p.range == Range::None) {
    os << "Plan: none\n";
  } else {
    os << "Plan (" << rangeName(p.range) << " range, 2 x fout = " << q.twoFout << " Hz)\n"
       << "  output divider d  " << q.d << " (Multisynth 0 and 1, integer ratio)\n"
       << "  R divider         " << p.rDivider << " (both outputs)";
    // q.r is what the planner's search came to, while p.rDivider is what reached the chip. The
    // remark keeps a reader from taking the first for the second.
    if (q.r != 1) {
      os << "; the R search found " << q.r << ", not programmed";
    }
    // With a 24 MHz crystal, 24000000 x (25 + 148373/1048572) is about 603396001.42 Hz; divided by
    // 222 and then by the R divider's 2, that gives about 1359000.003 Hz.
    os << "\n"
       << "  VCO (PLL A)       " << q.fvco << " Hz = " << crystalText(board().crystalHz) << " x ("
       << q.a << " + " << q.b << "/" << q.c << ")\n"
       << "Encoded parameters\n"
       << "  PLL A             P1 " << p.pll.p1 << "  P2 " << p.pll.p2 << "  P3 " << p.pll.p3
       << "\n"
       << "  Multisynth 0, 1   P1 " << p.multisynth.p1 << "  P2 " << p.multisynth.p2 << "  P3 "
       << p.multisynth.p3 << "\n";
  }
  // This count leaves out the reads, but the numbering of the lines below includes them, so the
  // last number can be higher than the count.
  os << "Programming sequence (CalcRegisters), in bus order: " << p.writes().size() << " writes\n";
  char line[160];
  int n = 0;
  for (const BusAccess &a : p.sequence) {
    // A write gets five blanks where a read gets its word, which keeps the value column aligned.
    // Names shorter than 28 characters are padded for the same reason.
    std::snprintf(line, sizeof line, "  %3d  %3u  %-28s %s %s", ++n, a.reg,
                  registerName(a.reg).c_str(), a.write ? "     " : "read ", hex2(a.value).c_str());
    os << line;
    // Only bytes the firmware wrote are explained; a read's line ends after its value.
    const std::string meaning = a.write ? registerMeaning(a.reg, a.value) : "";
    if (!meaning.empty()) {
      os << "  " << meaning;
    }
    os << "\n";
  }
  if (p.sequence.empty()) {
    os << "  (nothing)\n";
  }
  // The enable comes from a separate call after CalcRegisters, so it is not in the sequence and is
  // written even when the sequence is empty.
  std::snprintf(line, sizeof line, "Then the loop's enable: %u %s %s", p.enable.reg,
                registerName(p.enable.reg).c_str(), hex2(p.enable.value).c_str());
  os << line << "\n";
  os << "Outputs, decoded by the Si5351 model from these registers\n";
  // The frequency is shown only for a running clock. The command line tests search for the name,
  // two spaces and the text after it, so the spacing here is part of what they check.
  const auto clock = [&](const char *name, const sim::ClockOutput &c) {
    os << "  " << name << "  ";
    if (c.running) {
      os << fixed(c.hz, 6) << " Hz" << (c.inverted ? ", inverted" : "") << "\n";
    } else {
      os << "does not run\n";
    }
  };
  clock("CLK0", p.clk0);
  clock("CLK1", p.clk1);
  // The error is CLK0's, but p.runs needs both clocks. If just one ran, its frequency would appear
  // above without an error line.
  if (p.runs) {
    os << "  error " << signedFixed(p.errorHz, 6) << " Hz (" << signedFixed(p.errorPpm, 6)
       << " ppm)\n";
  }
  os << "Status registers after the enable, as the chip model holds them\n";
  // These bytes come from the image, not from p.written, because the chip itself sets status bits
  // that the firmware never wrote.
  for (uint8_t reg : kStatusRegisters) {
    std::snprintf(line, sizeof line, "  %3u  %-28s %s  %s", reg, registerName(reg).c_str(),
                  hex2(p.image[reg]).c_str(), registerMeaning(reg, p.image[reg]).c_str());
    os << line << "\n";
  }
  for (const std::string &note : p.notes) {
    os << "Note: " << note << "\n";
  }
}

// The ordered JSON type keeps keys in the order they are assigned, so moving a statement here
// moves its key in the output.
nlohmann::ordered_json toJson(const Plan &p) {
  using json = nlohmann::ordered_json;
  const si5351Plan_t &q = p.plan;
  json j;
  j["frequency_hz"] = p.frequencyHz;
  j["planned"] = p.range != Range::None;
  j["range"] = rangeName(p.range);
  if (p.range != Range::None) {
    j["vco_hz"] = q.fvco;
    j["r_search"] = q.r;
    j["pll"] = {{"a", q.a},       {"b", q.b},       {"c", q.c},
                {"p1", p.pll.p1}, {"p2", p.pll.p2}, {"p3", p.pll.p3}};
    j["multisynth"] = {{"d", q.d},
                       {"p1", p.multisynth.p1},
                       {"p2", p.multisynth.p2},
                       {"p3", p.multisynth.p3},
                       {"r", p.rDivider}};
  } else {
    // The keys stay present with null values, so a consumer finds the same top-level keys whether
    // or not there is a plan.
    j["vco_hz"] = nullptr;
    j["r_search"] = nullptr;
    j["pll"] = nullptr;
    j["multisynth"] = nullptr;
  }
  // Each array keeps bus order within itself, but the split loses where a read stood among the
  // writes. The text form shows that.
  json writes = json::array();
  json reads = json::array();
  for (const BusAccess &a : p.sequence) {
    (a.write ? writes : reads)
        .push_back({{"reg", a.reg}, {"value", a.value}, {"name", registerName(a.reg)}});
  }
  j["writes"] = writes;
  j["reads"] = reads;
  j["enable"] = {{"reg", p.enable.reg}, {"value", p.enable.value}};
  // Both branches are wrapped in json because the conditional operator needs a common type for a
  // number and a null.
  const auto hz = [](const sim::ClockOutput &c) { return c.running ? json(c.hz) : json(nullptr); };
  j["clk0_hz"] = hz(p.clk0);
  j["clk1_hz"] = hz(p.clk1);
  j["clk1_inverted"] = p.clk1.inverted;
  // Both errors are null unless both clocks run, even if clk0_hz holds a number.
  j["error_hz"] = p.runs ? json(p.errorHz) : json(nullptr);
  j["error_ppm"] = p.runs ? json(p.errorPpm) : json(nullptr);
  json status = json::array();
  for (uint8_t reg : kStatusRegisters) {
    status.push_back({{"reg", reg},
                      {"value", p.image[reg]},
                      {"name", registerName(reg)},
                      {"events", sim::statusEvents(reg, p.image[reg])},
                      {"meaning", registerMeaning(reg, p.image[reg])}});
  }
  j["status_registers"] = status;
  j["notes"] = p.notes;
  return j;
}

// The header names twelve columns, so each row must contain eleven commas. A new column needs a
// change here and in both the filled and the empty branches of writeCsvRow.
void writeCsvHeader(std::ostream &os) {
  os << "channel,frequency_hz,ratio,a,b,c,d,r_divider,vco_hz,output_hz,error_hz,error_ppm\n";
}

// A negative channel leaves the first field empty, for a plan that is not a member of a band.
void writeCsvRow(std::ostream &os, const Plan &p, long channel) {
  const si5351Plan_t &q = p.plan;
  if (channel >= 0) {
    os << channel;
  }
  os << "," << p.frequencyHz << ",";
  if (p.range != Range::None) {
    os << ratioText(q) << "," << q.a << "," << q.b << "," << q.c << "," << q.d << "," << p.rDivider
       << "," << q.fvco;
  } else {
    // Six commas stand for the seven empty fields from ratio to vco_hz, so the output columns keep
    // their places.
    os << ",,,,,,";
  }
  os << ",";
  // This test is separate from the range: a frequency can have a plan and still not run, and then
  // its plan fields are filled and the last three are empty.
  if (p.runs) {
    os << fixed(p.clk0.hz, 6) << "," << fixed(p.errorHz, 6) << "," << fixed(p.errorPpm, 6);
  } else {
    os << ",,";
  }
  os << "\n";
}

namespace {
// Errors are compared by magnitude, and the first of equal ones wins. The result is null when the
// band is empty or no channel runs; otherwise it points into the caller's vector and is valid only
// as long as that is unchanged.
const Plan *worstOf(const std::vector<Plan> &channels) {
  const Plan *worst = nullptr;
  for (const Plan &p : channels) {
    if (p.runs && (worst == nullptr || std::abs(p.errorHz) > std::abs(worst->errorHz))) {
      worst = &p;
    }
  }
  return worst;
}
}  // namespace

// The board a band is planned for, in words.
std::string boardLine() {
  // The channel count follows the active board, unlike kChannels, which is fixed by the build.
  const BoardProfile_t &b = board();
  return "board " + std::string(b.name) + ": crystal " + std::to_string(b.crystalHz) + " Hz (" +
         std::to_string(b.crystalLoadPf) + " pF), " + std::to_string(b.bandLowHz) + "-" +
         std::to_string(b.bandHighHz) + " Hz on " + std::to_string(b.rasterHz) + " Hz, " +
         std::to_string(boardChannels()) + " channels, start " + std::to_string(b.startHz) + " Hz";
}

void writeBandText(std::ostream &os, const std::vector<Plan> &channels) {
  os << boardLine() << "\n";
  char line[200];
  // The widths here repeat those of the row format below; change both together or the headings
  // drift from their columns.
  std::snprintf(line, sizeof line, "%3s  %9s  %-19s %4s  %10s  %17s  %10s  %10s\n", "k", "freq Hz",
                "PLL A ratio", "d", "VCO Hz", "output Hz", "error Hz", "error ppm");
  os << line;
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const Plan &p = channels[k];
    const si5351Plan_t &q = p.plan;
    // The strings behind these c_str() pointers are temporaries that live until the whole call
    // ends, so snprintf may read them, but the pointers must not be stored.
    std::snprintf(line, sizeof line, "%3zu  %9u  %-19s %4u  %10u  %17s  %10s  %10s\n", k,
                  p.frequencyHz, ratioText(q).c_str(), q.d, q.fvco,
                  p.runs ? fixed(p.clk0.hz, 6).c_str() : "does not run",
                  p.runs ? signedFixed(p.errorHz, 6).c_str() : "",
                  p.runs ? signedFixed(p.errorPpm, 6).c_str() : "");
    os << line;
  }
  // No summary line is written when no channel runs.
  if (const Plan *w = worstOf(channels)) {
    os << "worst error " << signedFixed(w->errorHz, 6) << " Hz (" << signedFixed(w->errorPpm, 6)
       << " ppm) at " << w->frequencyHz << " Hz; output divider R = 2 on every channel\n";
  }
}

void writeBandCsv(std::ostream &os, const std::vector<Plan> &channels) {
  writeCsvHeader(os);
  // The index in the vector is the channel number, so the caller must pass the channels in raster
  // order.
  for (std::size_t k = 0; k < channels.size(); ++k) {
    writeCsvRow(os, channels[k], static_cast<long>(k));
  }
}

nlohmann::ordered_json bandJson(const std::vector<Plan> &channels) {
  using json = nlohmann::ordered_json;
  json list = json::array();
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const Plan &p = channels[k];
    const si5351Plan_t &q = p.plan;
    list.push_back({{"channel", k},
                    {"frequency_hz", p.frequencyHz},
                    {"a", q.a},
                    {"b", q.b},
                    {"c", q.c},
                    {"d", q.d},
                    {"r_divider", p.rDivider},
                    {"vco_hz", q.fvco},
                    {"output_hz", p.runs ? json(p.clk0.hz) : json(nullptr)},
                    {"error_hz", p.runs ? json(p.errorHz) : json(nullptr)},
                    {"error_ppm", p.runs ? json(p.errorPpm) : json(nullptr)}});
  }
  json j;
  const BoardProfile_t &b = board();
  j["board"] = {{"name", b.name},
                {"crystal_hz", b.crystalHz},
                {"crystal_load_pf", b.crystalLoadPf},
                {"band_low_hz", b.bandLowHz},
                {"band_high_hz", b.bandHighHz},
                {"raster_hz", b.rasterHz},
                {"start_hz", b.startHz}};
  j["channels"] = list;
  const Plan *w = worstOf(channels);
  // The worst error keeps its sign, though it was chosen by magnitude.
  j["worst_error_hz"] = w != nullptr ? json(w->errorHz) : json(nullptr);
  j["worst_error_ppm"] = w != nullptr ? json(w->errorPpm) : json(nullptr);
  return j;
}

void writeRegmap(std::ostream &os, const Plan &p) {
  // What the firmware writes, where it writes (a script that loads the map
  // programs the chip as the firmware does); the chip's own value elsewhere.
  for (std::size_t r = 0; r < p.image.size(); ++r) {
    // Register 177 shows the difference: the firmware wrote 0xA0 and the chip reads back 0, so the
    // line is 0xB1,0xA0. The index is wider than a byte so that the loop can end after 255.
    os << hex2(static_cast<unsigned>(r)) << "," << hex2(p.written[r].value_or(p.image[r])) << "\n";
  }
}

}  // namespace tavrel::plan
