// Benchmark of the emulated board on the real image (not a test): speed on a
// held-button sweep of the whole band, side by side with the CPU engine's
// own pace on a loop like the firmware's (bench/hot_loop.S), the image's
// stack high-water mark, and the retune time per step against its floor.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "cortex_m0.h"
#include "printable.h"
#include "stm32g031xx.h"
#include "timeline.h"

using namespace tavrel::emu;

namespace {

constexpr uint64_t kSteps = 136;            // one full cycle of the band
constexpr double kPauseFloorMs = 5 * 11.0;  // five HAL_Delay(10), at most 11 ms each

struct Transaction {
  uint64_t start = 0;
  uint64_t stop = 0;
  tavrel::sim::Si5351Transfer::Kind kind{};
  uint8_t reg = 0;
};

// The engine alone, as the board opens it and maps flash and SRAM (SRAM
// through the board's own mapSram), running the hot loop with no
// hook: the rate the board's own work is measured against.
class RawEngine {
 public:
  explicit RawEngine(const ElfImage &loop)
      : uc_(openCortexM0()), flash_(FLASH_SIZE_G031X8, 0xFFu), sram_(SRAM_SIZE, 0u) {
    for (const ElfSegment &seg : loop.segments()) {
      if (seg.paddr < FLASH_BASE || seg.paddr - FLASH_BASE + seg.data.size() > flash_.size()) {
        throw std::runtime_error("hot loop segment outside flash");
      }
      std::memcpy(flash_.data() + (seg.paddr - FLASH_BASE), seg.data.data(), seg.data.size());
    }
    uc_engine *uc = uc_.get();
    checkEngine(
        uc_mem_map_ptr(uc, FLASH_BASE, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
        "map flash");
    mapSram(uc, sram_.data());
    start_ = loop.require("hot_loop").value | 1u;
    done_ = loop.require("hot_loop_done").value & ~1u;
  }
  // Runs `passes` passes; the host seconds they took.
  double run(uint32_t passes) {
    uc_engine *uc = uc_.get();
    uint32_t sp = SRAM_BASE + SRAM_SIZE, data = SRAM_BASE, mask = 0x00FFFFFFu;
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc, UC_ARM_REG_R5, &mask);
    uc_reg_write(uc, UC_ARM_REG_R6, &data);
    uc_reg_write(uc, UC_ARM_REG_R7, &passes);
    const auto t0 = std::chrono::steady_clock::now();
    checkEngine(uc_emu_start(uc, start_, done_, 0, 0), "run the hot loop");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  Engine uc_;
  std::vector<uint8_t> flash_, sram_;
  uint32_t start_ = 0, done_ = 0;
};
constexpr uint32_t kHotLoopHalfwords = 17;  // per pass, as hot_loop.S counts them
constexpr uint32_t kHotLoopPasses = 2000000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a held-button board through kSteps steps; the host seconds it took.
double sweep(Board &b) {
  Timeline timeline(b, [](const TimelineEvent &) {});
  b.addObserver(&timeline);
  const auto t0 = std::chrono::steady_clock::now();
  while (timeline.steps() < kSteps && b.terminal() == Terminal::None) {
    b.runFor(cyclesFromMs(200));
    timeline.flush(b.now());
  }
  b.removeObserver(&timeline);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

static int benchMain(int argc, char **argv) {
#ifdef TAVREL_FIRMWARE_ELF
  std::string path = TAVREL_FIRMWARE_ELF;
#else
  std::string path;
#endif
#ifdef TAVREL_HOT_LOOP_ELF
  std::string loopPath = TAVREL_HOT_LOOP_ELF;
#else
  std::string loopPath;
#endif
  static const char kUsage[] = "usage: tavrel-bench [Tavrel.elf [hot_loop.elf]]\n";
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "tavrel-bench: '%s': no such option\n%s", printable(argv[i]).c_str(),
                   kUsage);
      return 2;
    }
  }
  if (argc > 3) {
    std::fprintf(stderr, "tavrel-bench: %d arguments, at most 2 image paths\n%s", argc - 1, kUsage);
    return 2;
  }
  if (argc > 1) path = argv[1];
  if (argc > 2) loopPath = argv[2];
  if (path.empty() || loopPath.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const ElfImage image = ElfImage::load(path);
  const ElfImage loop = ElfImage::load(loopPath);

  BoardOptions opt;
  opt.holds.push_back({0, kNoEvent});  // held from power-up

  // Speed: the same sweep on fresh boards (engine start-up and translation
  // included, as in any run); the median is the figure, the spread shows the
  // host's noise.
  // The boards stay alive until the end: an engine opened right after
  // another was closed in the same process runs the sweep up to three
  // times slower (measured; one engine per process, as in tavrel-emu, does
  // not see it), which would measure the host's allocator, not the board.
  // Each sweep follows a run of the engine alone on the hot loop, so that
  // both see the same load of the host; the rates are executed halfwords
  // (the board's cycles of blocks actually run) per host second.
  constexpr int kSpeedRuns = 5;
  std::vector<double> speeds, boardRates, rawRates, ratios;
  std::vector<std::unique_ptr<Board>> boards;
  std::vector<std::unique_ptr<RawEngine>> engines;
  for (int run = 0; run < kSpeedRuns; ++run) {
    engines.push_back(std::make_unique<RawEngine>(loop));
    const double raw = static_cast<double>(kHotLoopPasses) * kHotLoopHalfwords /
                       engines.back()->run(kHotLoopPasses);
    boards.push_back(std::make_unique<Board>(image, opt));
    Board &b = *boards.back();
    const double h = sweep(b);
    speeds.push_back(b.seconds() / h);
    const double rate = static_cast<double>(b.stats().executedCycles) / h;
    rawRates.push_back(raw);
    boardRates.push_back(rate);
    ratios.push_back(rate / raw);
  }
  std::sort(speeds.begin(), speeds.end());

  // The measured sweep: bus transactions with their start and stop on the wire.
  Board board(image, opt);
  std::vector<Transaction> tx;
  std::size_t logged = 0;
  struct Recorder : BoardObserver {
    std::vector<Transaction> &tx;
    std::size_t &logged;
    Recorder(std::vector<Transaction> &t, std::size_t &l) : tx(t), logged(l) {}
    void onBusPhase(const Board &, const I2cBusEvent &e) override {
      if (e.kind == I2cBusEvent::Kind::Start && !e.repeated) {
        tx.push_back({e.cycle, 0, {}, 0});
      } else if ((e.kind == I2cBusEvent::Kind::Stop || e.kind == I2cBusEvent::Kind::Abort) &&
                 !tx.empty()) {
        tx.back().stop = e.cycle;
      }
    }
    void onTransfer(const Board &, const tavrel::sim::Si5351Transfer &t) override {
      if (logged < tx.size()) {
        tx[logged].kind = t.kind;
        tx[logged].reg = t.reg;
      }
      ++logged;
    }
  } recorder(tx, logged);
  board.addObserver(&recorder);

  const double host = sweep(board);
  const double sweepSeconds = board.seconds();
  // Let the last retune finish.
  board.runFor(cyclesFromMs(100));

  // Retunes: from the probe before the first PLL register write to the STOP
  // of the second PLL reset write; bus time is the sum of the transactions in between.
  std::vector<double> retuneMs, busMs;
  for (std::size_t i = 0; i < tx.size(); ++i) {
    if (tx[i].kind != tavrel::sim::Si5351Transfer::Kind::Write ||
        tx[i].reg != tavrel::sim::si5351::kRegPllA || i == 0) {
      continue;
    }
    const std::size_t begin = i - 1;  // its probe
    unsigned resets = 0;
    std::size_t end = i;
    for (; end < tx.size(); ++end) {
      if (tx[end].kind == tavrel::sim::Si5351Transfer::Kind::Write &&
          tx[end].reg == tavrel::sim::si5351::kRegPllReset && ++resets == 2)
        break;
    }
    if (end >= tx.size() || tx[end].stop == 0) break;
    uint64_t bus = 0;
    for (std::size_t k = begin; k <= end; ++k) bus += tx[k].stop - tx[k].start;
    retuneMs.push_back(secondsFromCycles(tx[end].stop - tx[begin].start) * 1e3);
    busMs.push_back(secondsFromCycles(bus) * 1e3);
    i = end;
  }
  auto mean = [](const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  const double r = mean(retuneMs), b = mean(busMs);
  const double rMax = retuneMs.empty() ? 0 : *std::max_element(retuneMs.begin(), retuneMs.end());
  const uint32_t estack = image.require("_estack").value;
  const uint32_t low = board.stackLowWater().value_or(estack);

  std::printf(
      "held-button sweep: %llu steps in %.3f s emulated; median %.0fx real time over %d runs"
      " (slowest %.0fx, fastest %.0fx; goal 150x)\n",
      static_cast<unsigned long long>(kSteps), sweepSeconds, speeds[speeds.size() / 2], kSpeedRuns,
      speeds.front(), speeds.back());
  std::printf(
      "  executed code: median %.1f M halfwords/s on the board against %.1f M on the engine"
      " alone (hot loop, no hooks): median ratio %.2f (lowest %.2f, highest %.2f; goal 0.7)\n",
      median(boardRates) / 1e6, median(rawRates) / 1e6, median(ratios),
      *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  std::printf("  measured run: %.3f s host (%.0fx) with bus observers\n", host,
              sweepSeconds / host);
  std::printf(
      "  %llu blocks run, %.1f%% of cycles skipped idle in %llu skips, %llu exceptions\n",
      static_cast<unsigned long long>(board.stats().blocks),
      100.0 * static_cast<double>(board.stats().skippedCycles) / static_cast<double>(board.now()),
      static_cast<unsigned long long>(board.stats().fastForwards),
      static_cast<unsigned long long>(board.stats().exceptions));
  std::printf("stack high-water: %u bytes below _estack (deepest word 0x%08X; %u bytes reserved)\n",
              estack - low, low, estack - board.stackRegionStart().value_or(estack));
  std::printf(
      "retune per step (%zu steps): %.3f ms mean, %.3f ms max; floor %.1f ms pauses + %.3f ms bus "
      "= %.3f ms;"
      " above floor %.3f ms\n",
      retuneMs.size(), r, rMax, kPauseFloorMs, b, kPauseFloorMs + b, r - (kPauseFloorMs + b));
  std::printf("  bus transactions %zu, frequenza %u, terminal %s\n", tx.size(),
              board.readSymbol32("frequenza"), terminalName(board.terminal()));
  return board.terminal() == Terminal::None ? 0 : 1;
}

// Every failure (an image that does not load, an engine that does not
// open) ends with its reason on standard error and status 2.
int main(int argc, char **argv) {
  try {
    return benchMain(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavrel-bench: %s\n", e.what());
    return 2;
  }
}
