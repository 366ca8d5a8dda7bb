/*
 * Runs one simulated board and turns its activity into values for display. The object and a VCD
 * writer observe the board. While runUntil() advances it, callbacks update the counters, the
 * transfer list and the output tracker; the writer's text is parsed into pin changes once the run
 * returns. snapshot() and capture() read that state without advancing the board. Fault switches
 * are kept here and passed to the board as a complete list on each change. Nothing here takes a
 * lock, so calls must not overlap.
 */
#include "panel_board.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tavrel::emu::panel {
namespace {

using tavrel::sim::Si5351Fault;
using tavrel::sim::Si5351Transfer;

ClockView view(const tavrel::sim::ClockOutput &c) { return clockValues<ClockView>(c); }

}  // namespace

PanelBoard::PanelBoard(const ElfImage &image, BoardOptions options)
    : image_(image), options_(std::move(options)) {
  const ImageBoard b = imageBoardOrEarlier(image_);
  band_ = BandView{b.name, b.bandLowHz, b.bandHighHz, b.rasterHz};
  // The panel runs for as long as someone watches: it keeps its own bounded
  // list of transfers; the board keeps no log.
  options_.stopOnTerminal = true;
  options_.keepChipLog = false;
  board_ = std::make_unique<Board>(image_, options_);
  // Observers can join only once the board exists, so the tracker's starting outputs are read from
  // the board directly below instead of arriving through a callback.
  board_->addObserver(this);
  vcd_ = std::make_unique<VcdWriter>(vcdText_, *board_);
  board_->addObserver(vcd_.get());
  outputs_.restart(board_->outputs(), 0, true);
}

// The board was given plain pointers to both observers, so they are detached while all three
// objects are still alive.
PanelBoard::~PanelBoard() {
  board_->removeObserver(vcd_.get());
  board_->removeObserver(this);
}

// Reads what the bus capture wrote since the last time: time stamps
// (#ns), value changes (0 or 1 and the signal's id) and the initial
// $dumpvars; the header is skipped.
void PanelBoard::drainCapture() {
  const std::string text = vcdText_.str();
  vcdText_.str(std::string());
  // str() replaces the text but leaves the stream's state flags alone; clear() resets those.
  vcdText_.clear();
  // The new text may stop in the middle of a line. The unfinished tail stays in vcdLine_ and is
  // completed by the next call.
  vcdLine_ += text;
  std::size_t at = 0;
  for (std::size_t end = vcdLine_.find('\n'); end != std::string::npos;
       at = end + 1, end = vcdLine_.find('\n', at)) {
    const char *line = vcdLine_.data() + at;
    const std::size_t n = end - at;
    if (!vcdHeaderDone_) {
      // Compares just the 15 characters of the keyword, so whatever follows it on the line does
      // not matter.
      vcdHeaderDone_ = vcdLine_.compare(at, 15, "$enddefinitions") == 0;
      continue;
    }
    if (n > 1 && line[0] == '#') {
      // The stamp applies to the value changes after it, also across calls, which is why it is a
      // member. Parsing stops at the newline.
      vcdNs_ = std::strtoull(line + 1, nullptr, 10);
    } else if (n == 2 && (line[0] == '0' || line[0] == '1')) {
      const int sig = line[1] - '!';
      if (sig >= 0 && sig < PinCapture::kSignals) {
        pins_.push_back({vcdNs_, static_cast<uint8_t>(sig), line[0] == '1'});
      }
    }
  }
  vcdLine_.erase(0, at);
  const uint64_t nowNs = static_cast<uint64_t>(secondsFromCycles(now()) * 1e9);
  const uint64_t keep = kCaptureSeconds * 1000000000ull;
  // The age test adds `keep` to the old stamp; subtracting it from nowNs would wrap around during
  // the first seconds of a run.
  while (!pins_.empty() && (pins_.size() > kMaxChanges || pins_.front().ns + keep < nowNs)) {
    // A dropped change lives on as the level its signal has at the start of the remaining list, so
    // capture() can still give correct initial levels.
    pinsBefore_[pins_.front().signal] = pins_.front().level;
    pinsFromNs_ = pins_.front().ns;
    pins_.pop_front();
  }
}

PinCapture PanelBoard::capture(uint64_t ns) const {
  PinCapture c;
  c.untilNs = static_cast<uint64_t>(secondsFromCycles(now()) * 1e9);
  // The window never starts before the last dropped change, nor below zero. With the end at 10000
  // and ns = 4000 it starts at 6000, or at 7000 if a change from 7000 was dropped.
  c.fromNs = std::max(pinsFromNs_, c.untilNs > ns ? c.untilNs - ns : 0);
  std::copy(std::begin(pinsBefore_), std::end(pinsBefore_), std::begin(c.initial));
  for (const PinChange &p : pins_) {
    // A change exactly at the window's start counts as an initial level; only later ones are
    // listed.
    if (p.ns <= c.fromNs) {
      c.initial[p.signal] = p.level;
    } else {
      c.changes.push_back(p);
    }
  }
  return c;
}

