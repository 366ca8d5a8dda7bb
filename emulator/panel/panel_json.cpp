/*
 * Converts between the panel's plain values and JSON in both directions. Outward, snapshotJson()
 * builds one object from a PanelSnapshot, with small helpers for the clocks, transfers, PLLs,
 * Multisynths and the register image. Inward, parseInput() turns a request body into a PanelInput,
 * checking the syntax, the kind of input, the exact set of keys and then the values, and stops at
 * the first problem with a message for the sender. Nothing here keeps state or touches the board,
 * so the functions depend on their arguments alone.
 */
#include "panel_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>

#include "si5351_decode.h"

namespace tavrel::emu::panel {
namespace {

using nlohmann::json;

// JSON has no literal for NaN or infinity, so a value that is not finite goes out as null. Readers
// of these fields must accept null as well as a number.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json clock(const ClockView &c) {
  return {{"hz", number(c.hz)},
          {"running", c.running},
          {"enabled", c.enabled},
          {"inverted", c.inverted},
          {"poweredDown", c.poweredDown}};
}

// The switch has no default, so a compiler can warn when a new kind is left out. The last return
// is reached only by a value outside the enum.
const char *kindName(TransferView::Kind k) {
  switch (k) {
    case TransferView::Kind::Probe:
      return "probe";
    case TransferView::Kind::Write:
      return "write";
    case TransferView::Kind::Read:
      return "read";
  }
  return "?";
}

// `bytes` can exceed the length of `data`, which holds at most kMaxBytes: a 20-byte write shows 8
// bytes and a count of 20.
json transfer(const TransferView &t) {
  json j = {{"n", t.n},
            {"t", secondsFromCycles(t.cycle)},
            {"kind", kindName(t.kind)},
            {"ack", t.ack},
            {"reg", t.reg},
            {"data", t.data},
            {"bytes", t.bytes}};
  // The key is left out when the transfer did not change CLK0, so an absent key and a null
  // (changed, but no finite frequency) mean different things.
  if (t.clk0Hz) j["clk0"] = number(*t.clk0Hz);
  return j;
}

json pll(const tavrel::sim::PllState &p) {
  return {{"ratio", number(p.ratio)},
          {"hz", number(p.hz)},
          {"inRange", p.inRange},
          {"p1", p.p1},
          {"p2", p.p2},
          {"p3", p.p3},
          {"resets", p.resets}};
}

// `r` is sent as the divider itself, not as the register code: code 0 gives 1, code 3 gives 8.
json multisynth(const tavrel::sim::MultisynthState &m) {
  return {{"ratio", number(m.ratio)},
          {"decodable", m.decodable},
          {"valid", m.valid},
          {"divBy4", m.divBy4},
          {"integer", m.integerMode},
          {"r", 1u << m.rCode},
          {"p1", m.p1},
          {"p2", m.p2},
          {"p3", m.p3}};
}

// PLL index 0 is A and any other value is shown as B. Unlike multisynth(), `r` is passed on as it
// stands, because rDiv is not shifted here.
json output(const tavrel::sim::ClockOutput &c) {
  return {{"hz", number(c.hz)},      {"running", c.running},
          {"enabled", c.enabled},    {"poweredDown", c.poweredDown},
          {"inverted", c.inverted},  {"pll", c.pll == 0 ? "A" : "B"},
          {"ms", number(c.msRatio)}, {"r", c.rDiv}};
}

// The register image, the status registers and the registers the firmware
// writes with what their values mean (the plan tool's decoding), the events
// of the status registers by name, and the blocks decoded.
json registers(const ChipView &c) {
  namespace si5351 = tavrel::sim::si5351;
  json described = json::array();
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int r = 0; r < 256; ++r) {
    const std::string text = tavrel::sim::describeRegister(static_cast<uint8_t>(r), c.registers[r]);
    // Registers without a description are skipped, so the list is sparse and each entry has to
    // carry its own register number.
    if (!text.empty()) described.push_back({{"reg", r}, {"value", c.registers[r]}, {"text", text}});
  }
  const auto events = [&c](uint8_t reg) {
    return tavrel::sim::statusEvents(reg, c.registers[reg]);
  };
  // The library reads a braced list as an object only when each element is a pair starting with a
  // string. That makes `events` an object, while the lists of blocks under `pll`, `ms` and `clk`
  // become arrays indexed by block number.
  return {{"image", c.registers},
          {"status", c.registers[si5351::kRegStatus]},
          {"events",
           {{"status", events(si5351::kRegStatus)},
            {"sticky", events(si5351::kRegStatusSticky)},
            {"mask", events(si5351::kRegStatusMask)},
            {"revision", tavrel::sim::statusRevision(c.registers[si5351::kRegStatus])}}},
          {"described", described},
          {"pll", {pll(c.pll[0]), pll(c.pll[1])}},
          {"ms", {multisynth(c.ms[0]), multisynth(c.ms[1]), multisynth(c.ms[2])}},
          {"clk", {output(c.clock[0]), output(c.clock[1]), output(c.clock[2])}}};
}

