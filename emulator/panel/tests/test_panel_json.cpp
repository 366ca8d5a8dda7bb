// The input the panel accepts from a page, and the snapshot's form.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "panel_json.h"

namespace tavrel::emu::panel {
namespace {

// Checks the panel's JSON boundary in both directions: request bodies turned into a PanelInput or
// refused with a message, and a PanelSnapshot turned into the JSON the page reads. The accept and
// refuse cases are tables run through one parameterized test each, so a new case is one more row.
// The snapshot tests fill the structure by hand and run no board, so they pin key names, null
// rules and register wording independently of the emulation.
struct BadInput {
  const char *body;
  // Matched as a substring, so a row fixes only the words that name the problem and the rest of
  // the message may change freely.
  const char *error;  // part of the message
};

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, AreRefusedNamingWhatIsWrong) {
  PanelInput in;
  // Preset so that a parser that fills in the kind before it finds the error is caught: for a
  // button body without 'pressed', the kind must still be Reset afterwards.
  in.kind = PanelInput::Kind::Reset;
  std::string error;
  EXPECT_FALSE(parseInput(GetParam().body, in, error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_EQ(in.kind, PanelInput::Kind::Reset) << "left as it was";
}

// The rows go from the outside in: text that does not parse, JSON that is not an object, the
// 'input' name, then the keys of that input. Keys are checked per input, so 'pressed' belongs to
// button but is unknown to reset, and 'reg' is taken with nack-register but not with nack. Values
// are not converted: 1 is not true, and 1.5 is not cut down to register 1.
INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    ::testing::Values(
        BadInput{"", "not JSON"}, BadInput{"{\"input\":", "not JSON"},
        BadInput{"[\"button\"]", "object"}, BadInput{"\"reset\"", "object"},
        BadInput{"{}", "'input'"}, BadInput{"{\"input\":7}", "'input'"},
        BadInput{"{\"input\":\"explode\"}", "'input' must be one of"},
        BadInput{"{\"input\":\"button\"}", "missing key 'pressed'"},
        BadInput{"{\"input\":\"button\",\"pressed\":1}", "'pressed' must be true or false"},
        BadInput{"{\"input\":\"button\",\"pressed\":\"true\"}", "'pressed' must be true or false"},
        BadInput{"{\"input\":\"button\",\"pressed\":true,\"hold\":5}", "unknown key 'hold'"},
        BadInput{"{\"input\":\"reset\",\"pressed\":true}", "unknown key 'pressed'"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"fire\",\"on\":true}", "'fault' must be one of"},
        BadInput{"{\"input\":\"fault\",\"fault\":1,\"on\":true}", "'fault' must be one of"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack\"}", "missing key 'on'"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack\",\"on\":null}",
                 "'on' must be true or false"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack-register\",\"on\":true}",
                 "missing key 'reg'"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack-register\",\"on\":true,\"reg\":256}",
                 "'reg' must be a register number"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack-register\",\"on\":true,\"reg\":1.5}",
                 "'reg' must be a register number"},
        BadInput{"{\"input\":\"fault\",\"fault\":\"nack\",\"on\":true,\"reg\":3}",
                 "unknown key 'reg'"},
        BadInput{"{\"input\":\"run\",\"speed\":3}", "'speed' must be 1, 10 or 0"},
        BadInput{"{\"input\":\"run\"}", "missing key 'speed'"},
        BadInput{"{\"input\":\"reset\",\"at\":-1}", "'at' must be an emulated time"},
        BadInput{"{\"input\":\"reset\",\"at\":\"soon\"}", "'at' must be an emulated time"},
        BadInput{"{\"input\":\"step\",\"n\":2}", "unknown key 'n'"},
        BadInput{"{\"input\":\"button\",\"pressed\":true,\"client\":\"a b\"}", "'client' must be"},
        BadInput{"{\"input\":\"button\",\"pressed\":true,\"client\":7}", "'client' must be"}));

struct GoodInput {
  const char *body;
  PanelInput::Kind kind;
  PanelInput::Fault fault;
  // Compared for buttons, where it carries 'pressed', and for faults, where it carries 'on'; in
  // other rows the value is a filler.
  bool on;
};

class GoodInputs : public ::testing::TestWithParam<GoodInput> {};

TEST_P(GoodInputs, AreRead) {
  PanelInput in;
  std::string error;
  ASSERT_TRUE(parseInput(GetParam().body, in, error)) << error;
  EXPECT_EQ(in.kind, GetParam().kind);
  // Rows of other kinds hold F::ChipAbsent only to fill the column, so comparing it there would
  // test nothing the body said.
  if (in.kind == PanelInput::Kind::Fault) {
    EXPECT_EQ(in.fault, GetParam().fault);
  }
  if (in.kind == PanelInput::Kind::Fault || in.kind == PanelInput::Kind::Button) {
    EXPECT_EQ(in.on, GetParam().on);
  }
}

using K = PanelInput::Kind;
using F = PanelInput::Fault;
// The second row puts 'pressed' before 'input' and blanks around the object, so neither key order
// nor outer whitespace may matter. This table checks kind, fault and on; the numbers in rows such
// as reg 177, speed 10 or at 2.5 only have to be accepted here.
INSTANTIATE_TEST_SUITE_P(
    Table, GoodInputs,
    ::testing::Values(
        GoodInput{"{\"input\":\"button\",\"pressed\":true}", K::Button, F::ChipAbsent, true},
        GoodInput{" {\"pressed\":false, \"input\":\"button\"} ", K::Button, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"reset\"}", K::Reset, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"power-cycle\"}", K::PowerCycle, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"chip-absent\",\"on\":true}", K::Fault,
                  F::ChipAbsent, true},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"nack\",\"on\":false}", K::Fault, F::Nack,
                  false},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"sda-stuck\",\"on\":true}", K::Fault,
                  F::SdaStuck, true},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"scl-low\",\"on\":true}", K::Fault, F::SclLow,
                  true},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"corrupt-read\",\"on\":false}", K::Fault,
                  F::CorruptRead, false},
        GoodInput{"{\"input\":\"fault\",\"fault\":\"nack-register\",\"on\":true,\"reg\":177}",
                  K::Fault, F::NackRegister, true},
        GoodInput{"{\"input\":\"power-loss\"}", K::PowerLoss, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"pause\"}", K::Pause, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"step\",\"client\":\"tab-1\"}", K::Step, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"run\",\"speed\":10}", K::Run, F::ChipAbsent, false},
        GoodInput{"{\"input\":\"reset\",\"at\":2.5}", K::Reset, F::ChipAbsent, false}));