uint64_t PanelBoard::now() const { return board_->now(); }

// A board in a terminal state is not run: time stands still until a reset
// or a power cycle.
void PanelBoard::runUntil(uint64_t cycle) {
  if (cycle > now() && board_->terminal() == Terminal::None) {
    board_->runUntil(cycle);
  }
  outputs_.settle(now());
  drainCapture();
}

std::optional<uint32_t> PanelBoard::frequenza() const {
  const auto at = board_->symbols().frequenza;
  return at ? board_->tryRead32(*at) : std::nullopt;
}

void PanelBoard::setButton(bool pressed) { board_->setButton(pressed); }

// The chip faults switched on the page, on top of those the panel started
// with. NACK from now on: the chip goes silent at its next register
// transfer. Corrupted reads: from the transaction after the switch on.
void PanelBoard::applyChipFault() {
  // The list is rebuilt from the starting faults each time, so switching one fault off leaves the
  // others in place.
  std::vector<Si5351Fault> more = options_.chipFaults;
  if (nackFromNow_) {
    Si5351Fault f{};
    f.kind = Si5351Fault::Kind::NackFrom;
    f.n = board_->chip().dataTransfers() + 1;
    more.push_back(f);
  }
  if (corruptReads_) {
    Si5351Fault f{};
    f.kind = Si5351Fault::Kind::CorruptRead;
    // Fixed when the switch was set, so a rebuild caused by another switch does not move the
    // starting point.
    f.n = corruptFrom_;
    f.onward = true;
    f.mask = 0xFF;
    more.push_back(f);
  }
  if (nackRegister_) {
    Si5351Fault f{};
    f.kind = Si5351Fault::Kind::NackReg;
    f.reg = *nackRegister_;
    more.push_back(f);
  }
  board_->setChipFaults(options_.chipFault, more);
}

// As with the other inputs, an empty result means accepted; a refusal carries its reason as text.
InputResult PanelBoard::setSclLow(bool low) {
  board_->setBusLineLow(BusLine::Scl, low);
  return std::nullopt;
}

InputResult PanelBoard::setCorruptReads(bool on) {
  corruptReads_ = on;
  corruptFrom_ = board_->chip().transactions() + 1;
  applyChipFault();
  return std::nullopt;
}

InputResult PanelBoard::setNackRegister(std::optional<uint8_t> reg) {
  nackRegister_ = reg;
  applyChipFault();
  return std::nullopt;
}

InputResult PanelBoard::chipPowerLoss() {
  board_->chipPowerLoss();
  ++chipPowerLosses_;
  return std::nullopt;
}

InputResult PanelBoard::scheduleMcuReset(uint64_t cycle) {
  if (cycle < now()) return std::string("that time has passed");
  // resetAt_ is never cleared; it stops blocking once time has passed it. A reset set for cycle
  // 1000 still refuses another at 1000, but not at 1001.
  if (resetAt_ && *resetAt_ >= now()) return std::string("a reset is already scheduled");
  BoardOptions more;
  more.mcuResets = {cycle};
  board_->scheduleInputs(more);
  resetAt_ = cycle;
  return std::nullopt;
}

// Runs in quarter-millisecond slices until onButtonSampled() raises samples_, so it can stop up to
// one slice after the sample. Returns false when the limit or a terminal state comes first;
// without the terminal check the loop would spin, since runUntil() no longer advances time then.
bool PanelBoard::runOnePass(uint64_t limit) {
  const uint64_t seen = samples_;
  const uint64_t end = now() + limit;
  const uint64_t slice = cyclesFromMs(1) / 4;
  while (samples_ == seen && now() < end && board_->terminal() == Terminal::None) {
    runUntil(std::min(end, now() + slice));
  }
  return samples_ != seen;
}

InputResult PanelBoard::mcuReset() {
  board_->mcuReset();
  return std::nullopt;
}

InputResult PanelBoard::powerCycle() {
  board_->powerCycle();
  return std::nullopt;
}

InputResult PanelBoard::setChipAbsent(bool absent) {
  board_->setChipPresent(!absent);
  return std::nullopt;
}

InputResult PanelBoard::setNackFromNow(bool on) {
  nackFromNow_ = on;
  applyChipFault();
  return std::nullopt;
}

