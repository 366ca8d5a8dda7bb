// Shared helpers of the end-to-end tests: the real firmware image, the bus
// log in board time, and a board run with a bus observer.
#ifndef TAVREL_EMU_TESTS_FIRMWARE_H
#define TAVREL_EMU_TESTS_FIRMWARE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "board.h"
#include "timeline.h"

namespace tavrel::emu::test {

using tavrel::sim::Si5351Transfer;

inline const ElfImage &firmware() {
  static const ElfImage image = ElfImage::load(TAVREL_FIRMWARE_ELF);
  return image;
}

inline uint64_t nsToCycles(uint64_t ns) { return ns * 2u / 125u; }
constexpr uint64_t kMs = cyclesFromMs(1);

// Register writes that reached the chip (acked data transfers).
struct RegWrite {
  uint64_t cycle;
  uint8_t reg;
  uint8_t value;
};
inline std::vector<RegWrite> writes(const std::vector<Si5351Transfer> &log) {
  std::vector<RegWrite> w;
  for (const Si5351Transfer &t : log) {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked && t.data.size() == 1) {
      w.push_back({nsToCycles(t.timeNs), t.reg, t.data[0]});
    }
  }
  return w;
}

// An observer made of one function: each transaction with the chip.
struct TransferHook : BoardObserver {
  std::function<void(const Si5351Transfer &)> f;
  void onTransfer(const Board &, const Si5351Transfer &t) override { f(t); }
};

// What the board reported: warnings, faults and terminal states.
struct NoteRecorder : BoardObserver {
  std::vector<BoardNote> warnings, faults, terminals;
  std::vector<Terminal> terminalKinds;
  void onWarning(const Board &, const BoardNote &n) override { warnings.push_back(n); }
  void onFault(const Board &, const BoardNote &n) override { faults.push_back(n); }
  void onTerminal(const Board &, Terminal t, const BoardNote &n) override {
    terminals.push_back(n);
    terminalKinds.push_back(t);
  }
};

inline BoardOptions withChipLog(BoardOptions opt) {
  opt.keepChipLog = true;
  return opt;
}

// What the outputs were at each write of register 3 (the per-pass enable).
struct EnableSample {
  uint64_t cycle;
  uint8_t value;
  OutputPair out;
  uint32_t frequenza;
};

// The image on a board with the chip's log kept, its timeline recorded,
// and every write of register 3 sampled.
class FirmwareRun : public BoardObserver {
 public:
  explicit FirmwareRun(BoardOptions opt = {})
      : board(firmware(), withChipLog(std::move(opt))),
        timeline(board, [this](const TimelineEvent &e) { events.push_back(e); }) {
    board.addObserver(this);
    board.addObserver(&timeline);
    board.addObserver(&notes);
  }
  void onTransfer(const Board &, const Si5351Transfer &t) override {
    if (t.kind == Si5351Transfer::Kind::Write && t.acked &&
        t.reg == tavrel::sim::si5351::kRegOutputEnable && t.data.size() == 1) {
      enables.push_back({nsToCycles(t.timeNs), t.data[0], board.outputs(), frequenza()});
    }
    if (onEach) onEach(t);
  }
  uint32_t frequenza() const { return board.readSymbol32("frequenza"); }
  bool hasEvent(TimelineEvent::Kind k) const {
    for (const TimelineEvent &e : events) {
      if (e.kind == k) return true;
    }
    return false;
  }
  Board board;
  Timeline timeline;
  NoteRecorder notes;
  std::vector<TimelineEvent> events;
  std::vector<EnableSample> enables;
  std::function<void(const Si5351Transfer &)> onEach;  // after the sample
};

}  // namespace tavrel::emu::test

#endif  // TAVREL_EMU_TESTS_FIRMWARE_H