// The values the newer inputs carry.
TEST(Inputs, CarryTheirRegisterTimeSpeedAndClient) {
  // One object is reused for all the parses on purpose, so a value left over from an earlier body
  // would show.
  PanelInput in;
  std::string error;
  ASSERT_TRUE(
      parseInput(R"({"input":"fault","fault":"nack-register","on":true,"reg":255})", in, error));
  // 255 is the highest register accepted; the refusal table has 256 just above it.
  EXPECT_EQ(in.reg, 255);
  ASSERT_TRUE(parseInput(R"({"input":"reset","at":2.5})", in, error));
  // Asserted, not expected, because the next check dereferences the optional.
  ASSERT_TRUE(in.at);
  EXPECT_EQ(*in.at, 2.5);
  ASSERT_TRUE(parseInput(R"({"input":"reset"})", in, error));
  // The parse before this one set 2.5, so a successful parse must also clear a time that the new
  // body does not give.
  EXPECT_FALSE(in.at);
  ASSERT_TRUE(parseInput(R"({"input":"run","speed":0})", in, error));
  EXPECT_EQ(in.speed, 0);
  ASSERT_TRUE(parseInput(R"({"input":"button","pressed":true,"client":"a-B_9"})", in, error));
  // Takes in lower and upper case, a hyphen, an underscore and a digit; the refusal table has an
  // id with a space.
  EXPECT_EQ(in.client, "a-B_9");
}

