/*
 * Turns the command line into run options for the emulator, or into a text and an exit code when
 * there is nothing to run. parseOptions makes a new Parser for each call; its run() has CLI11
 * collect raw strings into a per-thread CommandLine, then checks and converts them into o_ and
 * moves that out. Bad values are thrown as BadValue and become a message with exit code 2. Order
 * matters in run(): the run's length must be settled before any scheduled time is checked against
 * it. Times are computed in integer picoseconds and stored as core cycles.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "flag_values.h"
#include "printable.h"

#ifndef TAVREL_VERSION
#error "TAVREL_VERSION is set by the build (the project version)"
#endif

namespace tavrel::emu {
namespace {

using tavrel::sim::Si5351Fault;

// Durations are converted exactly, in picoseconds, then rounded to cycles.
constexpr uint64_t kPsPerSecond = 1000000000000ull;
// The conversion divides by this quotient, so a clock that did not divide 10^12 would make each
// time drift. At 16 MHz a cycle is exactly 62500 ps, and half a cycle, 31250 ps, is whole too.
static_assert(kPsPerSecond % kCoreHz == 0, "a core cycle is a whole number of picoseconds");
constexpr uint64_t kPsPerCycle = kPsPerSecond / kCoreHz;
constexpr uint64_t kMaxPs = kMaxSeconds * kPsPerSecond;
// Unsigned multiplication wraps silently, so the product is divided back: a wrapped kMaxPs would
// not return kMaxSeconds. With 10^6 s the limit is 10^18 ps, which leaves room in 64 bits for the
// fraction that parseDuration adds before it compares.
static_assert(kMaxPs / kPsPerSecond == kMaxSeconds,
              "the longest duration fits in 64 bits of picoseconds");

// A capture over more than this much of the run must name its window: a held
// hour is more than a gigabyte.
constexpr uint64_t kVcdUnwindowedSeconds = 600;

const char kDurationForm[] =
    "a number of seconds with an optional unit s, ms or us (10s, 700ms, 2.5, 250us)";

// A value as the messages show it: quoted, with control and non-ASCII bytes
// escaped so that whatever was typed cannot garble the terminal.
std::string shown(const std::string &v) { return inQuotes(v); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal (or, with `hex`, 0x-prefixed hexadecimal) digits only, at most `max`.
std::optional<uint64_t> parseUnsigned(const std::string &t, uint64_t max, bool hex) {
  // Nothing is returned both for a bad character and for a value above `max`, so a caller that
  // needs to tell them apart must check the characters first, as parseDuration does.
  if (t.empty()) return std::nullopt;
  uint64_t base = 10;
  std::size_t i = 0;
  if (hex && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    uint64_t d;
    if (isDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so v never passes `max` and never wraps. With max 1000000 and v
    // 100000, a next digit 0 gives the bound 100000 and is accepted, while a 1 gives 99999 and is
    // refused. `max` must not be smaller than a single digit, or max - d would wrap.
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Carries a finished message from any depth of the checks to the handler at the end of
// Parser::run. It does not derive from std::exception, so parseOptions would not catch it: code
// that can throw it has to run inside that try block.
struct BadValue {
  std::string why;
};

// Collects the values of one option and turns them into the records.
class Parser {
 public:
  // Good for one call: the checks fill o_ and faults_ as they go, and a successful run moves o_
  // away.
  ParsedOptions run(int argc, const char *const *argv);

 private:
  [[noreturn]] void fail(const std::string &option, const std::string &value,
                         const std::string &why) {
    throw BadValue{option + " " + shown(value) + ": " + why};
  }
  [[noreturn]] void failOption(const std::string &option, const std::string &why) {
    throw BadValue{option + ": " + why};
  }

  uint64_t duration(const std::string &option, const std::string &v) {
    return duration(option, v, v);
  }
  // Parses `v` but quotes `shown` in the error, so that a time taken from a longer value is
  // reported with the whole value. For --chip power-loss=5x the text parsed is 5x and the message
  // shows power-loss=5x. The parameter hides the function shown() here; fail() does the quoting.
  uint64_t duration(const std::string &option, const std::string &shown, const std::string &v) {
    std::string why;
    auto d = parseDuration(v, why);
    if (!d) fail(option, shown, why);
    return *d;
  }
  TimeWindow window(const std::string &option, const std::string &shown, const std::string &v) {
    std::string why;
    auto w = parseWindow(v, why);
    if (!w) fail(option, shown, why);
    return *w;
  }
  void chip(const std::string &v);
  void bus(const std::string &v);
  void boardKind(const std::string &v);
  ServeAddress serve(const std::string &v);
  ListenAddress gdb(const std::string &v);
  void once(const char *name, const std::vector<std::string> &values);
  void checkInRun(const std::string &option, const std::string &value, uint64_t at);
  void checkInRun(const std::string &option, const std::string &value, const TimeWindow &w);
  void addChipFault(const std::string &v, const Si5351Fault &f);

  EmuOptions o_;
  // The run's length as the user wrote it, for messages. It starts as the default that the help
  // states and has to change whenever o_.duration does, or checkInRun would name the wrong limit.
  std::string forText_ = "10s";
  // Faults in the order given. They are held here until everything else has been checked, then
  // spread over the two places in the board's options.
  std::vector<Si5351Fault> faults_;
  // Set by a plain "absent". It excludes the absent=A-B windows, and chip() tests for the clash in
  // both directions because the two may come in either order.
  bool wholeRunAbsent_ = false;
};

bool sameFault(const Si5351Fault &a, const Si5351Fault &b) {
  return a.kind == b.kind && a.n == b.n && a.reg == b.reg && a.onward == b.onward &&
         a.mask == b.mask;
}

// The --chip forms: the chip model's, with the board's own (a chip absent
// for part of the run, a power loss) after "absent". `withValues`: as
// written (nack-at=N), else the keys alone (nack-at).
std::string chipFaultList(bool withValues) {
  std::string list;
  for (const tavrel::sim::Si5351FaultForm &f : tavrel::sim::si5351FaultForms()) {
    list += (list.empty() ? "" : ", ") + std::string(withValues ? f.syntax : f.key);
    // The board's own forms are not in the chip model's table, so they are spliced in after its
    // "absent" entry. This depends on that key's spelling, here and in chipFaultHelp.
    if (std::string(f.key) == "absent") {
      list += withValues ? ", absent=A-B, power-loss=T" : ", power-loss";
    }
  }
  return list;
}

// The help's list of the --chip forms, each with its meaning, then the two
// numberings.
std::string chipFaultHelp() {
  constexpr std::size_t kColumn = 18;  // where the meanings start, after two blanks
  const auto line = [&](const std::string &syntax, const std::string &meaning) {
    std::string out = "  " + syntax;
    // Pads short forms to the column and gives long ones two blanks, so the text never runs
    // together. "absent=A-B" has 10 characters and gets 8 blanks; with the two in front, its
    // meaning starts after 20, which is also the indent given to continuation lines.
    out += syntax.size() < kColumn ? std::string(kColumn - syntax.size(), ' ') : "  ";
    for (const char c : meaning) {
      out += c == '\n' ? "\n" + std::string(kColumn + 2, ' ') : std::string(1, c);
    }
    return out + "\n";
  };
  std::string help = "Si5351 faults (--chip F):\n";
  for (const tavrel::sim::Si5351FaultForm &f : tavrel::sim::si5351FaultForms()) {
    help += line(f.syntax, f.meaning);
    if (std::string(f.key) == "absent") {
      help += line("absent=A-B",
                   "absent from A to B, absent=A- from A on (late power-up, a loose wire)");
      help += line("power-loss=T",
                   "the chip loses power at T: registers back to their power-on values");
    }
  }
  return help + tavrel::sim::kSi5351FaultNumbering;
}

// The duplicate test compares the decoded faults, not their text, so two spellings that decode to
// the same fault count as a repeat.
void Parser::addChipFault(const std::string &v, const Si5351Fault &f) {
  for (const Si5351Fault &g : faults_) {
    if (sameFault(f, g)) fail("--chip", v, "given twice");
  }
  faults_.push_back(f);
}

void Parser::chip(const std::string &v) {
  const std::string option = "--chip";
  // The plain word has to be handled before the search for '=', since it is the one form without a
  // value and would otherwise be refused as not a fault.
  if (v == "absent") {
    if (wholeRunAbsent_) fail(option, v, "given twice");
    if (!o_.board.chipAbsent.empty())
      fail(option, v, "the chip is already absent for part of the run (absent=A-B)");
    wholeRunAbsent_ = true;
    Si5351Fault f;
    f.kind = Si5351Fault::Kind::Absent;
    addChipFault(v, f);
    return;
  }
  const std::size_t eq = v.find('=');
  if (eq == std::string::npos) fail(option, v, "not a fault; one of " + chipFaultList(true));
  const std::string key = v.substr(0, eq);
  const std::string value = v.substr(eq + 1);
  if (key == "absent") {
    if (wholeRunAbsent_) fail(option, v, "the chip is already absent for the whole run (absent)");
    const TimeWindow w = window(option, v, value);
    checkInRun(option, v, w);
    o_.board.chipAbsent.push_back(w);
    return;
  }
  if (key == "power-loss") {
    const uint64_t t = duration(option, v, value);
    // The test is made on rounded cycles, so it also catches times too short to count: 0.01us is
    // 10000 ps, less than half a cycle, and becomes 0.
    if (t == 0) fail(option, v, "the chip is powered up at 0 s; give a later time");
    checkInRun(option, v, t);
    if (std::find(o_.board.chipPowerLoss.begin(), o_.board.chipPowerLoss.end(), t) !=
        o_.board.chipPowerLoss.end()) {
      fail(option, v, "given twice");
    }
    o_.board.chipPowerLoss.push_back(t);
    return;
  }
  // The numbered faults have one grammar, the chip model's, which also
  // says what is wrong with a text it refuses.
  const tavrel::sim::Si5351FaultReading r = tavrel::sim::readSi5351Fault(v);
  // The model gets the whole text, key included. Its own explanation is used when it knows the key
  // but not the value; for the remaining outcome the key is reported as unknown, with the list of
  // keys.
  if (r.outcome == tavrel::sim::Si5351FaultReading::Outcome::Fault) {
    addChipFault(v, r.fault);
    return;
  }
  if (r.outcome == tavrel::sim::Si5351FaultReading::Outcome::BadValue) fail(option, v, r.problem);
  fail(option, v, "unknown fault " + shown(key) + "; one of " + chipFaultList(false));
}

void Parser::bus(const std::string &v) {
  const std::size_t eq = v.find('=');
  const std::string key = v.substr(0, eq);
  std::vector<TimeWindow> *list = key == "sda-low"   ? &o_.board.sdaLow
                                  : key == "scl-low" ? &o_.board.sclLow
                                                     : nullptr;
  // Both tests are needed. Without '=', substr(0, npos) yields the whole text, so a bare "sda-low"
  // still finds its list; eq + 1 would then wrap to 0 and the name itself would be parsed as a
  // window.
  if (eq == std::string::npos || list == nullptr)
    fail("--bus", v, "not a bus fault; sda-low=A-B or scl-low=A-B");
  const TimeWindow w = window("--bus", v, v.substr(eq + 1));
  checkInRun("--bus", v, w);
  list->push_back(w);
}

void Parser::boardKind(const std::string &v) {
  // Points at the flag inside o_ that the name selects, so one piece of code can both detect a
  // repeat (the flag is already set) and set it.
  bool *flag = v == "hsi-never-ready"                ? &o_.board.hsiNeverReady
               : v == "clock-switch-never-completes" ? &o_.board.clockSwitchNeverCompletes
               : v == "vos-never-settles"            ? &o_.board.vosNeverSettles
                                                     : nullptr;
  if (flag == nullptr) {
    fail("--board", v,
         "not a board fault; hsi-never-ready, clock-switch-never-completes or vos-never-settles");
  }
  if (*flag) fail("--board", v, "given twice");
  *flag = true;
}

ServeAddress Parser::serve(const std::string &v) {
  // run() passes an empty string when the option was written without a value, which selects the
  // default address.
  if (v.empty()) return ServeAddress{kDefaultServeHost, kDefaultServePort};
  const std::string form =
      "not ADDR:PORT (127.0.0.1:8351, localhost:8000, [::1]:8351; port 0 picks a free one). "
      "Without a value "
      "--serve listens on 127.0.0.1:8351: put the image before it, or write --serve=ADDR:PORT";
  std::string why;
  const std::optional<ListenAddress> a = parseListenAddress(v, why);
  // The general complaint is replaced by the longer `form`, because the likely cause is an image
  // name taken as the option's value. The comparison is on the exact text that parseListenAddress
  // writes into `why`, so the two strings must stay equal.
  if (!a) fail("--serve", v, why == "not ADDR:PORT" ? form : why);
  return *a;
}

ListenAddress Parser::gdb(const std::string &v) {
  if (v.empty()) return ListenAddress{kDefaultServeHost, kDefaultGdbPort};
  const std::string form =
      "not [ADDR:]PORT (3333, 127.0.0.1:3333, [::1]:3333; port 0 picks a free one). Without a "
      "value --gdb listens on 127.0.0.1:3333: put the image before it, or write --gdb=PORT";
  std::string why;
  // Passes a default host, unlike serve(), because the address may be left out here and a port
  // alone is enough.
  const std::optional<ListenAddress> a = parseListenAddress(v, why, kDefaultServeHost);
  if (!a) fail("--gdb", v, why == "not ADDR:PORT" ? form : why);
  return *a;
}

void Parser::once(const char *name, const std::vector<std::string> &values) {
  // Relies on the option library keeping every repeat in the vector; a policy that kept one value
  // would hide the repeat from this check.
  if (values.size() < 2) return;
  std::string all;
  for (const std::string &v : values) all += (all.empty() ? "" : ", ") + shown(v);
  failOption(name, "given " + std::to_string(values.size()) + " times (" + all + "); give it once");
}

// --for is read first, so every scheduled time can be checked against it.
void Parser::checkInRun(const std::string &option, const std::string &value, uint64_t at) {
  // The run is half open: a time equal to its length is already outside. In a 10 s run, 160000000
  // cycles, an event at 10s is refused and one at 159999999 is accepted.
  if (at >= o_.duration)
    fail(option, value, "at or after the end of the run (--for " + forText_ + ")");
}

// A window starts inside the run and, when it has an end, ends by the run's end.
void Parser::checkInRun(const std::string &option, const std::string &value, const TimeWindow &w) {
  checkInRun(option, value, w.from);
  // An end may equal the run's length, unlike a start. kNoEvent marks a window without an end and
  // is exempt from the limit.
  if (w.until != kNoEvent && w.until > o_.duration)
    fail(option, value, "ends after the end of the run (--for " + forText_ + ")");
}

// The command line as the option library sees it, with the values each
// option collects. Describing the options (names checked against each
// other, help texts, the faults' table) is most of a parse's work, so each
// thread describes them once and parses with that description again: the
// library clears its own results at the start of a parse, clear() the
// values they were collected into. The options counted after a parse are
// kept as handles: the library's count by name searches every option's
// names, copying each, several times per parse.
struct CommandLine {
  // The app keeps references to the strings and vectors of this object, and the handles point at
  // options the app owns, so the object must stay at one address for as long as it is used.
  CommandLine();
  // Every vector bound to an option must be listed here. One left out would keep its values from
  // an earlier parse on the same thread when its option is not given again. The help text stays,
  // since it does not depend on the values.
  void clear() {
    image.clear();
    for (std::vector<std::string> *v : {&forV, &holdV, &chipV, &busV, &resetV, &boardV, &traceV,
                                        &jsonV, &vcdV, &vcdWindowV, &serveV, &crystalV, &gdbV})
      v->clear();
  }

  std::string image;
  CLI::Option *serveOpt = nullptr, *gdbOpt = nullptr, *noFastForwardOpt = nullptr,
              *versionOpt = nullptr;
  std::string helpText;  // the --help text, once asked for
  std::vector<std::string> forV, holdV, chipV, busV, resetV, boardV, traceV, jsonV, vcdV,
      vcdWindowV, serveV, crystalV, gdbV;
  CLI::App app{
      "tavrel-emu IMAGE [options]\n"
      "\n"
      "Runs the firmware image on an emulated STM32G031 board with a Si5351 on its I2C2 bus\n"
      "and a push button on PC14, and prints a timeline in emulated time: outputs enabled or\n"
      "disabled, each new CLK0/CLK1 frequency as the chip decodes it (with the firmware's\n"
      "requested `frequenza`), button edges, warnings, faults and terminal states; then a\n"
      "summary.\n",
      "tavrel-emu"};
};

CommandLine::CommandLine() {
  app.allow_extras();  // reported below, with the option named
  app.set_help_flag("-h,--help", "this text, then exit");
  app.get_formatter()->column_width(26);

  app.add_option("IMAGE", image, "the firmware image (ELF)")->type_name("");
  // Every option collects all its values; the ones that take a single value
  // are checked below, so that a repeat is an error rather than the last one winning.
  auto many = [&](const char *name, std::vector<std::string> &to, const char *type,
                  const std::string &help) {
    // One value per occurrence: a vector option could otherwise go on and take the words after it,
    // so that in "--hold 1s-2s fw.elf" the image would be read as a second hold.
    return app.add_option(name, to, help)->type_name(type)->allow_extra_args(false);
  };
  auto one = [&](const char *name, std::vector<std::string> &to, const char *type,
                 const std::string &help) {
    // TakeAll lets repeats through to once(), which can then list all the values in its message.
    return many(name, to, type, help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  one("--for", forV, "T", "emulated duration, default 10s; one core cycle (62.5 ns) to 10^6 s");
  many("--hold", holdV, "A-B",
       "button held from A to B (B after A); A- holds it to the end\n"
       "(0s-: from power-up); repeatable");
  many("--chip", chipV, "F", "a Si5351 fault (below); repeatable, all apply");
  many("--bus", busV, "sda-low=A-B|scl-low=A-B",
       "SDA or SCL held low from A to B by something on the bus\n"
       "(A- : to the end); repeatable");
  many("--reset", resetV, "T",
       "an MCU reset through NRST at T (after 0 s); the chip keeps its\n"
       "registers; repeatable");
  many("--board", boardV, "K",
       "a board fault, repeatable: hsi-never-ready |\n"
       "clock-switch-never-completes | vos-never-settles");
  one("--crystal", crystalV, "HZ",
      "the Si5351's crystal in whole hertz, 10 MHz to 40 MHz; default: the\n"
      "crystal the image was built for (its board note), else 24 MHz");
  one("--trace", traceV, "i2c", "print every bus transaction with the chip");
  one("--json", jsonV, "FILE",
      "write the events and the summary as JSON; - : to standard output\n"
      "(the timeline then goes to standard error). A file is written beside\n"
      "its destination and renamed into place when the run is complete");
  one("--vcd", vcdV, "FILE",
      "write a bus capture of the pins (Value Change Dump): about 330 kB\n"
      "per emulated second while the button is held, 35 kB idle; more\n"
      "than " +
          std::to_string(kVcdUnwindowedSeconds) + " s of run needs an explicit --vcd-window");
  one("--vcd-window", vcdWindowV, "A-B",
      "limit the capture to A..B (A- : to the end); needs --vcd");
  // The value is optional, so the option's presence is read from the handle's count and not from
  // the vector.
  serveOpt = app.add_option("--serve", serveV,
                            "serve the front panel on ADDR:PORT, default 127.0.0.1:8351\n"
                            "(port 0: any free port); give the image before --serve,\n"
                            "or write --serve=ADDR:PORT")
                 ->type_name("[ADDR:PORT]")
                 ->expected(0, 1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                 ->allow_extra_args(false);
  gdbOpt = app.add_option("--gdb", gdbV,
                          "serve the GDB remote protocol on [ADDR:]PORT, default 127.0.0.1:3333\n"
                          "(port 0: any free port): the board waits halted at its reset vector\n"
                          "for gdb; without --for the run has no limit (docs/debugging.md);\n"
                          "give the image before --gdb, or write --gdb=PORT")
               ->type_name("[[ADDR:]PORT]")
               ->expected(0, 1)
               ->allow_extra_args(false);
  noFastForwardOpt =
      app.add_flag("--no-fast-forward", "execute every idle wait instead of skipping it")
          ->disable_flag_override();
  versionOpt = app.add_flag("--version", "print the version, then exit")->disable_flag_override();
  app.footer(
      "Times and durations (T, A, B): a number of seconds with an optional unit s, ms or us (10s, "
      "700ms,\n"
      "2.5, 250us), from 0 to 10^6 s after power-on, rounded to the nearest core cycle (16 MHz). "
      "Every time\n"
      "given must lie within the run (--for).\n"
      "\n" +
      chipFaultHelp() +
      "\n"
      "Options that take one value take it as --opt VALUE or --opt=VALUE, and only once.\n"
      "\n"
      "Exit status: 0 when the run reaches its end, 1 on a fault or terminal state of the "
      "firmware\n"
      "(Error_Handler, hard fault, NMI, Default_Handler, main returned, hang, lockup), 2 on bad "
      "options,\n"
      "an unusable image or an output that cannot be written.");
}

ParsedOptions Parser::run(int argc, const char *const *argv) {
  ParsedOptions result;
  // Shared by all the parses on this thread, so anything read from it must be copied into the
  // result before the next call.
  thread_local CommandLine line;
  line.clear();
  CLI::App &app = line.app;
  const std::string &image = line.image;
  const std::vector<std::string> &forV = line.forV, &holdV = line.holdV, &chipV = line.chipV,
                                 &busV = line.busV, &resetV = line.resetV, &boardV = line.boardV,
                                 &traceV = line.traceV, &jsonV = line.jsonV, &vcdV = line.vcdV,
                                 &vcdWindowV = line.vcdWindowV, &serveV = line.serveV,
                                 &crystalV = line.crystalV, &gdbV = line.gdbV;
  const CLI::Option &serveOpt = *line.serveOpt, &gdbOpt = *line.gdbOpt,
                    &noFastForwardOpt = *line.noFastForwardOpt, &versionOpt = *line.versionOpt;

  // A flag written with a value (--no-fast-forward=1): named with its value
  // here, since the option library's own message names neither.
  if (const auto refused =
          flagGivenAValue(argc, argv, {"--no-fast-forward", "--version", "--help"})) {
    result.exitCode = 2;
    result.text = "tavrel-emu: " + *refused + "\n(try --help)\n";
    return result;
  }
  try {
    // CLI11's CallForHelp is itself a ParseError, so its handler has to come first; the other way
    // round --help would end with code 2 and an error message.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    // The same text for every line (it describes the options, not what was
    // given): written out once.
    if (line.helpText.empty()) line.helpText = app.help();
    result.exitCode = 0;
    result.text = line.helpText;
    return result;
  } catch (const CLI::ParseError &e) {
    result.exitCode = 2;
    result.text = std::string("tavrel-emu: ") + e.what() + "\n(try --help)\n";
    return result;
  }
  // Comes before the checks on the image and the values, so --version works without an image.
  if (versionOpt.count() > 0) {
    result.exitCode = 0;
    result.text = std::string("tavrel-emu ") + emuVersion() + "\n";
    return result;
  }

  try {
    // Words the library could not place end up here. One that starts with '-' is an unknown
    // option; any other follows an image already taken, since the first free word fills IMAGE.
    for (const std::string &r : app.remaining()) {
      if (r == "--") continue;
      if (!r.empty() && r[0] == '-') throw BadValue{"unknown option " + shown(r)};
      throw BadValue{"more than one image: " + shown(image) + " and " + shown(r)};
    }
    once("--for", forV);
    once("--crystal", crystalV);
    once("--trace", traceV);
    once("--json", jsonV);
    once("--vcd", vcdV);
    once("--vcd-window", vcdWindowV);
    if (serveOpt.count() > 1) {
      std::string all;
      for (std::size_t i = 0; i < serveOpt.count(); ++i) {
        // A bare --serve may leave no entry or an empty one, so the index is checked against the
        // vector before it is used.
        const std::string v =
            i < serveV.size() && !serveV[i].empty() ? shown(serveV[i]) : "(no value)";
        all += (all.empty() ? "" : ", ") + v;
      }
      failOption("--serve", "given " + std::to_string(serveOpt.count()) + " times (" + all +
                                "); give it once");
    }
    if (gdbOpt.count() > 1)
      failOption("--gdb", "given " + std::to_string(gdbOpt.count()) + " times; give it once");
    // Has to come before the duration is settled below, because o_.gdb decides the run's length
    // when --for is absent.
    if (gdbOpt.count() > 0) {
      o_.gdb = gdb(gdbV.empty() ? std::string() : gdbV[0]);
      if (serveOpt.count() > 0)
        throw BadValue{"--gdb and --serve: the front panel runs its own board; give one of them"};
    }
    if (noFastForwardOpt.count() > 1) failOption("--no-fast-forward", "given twice");
    // Before the image: a value that is not an address may be the image
    // taken as --serve's value, and the message says so.
    if (serveOpt.count() > 0) {
      o_.serve = serve(serveV.empty() ? std::string() : serveV[0]);
      // The panel is live: the button comes from the page and the run lasts
      // until Ctrl-C.
      if (!holdV.empty() || !forV.empty() || !jsonV.empty() || !traceV.empty() || !vcdV.empty()) {
        throw BadValue{
            "--serve takes the button from the page and runs until stopped: "
            "no --hold, --for, --json, --trace or --vcd with it"};
      }
    }
    if (image.empty()) throw BadValue{"no image given (tavrel-emu IMAGE [options])"};
    o_.image = image;

    if (!forV.empty()) {
      o_.duration = duration("--for", forV[0]);
      // Also reached by non-zero times that round to nothing: 0.03us is 30000 ps, under the 31250
      // ps of half a cycle, and gives 0, while 0.04us rounds up to one cycle.
      if (o_.duration == 0) fail("--for", forV[0], "shorter than one core cycle (62.5 ns)");
      forText_ = forV[0];
    } else if (o_.gdb) {
      // Under the debugger the run lasts until gdb ends it.
      o_.duration = kMaxCycles;
      forText_ = "10^6 s";
    }
    for (const std::string &v : holdV) {
      const TimeWindow w = window("--hold", v, v);
      checkInRun("--hold", v, w);
      o_.board.holds.push_back(HoldRange{w.from, w.until});
    }
    for (const std::string &v : chipV) chip(v);
    for (const std::string &v : busV) bus(v);
    for (const std::string &v : resetV) {
      const uint64_t t = duration("--reset", v);
      if (t == 0) fail("--reset", v, "the board starts from reset at 0 s; give a later time");
      checkInRun("--reset", v, t);
      // Compared in cycles, so 1s and 1000ms, both 16000000, are the same reset.
      if (std::find(o_.board.mcuResets.begin(), o_.board.mcuResets.end(), t) !=
          o_.board.mcuResets.end()) {
        fail("--reset", v, "given twice");
      }
      o_.board.mcuResets.push_back(t);
    }
    for (const std::string &v : boardV) boardKind(v);
    for (const std::string &v : crystalV) {
      // Whole hertz, without sign or unit; a simulated board, so any crystal
      // the chip could be driven from.
      const bool digits =
          !v.empty() && v.size() <= 9 &&
          std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      // The digit and length tests keep std::stoull from throwing: it sees at most nine decimal
      // digits, which fit easily. Any other text becomes 0 and is refused with the values out of
      // range, and the upper limit makes the narrowing to 32 bits below lossless.
      const uint64_t hz = digits ? std::stoull(v) : 0;
      if (!digits || hz < kMinCrystalHz || hz > kMaxCrystalHz) {
        fail("--crystal", v, "not a crystal in whole hertz from 10000000 to 40000000");
      }
      o_.board.crystalHz = static_cast<uint32_t>(hz);
    }
    for (const std::string &v : traceV) {
      if (v != "i2c") fail("--trace", v, "the trace knows only i2c");
      o_.traceI2c = true;
    }
    if (!jsonV.empty()) {
      if (jsonV[0].empty()) fail("--json", jsonV[0], "empty file name (- is standard output)");
      o_.jsonPath = jsonV[0];
    }
    if (!vcdV.empty()) {
      if (vcdV[0].empty()) fail("--vcd", vcdV[0], "empty file name");
      if (vcdV[0] == "-") fail("--vcd", vcdV[0], "the capture goes to a file, not standard output");
      o_.vcdPath = vcdV[0];
    }
    if (!vcdWindowV.empty()) {
      // Looks at o_.vcdPath, so --vcd has to be handled first.
      if (!o_.vcdPath) failOption("--vcd-window", "needs --vcd FILE");
      o_.vcdWindow = window("--vcd-window", vcdWindowV[0], vcdWindowV[0]);
      checkInRun("--vcd-window", vcdWindowV[0], *o_.vcdWindow);
    }
    // The limit is 600 s, or 9600000000 cycles at 16 MHz, and a run of exactly that length passes.
    // --gdb without --for counts as 10^6 s and so needs a window. A window is accepted at any
    // length, even 0s-, since giving one shows that the size was chosen.
    if (o_.vcdPath && !o_.vcdWindow && o_.duration > kVcdUnwindowedSeconds * kCoreHz) {
      failOption("--vcd", "a capture of the whole run (--for " + forText_ + ") could take " +
                              "hundreds of megabytes (about 330 kB per held second); more than " +
                              std::to_string(kVcdUnwindowedSeconds) +
                              " s needs an explicit --vcd-window A-B");
    }
    o_.board.fastForward = noFastForwardOpt.count() == 0;

    // Transfer-numbered chip faults: the first in chipFault, the others in
    // chipFaults, all applied.
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (i == 0) {
        o_.board.chipFault = faults_[i];
      } else {
        o_.board.chipFaults.push_back(faults_[i]);
      }
    }

  } catch (const BadValue &e) {
    result.exitCode = 2;
    result.text = "tavrel-emu: " + e.why + "\n(try --help)\n";
    return result;
  }
  // Set last, once every check has passed; the earlier returns leave the action as constructed,
  // with a text and an exit code.
  result.action = ParsedOptions::Action::Run;
  result.exitCode = 0;
  result.options = std::move(o_);
  return result;
}

}  // namespace

const char *emuVersion() { return TAVREL_VERSION; }

// Splits the text into whole digits, an optional fraction and a unit, and adds them up in
// picoseconds without floating point. For "2.5" that is 2 x 10^12 plus 5 x 10^11 ps, divided by
// 62500: 40000000 cycles. Digits are required on both sides of a point, so ".5" and "10." are
// refused. `why` is written only on failure.
std::optional<uint64_t> parseDuration(const std::string &text, std::string &why) {
  if (text.empty()) {
    why = "empty; want " + std::string(kDurationForm);
    return std::nullopt;
  }
  if (text[0] == '-') {
    why = "negative; times and durations are 0 or more";
    return std::nullopt;
  }
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  const std::string whole = text.substr(0, i);
  std::string frac;
  bool point = false;
  if (i < text.size() && text[i] == '.') {
    point = true;
    const std::size_t f = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    frac = text.substr(f, i - f);
  }
  if (whole.empty() || (point && frac.empty())) {
    why = "not a duration; want " + std::string(kDurationForm);
    return std::nullopt;
  }
  const std::string unit = text.substr(i);
  uint64_t unitPs;
  if (unit.empty() || unit == "s") {
    unitPs = kPsPerSecond;
  } else if (unit == "ms") {
    unitPs = kPsPerSecond / 1000u;
  } else if (unit == "us") {
    unitPs = kPsPerSecond / 1000000u;
  } else {
    why = "unknown unit " + shown(unit) + "; want " + std::string(kDurationForm);
    return std::nullopt;
  }
  const std::string tooLong = "more than 10^6 s";
  // `whole` holds nothing but digits, so a failure here can only mean too large. The bound is the
  // limit in the given unit, 10^9 for ms, which keeps the multiplication below within kMaxPs.
  const auto w = parseUnsigned(whole, kMaxPs / unitPs, false);
  if (!w) {
    why = tooLong;
    return std::nullopt;
  }
  uint64_t ps = *w * unitPs;
  bool beyond = false;  // a non-zero digit below one picosecond
  uint64_t place = unitPs;
  for (char c : frac) {
    // Each digit is worth a tenth of the one before, until the place reaches 0 below one
    // picosecond: after 12 digits for s, 9 for ms and 6 for us. The whole fraction adds less than
    // one unit, so the sum cannot wrap.
    place /= 10u;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (place == 0) {
      beyond = beyond || d != 0;
    } else {
      ps += d * place;
    }
  }
  // The dropped digits matter only at the limit itself: 1000000.0000000000001s sums to exactly
  // kMaxPs, yet is longer. They cannot alter the rounding below, because half a cycle is a whole
  // number of picoseconds.
  if (ps > kMaxPs || (ps == kMaxPs && beyond)) {
    why = tooLong;
    return std::nullopt;
  }
  // To the nearest cycle, halves up.
  return ps / kPsPerCycle + (ps % kPsPerCycle >= kPsPerCycle / 2 ? 1u : 0u);
}

// A dash is the separator and never a sign, so a leading or second one is refused with its own
// message before either time is parsed. "5s-" gives a start of 80000000 cycles and kNoEvent as the
// end.
std::optional<TimeWindow> parseWindow(const std::string &text, std::string &why) {
  if (!text.empty() && text[0] == '-') {
    why = "starts with '-'; want A-B or A- with times of 0 or more";
    return std::nullopt;
  }
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    why = "not a time range; want A-B (B after A) or A- (from A to the end)";
    return std::nullopt;
  }
  if (text.find('-', dash + 1) != std::string::npos) {
    why = "more than one '-'; want A-B or A- with times of 0 or more";
    return std::nullopt;
  }
  std::string sub;
  auto a = parseDuration(text.substr(0, dash), sub);
  if (!a) {
    why = "start " + shown(text.substr(0, dash)) + ": " + sub;
    return std::nullopt;
  }
  const std::string rest = text.substr(dash + 1);
  if (rest.empty()) return TimeWindow{*a, kNoEvent};
  auto b = parseDuration(rest, sub);
  if (!b) {
    why = "end " + shown(rest) + ": " + sub;
    return std::nullopt;
  }
  // Compares rounded cycles, so a window shorter than the clock can resolve is refused as well: in
  // 1us-1.01us both ends become cycle 16.
  if (*b <= *a) {
    why = "ends at or before it starts";
    return std::nullopt;
  }
  return TimeWindow{*a, *b};
}

// The outer net for exceptions that run() does not turn into a result, such as a CLI11 error while
// the options are being described. The caller gets a message and code 2 instead of an exception.
ParsedOptions parseOptions(int argc, const char *const *argv) {
  try {
    return Parser().run(argc, argv);
  } catch (const std::exception &e) {
    ParsedOptions r;
    r.exitCode = 2;
    r.text = std::string("tavrel-emu: cannot read the command line: ") + e.what() + "\n";
    return r;
  }
}

}  // namespace tavrel::emu