InputResult PanelBoard::setSdaStuck(bool stuck) {
  board_->setBusLineLow(BusLine::Sda, stuck);
  return std::nullopt;
}

void PanelBoard::onButtonSampled(const Board &, uint64_t cycle, bool level) {
  ++samples_;
  lastSample_ = SampleView{cycle, level};
}

void PanelBoard::onTerminal(const Board &, Terminal, const BoardNote &n) { terminalText_ = n.text; }

void PanelBoard::onReset(const Board &, ResetCause cause, uint64_t) {
  if (cause == ResetCause::PowerOn) {
    // A power-on at cycle 0 is the first start, not a power cycle.
    if (board_ != nullptr && now() != 0) ++powerCycles_;
  } else {
    ++mcuResets_;
  }
  terminalText_.clear();
  if (board_ == nullptr) return;
  outputs_.restart(board_->outputs(), now(), cause == ResetCause::PowerOn);
}

void PanelBoard::onTransfer(const Board &, const Si5351Transfer &t) {
  const uint64_t end = now();

  TransferView v;
  v.cycle = end;
  v.ack = t.acked;
  v.reg = t.reg;
  // The full length, even when the copied data below is cut to kMaxBytes.
  v.bytes = t.data.size();
  v.data.assign(t.data.begin(), t.data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                     t.data.size(), TransferView::kMaxBytes)));
  switch (t.kind) {
    case Si5351Transfer::Kind::Probe:
      v.kind = TransferView::Kind::Probe;
      ++probes_;
      break;
    case Si5351Transfer::Kind::Write:
      v.kind = TransferView::Kind::Write;
      v.n = ++transfers_;
      break;
    case Si5351Transfer::Kind::Read:
      v.kind = TransferView::Kind::Read;
      v.n = ++transfers_;
      break;
  }
  const OutputPair o = board_->outputs();
  if (!SettledOutputs::sameOutputs(o, outputs_.latest())) {
    outputs_.settle(end);
    // Compared before observe(), which hands the tracker the new outputs; afterwards the transfer
    // that changed clk0 could not be told apart.
    if (!SettledOutputs::same(o.clk0, outputs_.latest().clk0, true)) {
      v.clk0Hz = o.clk0.hz;
    }
    outputs_.observe(o, end);
  }
  // Leaves only after the probe was counted and the outputs were checked.
  if (v.kind == TransferView::Kind::Probe && v.ack) {
    return;  // every write is preceded by one; only a refused one is news
  }
  recent_.push_back(std::move(v));
  while (recent_.size() > kRecentTransfers) {
    recent_.pop_front();
  }
}

PanelSnapshot PanelBoard::snapshot() const {
  PanelSnapshot s;
  s.cycle = now();
  s.band = band_;
  s.chipPresent = board_->chipPresent();
  // Without a chip the clock fields keep their defaults.
  if (s.chipPresent) {
    s.clk0 = view(outputs_.settled().clk0);
    s.clk1 = view(outputs_.settled().clk1);
    s.retuning = outputs_.pending();
  }
  s.frequenza = frequenza();
  s.buttonPressed = board_->button();
  s.lastSample = lastSample_;
  s.sampleApproximate = false;
  s.samples = samples_;
  s.transfers = transfers_;
  s.probes = probes_;
  s.recent.assign(recent_.begin(), recent_.end());
  s.chipAbsent = !board_->chipPresent();
  s.nackFromNow = nackFromNow_;
  s.sdaStuck = board_->busLineLow(BusLine::Sda);
  s.sclLow = board_->busLineLow(BusLine::Scl);
  s.corruptReads = corruptReads_;
  s.nackRegister = nackRegister_;
  if (resetAt_ && *resetAt_ > now()) s.resetAt = resetAt_;
  s.chipPowerLosses = chipPowerLosses_;
  const auto &chip = board_->chip();
  s.chip.registers = chip.registers();
  // The status register is taken from status(), replacing the value in the copied register array.
  s.chip.registers[tavrel::sim::si5351::kRegStatus] = chip.status();
  for (int i = 0; i < 2; ++i) s.chip.pll[i] = chip.pll(i);
  for (int i = 0; i < 3; ++i) s.chip.ms[i] = chip.multisynth(i);
  for (int i = 0; i < 3; ++i) s.chip.clock[i] = chip.clock(i);
  s.mcuResets = mcuResets_;
  s.powerCycles = powerCycles_;
  const Terminal t = board_->terminal();
  if (t != Terminal::None) {
    s.terminal = terminalName(t);
    s.terminalText = terminalText_;
  }
  return s;
}

}  // namespace tavrel::emu::panel