TEST(Snapshot, CarriesItsVersionAndWhatThePageShows) {
  PanelSnapshot s;
  s.cycle = cyclesFromMs(1500);
  s.clk0.hz = 1359000.0;
  s.clk0.running = s.clk0.enabled = true;
  s.clk0.poweredDown = false;
  s.frequenza = 1359000u;
  TransferView t;
  t.n = 7;
  t.reg = 3;
  t.data = {0x00};
  t.bytes = 1;
  t.ack = true;
  t.clk0Hz = 1359000.0;
  s.recent.push_back(t);
  s.terminal = "Error_Handler";
  // A list of pairs in the snapshot, but an object keyed by fault name in the JSON, as the lookup
  // below shows.
  s.unavailable.emplace_back("sda-stuck", "why");
  const auto j = snapshotJson(s, 42, 0.25);
  EXPECT_EQ(j["v"], kSnapshotVersion);
  EXPECT_EQ(j["seq"], 42);
  // Cycles leave as emulated seconds: 1500 ms becomes 1.5.
  EXPECT_DOUBLE_EQ(j["t"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(j["load"].get<double>(), 0.25);
  EXPECT_EQ(j["clk0"]["hz"], 1359000.0);
  EXPECT_EQ(j["clk0"]["enabled"], true);
  // clk1 was never touched, so this is the snapshot's default: an output counts as powered down
  // until told otherwise.
  EXPECT_EQ(j["clk1"]["poweredDown"], true);
  EXPECT_EQ(j["frequenza"], 1359000);
  EXPECT_EQ(j["bus"]["recent"][0]["reg"], 3);
  EXPECT_EQ(j["bus"]["recent"][0]["kind"], "write");
  EXPECT_EQ(j["bus"]["recent"][0]["clk0"], 1359000.0);
  EXPECT_EQ(j["terminal"]["name"], "Error_Handler");
  EXPECT_EQ(j["unavailable"]["sda-stuck"], "why");
  // No sample was set in this snapshot, so the level must be null and not false, which would read
  // as a released button.
  EXPECT_TRUE(j["button"]["sampled"].is_null());
  // Unknown values are null, not numbers.
  s.frequenza.reset();
  s.clk0.hz = std::numeric_limits<double>::quiet_NaN();
  // A negative load stands for unknown. The NaN must already be null in the JSON value itself,
  // since a NaN kept as a number would fail is_null.
  const auto k = snapshotJson(s, 43, -1);
  EXPECT_TRUE(k["frequenza"].is_null());
  EXPECT_TRUE(k["load"].is_null());
  EXPECT_TRUE(k["clk0"]["hz"].is_null());
}

// Registers 0-2 with their bits named as the chip's fact sheet names them:
// status b7 SYS_INIT, b6 LOL_B, b5 LOL_A, b4 LOS_CLKIN, b3 LOS_XTAL, b1:0
// the revision; the sticky status the same events with _STKY; the mask
// the same five events.
TEST(Snapshot, NamesTheBitsOfTheStatusStickyAndMaskRegisters) {
  PanelSnapshot s;
  s.chip.registers[0] = 0xA1;  // b7, b5, revision 1
  s.chip.registers[1] = 0x58;  // b6, b4, b3
  s.chip.registers[2] = 0x88;  // b7, b3
  const auto j = snapshotJson(s, 1, 0)["registers"];
  EXPECT_EQ(j["status"], 0xA1);
  using Names = std::vector<std::string>;
  // Names are listed from the highest bit down. The revision bits stay out of the list and come as
  // a number: 0xA1 gives b7, b5 and a low pair of 1.
  EXPECT_EQ(j["events"]["status"].get<Names>(), (Names{"SYS_INIT", "LOL_A"}));
  EXPECT_EQ(j["events"]["revision"], 1);
  EXPECT_EQ(j["events"]["sticky"].get<Names>(),
            (Names{"LOL_B_STKY", "LOS_CLKIN_STKY", "LOS_XTAL_STKY"}));
  EXPECT_EQ(j["events"]["mask"].get<Names>(), (Names{"SYS_INIT", "LOS_XTAL"}));
  std::map<int, std::string> text;
  // Gathered by register number, so the texts below are checked wherever their entries stand in
  // the list.
  for (const auto &d : j["described"]) text[d["reg"].get<int>()] = d["text"].get<std::string>();
  EXPECT_EQ(text[0], "SYS_INIT LOL_A high, revision 1");
  EXPECT_EQ(text[1], "LOL_B_STKY LOS_CLKIN_STKY LOS_XTAL_STKY set");
  EXPECT_EQ(text[2], "SYS_INIT LOS_XTAL masked");
  // Nothing set: said so, not left blank.
  s.chip.registers = {};
  const auto k = snapshotJson(s, 2, 0)["registers"];
  EXPECT_TRUE(k["events"]["sticky"].empty());
  // Indexed by position this time, so registers 0, 1 and 2 must be the first three entries, in
  // that order.
  EXPECT_EQ(k["described"][0]["text"], "no event high, revision 0");
  EXPECT_EQ(k["described"][1]["text"], "no event set");
  EXPECT_EQ(k["described"][2]["text"], "no event masked");
}

}  // namespace
}  // namespace tavrel::emu::panel
