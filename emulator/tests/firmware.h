// Shared helpers of the end-to-end tests: the real firmware image, the bus
// log in board time, and a board run with a bus observer.
#ifndef TAVREL_EMU_TESTS_FIRMWARE_H
#define TAVREL_EMU_TESTS_FIRMWARE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "board.h"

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

// What the outputs were at each write of register 3 (the per-pass enable).
struct EnableSample {
  uint64_t cycle;
  uint8_t value;
  OutputPair out;
};

class FirmwareRun {
 public:
  explicit FirmwareRun(BoardOptions opt = {}) : board(firmware(), std::move(opt)) {
    board.setTransferObserver([this](const Si5351Transfer &t) {
      if (t.kind == Si5351Transfer::Kind::Write && t.acked && t.reg == 3 && t.data.size() == 1) {
        enables.push_back({nsToCycles(t.timeNs), t.data[0], board.outputs()});
      }
    });
  }
  Board board;
  std::vector<EnableSample> enables;
};

}  // namespace tavrel::emu::test

#endif  // TAVREL_EMU_TESTS_FIRMWARE_H
