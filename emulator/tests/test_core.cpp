// The emulated core on its own: exception entry and return, PRIMASK, the
// faults an ARMv6-M core takes, and the named terminal states. Each case is a
// small hand-written program (core_cases.S); the test selects it through
// SRAM word 0 before the first instruction runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "bytes.h"
#include "firmware.h"
#include "stm32g031xx.h"
#include "timeline.h"

namespace tavrel::emu {
namespace {

using test::NoteRecorder;

constexpr uint32_t kSel = 0x20000000;
constexpr uint32_t kCount = 0x20000004;
constexpr uint32_t kRes = 0x20000010;
constexpr uint32_t kFrame = 0x20000080;

const ElfImage &cases() {
  static const ElfImage image = ElfImage::load(TAVREL_CORE_CASES_ELF);
  return image;
}

struct CoreRun {
  explicit CoreRun(uint32_t which, const std::function<void(Board &)> &prepare = {})
      : board(cases()) {
    board.addObserver(&notes);
    board.write32(kSel, which);
    if (prepare) prepare(board);
    board.write32(kCount, 0);  // SRAM holds the power-on pattern
    result = board.runUntil(cyclesFromMs(5));
  }
  uint32_t res(unsigned i) const { return board.read32(kRes + 4 * i); }
  uint32_t frame(unsigned i) const { return board.read32(kFrame + 4 * i); }
  NoteRecorder notes;
  Board board;
  Board::RunResult result{};
};

bool hasFault(const CoreRun &r) { return !r.notes.faults.empty(); }

// A SysTick taken with SP 4 bytes off 8-byte alignment: the frame is the
// architecture's (r0-r3, r12, lr, return address, xPSR with the pad flag),
// pushed below an alignment pad, and the return restores every register,
// the flags and SP.
TEST(Core, ExceptionFrameAndReturnRestoreEverything) {
  CoreRun run(0);
  const Board &b = run.board;
  EXPECT_EQ(b.read32(kCount), 1u);

  // Handler view: SP = 0x20001FFC rounded down to 8, less the 32-byte frame.
  EXPECT_EQ(run.frame(0), 0x20001FD8u);
  EXPECT_EQ(run.frame(1), 0xFFFFFFF9u);  // EXC_RETURN: thread mode, main stack
  const uint32_t stacked[] = {0x11111111, 0x22222222, 0x33333333,
                              0x44444444, 0x55555555, 0x0800ABCD};
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(run.frame(2 + i), stacked[i]) << "frame word " << i;
  }
  const uint32_t loop = b.symbolAddress("frame_loop") & ~1u;
  const uint32_t ret = run.frame(8);
  EXPECT_TRUE(ret == loop || ret == loop + 2) << std::hex << ret;
  const uint32_t xpsr = run.frame(9);
  EXPECT_EQ(xpsr & 0xF0000000u, 0xB0000000u);  // N, C, V as set, Z clear
  EXPECT_NE(xpsr & (1u << 24), 0u);            // Thumb
  EXPECT_NE(xpsr & (1u << 9), 0u);             // stack was realigned
  EXPECT_EQ(xpsr & 0x3Fu, 0u);                 // thread mode

  // Thread view after the return.
  const uint32_t back[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x20001FFC};
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_EQ(run.res(i), back[i]) << "register " << i;
  }
  EXPECT_EQ(run.res(6) & 0xF0000000u, 0xB0000000u);
  EXPECT_EQ(run.res(7), 0x0800ABCDu);
  EXPECT_FALSE(hasFault(run));
}

TEST(Core, PendingInterruptWaitsForPrimaskClear) {
  CoreRun run(1);
  EXPECT_EQ(run.res(0), 0u);   // ~4000 cycles masked with a 100-cycle tick
  EXPECT_EQ(run.res(1), 1u);   // PRIMASK read back as set
  EXPECT_GE(run.res(2), 10u);  // taken once unmasked, and then periodically
  EXPECT_FALSE(hasFault(run));
}

