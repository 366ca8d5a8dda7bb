/*
 * Writes a run to a stream as one JSON document, piece by piece. The constructor writes the head
 * and leaves the events array open, each event adds one object to it, and finish closes the array
 * and adds the summary. The outer braces and commas are written by hand and only the small inner
 * objects go through the JSON library, so count_ decides the separators and finished_ stops output
 * after the end. Without a call to finish the document stays unclosed.
 */
#include "json_report.h"

#include <nlohmann/json.hpp>

namespace tavrel::emu {
namespace {

using Json = nlohmann::ordered_json;

// Texts come from the image (symbol names) and the command line: bytes that
// are not UTF-8 become U+FFFD instead of an exception or invalid output.
std::string dump(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Both arms are made Json because a number and a string literal have no common type for the
// conditional. A known 0 is written as 0, distinct from "unknown".
Json known(const std::optional<uint32_t> &v) { return v ? Json(*v) : Json("unknown"); }

Json clock(const JsonClock &c) {
  return Json{{"hz", c.hz},
              {"running", c.running},
              {"enabled", c.enabled},
              {"inverted", c.inverted},
              {"poweredDown", c.poweredDown}};
}

Json known(const std::optional<JsonClock> &c) { return c ? clock(*c) : Json("unknown"); }

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name; the return after
// it serves values outside the enumeration.
const char *jsonKindName(JsonEvent::Kind k) {
  switch (k) {
    case JsonEvent::Kind::Outputs:
      return "outputs";
    case JsonEvent::Kind::Frequency:
      return "frequency";
    case JsonEvent::Kind::Button:
      return "button";
    case JsonEvent::Kind::Warning:
      return "warning";
    case JsonEvent::Kind::Fault:
      return "fault";
    case JsonEvent::Kind::Terminal:
      return "terminal";
    case JsonEvent::Kind::Reset:
      return "reset";
    case JsonEvent::Kind::Chip:
      return "chip";
    case JsonEvent::Kind::Bus:
      return "bus";
    case JsonEvent::Kind::Unsettled:
      return "unsettled";
  }
  return "unknown";
}

// The stream is kept by reference and must outlive the report. The head ends right after the
// bracket, with no newline, so that an empty list can close as [].
JsonReport::JsonReport(std::ostream &os, const JsonRun &run) : os_(os) {
  os_ << "{\n  \"schema\": " << kSchema
      << ",\n  \"tool\": " << dump(Json{{"name", "tavrel-emu"}, {"version", run.version}})
      << ",\n  \"run\": " << dump(Json{{"image", run.image}, {"forSeconds", run.forSeconds}})
      << ",\n  \"events\": [";
}

void JsonReport::event(const JsonEvent &e) {
  if (finished_) return;
  Json j{{"t", e.t}, {"cycle", e.cycle}, {"kind", jsonKindName(e.kind)}};
  switch (e.kind) {
    // Unsettled takes its text and then falls into the clock fields shared with Outputs and
    // Frequency; "enabled" is added for Outputs alone.
    case JsonEvent::Kind::Unsettled:
      j["text"] = e.text;
      [[fallthrough]];
    case JsonEvent::Kind::Outputs:
    case JsonEvent::Kind::Frequency:
      if (e.kind == JsonEvent::Kind::Outputs) j["enabled"] = e.level;
      j["frequenza"] = known(e.frequenza);
      j["clk0"] = clock(e.clk0);
      j["clk1"] = clock(e.clk1);
      break;
    case JsonEvent::Kind::Button:
      j["pressed"] = e.level;
      break;
    case JsonEvent::Kind::Reset:
      j["text"] = e.text;
      break;
    case JsonEvent::Kind::Chip:
      j["present"] = e.level;
      j["text"] = e.text;
      break;
    case JsonEvent::Kind::Bus:
      j["heldLow"] = e.level;
      j["text"] = e.text;
      break;
    // Terminal adds its state and shares pc and text with the two kinds below, but leaves out the
    // address.
    case JsonEvent::Kind::Terminal:
      j["state"] = e.state;
      [[fallthrough]];
    case JsonEvent::Kind::Warning:
    case JsonEvent::Kind::Fault:
      j["pc"] = e.pc;
      if (e.kind != JsonEvent::Kind::Terminal) j["address"] = e.address;
      j["text"] = e.text;
      break;
  }
  // At most one of the two counts is written, and repeats wins if both are set. With repeats 3 the
  // event gains "repeats": 3 and the last time and cycle; with both 0 it gains none of these keys.
  if (e.repeats > 0 || e.notListed > 0) {
    j[e.repeats > 0 ? "repeats" : "notListed"] = e.repeats > 0 ? e.repeats : e.notListed;
    j["lastT"] = e.lastT;
    j["lastCycle"] = e.lastCycle;
  }
  // The comma goes before each event but the first, since it is not known when an event is written
  // whether another will follow.
  os_ << (count_ == 0 ? "\n    " : ",\n    ") << dump(j);
  ++count_;
}

// A second call does nothing, so the summary cannot be written twice.
void JsonReport::finish(const JsonSummary &s) {
  if (finished_) return;
  finished_ = true;
  const Json j{{"emulatedSeconds", s.emulatedSeconds},
               {"hostSeconds", s.hostSeconds},
               {"steps", s.steps},
               {"frequenza", known(s.frequenza)},
               {"chipAnswered", s.chipAnswered},
               {"chipPresent", s.chipPresent},
               {"clk0", known(s.clk0)},
               {"clk1", known(s.clk1)},
               {"dataTransfers", s.dataTransfers},
               {"probes", s.probes},
               {"terminal", s.terminal},
               {"warnings", s.warnings},
               {"stackBytesUsed", known(s.stackBytesUsed)},
               {"blocks", s.blocks},
               {"skippedCycles", s.skippedCycles}};
  os_ << (count_ == 0 ? "],\n" : "\n  ],\n") << "  \"summary\": " << dump(j) << "\n}\n";
  os_.flush();
}

}  // namespace tavrel::emu