// Demands exactly the listed keys, plus an optional "client" whose value parseInput() has checked
// by then. `j` must be an object, since iterating by key fails on other types.
bool onlyKeys(const json &j, std::initializer_list<const char *> keys, std::string &error) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = it.key() == "client";
    for (const char *k : keys) known = known || it.key() == k;
    if (!known) {
      error = "unknown key '" + it.key() + "'";
      return false;
    }
  }
  // Every listed key is required, so {"input":"button"} fails here with "missing key 'pressed'".
  for (const char *k : keys) {
    if (!j.contains(k)) {
      error = std::string("missing key '") + k + "'";
      return false;
    }
  }
  return true;
}

// at() throws on a missing key, so onlyKeys() has to have passed first. Numbers and strings such
// as 1 or "true" are refused, not converted.
bool boolean(const json &j, const char *key, bool &out, std::string &error) {
  if (!j.at(key).is_boolean()) {
    error = std::string("'") + key + "' must be true or false";
    return false;
  }
  out = j.at(key).get<bool>();
  return true;
}

}  // namespace

// parseInput() matches the incoming fault against these strings and the server builds its merge
// keys from them. snapshotJson() spells the same names out by itself, so a rename has to be made
// in both places.
const char *faultName(PanelInput::Fault f) {
  switch (f) {
    case PanelInput::Fault::ChipAbsent:
      return "chip-absent";
    case PanelInput::Fault::Nack:
      return "nack";
    case PanelInput::Fault::SdaStuck:
      return "sda-stuck";
    case PanelInput::Fault::SclLow:
      return "scl-low";
    case PanelInput::Fault::CorruptRead:
      return "corrupt-read";
    case PanelInput::Fault::NackRegister:
      return "nack-register";
  }
  return "?";
}

// Optional values go out as null instead of being dropped, so the top-level keys are the same in
// each snapshot.
json snapshotJson(const PanelSnapshot &s, uint64_t seq, double hostLoad) {
  json recent = json::array();
  for (const TransferView &t : s.recent) recent.push_back(transfer(t));
  json sampled = nullptr;
  if (s.lastSample) {
    sampled = {{"t", secondsFromCycles(s.lastSample->cycle)}, {"level", s.lastSample->level}};
  }
  // Starts as an empty object so that the page gets {} and not null when every input is available.
  json unavailable = json::object();
  for (const auto &u : s.unavailable) unavailable[u.first] = u.second;
  json terminal = nullptr;
  if (!s.terminal.empty()) terminal = {{"name", s.terminal}, {"text", s.terminalText}};
  // Under `faults` most entries are booleans, but nack-register is the register number or null and
  // reset-at is a time in seconds or null. A negative load also becomes null.
  return {
      {"v", kSnapshotVersion},
      {"seq", seq},
      {"t", secondsFromCycles(s.cycle)},
      {"band",
       {{"board", s.band.board},
        {"low", s.band.lowHz},
        {"high", s.band.highHz},
        {"raster", s.band.rasterHz}}},
      {"load", hostLoad >= 0 ? number(hostLoad) : json(nullptr)},
      {"clk0", clock(s.clk0)},
      {"clk1", clock(s.clk1)},
      {"retuning", s.retuning},
      {"chip", {{"present", s.chipPresent}}},
      {"frequenza", s.frequenza ? json(*s.frequenza) : json(nullptr)},
      {"button",
       {{"pressed", s.buttonPressed},
        {"samples", s.samples},
        {"sampled", sampled},
        {"sampleApproximate", s.sampleApproximate}}},
      {"bus", {{"transfers", s.transfers}, {"probes", s.probes}, {"recent", recent}}},
      {"faults",
       {{"chip-absent", s.chipAbsent},
        {"nack", s.nackFromNow},
        {"sda-stuck", s.sdaStuck},
        {"scl-low", s.sclLow},
        {"corrupt-read", s.corruptReads},
        {"nack-register", s.nackRegister ? json(*s.nackRegister) : json(nullptr)},
        {"reset-at", s.resetAt ? json(secondsFromCycles(*s.resetAt)) : json(nullptr)}}},
      {"registers", registers(s.chip)},
      {"unavailable", unavailable},
      {"resets", {{"mcu", s.mcuResets}, {"power", s.powerCycles}, {"chip", s.chipPowerLosses}}},
      {"terminal", terminal},
  };
}