struct TerminalCase {
  uint32_t which;
  const char *name;
  Terminal terminal;
  bool fault;  // reported as a fault event before the terminal state
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

class CoreTerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(CoreTerminal, EndsInTheNamedState) {
  const TerminalCase &c = GetParam();
  CoreRun run(c.which);
  EXPECT_EQ(run.result.terminal, c.terminal) << terminalName(run.result.terminal);
  EXPECT_EQ(run.board.terminal(), c.terminal);
  EXPECT_EQ(hasFault(run), c.fault);
  EXPECT_LT(run.result.cycle, cyclesFromMs(5))
      << "stopped at the terminal state, not at the deadline";
  if (c.terminal == Terminal::Hang) return;
  // An input due after it (a press, here a wake-up and nothing more) names
  // the state at the same cycle: a spin is named when its proof comes, and
  // the proof from a loop's first pass, taken where a skip would end at
  // such an event, is not taken in a terminal spin.
  BoardOptions o;
  o.holds = {HoldRange{cyclesFromMs(4), kNoEvent}};
  Board b(cases(), o);
  b.write32(kSel, c.which);
  b.write32(kCount, 0);
  const Board::RunResult later = b.runUntil(cyclesFromMs(5));
  EXPECT_EQ(later.terminal, c.terminal) << terminalName(later.terminal);
  EXPECT_EQ(later.cycle, run.result.cycle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreTerminal,
    ::testing::Values(TerminalCase{2, "WriteToFlash", Terminal::HardFault, true},
                      TerminalCase{3, "UnalignedWordLoad", Terminal::HardFault, true},
                      TerminalCase{4, "UndefinedInstruction", Terminal::HardFault, true},
                      TerminalCase{5, "UnmappedAddress", Terminal::HardFault, true},
                      TerminalCase{7, "SpinWithNothingToWake", Terminal::Hang, false},
                      TerminalCase{8, "UnhandledDeviceInterrupt", Terminal::DefaultHandler, false},
                      TerminalCase{9, "NmiPendedThroughIcsr", Terminal::Nmi, false},
                      TerminalCase{12, "LoopStoringTheSameValue", Terminal::Hang, false},
                      TerminalCase{13, "LoopUndoingItsStore", Terminal::Hang, false},
                      TerminalCase{17, "WaitCallingAFunctionBelowIt", Terminal::Hang, false}),
    [](const ::testing::TestParamInfo<TerminalCase> &i) { return std::string(i.param.name); });

// The debugger rewrites the first block of case 17's wait in flash (`load`)
// with as many bytes, a load and a branch back in place of the call: the
// wait, now a loop of that one block, is still found idle, as the board
// forgets what it kept of the old block's end.
TEST(Core, WaitRewrittenInFlashIsFoundIdleAgain) {
  CoreRun run(17);
  ASSERT_EQ(run.result.terminal, Terminal::Hang) << terminalName(run.result.terminal);
  const uint32_t loop = run.board.symbolAddress("call_below_loop") & ~1u;
  const uint16_t ldrR1 = 0x6801;       // ldr r1, [r0]
  const uint16_t backToLoop = 0xE7FD;  // b call_below_loop (from loop + 2)
  const uint8_t code[4] = {ldrR1 & 0xFF, ldrR1 >> 8, backToLoop & 0xFF, backToLoop >> 8};
  ASSERT_TRUE(run.board.writeFlash(loop, code, sizeof code));
  run.board.mcuReset();
  const uint64_t deadline = run.board.now() + cyclesFromMs(5);
  const Board::RunResult r = run.board.runUntil(deadline);
  EXPECT_EQ(r.terminal, Terminal::Hang) << terminalName(r.terminal);
  EXPECT_LT(r.cycle, deadline) << "stopped at the hang, not at the deadline";
  EXPECT_FALSE(hasFault(run));
}

// A skip of case 18's one-cycle spin lands on the very cycle the first tick
// is due: the tick is taken before the spin's next block, so the handler
// starts at the cycle it starts at with every cycle executed.
TEST(Core, SkipOntoADueTickTakesItAtThatCycle) {
  struct Arrival {
    bool reached;
    uint64_t cycle;
    uint64_t skipped;
  };
  auto arrive = [](bool fastForward) {
    BoardOptions o;
    o.fastForward = fastForward;
    Board b(cases(), o);
    b.write32(kSel, 18);
    b.write32(kCount, 0);
    const bool reached = b.runToAddress(b.symbolAddress("SysTick_Handler"), cyclesFromMs(5));
    return Arrival{reached, b.now(), b.stats().skippedCycles};
  };
  const Arrival stepped = arrive(false);
  const Arrival skipped = arrive(true);
  ASSERT_TRUE(stepped.reached);
  ASSERT_TRUE(skipped.reached);
  EXPECT_GT(skipped.skipped, 0u) << "the spin was skipped";
  EXPECT_EQ(skipped.cycle, stepped.cycle);
}

// Case 19 reads RXDR while the master stretches SCL before the second
// byte's acknowledge: that read lets the transfer go on, so the bus
// master's next event moves from never to one SCL period later, and the
// board must deliver it then, while the core only polls ISR (reads that
// change nothing). The acknowledge and the STOP take one SCL period each
// (TIMINGR 0x00303D5B at 16 MHz: SCLL + 1 + SCLH + 1 = 154 cycles); the
// STOP comes within them and one poll pass of the read, skipping or not.
TEST(Core, ReadThatReleasesTheBusBringsItsNextPhaseAtOnce) {
  constexpr uint64_t kSclPeriod = (0x5B + 1) + (0x3D + 1);
  constexpr uint64_t kPollPass = 8;  // a generous bound of the ISR poll's cycles
  struct Phases : BoardObserver {
    std::vector<I2cBusEvent> seen;
    void onBusPhase(const Board &, const I2cBusEvent &e) override { seen.push_back(e); }
  };
  for (bool fastForward : {true, false}) {
    SCOPED_TRACE(fastForward ? "skipping" : "stepping");
    BoardOptions o;
    o.fastForward = fastForward;
    o.logAccesses = true;
    Board b(cases(), o);
    Phases phases;
    b.addObserver(&phases);
    b.write32(kSel, 19);
    b.write32(kCount, 0);
    b.runUntil(cyclesFromMs(2));
    const uint32_t rxdr = I2C2_BASE + I2C_RXDR_OFFSET;
    const auto release = std::find_if(b.accesses().begin(), b.accesses().end(),
                                      [&](const PeriphAccess &a) { return a.address == rxdr; });
    ASSERT_NE(release, b.accesses().end()) << "the core never read RXDR";
    std::vector<uint64_t> reads, stops;
    for (const I2cBusEvent &e : phases.seen) {
      if (e.kind == I2cBusEvent::Kind::Read) reads.push_back(e.cycle);
      if (e.kind == I2cBusEvent::Kind::Stop) stops.push_back(e.cycle);
    }
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_LT(reads[1], release->cycle) << "both bytes were in before the core read the first";
    ASSERT_EQ(stops.size(), 1u) << "the transfer never ended";
    EXPECT_GE(stops[0], release->cycle + 2 * kSclPeriod);
    EXPECT_LE(stops[0], release->cycle + 2 * kSclPeriod + kPollPass);
    EXPECT_NE(b.read32(kRes + 8) & I2C_ISR_STOPF, 0u) << "the core saw the STOP";
  }
}

// The debugger rewrites case 17's wait twice with a block of the same start
// and size: first a loop that only reads COUNT (idle: a hang), then one that
// counts in it, its registers still the same at each pass. The counting
// loop is no idle loop: a board that kept what it decoded of the first
// block (that it stores nothing) would compare no SRAM and call it a hang.
TEST(Core, LoopRewrittenToStoreIsNoLongerIdle) {
  CoreRun run(17);
  ASSERT_EQ(run.result.terminal, Terminal::Hang) << terminalName(run.result.terminal);
  const uint32_t loop = run.board.symbolAddress("call_below_loop") & ~1u;
  auto rewrite = [&](uint16_t third) {
    // ldr r1, [r0]; adds r1, #1; <third>; movs r1, #0; b loop (from loop + 8)
    const uint16_t code[5] = {0x6801, 0x3101, third, 0x2100, 0xE7FA};
    uint8_t bytes[sizeof code];
    for (std::size_t i = 0; i < 5; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(code[i] & 0xFFu);
      bytes[2 * i + 1] = static_cast<uint8_t>(code[i] >> 8);
    }
    ASSERT_TRUE(run.board.writeFlash(loop, bytes, sizeof bytes));
    run.board.write32(kCount, 0);
    run.board.mcuReset();
  };
  rewrite(0x2100);  // movs r1, #0: COUNT is only read
  uint64_t deadline = run.board.now() + cyclesFromMs(5);
  Board::RunResult r = run.board.runUntil(deadline);
  ASSERT_EQ(r.terminal, Terminal::Hang) << terminalName(r.terminal);
  EXPECT_EQ(run.board.read32(kCount), 0u);

  rewrite(0x6001);  // str r1, [r0]: COUNT counts the passes
  deadline = run.board.now() + cyclesFromMs(5);
  r = run.board.runUntil(deadline);
  EXPECT_EQ(r.terminal, Terminal::None) << terminalName(r.terminal);
  EXPECT_EQ(r.cycle, deadline);
  EXPECT_GT(run.board.read32(kCount), cyclesFromMs(5) / 8u);
  EXPECT_FALSE(hasFault(run));
}

// A loop whose registers come back the same while it counts in SRAM is
// not idle: it runs to the end of the run, one count per pass of five
// one-cycle instructions, and nothing is skipped.
TEST(Core, LoopCountingInSramIsNoIdleLoop) {
  CoreRun run(11);
  EXPECT_EQ(run.result.terminal, Terminal::None) << terminalName(run.result.terminal);
  EXPECT_EQ(run.result.cycle, cyclesFromMs(5));
  EXPECT_GT(run.board.read32(kCount), cyclesFromMs(5) / 8u);
  EXPECT_EQ(run.board.stats().skippedCycles, 0u);
  EXPECT_FALSE(hasFault(run));
}

// SYSRESETREQ restarts the system as on silicon: the core starts again from
// the vector table with SRAM as it was, once.
TEST(Core, SysResetRequestRestartsTheSystem) {
  CoreRun run(10, [](Board &b) { b.write32(kRes, 0); });
  EXPECT_EQ(run.res(0), 2u) << "started twice";
  EXPECT_EQ(run.board.stats().resets, 1u);
  EXPECT_EQ(run.result.terminal, Terminal::Hang);
  EXPECT_FALSE(hasFault(run));
}

TEST(Core, SupervisorCallReturnsToTheNextInstruction) {
  CoreRun run(6);
  EXPECT_EQ(run.board.read32(kCount), 1u);
  EXPECT_EQ(run.res(0), 0xA5u);
  EXPECT_FALSE(hasFault(run));
  EXPECT_EQ(run.result.terminal, Terminal::Hang);  // then `b .` with nothing pending
}

// A store to flash in the middle of a block faults at the store: the fault
// names it and the stacked return address is its address, so a handler
// that skips it resumes at the next instruction (which then runs).
TEST(Core, FaultInTheMiddleOfABlockIsPreciseInReportAndFrame) {
  CoreRun run(16);
  const uint32_t store = run.board.symbolAddress("precise_store") & ~1u;
  ASSERT_FALSE(run.notes.faults.empty());
  EXPECT_EQ(run.notes.faults[0].pc, store) << std::hex << run.notes.faults[0].pc;
  EXPECT_NE(run.notes.faults[0].text.find(hex32(store)), std::string::npos)
      << run.notes.faults[0].text;
  EXPECT_EQ(run.res(1), store) << "stacked return address " << std::hex << run.res(1);
  EXPECT_EQ(run.res(0), 0x43u) << "the instruction after the store ran once resumed";
  EXPECT_EQ(run.notes.faults.size(), 1u);
}

// The real image with its vector table patched: a reset vector without the
// Thumb bit (0, or the handler's even address) makes the core meet its first
// instruction with EPSR.T clear and take a HardFault there, which the
// timeline says; with the HardFault vector bad as well the core locks up,
// and the timeline says why.
struct ResetVectorCase {
  const char *name;
  uint32_t reset;      // 0xFFFFFFFF: the image's own minus its Thumb bit
  bool hardFaultZero;  // the HardFault vector zeroed too
  Terminal terminal;
  const char *faultText;     // in the fault event (nullptr: none)
  const char *terminalText;  // in the terminal event
};

void PrintTo(const ResetVectorCase &c, std::ostream *os) { *os << c.name; }

class CoreResetVector : public ::testing::TestWithParam<ResetVectorCase> {};

TEST_P(CoreResetVector, TheTimelineSaysWhatTheCoreDid) {
  const ResetVectorCase &c = GetParam();
  std::ifstream f(TAVREL_FIRMWARE_ELF, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const ElfImage original = ElfImage::parse(bytes, "Tavrel.elf");
  // The vector table's first bytes (initial SP, reset vector) are in the
  // file once: patch them there.
  const std::vector<uint8_t> &head = original.segments().at(0).data;
  const auto at = std::search(bytes.begin(), bytes.end(), head.begin(), head.begin() + 16);
  ASSERT_NE(at, bytes.end());
  uint8_t *table = &*at;
  const uint32_t reset = c.reset == 0xFFFFFFFFu ? (le32(table + 4) & ~1u) : c.reset;
  putLe32(table + 4, reset);
  if (c.hardFaultZero) putLe32(table + 12, 0);
  const ElfImage patched = ElfImage::parse(bytes, "patched.elf");

  Board board(patched);
  std::vector<TimelineEvent> events;
  Timeline timeline(board, [&](const TimelineEvent &e) { events.push_back(e); });
  board.addObserver(&timeline);
  const Board::RunResult r = board.runUntil(cyclesFromMs(20));
  timeline.flush(board.now(), true);
  EXPECT_EQ(r.terminal, c.terminal) << terminalName(r.terminal);
  auto find = [&](TimelineEvent::Kind k) -> const TimelineEvent * {
    for (const TimelineEvent &e : events)
      if (e.kind == k) return &e;
    return nullptr;
  };
  const TimelineEvent *fault = find(TimelineEvent::Kind::Fault);
  if (c.faultText) {
    ASSERT_NE(fault, nullptr);
    EXPECT_NE(fault->text.find(c.faultText), std::string::npos) << fault->text;
    EXPECT_NE(fault->text.find(hex32(reset)), std::string::npos) << fault->text;
    EXPECT_EQ(fault->pc, reset);
  }
  const TimelineEvent *term = find(TimelineEvent::Kind::Terminal);
  ASSERT_NE(term, nullptr) << "no terminal event";
  EXPECT_NE(term->text.find(c.terminalText), std::string::npos) << term->text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreResetVector,
    ::testing::Values(
        ResetVectorCase{"Zero", 0, false, Terminal::HardFault, "no Thumb bit", "HardFault_Handler"},
        ResetVectorCase{"EvenAddress", 0xFFFFFFFFu, false, Terminal::HardFault, "no Thumb bit",
                        "HardFault_Handler"},
        ResetVectorCase{"ZeroWithNoHardFaultVector", 0, true, Terminal::Lockup, "no Thumb bit",
                        "HardFault cannot be taken: vector 3 is 0x00000000"}),
    [](const ::testing::TestParamInfo<ResetVectorCase> &i) { return std::string(i.param.name); });

// Peak resident memory of `tavrel-emu IMAGE --for T` in KiB (its output
// dropped; the sanitizer's quarantine off, so that freed memory is not
// counted as kept).
long peakResidentKib(const char *image, const char *forTime) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(TAVREL_EMU_BIN, "tavrel-emu", image, "--for", forTime, static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
  return ru.ru_maxrss;
}

// A fault loop (a store to flash that HardFault skips, 400,000 times an
// emulated second) does not grow the process: a run 30 times longer peaks
// within a few MiB of a short one. (The engine used to translate anew on
// every fault: 360 bytes each, over 40 MiB here.)
TEST(Core, FaultLoopStaysFlatInMemory) {
  const long shortRun = peakResidentKib(TAVREL_FAULT_LOOP_ELF, "10ms");
  const long longRun = peakResidentKib(TAVREL_FAULT_LOOP_ELF, "300ms");
  ASSERT_GT(shortRun, 0);
  ASSERT_GT(longRun, 0);
  EXPECT_LT(longRun - shortRun, 8 * 1024) << shortRun << " KiB, then " << longRun << " KiB";
}

// A firmware that resets itself in the first block after every reset: each
// reset comes after the instructions up to the store that asked for it (at
// least the three halfwords before it), so emulated time moves on and the
// run ends when asked, the storm coalesced as any other.
TEST(Core, ResetStormAtOnceTakesTheTimeOfItsInstructions) {
  static const ElfImage storm = ElfImage::load(TAVREL_RESET_STORM_ELF);
  struct Gaps : BoardObserver {
    uint64_t last = 0, resets = 0, tooClose = 0;
    void onReset(const Board &, ResetCause cause, uint64_t cycle) override {
      if (cause != ResetCause::Software) return;
      if (resets++ > 0 && cycle - last < 3) {
        // Stop at once: without time passing the run would never end.
        if (++tooClose > 100) throw std::runtime_error("resets without time between them");
      }
      last = cycle;
    }
  } gaps;
  Board board(storm);
  board.addObserver(&gaps);
  const Board::RunResult r = board.runUntil(cyclesFromMs(2));
  EXPECT_EQ(gaps.tooClose, 0u);
  EXPECT_EQ(r.cycle, cyclesFromMs(2));
  EXPECT_GT(board.stats().resets, 1000u);
}

// A fault loop and a reset storm: the timeline hands on a bounded number
// of events, and their counts account for every fault and every reset the
// board made.
struct StormCase {
  uint32_t which;
  const char *name;
  TimelineEvent::Kind kind;
};

void PrintTo(const StormCase &c, std::ostream *os) { *os << c.name; }

class CoreStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(CoreStorm, CoalescedEventsCountEveryRepeat) {
  const StormCase &c = GetParam();
  struct FaultCount : BoardObserver {
    uint64_t n = 0;
    void onFault(const Board &, const BoardNote &) override { ++n; }
  } faults;
  Board board(cases());
  board.addObserver(&faults);
  board.write32(kSel, c.which);
  uint64_t events = 0, accounted = 0;
  Timeline timeline(board, [&](const TimelineEvent &e) {
    ++events;
    EXPECT_EQ(e.notListed, 0u) << e.text;
    if (e.kind == c.kind) accounted += e.repeats > 0 ? e.repeats : 1;
  });
  board.addObserver(&timeline);
  for (int slice = 0; slice < 4; ++slice) {
    board.runFor(cyclesFromMs(5));
    timeline.flush(board.now());
  }
  timeline.flush(board.now(), true);
  const uint64_t made = c.kind == TimelineEvent::Kind::Fault ? faults.n : board.stats().resets;
  EXPECT_GT(made, 1000u) << "the case storms";
  EXPECT_EQ(accounted, made);
  EXPECT_LE(events, 2 * Timeline::kRecentEvents) << "events handed on for " << made;
}

// An event that comes again now and then (the button pressed a second
// time) is listed as itself, once each time, in time order: counts are
// for repeats, not for a user's second press.
TEST(Core, AnEventThatComesAgainIsListedAsItself) {
  BoardOptions opt;
  opt.holds = {{cyclesFromMs(100), cyclesFromMs(150)},
               {cyclesFromMs(200), cyclesFromMs(250)},
               {cyclesFromMs(300), cyclesFromMs(350)}};
  Board board(test::firmware(), opt);
  std::vector<TimelineEvent> buttons;
  uint64_t last = 0;
  Timeline timeline(board, [&](const TimelineEvent &e) {
    EXPECT_GE(e.cycle, last) << "time order";
    last = e.cycle;
    if (e.kind == TimelineEvent::Kind::Button) buttons.push_back(e);
  });
  board.addObserver(&timeline);
  board.runUntil(cyclesFromMs(400));
  timeline.flush(board.now(), true);
  ASSERT_EQ(buttons.size(), 6u);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].repeats, 0u) << i;
    EXPECT_EQ(buttons[i].level, i % 2 == 0) << i;
    // Inputs reach the core at block boundaries: a few cycles late at most.
    EXPECT_GE(buttons[i].cycle, cyclesFromMs(100 + 50 * i)) << i;
    EXPECT_LT(buttons[i].cycle, cyclesFromMs(100 + 50 * i) + 100) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CoreStorm,
                         ::testing::Values(StormCase{14, "FaultLoop", TimelineEvent::Kind::Fault},
                                           StormCase{15, "ResetStorm", TimelineEvent::Kind::Reset}),
                         [](const ::testing::TestParamInfo<StormCase> &i) {
                           return std::string(i.param.name);
                         });

// A board at power-on running core case `which` (20 or 21), its counter
// cleared, the button held over `holds`.
std::unique_ptr<Board> buttonCaseBoard(uint32_t which, bool fastForward,
                                       std::vector<HoldRange> holds) {
  BoardOptions o;
  o.fastForward = fastForward;
  o.holds = std::move(holds);
  auto b = std::make_unique<Board>(cases(), o);
  b->write32(kSel, which);
  b->write32(kCount, 0);
  return b;
}

// The cycle at which case `which`, every cycle executed and the button
// never pressed, first reaches `label`; nullopt if not within `limit`.
std::optional<uint64_t> steppedArrival(uint32_t which, const char *label, uint64_t limit) {
  const auto b = buttonCaseBoard(which, false, {});
  if (!b->runToAddress(b->symbolAddress(label), limit)) return std::nullopt;
  return b->now();
}

// Cases 20 and 21 wait for the button with nothing else to wake them; the
// press comes `press` cycles after the wait's first pass is back at the
// loop's head (a back edge: the first visit a repeat could be proven at),
// the release 3000 cycles after it.
// Run with fast-forward and with every cycle executed, the wait ends at the
// same cycle with the same count of passes (case 20 counts in r2). A board
// that took the first pass of case 20 for one that repeats (r2 is read
// before it is written), that proved one across the press delivered inside
// it, or that skipped by a period other than the pass's cycles, ends the
// wait elsewhere or never.
struct PressCase {
  const char *name;
  uint32_t which;
  const char *head;
  int64_t press;
};
void PrintTo(const PressCase &c, std::ostream *os) { *os << c.name; }

class CoreFirstRepeat : public ::testing::TestWithParam<PressCase> {};

TEST_P(CoreFirstRepeat, WaitEndsAsWithEveryCycleRun) {
  const PressCase &c = GetParam();
  const uint64_t limit = cyclesFromMs(5);
  auto boardFor = [&](bool fastForward, std::vector<HoldRange> holds) {
    auto b = buttonCaseBoard(c.which, fastForward, std::move(holds));
    b->write32(kRes, 0xFFFFFFFFu);
    return b;
  };
  const std::optional<uint64_t> head = steppedArrival(c.which, c.head, limit);
  ASSERT_TRUE(head);
  const uint64_t press = static_cast<uint64_t>(static_cast<int64_t>(*head) + c.press);
  struct End {
    bool pressed;
    uint64_t cycle;
    uint32_t passes;
    uint64_t skipped;
  };
  auto run = [&](bool fastForward) {
    const auto b = boardFor(fastForward, {HoldRange{press, press + 3000}});
    const bool pressed = b->runToAddress(b->symbolAddress("button_pressed"), limit);
    const uint64_t at = b->now();
    b->runUntil(at + 100);
    return End{pressed, at, b->read32(kRes), b->stats().skippedCycles};
  };
  const End stepped = run(false);
  const End fast = run(true);
  ASSERT_TRUE(stepped.pressed);
  EXPECT_TRUE(fast.pressed) << "the wait saw the press";
  EXPECT_EQ(fast.cycle, stepped.cycle);
  EXPECT_EQ(fast.passes, stepped.passes);
  EXPECT_GE(stepped.cycle, press);
  if (c.which == 20) {
    // One pass of five one-cycle instructions per count.
    EXPECT_GE(stepped.passes, (stepped.cycle - *head) / 5u);
  } else if (c.press > 200) {
    EXPECT_GT(fast.skipped, 0u) << "the wait was skipped";
  }
}

// A debugger's stop after two instructions of case 21's first block (the
// one that falls into the loop's head): the engine starts again inside the
// block, which the board had counted whole. The pass that led to the head
// is then no run of the code from the head, and the wait must not be
// proven from it (its period would count the rest of the block twice):
// the wait still ends at the cycle it ends at with every cycle executed.
TEST(Core, FirstRepeatNotTakenAcrossAStopInsideTheBlock) {
  const uint64_t limit = cyclesFromMs(5);
  const std::optional<uint64_t> head = steppedArrival(21, "button_idle_loop", limit);
  ASSERT_TRUE(head);
  const std::vector<HoldRange> press{HoldRange{*head + 1006, *head + 4000}};
  const auto stepped = buttonCaseBoard(21, false, press);
  ASSERT_TRUE(stepped->runToAddress(stepped->symbolAddress("button_pressed"), limit));
  const auto fast = buttonCaseBoard(21, true, press);
  ASSERT_TRUE(fast->runToAddress(fast->symbolAddress("button_idle"), limit));
  const Board::RunResult two = fast->runSlice(limit, 2);
  ASSERT_EQ(two.reason, Board::StopReason::Instructions);
  ASSERT_TRUE(fast->runToAddress(fast->symbolAddress("button_pressed"), limit));
  EXPECT_EQ(fast->now(), stepped->now());
  EXPECT_GT(fast->stats().skippedCycles, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoreFirstRepeat,
    ::testing::Values(PressCase{"IdlePressedBeforeTheFirstPassReads", 21, "button_idle_loop", -4},
                      PressCase{"IdlePressedInTheFirstPass", 21, "button_idle_loop", -1},
                      PressCase{"IdlePressedAtTheHead", 21, "button_idle_loop", 0},
                      PressCase{"IdlePressedInTheSecondPass", 21, "button_idle_loop", 2},
                      PressCase{"IdlePressedLater", 21, "button_idle_loop", 1006},
                      PressCase{"CountingPressedInTheFirstPass", 20, "button_count_loop", -1},
                      PressCase{"CountingPressedLater", 20, "button_count_loop", 1001}),
    [](const ::testing::TestParamInfo<PressCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavrel::emu
