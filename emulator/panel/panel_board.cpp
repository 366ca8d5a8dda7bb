#include "panel_board.h"

#include <algorithm>
#include <array>

namespace tavrel::emu::panel {
namespace {

using tavrel::sim::Si5351Fault;
using tavrel::sim::Si5351Transfer;

constexpr unsigned kButtonPin = 14;  // PC14

// The loop samples the button once per pass and then talks to the chip
// (the output enable, after a programming sequence when it saw the button
// held); a pass ends with its 100 ms pause. The first bus transaction after
// a quiet stretch of about that pause therefore follows a sample closely:
// that is when the panel says the button was sampled. Quiet stretches of the
// programming sequence (10 ms pauses) and of the start-up (500 ms) lie
// outside the window.
constexpr uint64_t kPassGapMin = cyclesFromMs(90);
constexpr uint64_t kPassGapMax = cyclesFromMs(130);

// The chip model time-stamps transfers in ns at 62.5 ns per core cycle.
constexpr uint64_t cyclesFromChipNs(uint64_t ns) { return ns * 2u / 125u; }

ClockView view(const tavrel::sim::ClockOutput &c) {
  ClockView v;
  v.hz = c.hz;
  v.running = c.running;
  v.enabled = c.enabled;
  v.inverted = c.inverted;
  v.poweredDown = c.poweredDown;
  return v;
}

bool same(const ClockView &a, const ClockView &b) {
  return a.hz == b.hz && a.running == b.running && a.enabled == b.enabled && a.inverted == b.inverted &&
         a.poweredDown == b.poweredDown;
}

}  // namespace

PanelBoard::PanelBoard(const ElfImage &image, BoardOptions options)
    : image_(image), options_(std::move(options)) {
  // The panel runs for as long as someone watches: it keeps its own bounded
  // list of transfers and leaves the chip's log off.
  options_.stopOnTerminal = true;
  board_ = std::make_unique<Board>(image_, options_);
  hasFrequenza_ = image_.symbol("frequenza").has_value();
  attach();
  instant_ = settled_ = decode();
}

PanelBoard::~PanelBoard() = default;

void PanelBoard::attach() {
  board_->chip().setLogEnabled(false);
  board_->setTransferObserver([this](const Si5351Transfer &t) { onTransfer(t); });
}

uint64_t PanelBoard::now() const { return base_ + board_->now(); }

void PanelBoard::runUntil(uint64_t cycle) {
  if (cycle > now() && board_->terminal() == Terminal::None) {
    board_->runUntil(cycle - base_);
  }
  settle(now());
}

PanelBoard::Setting PanelBoard::decode() const {
  const OutputPair o = board_->outputs();
  return {view(o.clk0), view(o.clk1)};
}

uint32_t PanelBoard::frequenza() const { return hasFrequenza_ ? board_->outputs().frequenza : 0u; }

void PanelBoard::settle(uint64_t at) {
  if (at - instantSince_ >= kSettleCycles) {
    settled_ = instant_;
  }
}

void PanelBoard::setButton(bool pressed) {
  button_ = pressed;
  if (pressed) {
    board_->gpioC().setExternal(kButtonPin, true);
  } else {
    board_->gpioC().release(kButtonPin);
  }
}

void PanelBoard::applyChipFault() {
  Si5351Fault f = options_.chipFault;
  if (chipAbsent_) {
    f = {};
    f.kind = Si5351Fault::Kind::Absent;
  } else if (nackFromNow_) {
    f = {};
    f.kind = Si5351Fault::Kind::NackFrom;
    f.n = board_->chip().dataTransfers() + 1;
  }
  board_->chip().setFault(f);
}

// The board can only start again from power-on; an MCU reset keeps the
// chip's registers by writing them back through the model's back door.
void PanelBoard::restart(bool keepChip) {
  const std::array<uint8_t, 256> regs = board_->chip().registers();
  base_ += board_->now();
  board_->reset();
  if (keepChip) {
    for (std::size_t r = 0; r < regs.size(); ++r) {
      board_->chip().setReg(static_cast<uint8_t>(r), regs[r]);
    }
  }
  attach();
  applyChipFault();
  setButton(button_);
  instant_ = decode();
  instantSince_ = now();
  if (!keepChip) {
    settled_ = instant_;
  }
  anyTransaction_ = false;
}

InputResult PanelBoard::mcuReset() {
  restart(true);
  ++mcuResets_;
  return std::nullopt;
}

InputResult PanelBoard::powerCycle() {
  restart(false);
  ++powerCycles_;
  return std::nullopt;
}

InputResult PanelBoard::setChipAbsent(bool absent) {
  chipAbsent_ = absent;
  applyChipFault();
  return std::nullopt;
}

InputResult PanelBoard::setNackFromNow(bool on) {
  nackFromNow_ = on;
  applyChipFault();
  return std::nullopt;
}

InputResult PanelBoard::setSdaStuck(bool) {
  return std::string("the emulated board cannot hold SDA low yet");
}

void PanelBoard::onTransfer(const Si5351Transfer &t) {
  const uint64_t end = now();
  const uint64_t start = base_ + cyclesFromChipNs(t.timeNs);
  if (anyTransaction_ && start > lastTransactionEnd_) {
    const uint64_t gap = start - lastTransactionEnd_;
    if (gap >= kPassGapMin && gap <= kPassGapMax) {
      // The level it saw shows in what it did: a held button steps
      // `frequenza` before the programming starts.
      const bool level = hasFrequenza_ ? frequenza() != frequenzaAtLastEnd_ : button_;
      ++samples_;
      lastSample_ = SampleView{start, level};
    }
  }
  anyTransaction_ = true;
  lastTransactionEnd_ = end;
  frequenzaAtLastEnd_ = frequenza();

  TransferView v;
  v.cycle = end;
  v.ack = t.acked;
  v.reg = t.reg;
  v.bytes = t.data.size();
  v.data.assign(t.data.begin(), t.data.begin() + static_cast<std::ptrdiff_t>(std::min(t.data.size(), TransferView::kMaxBytes)));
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
  const Setting s = decode();
  if (!same(s.clk0, instant_.clk0) || !same(s.clk1, instant_.clk1)) {
    settle(end);
    if (!same(s.clk0, instant_.clk0)) {
      v.clk0Hz = s.clk0.hz;
    }
    instant_ = s;
    instantSince_ = end;
  }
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
  s.chipPresent = !chipAbsent_;
  if (s.chipPresent) {
    s.clk0 = settled_.clk0;
    s.clk1 = settled_.clk1;
    s.retuning = !same(settled_.clk0, instant_.clk0) || !same(settled_.clk1, instant_.clk1);
  }
  if (hasFrequenza_) {
    s.frequenza = frequenza();
  }
  s.buttonPressed = button_;
  s.lastSample = lastSample_;
  s.sampleApproximate = true;  // the time; the level is the firmware's own
  s.samples = samples_;
  s.transfers = transfers_;
  s.probes = probes_;
  s.recent.assign(recent_.begin(), recent_.end());
  s.chipAbsent = chipAbsent_;
  s.nackFromNow = nackFromNow_;
  s.sdaStuck = false;
  s.mcuResets = mcuResets_;
  s.powerCycles = powerCycles_;
  const Terminal t = board_->terminal();
  if (t != Terminal::None) {
    s.terminal = terminalName(t);
    const auto &ev = board_->events();
    for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
      if (it->kind == BoardEvent::Kind::Terminal) {
        s.terminalText = it->text;
        break;
      }
    }
  }
  s.unavailable.emplace_back("sda-stuck", "the emulated board cannot hold SDA low yet");
  return s;
}

}  // namespace tavrel::emu::panel
