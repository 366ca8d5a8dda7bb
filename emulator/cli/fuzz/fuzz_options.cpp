// Fuzz target of tavrel-emu's option parser. The input is the argument
// list, the arguments separated by NUL bytes. Whatever it is, the parser
// must return (no crash, no exception, no sanitizer report) with either
// options that respect every limit or a refusal that says what was wrong
// without passing control bytes through to the terminal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

namespace {

using namespace tavrel::emu;

// The abort is what makes the fuzzer count the input as a crash and keep it; a plain return would
// let a broken rule go unnoticed.
[[noreturn]] void broken(const char *what, const std::string &text) {
  std::fprintf(stderr, "option parser broke a rule: %s\n%s\n", what, text.c_str());
  std::abort();
}

// The start must lie inside the run, but the end may lie beyond it, up to kMaxCycles, or be
// kNoEvent for a window that never closes. With a duration of 1000, a start of 999 passes and 1000
// fails; a window from 10 until 10 is empty and fails.
void checkWindow(const TimeWindow &w, uint64_t duration, const char *what) {
  if (w.from >= duration) broken(what, "starts at or after the end of the run");
  if (w.until != kNoEvent && (w.until <= w.from || w.until > kMaxCycles)) broken(what, "bad end");
}

void checkRun(const EmuOptions &o) {
  if (o.image.empty()) broken("run without an image", "");
  if (o.duration == 0 || o.duration > kMaxCycles)
    broken("duration out of range", std::to_string(o.duration));
  const BoardOptions &b = o.board;
  for (const HoldRange &h : b.holds)
    checkWindow(TimeWindow{h.press, h.release}, o.duration, "hold");
  for (const TimeWindow &w : b.chipAbsent) checkWindow(w, o.duration, "chip absent");
  for (const TimeWindow &w : b.sdaLow) checkWindow(w, o.duration, "sda low");
  for (const TimeWindow &w : b.sclLow) checkWindow(w, o.duration, "scl low");
  // Instants are held strictly inside the run: unlike a window, which may start at 0, neither a
  // power loss nor a reset may fall on cycle 0.
  for (uint64_t t : b.chipPowerLoss) {
    if (t == 0 || t >= o.duration) broken("power loss time", std::to_string(t));
  }
  for (uint64_t t : b.mcuResets) {
    if (t == 0 || t >= o.duration) broken("reset time", std::to_string(t));
  }
  if (o.vcdWindow) {
    if (!o.vcdPath) broken("capture window without a capture", "");
    checkWindow(*o.vcdWindow, o.duration, "capture window");
  }
  if (o.jsonPath && o.jsonPath->empty()) broken("empty --json path", "");
  // A path of "-" is refused for the capture only; the JSON path above may be "-".
  if (o.vcdPath && (o.vcdPath->empty() || *o.vcdPath == "-")) broken("bad --vcd path", *o.vcdPath);
  if (o.serve && o.serve->host.empty()) broken("empty serve host", "");
  if (o.gdb && o.gdb->host.empty()) broken("empty gdb host", "");
  if (o.gdb && o.serve) broken("--gdb and --serve together", "");
  using K = tavrel::sim::Si5351Fault::Kind;
  // The first fault sits in chipFault and further ones in chipFaults, so they are joined in a copy
  // to put all of them under the same checks.
  std::vector<tavrel::sim::Si5351Fault> faults = b.chipFaults;
  faults.push_back(b.chipFault);
  for (const auto &f : faults) {
    // These kinds use n, which counts from 1; for the other kinds n is not looked at.
    const bool numbered = f.kind == K::NackAt || f.kind == K::NackFrom ||
                          f.kind == K::NackAddress || f.kind == K::NackRegister ||
                          f.kind == K::NackData || f.kind == K::CorruptRead;
    if (numbered && f.n == 0) broken("fault numbered 0", "");
    if (f.kind == K::CorruptRead && f.mask == 0) broken("corrupt-read with an empty mask", "");
  }
  if (b.chipFault.kind == K::None && !b.chipFaults.empty())
    broken("further faults without a first", "");
}

// Status 0 needs only a clean, non-empty text, while a refusal with status 2 must also start with
// the program's name.
void checkText(const ParsedOptions &p) {
  if (p.text.empty()) broken("exit without a message", "");
  if (p.exitCode != 0 && p.exitCode != 2) broken("exit status not 0 or 2", p.text);
  if (p.exitCode == 2 && p.text.rfind("tavrel-emu: ", 0) != 0)
    broken("message not prefixed", p.text);
  // The bytes are read as unsigned because with a signed char those from 0x80 up would be
  // negative, fall below 0x20 and make UTF-8 text look like control bytes.
  for (unsigned char c : p.text) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) broken("control byte in the message", p.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // There is one word from the start, so empty input gives one empty argument, and "a" followed by
  // a NUL gives "a" and "".
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  if (words.size() > 64) return 0;
  // argv points into the strings of words, which must not change from here on until the parser has
  // returned.
  std::vector<const char *> argv{"tavrel-emu"};
  for (const std::string &w : words) argv.push_back(w.c_str());
  const ParsedOptions p = parseOptions(static_cast<int>(argv.size()), argv.data());
  if (p.action == ParsedOptions::Action::Run) {
    if (p.exitCode != 0) broken("run with a non-zero exit status", p.text);
    checkRun(p.options);
  } else {
    checkText(p);
  }
  return 0;
}
