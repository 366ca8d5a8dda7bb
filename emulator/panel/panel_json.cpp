#include "panel_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>

namespace tavrel::emu::panel {
namespace {

using nlohmann::json;

json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json clock(const ClockView &c) {
  return {{"hz", number(c.hz)},
          {"running", c.running},
          {"enabled", c.enabled},
          {"inverted", c.inverted},
          {"poweredDown", c.poweredDown}};
}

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

json transfer(const TransferView &t) {
  json j = {{"n", t.n},
            {"t", secondsFromCycles(t.cycle)},
            {"kind", kindName(t.kind)},
            {"ack", t.ack},
            {"reg", t.reg},
            {"data", t.data},
            {"bytes", t.bytes}};
  if (t.clk0Hz) j["clk0"] = number(*t.clk0Hz);
  return j;
}

bool onlyKeys(const json &j, std::initializer_list<const char *> keys, std::string &error) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = it.key() == "client";
    for (const char *k : keys) known = known || it.key() == k;
    if (!known) {
      error = "unknown key '" + it.key() + "'";
      return false;
    }
  }
  for (const char *k : keys) {
    if (!j.contains(k)) {
      error = std::string("missing key '") + k + "'";
      return false;
    }
  }
  return true;
}

bool boolean(const json &j, const char *key, bool &out, std::string &error) {
  if (!j.at(key).is_boolean()) {
    error = std::string("'") + key + "' must be true or false";
    return false;
  }
  out = j.at(key).get<bool>();
  return true;
}

}  // namespace

const char *faultName(PanelInput::Fault f) {
  switch (f) {
    case PanelInput::Fault::ChipAbsent:
      return "chip-absent";
    case PanelInput::Fault::Nack:
      return "nack";
    case PanelInput::Fault::SdaStuck:
      return "sda-stuck";
  }
  return "?";
}

json snapshotJson(const PanelSnapshot &s, uint64_t seq, double hostLoad) {
  json recent = json::array();
  for (const TransferView &t : s.recent) recent.push_back(transfer(t));
  json sampled = nullptr;
  if (s.lastSample) {
    sampled = {{"t", secondsFromCycles(s.lastSample->cycle)}, {"level", s.lastSample->level}};
  }
  json unavailable = json::object();
  for (const auto &u : s.unavailable) unavailable[u.first] = u.second;
  json terminal = nullptr;
  if (!s.terminal.empty()) terminal = {{"name", s.terminal}, {"text", s.terminalText}};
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
       {{"chip-absent", s.chipAbsent}, {"nack", s.nackFromNow}, {"sda-stuck", s.sdaStuck}}},
      {"unavailable", unavailable},
      {"resets", {{"mcu", s.mcuResets}, {"power", s.powerCycles}}},
      {"terminal", terminal},
  };
}

bool validClientId(const std::string &id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_';
  });
}

bool parseInput(const std::string &body, PanelInput &out, std::string &error) {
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
    error = "'input' must be one of button, reset, power-cycle, fault";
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
  if (input == "button") {
    in.kind = PanelInput::Kind::Button;
    if (!onlyKeys(j, {"input", "pressed"}, error) || !boolean(j, "pressed", in.on, error))
      return false;
  } else if (input == "reset" || input == "power-cycle") {
    in.kind = input == "reset" ? PanelInput::Kind::Reset : PanelInput::Kind::PowerCycle;
    if (!onlyKeys(j, {"input"}, error)) return false;
  } else if (input == "fault") {
    in.kind = PanelInput::Kind::Fault;
    if (!onlyKeys(j, {"input", "fault", "on"}, error) || !boolean(j, "on", in.on, error))
      return false;
    const json &f = j.at("fault");
    bool known = false;
    for (auto k :
         {PanelInput::Fault::ChipAbsent, PanelInput::Fault::Nack, PanelInput::Fault::SdaStuck}) {
      if (f.is_string() && f.get<std::string>() == faultName(k)) {
        in.fault = k;
        known = true;
      }
    }
    if (!known) {
      error = "'fault' must be one of chip-absent, nack, sda-stuck";
      return false;
    }
  } else {
    error = "'input' must be one of button, reset, power-cycle, fault";
    return false;
  }
  out = in;
  return true;
}

}  // namespace tavrel::emu::panel