// An empty id is refused here, although a body without the key is accepted and leaves the client
// empty. The unsigned char parameter matters because isalnum() is undefined for negative values.
bool validClientId(const std::string &id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

// The result is built in a local and copied to `out` only at the end, so a refused body leaves the
// caller's value untouched.
bool parseInput(const std::string &body, PanelInput &out, std::string &error) {
  // With exceptions switched off, a syntax error yields a discarded value, which is tested next.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    error = "body is not JSON";
    return false;
  }
  if (!j.is_object()) {
    error = "body must be a JSON object";
    return false;
  }
  if (!j.contains("input") || !j.at("input").is_string()) {
    error =
        "'input' must be one of button, reset, power-cycle, power-loss, fault, run, pause, step";
    return false;
  }
  const std::string input = j.at("input").get<std::string>();
  PanelInput in;
  if (j.contains("client")) {
    const json &c = j.at("client");
    if (!c.is_string() || !validClientId(c.get<std::string>())) {
      error = "'client' must be 1 to 64 letters, digits, '-' or '_'";
      return false;
    }
    in.client = c.get<std::string>();
  }
  const char *kInputs =
      "'input' must be one of button, reset, power-cycle, power-loss, fault, run, pause, step";
  if (input == "button") {
    in.kind = PanelInput::Kind::Button;
    // The order counts: onlyKeys() proves that "pressed" exists before boolean() reads it.
    if (!onlyKeys(j, {"input", "pressed"}, error) || !boolean(j, "pressed", in.on, error))
      return false;
  } else if (input == "reset" && j.contains("at")) {
    in.kind = PanelInput::Kind::Reset;
    if (!onlyKeys(j, {"input", "at"}, error)) return false;
    const json &at = j.at("at");
    // is_number() comes first because reading a string as a double would throw. The upper bound of
    // 1e6 s is 1.6e13 cycles at 16 MHz, far inside 64 bits.
    if (!at.is_number() || !std::isfinite(at.get<double>()) || at.get<double>() < 0 ||
        at.get<double>() > 1e6) {
      error = "'at' must be an emulated time in seconds, 0 to 1000000";
      return false;
    }
    in.at = at.get<double>();
  } else if (input == "reset" || input == "power-cycle" || input == "power-loss" ||
             input == "pause" || input == "step") {
    in.kind = input == "reset"         ? PanelInput::Kind::Reset
              : input == "power-cycle" ? PanelInput::Kind::PowerCycle
              : input == "power-loss"  ? PanelInput::Kind::PowerLoss
              : input == "pause"       ? PanelInput::Kind::Pause
                                       : PanelInput::Kind::Step;
    if (!onlyKeys(j, {"input"}, error)) return false;
  } else if (input == "run") {
    in.kind = PanelInput::Kind::Run;
    if (!onlyKeys(j, {"input", "speed"}, error)) return false;
    const json &v = j.at("speed");
    // Comparing doubles exactly is sound here since 0, 1 and 10 have exact representations; 1 and
    // 1.0 both pass, 2 does not.
    if (!v.is_number() || (v.get<double>() != 1 && v.get<double>() != 10 && v.get<double>() != 0)) {
      error = "'speed' must be 1, 10 or 0 (as fast as the host can)";
      return false;
    }
    in.speed = v.get<double>();
  } else if (input == "fault") {
    in.kind = PanelInput::Kind::Fault;
    // `f` stays null when the key is missing. The fault is looked up before the keys are checked
    // because the name decides whether "reg" is allowed.
    const json *f = j.contains("fault") ? &j.at("fault") : nullptr;
    bool known = false;
    for (auto k : {PanelInput::Fault::ChipAbsent, PanelInput::Fault::Nack,
                   PanelInput::Fault::SdaStuck, PanelInput::Fault::SclLow,
                   PanelInput::Fault::CorruptRead, PanelInput::Fault::NackRegister}) {
      if (f && f->is_string() && f->get<std::string>() == faultName(k)) {
        in.fault = k;
        known = true;
      }
    }
    const bool withReg = known && in.fault == PanelInput::Fault::NackRegister;
    // The keys are checked before `known`, so a body without "fault" is told that the key is
    // missing and does not get the list of names.
    if (withReg ? !onlyKeys(j, {"input", "fault", "on", "reg"}, error)
                : !onlyKeys(j, {"input", "fault", "on"}, error)) {
      return false;
    }
    if (!boolean(j, "on", in.on, error)) return false;
    if (!known) {
      error =
          "'fault' must be one of chip-absent, nack, sda-stuck, scl-low, corrupt-read, "
          "nack-register";
      return false;
    }
    // "reg" is required for switching the fault off as well as on. 3.0 is refused as not an
    // integer, and an unsigned value too large for int64_t turns negative and fails the range
    // test.
    if (withReg) {
      const json &r = j.at("reg");
      if (!r.is_number_integer() || r.get<int64_t>() < 0 || r.get<int64_t>() > 255) {
        error = "'reg' must be a register number, 0 to 255";
        return false;
      }
      in.reg = static_cast<uint8_t>(r.get<int64_t>());
    }
  } else {
    error = kInputs;
    return false;
  }
  out = in;
  return true;
}

}  // namespace tavrel::emu::panel
