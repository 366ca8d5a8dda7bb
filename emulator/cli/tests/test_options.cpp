// The command line of tavrel-emu: values that are accepted come out as the
// board's records with the times in core cycles (16 per microsecond);
// everything else is refused with exit status 2 and a message naming the
// option and the value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "options.h"

namespace tavrel::emu {
namespace {

using tavrel::sim::Si5351Fault;
using Kind = Si5351Fault::Kind;
using Args = std::vector<std::string>;

// The pointers in argv borrow from `args`, which is often a temporary that dies with the calling
// statement. The result is read after that, so it must own its strings.
ParsedOptions parse(const Args &args) {
  std::vector<const char *> argv{"tavrel-emu"};
  for (const std::string &a : args) argv.push_back(a.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

// Only for failure messages: the words are joined by spaces without quoting, so an argument that
// holds a space cannot be told from two.
std::string joined(const Args &args) {
  std::string s;
  for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// --- Durations -------------------------------------------------------------

struct DurationRow {
  const char *text;
  // For example 700ms is 700000 us at 16 cycles each, 11200000.
  uint64_t cycles;
};

TEST(Duration, AcceptedFormsInCoreCycles) {
  // Rounding is to the nearest cycle with halves going up: 0.00000003125 s times 16000000 is 0.5
  // and gives 1. The limit itself is allowed, and 999999999999.9999us, a fraction of a cycle below
  // it, rounds onto it.
  const DurationRow rows[] = {
      {"10s", 160000000},
      {"700ms", 11200000},
      {"2.5", 40000000},
      {"250us", 4000},
      {"0", 0},
      {"0s", 0},
      {"1.5ms", 24000},
      {"62.5us", 1000},
      {"0.0000000625", 1},          // one cycle
      {"0.00000003125", 1},         // half a cycle rounds up
      {"0.0000000312499", 0},       // just under half a cycle
      {"0.03125us", 1},             // half a cycle in microseconds
      {"1000000", 16000000000000},  // the longest run
      {"1000000.000000000000000", 16000000000000},
      {"999999999999.9999us", 16000000000000},   // rounds to the limit
      {"000000000000000000000010s", 160000000},  // leading zeros are not digits of size
  };
  for (const DurationRow &r : rows) {
    std::string why;
    const auto d = parseDuration(r.text, why);
    ASSERT_TRUE(d.has_value()) << r.text << ": " << why;
    EXPECT_EQ(*d, r.cycles) << r.text;
  }
}

// Shared by the duration and the window tests. `why` is only a part of the message, so the wording
// around it may change freely.
struct BadRow {
  const char *text;
  const char *why;  // part of the message
};

TEST(Duration, RefusedWithTheReason) {
  // Reading takes digits first and calls the rest the unit, which is why "0x10" is a zero with the
  // unit 'x10' and "1e3" a one with the unit 'e3'. The sign is judged before the value, so "-0" is
  // refused as well. The limit applies to the exact value, before rounding to cycles. 4294967296
  // is 2^32, which would wrap to 0 in 32 bits.
  const BadRow rows[] = {
      {"", "empty"},
      {"-1", "negative"},
      {"-0", "negative"},
      {"nan", "not a duration"},
      {"inf", "not a duration"},
      {"+1", "not a duration"},
      {".5", "not a duration"},
      {"1.", "not a duration"},
      {" 1", "not a duration"},
      {"0x10", "unknown unit 'x10'"},
      {"1e3", "unknown unit 'e3'"},
      {"1 s", "unknown unit ' s'"},
      {"1s ", "unknown unit 's '"},
      {"1,5", "unknown unit ',5'"},
      {"10min", "unknown unit 'min'"},
      {"1s2", "unknown unit 's2'"},
      {"1000001", "more than 10^6 s"},
      {"1000000.000000000001", "more than 10^6 s"},   // over by less than a cycle, still over
      {"1000000.0000000000001", "more than 10^6 s"},  // over below a picosecond
      {"1000000001ms", "more than 10^6 s"},
      {"4294967296", "more than 10^6 s"},
      {"99999999999999999999999999", "more than 10^6 s"},
  };
  for (const BadRow &r : rows) {
    // A new string for each row, so that a message from the row before cannot satisfy this one.
    std::string why;
    EXPECT_FALSE(parseDuration(r.text, why).has_value()) << r.text;
    EXPECT_NE(why.find(r.why), std::string::npos) << r.text << " -> " << why;
  }
}

TEST(Window, RangesAndOpenEnds) {
  // An open end is stored as kNoEvent, not as the length of the run: parseWindow sees only the
  // text and does not know how long the run is.
  struct Row {
    const char *text;
    uint64_t from, until;
  } rows[] = {
      {"0.7s-5s", 11200000, 80000000},
      {"0s-", 0, kNoEvent},
      {"1-2", 16000000, 32000000},
      {"250us-251us", 4000, 4016},
      {"999999s-1000000s", 15999984000000, 16000000000000},
  };
  for (const Row &r : rows) {
    std::string why;
    const auto w = parseWindow(r.text, why);
    ASSERT_TRUE(w.has_value()) << r.text << ": " << why;
    EXPECT_EQ(w->from, r.from) << r.text;
    EXPECT_EQ(w->until, r.until) << r.text;
  }
  // Ends are compared as times, not as text: in "1s-1000ms" both are 16000000 cycles, so the range
  // is empty and refused. A leading '-' is reported as such and not as a negative duration, since
  // the dash is the separator here.
  const BadRow bad[] = {
      {"5s-1s", "ends at or before it starts"},
      {"1s-1s", "ends at or before it starts"},
      {"1s-1000ms", "ends at or before it starts"},
      {"-1s", "starts with '-'"},
      {"1s", "not a time range"},
      {"", "not a time range"},
      {"1s-2s-3s", "more than one '-'"},
      {"1s--", "more than one '-'"},
      {"a-2s", "start 'a'"},
      {"1s-b", "end 'b'"},
      {"-", "starts with '-'"},
  };
  for (const BadRow &r : bad) {
    std::string why;
    EXPECT_FALSE(parseWindow(r.text, why).has_value()) << r.text;
    EXPECT_NE(why.find(r.why), std::string::npos) << r.text << " -> " << why;
  }
}

// --- Whole command lines -----------------------------------------------------

Si5351Fault fault(Kind k, uint32_t n = 0, bool onward = false, uint8_t mask = 0xFF,
                  uint8_t reg = 0) {
  // The parameter defaults are the values the parser must leave where a fault does not use a
  // field: "nack-at=3" has register 0 and mask 0xFF, and "corrupt-read=9" without a mask corrupts
  // with 0xFF.
  Si5351Fault f;
  f.kind = k;
  f.n = n;
  f.onward = onward;
  f.mask = mask;
  f.reg = reg;
  return f;
}

// Compares field by field with EXPECT, so one failure shows every field that differs and not just
// the first.
void expectFault(const Si5351Fault &got, const Si5351Fault &want, const std::string &where) {
  EXPECT_EQ(got.kind, want.kind) << where;
  EXPECT_EQ(got.n, want.n) << where;
  EXPECT_EQ(got.onward, want.onward) << where;
  EXPECT_EQ(got.mask, want.mask) << where;
  EXPECT_EQ(got.reg, want.reg) << where;
}

struct GoodLine {
  Args args;
  // Gets the parsed options and the joined command line, which each check prints on failure. An
  // ASSERT inside the function leaves only that function; the test goes on with the next row.
  std::function<void(const EmuOptions &, const std::string &)> check;
};

TEST(CommandLine, AcceptedLinesFillTheRecords) {
  const GoodLine rows[] = {
      {{"Tavrel.elf"},
       [](const EmuOptions &o, const std::string &w) {
         EXPECT_EQ(o.image, "Tavrel.elf") << w;
         // The run length when --for is absent: 10 x 16000000 cycles. Later rows that give no
         // --for are limited by it too.
         EXPECT_EQ(o.duration, 160000000u) << w;  // 10 s
         EXPECT_EQ(o.board.chipFault.kind, Kind::None) << w;
         // Fast forward is on unless --no-fast-forward turns it off.
         EXPECT_TRUE(o.board.fastForward) << w;
         // Apart from traceI2c these are optionals, so false here means that the option was not
         // given, not that it was given as zero or empty.
         EXPECT_FALSE(o.traceI2c || o.jsonPath || o.vcdPath || o.vcdWindow || o.serve ||
                      o.board.crystalHz)
             << w;
       }},
      {{"Tavrel.elf", "--for", "2s", "--hold", "1s-2s", "--bus", "scl-low=0.5s-2s"},
       [](const EmuOptions &o, const std::string &w) {  // ending with the run is inside it
         // A window may end exactly where the run ends but may not start there: with the same run
         // length "2s-" is among the refused lines below.
         ASSERT_EQ(o.board.holds.size(), 1u) << w;
         EXPECT_EQ(o.board.holds[0].release, 32000000u) << w;
         ASSERT_EQ(o.board.sclLow.size(), 1u) << w;
       }},
      {{"Tavrel.elf", "--for", "3600s", "--vcd", "a.vcd", "--vcd-window", "0s-"},
       [](const EmuOptions &o, const std::string &w) {  // a long capture, asked for
         // The window is what makes this line acceptable: the same 3600s capture without
         // --vcd-window is refused.
         ASSERT_TRUE(o.vcdWindow) << w;
         EXPECT_EQ(o.vcdWindow->from, 0u) << w;
       }},
      {{"Tavrel.elf", "--crystal", "24000150"},
       [](const EmuOptions &o, const std::string &w) {
         EXPECT_EQ(o.board.crystalHz, std::optional<uint32_t>(24000150u)) << w;
       }},
      {{"Tavrel.elf", "--crystal=10000000"},
       [](const EmuOptions &o, const std::string &w) {
         // The lowest crystal accepted; 9999999 is refused further down.
         EXPECT_EQ(o.board.crystalHz, std::optional<uint32_t>(10000000u)) << w;
       }},
      {{"--for=2s", "Tavrel.elf", "--hold", "0.8s-", "--hold=1s-1.5s"},
       [](const EmuOptions &o, const std::string &w) {
         // Options may come before the image, and a value may follow after a space or after '='.
         EXPECT_EQ(o.duration, 32000000u) << w;
         // Repeated holds are kept separately in the order given, even though the second lies
         // inside the open first one; nothing is merged or sorted.
         ASSERT_EQ(o.board.holds.size(), 2u) << w;
         EXPECT_EQ(o.board.holds[0].press, 12800000u) << w;
         EXPECT_EQ(o.board.holds[0].release, kNoEvent) << w;
         EXPECT_EQ(o.board.holds[1].press, 16000000u) << w;
         EXPECT_EQ(o.board.holds[1].release, 24000000u) << w;
       }},
      {{"Tavrel.elf", "--chip", "absent"},
       [](const EmuOptions &o, const std::string &w) {
         // A bare "absent" is a fault for the whole run and goes into chipFault. Only the form
         // with a time range fills chipAbsent.
         expectFault(o.board.chipFault, fault(Kind::Absent), w);
         EXPECT_TRUE(o.board.chipFaults.empty() && o.board.chipAbsent.empty()) << w;
       }},
      // The first numbered fault is chipFault, the others follow in order.
      {{"Tavrel.elf",    "--chip",
        "nack-at=3",     "--chip",
        "nack-from=7",   "--chip",
        "nack-reg=0xB1", "--chip",
        "nack-reg=183",  "--chip=nack-address=2",
        "--chip",        "nack-register=5-",
        "--chip",        "nack-data=4294967295-",
        "--chip",        "corrupt-read=9",
        "--chip",        "corrupt-read=10:0x0f",
        "--chip",        "corrupt-read=11:1",
        "--chip",        "corrupt-read=12-",
        "--chip",        "corrupt-read=13-:0x80"},
       [](const EmuOptions &o, const std::string &w) {
         // The first fault sits in its own field, so a reader of the options has to look at
         // chipFault and then at the list.
         expectFault(o.board.chipFault, fault(Kind::NackAt, 3), w);
         // In command-line order, without the first. A register may be hexadecimal or decimal:
         // 0xB1 is 177. A '-' after the number sets `onward`, and a mask follows a colon, so
         // "13-:0x80" is transaction 13 and later with mask 0x80. 4294967295 is the largest number
         // the 32-bit field holds.
         const Si5351Fault want[] = {
             fault(Kind::NackFrom, 7),
             fault(Kind::NackReg, 0, false, 0xFF, 177),
             fault(Kind::NackReg, 0, false, 0xFF, 183),
             fault(Kind::NackAddress, 2),
             fault(Kind::NackRegister, 5, true),
             fault(Kind::NackData, 4294967295u, true),
             fault(Kind::CorruptRead, 9, false, 0xFF),
             fault(Kind::CorruptRead, 10, false, 0x0F),
             fault(Kind::CorruptRead, 11, false, 0x01),
             fault(Kind::CorruptRead, 12, true, 0xFF),
             fault(Kind::CorruptRead, 13, true, 0x80),
         };
         // Guards the indexing below: with a different count the function returns here.
         ASSERT_EQ(o.board.chipFaults.size(), std::size(want)) << w;
         for (std::size_t i = 0; i < std::size(want); ++i) {
           expectFault(o.board.chipFaults[i], want[i], w + " #" + std::to_string(i));
         }
       }},
      {{"Tavrel.elf", "--chip", "absent=0-1.5s", "--chip", "absent=3s-", "--chip", "power-loss=2s",
        "--chip", "power-loss=4500ms"},
       [](const EmuOptions &o, const std::string &w) {
         // Timed absences and power losses have lists of their own and do not use up the place of
         // the first numbered fault.
         EXPECT_EQ(o.board.chipFault.kind, Kind::None) << w;
         ASSERT_EQ(o.board.chipAbsent.size(), 2u) << w;
         // Each end carries its own unit, and a number without one is in seconds: "0-1.5s" runs
         // from 0 to 24000000.
         EXPECT_EQ(o.board.chipAbsent[0].from, 0u) << w;
         EXPECT_EQ(o.board.chipAbsent[0].until, 24000000u) << w;
         EXPECT_EQ(o.board.chipAbsent[1].from, 48000000u) << w;
         EXPECT_EQ(o.board.chipAbsent[1].until, kNoEvent) << w;
         // 4500ms is 4500 x 16000 = 72000000 cycles.
         EXPECT_EQ(o.board.chipPowerLoss, (std::vector<uint64_t>{32000000u, 72000000u})) << w;
       }},
      {{"Tavrel.elf", "--bus", "sda-low=1s-1.2s", "--bus", "scl-low=2s-", "--bus", "sda-low=5s-6s",
        "--reset", "3s", "--reset=7.25s"},
       [](const EmuOptions &o, const std::string &w) {
         // The two sda-low windows have an scl-low one between them on the line; each wire
         // collects its own and keeps their order.
         ASSERT_EQ(o.board.sdaLow.size(), 2u) << w;
         EXPECT_EQ(o.board.sdaLow[0].from, 16000000u) << w;
         EXPECT_EQ(o.board.sdaLow[0].until, 19200000u) << w;
         EXPECT_EQ(o.board.sdaLow[1].from, 80000000u) << w;
         ASSERT_EQ(o.board.sclLow.size(), 1u) << w;
         EXPECT_EQ(o.board.sclLow[0].until, kNoEvent) << w;
         // 7.25 s is 116000000 cycles. Both ways of writing the option add to the same list.
         EXPECT_EQ(o.board.mcuResets, (std::vector<uint64_t>{48000000u, 116000000u})) << w;
       }},
      {{"Tavrel.elf", "--board", "hsi-never-ready", "--board", "vos-never-settles",
        "--no-fast-forward", "--trace", "i2c"},
       [](const EmuOptions &o, const std::string &w) {
         // Each --board names one fault and sets one flag; the flag that was not named must stay
         // false.
         EXPECT_TRUE(o.board.hsiNeverReady && o.board.vosNeverSettles) << w;
         EXPECT_FALSE(o.board.clockSwitchNeverCompletes) << w;
         EXPECT_FALSE(o.board.fastForward) << w;
         EXPECT_TRUE(o.traceI2c) << w;
       }},
      {{"Tavrel.elf", "--json", "-", "--vcd=bus.vcd", "--vcd-window", "0.5s-"},
       [](const EmuOptions &o, const std::string &w) {
         // "-" is kept as the path as it stands. --vcd does not accept it: see the refused lines.
         EXPECT_EQ(o.jsonPath.value_or(""), "-") << w;
         EXPECT_EQ(o.vcdPath.value_or(""), "bus.vcd") << w;
         ASSERT_TRUE(o.vcdWindow) << w;
         EXPECT_EQ(o.vcdWindow->from, 8000000u) << w;
         // The window was left open, and the options keep it so instead of cutting it to the 10 s
         // run.
         EXPECT_EQ(o.vcdWindow->until, kNoEvent) << w;
       }},
      // --serve takes no value when the image comes first.
      {{"Tavrel.elf", "--serve"},
       [](const EmuOptions &o, const std::string &w) {
         // A bare --serve still fills the optional, with the default address. The image has to
         // come first, since a word after --serve is taken as its value, as the refused "--serve
         // Tavrel.elf" shows.
         ASSERT_TRUE(o.serve) << w;
         EXPECT_EQ(o.serve->host, "127.0.0.1") << w;
         EXPECT_EQ(o.serve->port, 8351) << w;
         EXPECT_EQ(o.image, "Tavrel.elf") << w;
       }},
      {{"--serve=0.0.0.0:0", "Tavrel.elf"},
       [](const EmuOptions &o, const std::string &w) {
         ASSERT_TRUE(o.serve) << w;
         EXPECT_EQ(o.serve->host, "0.0.0.0") << w;
         // Port 0 is accepted here. Joining the value with '=' also lets the image follow the
         // option.
         EXPECT_EQ(o.serve->port, 0) << w;
       }},
      {{"Tavrel.elf", "--serve", "[::1]:65535"},
       [](const EmuOptions &o, const std::string &w) {
         ASSERT_TRUE(o.serve) << w;
         // The brackets belong to the written form only and are not part of the stored host; 65535
         // is the highest port.
         EXPECT_EQ(o.serve->host, "::1") << w;
         EXPECT_EQ(o.serve->port, 65535) << w;
       }},
      {{"Tavrel.elf", "--serve", "localhost:8000"},
       [](const EmuOptions &o, const std::string &w) {
         // The name is stored as typed and not turned into an address at this stage.
         EXPECT_EQ(o.serve->host, "localhost") << w;
       }},
      // An image whose name starts with '-', after "--".
      {{"--for", "1s", "--", "-odd.elf"},
       [](const EmuOptions &o, const std::string &w) { EXPECT_EQ(o.image, "-odd.elf") << w; }},
      // A time just inside the run.
      {{"Tavrel.elf", "--for", "2s", "--reset", "1.9999999s"},
       [](const EmuOptions &o, const std::string &w) {
         // 1.9999999 s rounds to 31999998 cycles, below the 32000000 of the run; a reset at the
         // end itself is refused.
         EXPECT_EQ(o.board.mcuResets.size(), 1u) << w;
       }},
  };
  for (const GoodLine &r : rows) {
    const std::string w = joined(r.args);
    const ParsedOptions p = parse(r.args);
    // Stops the test, as the options of a refused line mean nothing to the checks. The text holds
    // the reason for the refusal, so it is printed.
    ASSERT_EQ(p.action, ParsedOptions::Action::Run) << w << "\n" << p.text;
    EXPECT_EQ(p.exitCode, 0) << w;
    r.check(p.options, w);
  }
}

// The parts are searched for one by one, in no fixed order, so a row fixes what the message must
// name but not its full wording.
struct BadLine {
  Args args;
  std::vector<std::string> message;  // each part must appear
};

TEST(CommandLine, RefusedLinesNameTheOptionAndValue) {
  // Most rows fix the form of the message, the option followed by the value in quotes. Limits are
  // checked in cycles: 0.00000003 s is 0.48 of a cycle, rounds to 0 and is too short. Repeats are
  // also found by time, so "1s" and "1000ms" count as the same reset. Rows without --for run for
  // the default 10 s, which is why "10s-11s" starts too late.
  const BadLine rows[] = {
      {{}, {"no image given"}},
      {{"--for", "1s"}, {"no image given"}},
      {{"a.elf", "b.elf"}, {"more than one image", "'a.elf'", "'b.elf'"}},
      {{"Tavrel.elf", "--bogus"}, {"unknown option '--bogus'"}},
      {{"Tavrel.elf", "--bogus=1"}, {"unknown option '--bogus=1'"}},
      {{"Tavrel.elf", "-x"}, {"unknown option '-x'"}},
      {{"Tavrel.elf", "--for"}, {"--for"}},
      {{"Tavrel.elf", "--for", "2s", "--for=3s"}, {"--for", "given 2 times", "'2s'", "'3s'"}},
      {{"Tavrel.elf", "--for", "0"}, {"--for '0'", "shorter than one core cycle"}},
      {{"Tavrel.elf", "--for", "0.00000003"},
       {"--for '0.00000003'", "shorter than one core cycle"}},
      {{"Tavrel.elf", "--for", "-5s"}, {"--for '-5s'", "negative"}},
      {{"Tavrel.elf", "--for", "nan"}, {"--for 'nan'", "not a duration"}},
      {{"Tavrel.elf", "--for", "2e6"}, {"--for '2e6'", "unknown unit 'e6'"}},
      {{"Tavrel.elf", "--for", "1000001s"}, {"--for '1000001s'", "more than 10^6 s"}},
      {{"Tavrel.elf", "--hold", "soon"}, {"--hold 'soon'", "not a time range"}},
      {{"Tavrel.elf", "--hold", "5s-1s"}, {"--hold '5s-1s'", "ends at or before it starts"}},
      {{"Tavrel.elf", "--for", "2s", "--hold", "2s-"},
       {"--hold '2s-'", "end of the run (--for 2s)"}},
      {{"Tavrel.elf", "--hold", "10s-11s"}, {"--hold '10s-11s'", "end of the run (--for 10s)"}},
      {{"Tavrel.elf", "--chip", "absnet"}, {"--chip 'absnet'", "not a fault"}},
      {{"Tavrel.elf", "--chip", "nack=3"}, {"--chip 'nack=3'", "unknown fault 'nack'"}},
      {{"Tavrel.elf", "--chip", "nack-at=0"}, {"--chip 'nack-at=0'", "1 to 4294967295"}},
      {{"Tavrel.elf", "--chip", "nack-at=4294967296"},
       {"--chip 'nack-at=4294967296'", "1 to 4294967295"}},
      {{"Tavrel.elf", "--chip", "nack-at=-3"}, {"--chip 'nack-at=-3'"}},
      {{"Tavrel.elf", "--chip", "nack-at=3-"}, {"--chip 'nack-at=3-'", "register transfer number"}},
      {{"Tavrel.elf", "--chip", "nack-from="}, {"--chip 'nack-from='"}},
      {{"Tavrel.elf", "--chip", "nack-reg=256"}, {"--chip 'nack-reg=256'", "0 to 255"}},
      {{"Tavrel.elf", "--chip", "nack-reg=0x100"}, {"--chip 'nack-reg=0x100'", "0 to 255"}},
      {{"Tavrel.elf", "--chip", "nack-reg=0x"}, {"--chip 'nack-reg=0x'"}},
      {{"Tavrel.elf", "--chip", "nack-data=0-"},
       {"--chip 'nack-data=0-'", "bus transaction number"}},
      {{"Tavrel.elf", "--chip", "nack-address=1--"}, {"--chip 'nack-address=1--'"}},
      {{"Tavrel.elf", "--chip", "corrupt-read=3--"},
       {"--chip 'corrupt-read=3--'", "bus transaction number"}},
      {{"Tavrel.elf", "--chip", "corrupt-read=-:1"},
       {"--chip 'corrupt-read=-:1'", "bus transaction number"}},
      {{"Tavrel.elf", "--chip", "corrupt-read=3:0"}, {"--chip 'corrupt-read=3:0'", "1 to 255"}},
      {{"Tavrel.elf", "--chip", "corrupt-read=3:256"}, {"--chip 'corrupt-read=3:256'", "1 to 255"}},
      {{"Tavrel.elf", "--chip", "corrupt-read=:1"}, {"--chip 'corrupt-read=:1'"}},
      {{"Tavrel.elf", "--chip", "absent", "--chip", "absent"}, {"--chip 'absent'", "given twice"}},
      {{"Tavrel.elf", "--chip", "nack-at=3", "--chip", "nack-at=3"},
       {"--chip 'nack-at=3'", "given twice"}},
      {{"Tavrel.elf", "--chip", "absent", "--chip", "absent=1s-"},
       {"--chip 'absent=1s-'", "whole run"}},
      {{"Tavrel.elf", "--chip", "absent=1s-", "--chip", "absent"},
       {"--chip 'absent'", "part of the run"}},
      {{"Tavrel.elf", "--chip", "absent=2s"}, {"--chip 'absent=2s'", "not a time range"}},
      {{"Tavrel.elf", "--chip", "absent=12s-"}, {"--chip 'absent=12s-'", "end of the run"}},
      {{"Tavrel.elf", "--chip", "power-loss=0"}, {"--chip 'power-loss=0'", "later time"}},
      {{"Tavrel.elf", "--chip", "power-loss=1s-2s"}, {"--chip 'power-loss=1s-2s'", "unknown unit"}},
      {{"Tavrel.elf", "--chip", "power-loss=1s", "--chip", "power-loss=1000ms"},
       {"--chip 'power-loss=1000ms'", "given twice"}},
      {{"Tavrel.elf", "--bus", "sda-low"}, {"--bus 'sda-low'", "sda-low=A-B or scl-low=A-B"}},
      {{"Tavrel.elf", "--bus", "sda=1s-2s"}, {"--bus 'sda=1s-2s'", "sda-low=A-B or scl-low=A-B"}},
      {{"Tavrel.elf", "--bus", "scl-low=2s-1s"},
       {"--bus 'scl-low=2s-1s'", "ends at or before it starts"}},
      {{"Tavrel.elf", "--bus", "scl-low=10s-"}, {"--bus 'scl-low=10s-'", "end of the run"}},
      {{"Tavrel.elf", "--reset", "0"}, {"--reset '0'", "later time"}},
      {{"Tavrel.elf", "--reset", "10s"}, {"--reset '10s'", "end of the run"}},
      {{"Tavrel.elf", "--reset", "1s", "--reset", "1000ms"}, {"--reset '1000ms'", "given twice"}},
      {{"Tavrel.elf", "--board", "hsi-late"}, {"--board 'hsi-late'", "not a board fault"}},
      {{"Tavrel.elf", "--board", "hsi-never-ready", "--board", "hsi-never-ready"},
       {"--board 'hsi-never-ready'", "given twice"}},
      {{"Tavrel.elf", "--trace", "mmio"}, {"--trace 'mmio'", "only i2c"}},
      {{"Tavrel.elf", "--trace", "i2c", "--trace", "i2c"}, {"--trace", "given 2 times"}},
      {{"Tavrel.elf", "--json", "a.json", "--json", "b.json"},
       {"--json", "given 2 times", "'a.json'", "'b.json'"}},
      {{"Tavrel.elf", "--json="}, {"--json"}},
      {{"Tavrel.elf", "--vcd", "-"}, {"--vcd '-'", "not standard output"}},
      {{"Tavrel.elf", "--crystal", "25MHz"}, {"--crystal '25MHz'", "whole hertz"}},
      {{"Tavrel.elf", "--crystal", "9999999"}, {"--crystal '9999999'", "10000000 to 40000000"}},
      {{"Tavrel.elf", "--crystal", "40000001"}, {"--crystal '40000001'", "10000000 to 40000000"}},
      {{"Tavrel.elf", "--crystal", "-24000000"}, {"--crystal"}},
      {{"Tavrel.elf", "--crystal", "24000000", "--crystal", "25000000"},
       {"--crystal", "given 2 times"}},
      {{"Tavrel.elf", "--vcd", "a.vcd", "--vcd", "b.vcd"}, {"--vcd", "given 2 times"}},
      {{"Tavrel.elf", "--vcd-window", "1s-2s"}, {"--vcd-window", "needs --vcd"}},
      {{"Tavrel.elf", "--vcd", "a.vcd", "--vcd-window", "2s"},
       {"--vcd-window '2s'", "not a time range"}},
      {{"Tavrel.elf", "--vcd", "a.vcd", "--vcd-window", "1s-2s", "--vcd-window", "1s-2s"},
       {"--vcd-window", "given 2 times"}},
      {{"--serve", "Tavrel.elf"},
       {"--serve 'Tavrel.elf'", "not ADDR:PORT", "put the image before it"}},
      {{"Tavrel.elf", "--serve", "127.0.0.1"}, {"--serve '127.0.0.1'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "127.0.0.1:65536"},
       {"--serve '127.0.0.1:65536'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "127.0.0.01:80"}, {"--serve '127.0.0.01:80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "256.0.0.1:80"}, {"--serve '256.0.0.1:80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "1.2.3:80"}, {"--serve '1.2.3:80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "example.org:80"}, {"--serve 'example.org:80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "[::g]:80"}, {"--serve '[::g]:80'", "IPv6"}},
      {{"Tavrel.elf", "--serve", "::1:80"}, {"--serve '::1:80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve=:80"}, {"--serve ':80'", "not ADDR:PORT"}},
      {{"Tavrel.elf", "--serve", "--serve"}, {"--serve", "given 2 times"}},
      {{"Tavrel.elf", "--serve=127.0.0.1:1", "--serve=127.0.0.1:2"},
       {"--serve", "given 2 times", "'127.0.0.1:1'", "'127.0.0.1:2'"}},
      {{"Tavrel.elf", "--no-fast-forward", "--no-fast-forward"},
       {"--no-fast-forward", "given twice"}},
      {{"Tavrel.elf", "--no-fast-forward=0"}, {"--no-fast-forward '0'", "takes no value"}},
      {{"Tavrel.elf", "--no-fast-forward=1"}, {"--no-fast-forward '1'", "takes no value"}},
      {{"Tavrel.elf", "--version=1"}, {"--version '1'", "takes no value"}},
      // A window must end within the run, as it must start within it.
      {{"Tavrel.elf", "--for", "2s", "--hold", "1s-30s"},
       {"--hold '1s-30s'", "ends after the end of the run (--for 2s)"}},
      {{"Tavrel.elf", "--for", "2s", "--chip", "absent=1s-3s"},
       {"--chip 'absent=1s-3s'", "ends after the end of the run"}},
      {{"Tavrel.elf", "--for", "2s", "--bus", "sda-low=1s-2.5s"},
       {"--bus 'sda-low=1s-2.5s'", "ends after the end of the run"}},
      {{"Tavrel.elf", "--for", "2s", "--vcd", "a.vcd", "--vcd-window", "0s-3s"},
       {"--vcd-window '0s-3s'", "ends after the end of the run"}},
      // A capture that could grow past hundreds of megabytes names its window.
      {{"Tavrel.elf", "--for", "3600s", "--vcd", "a.vcd"},
       {"--vcd", "--for 3600s", "explicit --vcd-window"}},
      // Control bytes in a value are shown escaped, not sent to the terminal.
      {{"Tavrel.elf", "--hold", "1s\x1b[2J"}, {"--hold '1s\\x1B[2J'"}},
      {{"Tavrel.elf", "--chip", "caf\xc3\xa9"}, {"--chip 'caf\\xC3\\xA9'"}},
  };
  for (const BadLine &r : rows) {
    const std::string w = joined(r.args);
    const ParsedOptions p = parse(r.args);
    // EXPECT and not ASSERT, so that one run lists every row that is wrong.
    EXPECT_EQ(p.action, ParsedOptions::Action::Exit) << w;
    EXPECT_EQ(p.exitCode, 2) << w;
    // rfind from position 0 can match only at the very beginning, so this is a test for the
    // prefix.
    EXPECT_EQ(p.text.rfind("tavrel-emu: ", 0), 0u) << w << "\n" << p.text;
    for (const std::string &m : r.message) {
      EXPECT_NE(p.text.find(m), std::string::npos) << w << "\nwant: " << m << "\ngot:  " << p.text;
    }
  }
}

// The parser describes its options once per thread and parses again with
// that description: a line given after others, accepted, refused half-way
// or asking for help, must come out as if it were the first.
TEST(CommandLine, ALineKeepsNothingOfTheLinesBefore) {
  // Sets a value that differs from the default for nearly every option, so that anything left over
  // shows in the next line. --serve and --gdb are not in it and have lines of their own below.
  const Args everything{
      "Other.elf",        "--for",     "5s",      "--hold",       "1s-2s",
      "--chip",           "nack-at=3", "--chip",  "absent=4s-",   "--bus",
      "sda-low=1s-2s",    "--reset",   "3s",      "--board",      "hsi-never-ready",
      "--crystal",        "25000000",  "--trace", "i2c",          "--json",
      "a.json",           "--vcd",     "a.vcd",   "--vcd-window", "0s-1s",
      "--no-fast-forward"};
  // Makes sure that this line is accepted. Were it refused, it might leave nothing behind and the
  // test would pass without proving anything.
  ASSERT_EQ(parse(everything).action, ParsedOptions::Action::Run) << parse(everything).text;
  // Each leaves the parser at a different point: finished, stopped by an error after a hold was
  // read, or turned aside to the help text.
  const std::vector<Args> lines = {
      everything,
      {"Other.elf", "--hold", "1s-", "--for"},   // refused: --for without its value
      {"Other.elf", "--reset", "2s", "--help"},  // help
      {"Other.elf", "--serve", "127.0.0.1:0"},
      {"Other.elf", "--gdb", "0", "--no-fast-forward"},
  };
  for (const Args &first : lines) {
    (void)parse(first);
    // Names only the image, so every other option must have its default; any other value can have
    // come only from the line before.
    const ParsedOptions p = parse({"Tavrel.elf"});
    const std::string w = "after " + joined(first);
    ASSERT_EQ(p.action, ParsedOptions::Action::Run) << w << "\n" << p.text;
    const EmuOptions &o = p.options;
    EXPECT_EQ(o.image, "Tavrel.elf") << w;
    EXPECT_EQ(o.duration, 160000000u) << w;  // 10 s
    EXPECT_EQ(o.board.chipFault.kind, Kind::None) << w;
    // Lists are where leftovers are easiest to miss, since values of a second line would be added
    // to the old ones and not replace them.
    EXPECT_TRUE(o.board.chipFaults.empty() && o.board.chipAbsent.empty() && o.board.holds.empty() &&
                o.board.sdaLow.empty() && o.board.sclLow.empty() && o.board.mcuResets.empty() &&
                o.board.chipPowerLoss.empty())
        << w;
    EXPECT_FALSE(o.board.hsiNeverReady) << w;
    EXPECT_TRUE(o.board.fastForward) << w;
    EXPECT_FALSE(o.traceI2c || o.jsonPath || o.vcdPath || o.vcdWindow || o.serve || o.gdb ||
                 o.board.crystalHz)
        << w;
  }
  // And a refusal after an accepted line names what this line got wrong.
  (void)parse(everything);
  // Were the "5s" of the accepted line still counted, the message would list three values and not
  // these two.
  const ParsedOptions refused = parse({"Tavrel.elf", "--for", "2s", "--for", "3s"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.text.find("--for: given 2 times ('2s', '3s')"), std::string::npos)
      << refused.text;
}

// The help text is written once per thread and then kept, which holds only
// while it describes the options and nothing of a line given before: a
// thread that parsed nothing else and one that parsed accepted and refused
// lines first (asking for help before, between and after them) get the same.
TEST(CommandLine, HelpIsTheSameWhateverLinesCameBefore) {
  std::string fresh;
  // A new thread, because this one may already have parsed lines in other tests and so have its
  // description and help text made. Joining at once makes `fresh` ready to read on the next line.
  std::thread([&] { fresh = parse({"--help"}).text; }).join();
  // Without this, two empty texts would count as equal and the comparison at the end would say
  // nothing.
  ASSERT_NE(fresh.find("Exit status"), std::string::npos) << fresh;
  const std::vector<Args> lines = {
      {"Other.elf", "--for", "5s", "--hold", "1s-2s", "--chip", "nack-at=3", "--reset", "3s",
       "--json", "a.json", "--vcd", "a.vcd", "--vcd-window", "0s-1s", "--no-fast-forward"},
      {"Other.elf", "--hold", "1s-", "--for"},
      {"Other.elf", "--serve", "127.0.0.1:0"},
      {"Other.elf", "--gdb", "0", "--crystal", "25000000"},
      {"--version"},
  };
  // Filled by the second thread and read only after it is joined, so no lock is needed.
  std::vector<std::string> seen;
  // One thread for the whole loop, not one per line: what is kept per thread then builds up over
  // the lines, which is the case under test.
  std::thread([&] {
    for (const Args &first : lines) {
      (void)parse(first);
      // The options before --help on the same line must not show in the text either, not even as
      // changed defaults.
      seen.push_back(parse({"Tavrel.elf", "--trace", "i2c", "--help"}).text);
    }
  }).join();
  // Both containers are indexed together below, so their sizes must agree first.
  ASSERT_EQ(seen.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(seen[i], fresh) << "after " << joined(lines[i]);
}

TEST(CommandLine, HelpAndVersionExitZero) {
  // The last line has a bad duration before --help: the request for help wins, and the status is 0
  // and not the 2 of a refusal.
  for (const Args &a :
       {Args{"--help"}, Args{"-h"}, Args{"Tavrel.elf", "--help"}, Args{"--for", "bad", "--help"}}) {
    const ParsedOptions p = parse(a);
    EXPECT_EQ(p.action, ParsedOptions::Action::Exit) << joined(a);
    EXPECT_EQ(p.exitCode, 0) << joined(a);
    // Limits and units a user needs.
    for (const char *part :
         {"10^6 s", "s, ms or us", "62.5 ns", "4294967295", "0-255", "127.0.0.1:8351",
          "--vcd-window", "--serve", "--version", "Exit status"}) {
      // Only fragments are looked for, so the help may be reworded as long as the limits stay in
      // it. 62.5 ns is one core cycle, 1 / 16000000 s.
      EXPECT_NE(p.text.find(part), std::string::npos) << joined(a) << ": " << part;
    }
  }
  // An image on the line does not start a run when --version is there too.
  for (const Args &a : {Args{"--version"}, Args{"Tavrel.elf", "--version"}}) {
    const ParsedOptions p = parse(a);
    EXPECT_EQ(p.action, ParsedOptions::Action::Exit);
    EXPECT_EQ(p.exitCode, 0);
    // The whole output is compared, with its newline, so nothing may be printed before or after
    // the version.
    EXPECT_EQ(p.text, std::string("tavrel-emu ") + TAVREL_VERSION + "\n");
  }
}

}  // namespace
}  // namespace tavrel::emu
