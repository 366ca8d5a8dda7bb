// The JSON report read back by the JSON library: the documented keys and
// types for every event kind, "unknown" for what is not known, events on
// the stream as soon as they happen, and text of any bytes kept valid.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "json_report.h"

namespace tavrel::emu {
namespace {

using nlohmann::json;
using Kind = JsonEvent::Kind;

// One flag drives three fields: an enabled clock is also running and not powered down, a disabled
// one the reverse. Inversion stays off, so a test that needs it sets the field afterwards.
JsonClock clockOf(double hz, bool enabled) {
  JsonClock c;
  c.hz = hz;
  c.running = enabled;
  c.enabled = enabled;
  c.inverted = false;
  c.poweredDown = !enabled;
  return c;
}

// The time follows from the cycle at 16 MHz, so cycle 10800000 gives 10800000 / 16e6 = 0.675 s.
// Payload fields keep the defaults of JsonEvent until the test fills those its kind needs.
JsonEvent ev(Kind k, uint64_t cycle) {
  JsonEvent e;
  e.kind = k;
  e.cycle = cycle;
  e.t = static_cast<double>(cycle) / 16e6;
  return e;
}

// Works on objects only, since an array's iterator has no key. Comparing whole sets catches an
// extra key as well as a missing one, whatever the order in the document.
std::set<std::string> keysOf(const json &j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// The ASSERT leaves only this helper, not the calling test, so `where` must tell the clocks apart
// in the output.
void expectClock(const json &c, const std::string &where) {
  ASSERT_TRUE(c.is_object()) << where;
  EXPECT_EQ(keysOf(c),
            (std::set<std::string>{"hz", "running", "enabled", "inverted", "poweredDown"}))
      << where;
  EXPECT_TRUE(c["hz"].is_number()) << where;
  for (const char *b : {"running", "enabled", "inverted", "poweredDown"})
    EXPECT_TRUE(c[b].is_boolean()) << where;
}

TEST(JsonReport, EveryKindWithItsKeysAndTypes) {
  std::ostringstream os;
  JsonReport r(os, JsonRun{"9.8.7", "Tavrel.elf", 2.5});

  JsonEvent out = ev(Kind::Outputs, 10800000);
  // `level` is one field with a key per kind: it comes out as "enabled" here, "pressed" for a
  // button, "present" for the chip and "heldLow" for the bus.
  out.level = true;
  out.frequenza = 1359000;
  out.clk0 = clockOf(1359000.0, true);
  out.clk1 = clockOf(1359000.0, true);
  // Only clk1 is inverted, so the check on clk1 further down fails if the report writes clk0 in
  // its place.
  out.clk1.inverted = true;
  r.event(out);
  // clk1 is left unset here, yet its key is still expected in the event.
  JsonEvent freq = ev(Kind::Frequency, 13000000);
  freq.frequenza = 1368000;
  freq.clk0 = clockOf(1367999.9953, true);
  r.event(freq);
  // This cycle is lower than the one before (12800000 after 13000000). The checks by index below
  // therefore rely on the order of the calls, not on the cycles.
  JsonEvent button = ev(Kind::Button, 12800000);
  button.level = true;
  r.event(button);
  JsonEvent warn = ev(Kind::Warning, 5);
  warn.pc = 0x08000123;
  warn.address = 0x40021000;
  warn.text = "read of an unmodelled register";
  r.event(warn);
  JsonEvent fault = ev(Kind::Fault, 6);
  fault.pc = 0x08000200;
  fault.address = 0x30000000;
  fault.text = "read from unmapped memory";
  r.event(fault);
  JsonEvent term = ev(Kind::Terminal, 7);
  term.state = "Error_Handler";
  term.pc = 0x08000300;
  term.text = "spinning in Error_Handler";
  r.event(term);
  JsonEvent reset = ev(Kind::Reset, 8);
  reset.text = "MCU reset (pin): the Si5351 keeps its registers";
  r.event(reset);
  JsonEvent chip = ev(Kind::Chip, 9);
  chip.level = false;
  chip.text = "Si5351 stopped answering";
  r.event(chip);
  JsonEvent bus = ev(Kind::Bus, 10);
  bus.level = true;
  bus.text = "SDA held low";
  r.event(bus);

  JsonSummary s;
  s.emulatedSeconds = 2.5;
  s.hostSeconds = 0.125;
  s.steps = 3;
  s.frequenza = 1386000;
  s.chipAnswered = true;
  s.chipPresent = true;
  s.clk0 = clockOf(1386000.0, true);
  s.clk1 = clockOf(1386000.0, true);
  s.dataTransfers = 41;
  s.probes = 42;
  s.terminal = "Error_Handler";
  s.warnings = 1;
  s.stackBytesUsed = 424;
  s.blocks = 12345;
  s.skippedCycles = 4000000;
  // The text is parsed as a whole document only after this call, which writes the summary.
  r.finish(s);
  EXPECT_EQ(r.eventCount(), 9u);

  const json doc = json::parse(os.str());
  EXPECT_EQ(keysOf(doc), (std::set<std::string>{"schema", "tool", "run", "events", "summary"}));
  EXPECT_EQ(doc["schema"], JsonReport::kSchema);
  EXPECT_EQ(doc["tool"], (json{{"name", "tavrel-emu"}, {"version", "9.8.7"}}));
  EXPECT_EQ(doc["run"], (json{{"image", "Tavrel.elf"}, {"forSeconds", 2.5}}));

  const json &e = doc["events"];
  ASSERT_EQ(e.size(), 9u);
  const std::set<std::string> common{"t", "cycle", "kind"};
  // `extra` is taken by value so that the shared keys can be added to the copy and the full set
  // returned.
  auto with = [&](std::set<std::string> extra) {
    extra.insert(common.begin(), common.end());
    return extra;
  };
  EXPECT_EQ(keysOf(e[0]), with({"enabled", "frequenza", "clk0", "clk1"}));
  EXPECT_EQ(keysOf(e[1]), with({"frequenza", "clk0", "clk1"}));
  EXPECT_EQ(keysOf(e[2]), with({"pressed"}));
  EXPECT_EQ(keysOf(e[3]), with({"pc", "address", "text"}));
  EXPECT_EQ(keysOf(e[4]), with({"pc", "address", "text"}));
  EXPECT_EQ(keysOf(e[5]), with({"state", "pc", "text"}));
  EXPECT_EQ(keysOf(e[6]), with({"text"}));
  EXPECT_EQ(keysOf(e[7]), with({"present", "text"}));
  EXPECT_EQ(keysOf(e[8]), with({"heldLow", "text"}));
  // Same order as the r.event() calls above; a new event must be added at the same place in both,
  // and the counts of 9 raised.
  const char *kinds[] = {"outputs",  "frequency", "button", "warning", "fault",
                         "terminal", "reset",     "chip",   "bus"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(e[i]["kind"], kinds[i]);
    // A time must be written so that it reads back as a floating-point number, and a cycle as an
    // unsigned integer, however small they are.
    EXPECT_TRUE(e[i]["t"].is_number_float()) << i;
    EXPECT_TRUE(e[i]["cycle"].is_number_unsigned()) << i;
  }
  EXPECT_EQ(e[0]["cycle"], 10800000u);
  EXPECT_DOUBLE_EQ(e[0]["t"].get<double>(), 0.675);
  EXPECT_EQ(e[0]["enabled"], true);
  EXPECT_EQ(e[0]["frequenza"], 1359000);
  expectClock(e[0]["clk0"], "event 0 clk0");
  expectClock(e[0]["clk1"], "event 0 clk1");
  EXPECT_EQ(e[0]["clk1"]["inverted"], true);
  // Compared exactly, not within a tolerance: the report has to print enough digits for the same
  // double to come back.
  EXPECT_EQ(e[1]["clk0"]["hz"], 1367999.9953);
  EXPECT_EQ(e[2]["pressed"], true);
  // Addresses are plain JSON numbers, as JSON has no hexadecimal form; text such as "0x08000123"
  // would fail here.
  EXPECT_EQ(e[3]["pc"], 0x08000123u);
  EXPECT_EQ(e[3]["address"], 0x40021000u);
  EXPECT_EQ(e[4]["text"], "read from unmapped memory");
  EXPECT_EQ(e[5]["state"], "Error_Handler");
  EXPECT_EQ(e[6]["text"], "MCU reset (pin): the Si5351 keeps its registers");
  EXPECT_EQ(e[7]["present"], false);
  EXPECT_EQ(e[8]["heldLow"], true);

  const json &m = doc["summary"];
  // hostSeconds, warnings and blocks are checked only for being there; the values of the others
  // are compared below.
  EXPECT_EQ(keysOf(m), (std::set<std::string>{
                           "emulatedSeconds", "hostSeconds", "steps", "frequenza", "chipAnswered",
                           "chipPresent", "clk0", "clk1", "dataTransfers", "probes", "terminal",
                           "warnings", "stackBytesUsed", "blocks", "skippedCycles"}));
  EXPECT_EQ(m["emulatedSeconds"], 2.5);
  EXPECT_EQ(m["steps"], 3);
  EXPECT_EQ(m["frequenza"], 1386000);
  EXPECT_EQ(m["chipAnswered"], true);
  EXPECT_EQ(m["chipPresent"], true);
  expectClock(m["clk0"], "summary clk0");
  expectClock(m["clk1"], "summary clk1");
  EXPECT_EQ(m["dataTransfers"], 41);
  EXPECT_EQ(m["probes"], 42);
  EXPECT_EQ(m["terminal"], "Error_Handler");
  EXPECT_EQ(m["stackBytesUsed"], 424);
  EXPECT_EQ(m["skippedCycles"], 4000000);
}

TEST(JsonReport, UnknownValuesAreSaidSo) {
  std::ostringstream os;
  JsonReport r(os, JsonRun{"1", "stripped.elf", 1});
  JsonEvent out = ev(Kind::Outputs, 1);
  out.frequenza.reset();
  r.event(out);
  JsonSummary s;  // frequenza, stack use and the outputs of a silent chip not known
  // An answer from the chip is not enough to make the clocks known: with clk0 and clk1 unset they
  // must still read "unknown".
  s.chipAnswered = true;
  s.chipPresent = false;
  r.finish(s);
  const json doc = json::parse(os.str());
  // The same key holds a number when the value is known and a string when it is not, so a reader
  // of the report must look at the type first.
  EXPECT_EQ(doc["events"][0]["frequenza"], "unknown");
  EXPECT_EQ(doc["summary"]["frequenza"], "unknown");
  EXPECT_EQ(doc["summary"]["stackBytesUsed"], "unknown");
  // A terminal state left unset reads "none", not "unknown": that no such state was reached is
  // itself an answer.
  EXPECT_EQ(doc["summary"]["terminal"], "none");
  EXPECT_EQ(doc["summary"]["clk0"], "unknown");
  EXPECT_EQ(doc["summary"]["clk1"], "unknown");
  EXPECT_EQ(doc["summary"]["chipPresent"], false);
}

TEST(JsonReport, EventsReachTheStreamAsTheyHappen) {
  std::ostringstream os;
  JsonReport r(os, JsonRun{"1", "x.elf", 1});
  // Taken after the constructor, so that anything it writes is not counted as the first event's
  // output.
  std::size_t before = os.str().size();
  for (uint64_t i = 0; i < 3; ++i) {
    JsonEvent b = ev(Kind::Button, i);
    b.level = (i % 2) == 0;
    r.event(b);
    const std::string now = os.str();
    EXPECT_GT(now.size(), before);
    // The search text has no space after the colon, which ties this test to compact output. With
    // cycles 0 to 2 no number is the beginning of another, so a match is the right event.
    EXPECT_NE(now.find("\"cycle\":" + std::to_string(i)), std::string::npos) << i;
    before = now.size();
  }
  r.finish(JsonSummary{});
  r.event(ev(Kind::Button, 99));  // after the end: ignored, the document stays valid
  const json doc = json::parse(os.str());
  EXPECT_EQ(doc["events"].size(), 3u);
}

TEST(JsonReport, NoEventsIsAnEmptyList) {
  std::ostringstream os;
  JsonReport r(os, JsonRun{"1", "x.elf", 1});
  r.finish(JsonSummary{});
  const json doc = json::parse(os.str());
  EXPECT_TRUE(doc["events"].is_array());
  EXPECT_TRUE(doc["events"].empty());
}

TEST(JsonReport, AnyTextStaysValidJson) {
  const struct {
    // std::string and not a C string, because the last row holds a nul in the middle; its length
    // of 12 is given so that the text does not end there.
    std::string text;
    std::string back;
  } rows[] = {
      {"quote \" backslash \\ newline \n tab \t bell \x07",
       "quote \" backslash \\ newline \n tab \t bell \x07"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff\xfe bytes",
       "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},  // each invalid byte becomes U+FFFD
      {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12)},
  };
  for (const auto &row : rows) {
    std::ostringstream os;
    // The text also goes in as the image name, so both places that write a string are held to the
    // same escaping.
    JsonReport r(os, JsonRun{"1", row.text, 1});
    JsonEvent w = ev(Kind::Warning, 1);
    w.text = row.text;
    r.event(w);
    r.finish(JsonSummary{});
    // Declared outside the macro so that the parsed document is still there for the checks after
    // it.
    json doc;
    ASSERT_NO_THROW(doc = json::parse(os.str())) << os.str();
    EXPECT_EQ(doc["events"][0]["text"], row.back);
    EXPECT_EQ(doc["run"]["image"], row.back);
  }
}

TEST(JsonReport, LargeCountsExact) {
  std::ostringstream os;
  JsonReport r(os, JsonRun{"1", "x.elf", 1e6});
  r.event(ev(Kind::Button, 16000000000000ull));  // 10^6 s
  JsonSummary s;
  // 2^64 - 1, which a double cannot hold: a count passed through one would come back as 2^64 or
  // not fit at all.
  s.skippedCycles = 18446744073709551615ull;
  r.finish(s);
  const json doc = json::parse(os.str());
  EXPECT_EQ(doc["events"][0]["cycle"].get<uint64_t>(), 16000000000000ull);
  // 16000000000000 / 16e6 is exactly 1e6, so plain equality is right here.
  EXPECT_EQ(doc["events"][0]["t"].get<double>(), 1e6);
  EXPECT_EQ(doc["summary"]["skippedCycles"].get<uint64_t>(), 18446744073709551615ull);
}

}  // namespace
}  // namespace tavrel::emu
