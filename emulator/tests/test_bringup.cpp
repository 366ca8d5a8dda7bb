// Board bring-up of the real image as the peripherals see it, and the
// fatal stop when the clock set-up fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "firmware.h"
#include "stm32g031xx.h"

namespace tavrel::emu::test {
namespace {

class BringUp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BoardOptions opt;
    opt.logAccesses = true;
    board_ = new Board(firmware(), withChipLog(opt));
    board_->addObserver(&notes_);
    // Past the board set-up, before the chip is touched.
    board_->runUntil(cyclesFromMs(50));
  }
  static void TearDownTestSuite() {
    delete board_;
    board_ = nullptr;
  }
  static Board *board_;
  static NoteRecorder notes_;
};
Board *BringUp::board_ = nullptr;
NoteRecorder BringUp::notes_;

TEST_F(BringUp, ClockTreeAt16MHzFromTheHsi) {
  EXPECT_EQ(board_->rcc().sysclkHz(), 16000000u);
  EXPECT_EQ(board_->rcc().hclkHz(), 16000000u);
  EXPECT_EQ(board_->rcc().pclkHz(), 16000000u);
  EXPECT_EQ(board_->pwr().vos(), 1u);  // range 1
  EXPECT_EQ(board_->flashRegs().latency(), 0u);
  EXPECT_TRUE(board_->flashRegs().prefetchOn());
}

TEST_F(BringUp, HsiTrimmedTo64) {
  uint32_t icscr = 0;
  ASSERT_EQ(board_->rcc().read(RCC_ICSCR_OFFSET, 4, icscr, board_->now()), Access::Ok);
  EXPECT_EQ((icscr & RCC_ICSCR_HSITRIM_Msk) >> RCC_ICSCR_HSITRIM_Pos, 64u);
}

TEST_F(BringUp, OneMillisecondTickAtPriorityThree) {
  EXPECT_EQ(board_->sysTick().reload(), 15999u);
  EXPECT_TRUE(board_->sysTick().enabled());
  EXPECT_TRUE(board_->sysTick().tickInterrupt());
  EXPECT_TRUE(board_->sysTick().processorClock());
  EXPECT_EQ(board_->scb().sysTickPriority(), 3u);
  // 50 ms after reset the tick has counted (almost) every millisecond.
  const uint32_t tick = board_->readSymbol32("uwTick");
  EXPECT_GE(tick, 48u);
  EXPECT_LE(tick, 50u);
}

TEST_F(BringUp, ButtonPinIsAnInputWithPullDown) {
  Gpio &c = board_->gpioC();
  EXPECT_EQ(c.mode(14), GPIO_MODER_INPUT);
  EXPECT_EQ(c.pull(14), GPIO_PUPDR_DOWN);
  EXPECT_FALSE(c.inputLevel(14));  // open button reads low
  EXPECT_EQ(c.floatingReads(14), 0u);
}

TEST_F(BringUp, I2cPinsAreAf6OpenDrainWithoutPull) {
  Gpio &a = board_->gpioA();
  for (unsigned pin : {11u, 12u}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(a.mode(pin), GPIO_MODER_AF);
    EXPECT_TRUE(a.openDrain(pin));
    EXPECT_EQ(a.pull(pin), GPIO_PUPDR_NONE);
    EXPECT_EQ(a.af(pin), GPIO_AF6_I2C2);
    EXPECT_EQ(a.speed(pin), 0u);
  }
}

TEST_F(BringUp, I2c2TimingAndFilters) {
  I2c &i = board_->i2c2();
  EXPECT_TRUE(i.enabled());
  EXPECT_EQ(i.timingr(), 0x00303D5Bu);
  // SCL low 92 and high 62 periods of 62.5 ns: 9.625 us, about 104 kHz.
  EXPECT_NEAR(i.sclHz(), 1.0 / 9.625e-6, 1.0);
  EXPECT_TRUE(i.analogFilterOn());
  EXPECT_EQ(i.digitalFilter(), 0u);
  EXPECT_EQ(i.misuseCount(), 0u);
}

TEST_F(BringUp, EachClockEnableIsReadBackOnce) {
  // Every write that sets an enable bit is followed by exactly one read of
  // the same register before anything else touches RCC.
  const uint32_t regs[] = {RCC_BASE + RCC_IOPENR_OFFSET, RCC_BASE + RCC_APBENR1_OFFSET,
                           RCC_BASE + RCC_APBENR2_OFFSET};
  const auto &acc = board_->accesses();
  std::vector<uint32_t> enabled;  // bits in the order they were enabled
  uint32_t value[3] = {0, 0, 0};
  for (std::size_t i = 0; i < acc.size(); ++i) {
    const PeriphAccess &a = acc[i];
    if (!a.write) continue;
    for (int r = 0; r < 3; ++r) {
      if (a.address != regs[r]) continue;
      const uint32_t rising = a.value & ~value[r];
      value[r] = a.value;
      if (rising == 0) continue;
      enabled.push_back(static_cast<uint32_t>(r) << 28 | rising);
      // The next RCC access reads this register back.
      std::size_t j = i + 1;
      while (j < acc.size() && (acc[j].address < RCC_BASE || acc[j].address >= RCC_BASE + 0x400))
        ++j;
      ASSERT_LT(j, acc.size());
      EXPECT_FALSE(acc[j].write);
      EXPECT_EQ(acc[j].address, regs[r]);
      std::size_t k = j + 1;
      while (k < acc.size() && (acc[k].address < RCC_BASE || acc[k].address >= RCC_BASE + 0x400))
        ++k;
      // A further read of it is only the read of a read-modify-write.
      if (k < acc.size() && !acc[k].write && acc[k].address == regs[r]) {
        std::size_t n = k + 1;
        while (n < acc.size() && (acc[n].address < RCC_BASE || acc[n].address >= RCC_BASE + 0x400))
          ++n;
        ASSERT_LT(n, acc.size());
        EXPECT_TRUE(acc[n].write && acc[n].address == regs[r])
            << "second read-back at " << acc[k].cycle;
      }
      // And no access to the peripheral itself comes between the write and its read-back.
      for (std::size_t m = i + 1; m < j; ++m) {
        EXPECT_TRUE(acc[m].address < 0x40000000u || acc[m].address >= 0x60000000u)
            << std::hex << acc[m].address;
      }
    }
  }
  // SYSCFG and PWR (HAL_MspInit), GPIOC then GPIOA, then the I2C2 clock.
  const std::vector<uint32_t> expected = {
      2u << 28 | RCC_APBENR2_SYSCFGEN, 1u << 28 | RCC_APBENR1_PWREN, 0u << 28 | RCC_IOPENR_GPIOCEN,
      0u << 28 | RCC_IOPENR_GPIOAEN, 1u << 28 | RCC_APBENR1_I2C2EN};
  EXPECT_EQ(enabled, expected);
  EXPECT_TRUE(board_->rcc().gpioClockOn(0));
  EXPECT_TRUE(board_->rcc().gpioClockOn(2));
  EXPECT_TRUE(board_->rcc().i2c2ClockOn());
  EXPECT_TRUE(board_->rcc().pwrClockOn());
  EXPECT_TRUE(board_->rcc().syscfgClockOn());
}

TEST_F(BringUp, NoWarningsAndNoBusTrafficYet) {
  for (const BoardNote &n : notes_.warnings) ADD_FAILURE() << n.text;
  for (const BoardNote &n : notes_.faults) ADD_FAILURE() << n.text;
  EXPECT_TRUE(board_->chip().log().empty());
}

TEST(FatalSetUp, HsiNeverReadyStopsInErrorHandlerWithTheTickStopped) {
  BoardOptions opt;
  opt.hsiNeverReady = true;
  opt.stopOnTerminal = false;
  Board b(firmware(), withChipLog(opt));
  NoteRecorder notes;
  b.addObserver(&notes);
  b.runUntil(cyclesFromMs(300));
  EXPECT_EQ(b.terminal(), Terminal::ErrorHandler);
  EXPECT_TRUE(b.primask());
  const ElfSymbol &eh = b.image().require("Error_Handler");
  EXPECT_LT((b.pc() & ~1u) - (eh.value & ~1u), eh.size);
  const uint32_t tick = b.readSymbol32("uwTick");
  b.runUntil(cyclesFromMs(800));
  EXPECT_EQ(b.readSymbol32("uwTick"), tick);
  EXPECT_TRUE(b.chip().log().empty());
  bool named = false;
  for (Terminal t : notes.terminalKinds) named = named || t == Terminal::ErrorHandler;
  EXPECT_TRUE(named);
}

// The other clock faults: a system clock switch that never completes stops
// the board like the oscillator; a regulator that never settles does not
// (its result is not examined), and the firmware carries on to its outputs.
TEST(FatalSetUp, ClockSwitchNeverCompletesStopsInErrorHandler) {
  BoardOptions opt;
  opt.clockSwitchNeverCompletes = true;
  Board b(firmware(), withChipLog(opt));
  const Board::RunResult r = b.runUntil(cyclesFromMs(300));
  EXPECT_EQ(r.terminal, Terminal::ErrorHandler);
  EXPECT_TRUE(b.primask());
  EXPECT_TRUE(b.chip().log().empty());
}

TEST(FatalSetUp, RegulatorNeverSettlingIsNotFatal) {
  BoardOptions opt;
  opt.vosNeverSettles = true;
  opt.logAccesses = true;
  FirmwareRun r(opt);
  r.board.runUntil(cyclesFromMs(900));
  EXPECT_EQ(r.board.terminal(), Terminal::None);
  ASSERT_GE(r.enables.size(), 2u);
  EXPECT_EQ(r.enables[1].value, 0x00);
  EXPECT_NEAR(r.enables[1].out.clk0.hz, 1359000.0, 0.008);
  // The wait gives up on the tick, after more than 2 ms: from the range
  // write to the first access after the polling of SR2 (and of the tick).
  const auto &acc = r.board.accesses();
  std::size_t i = 0;
  while (i < acc.size() && !(acc[i].write && acc[i].address == PWR_BASE + PWR_CR1_OFFSET)) ++i;
  ASSERT_LT(i, acc.size());
  std::size_t j = i + 1;
  while (j < acc.size() && acc[j].address == PWR_BASE + PWR_SR2_OFFSET) ++j;
  ASSERT_LT(j, acc.size());
  const uint64_t waited = acc[j].cycle - acc[i].cycle;
  EXPECT_GT(waited, cyclesFromMs(2));
  EXPECT_LT(waited, cyclesFromMs(4));
}

// The image's own handlers, reached by exceptions raised from outside once
// the loop runs: PendSV returns and the loop goes on; an NMI spins in
// NMI_Handler; an enabled device interrupt nobody serves spins in
// Default_Handler.
constexpr uint32_t kIcsr = offsetof(SCB_Type, ICSR);
constexpr uint32_t kIser = offsetof(NVIC_Type, ISER);
constexpr uint32_t kIspr = offsetof(NVIC_Type, ISPR);

bool raisePendSv(Board &b) {
  return b.scb().write(kIcsr, 4, SCB_ICSR_PENDSVSET, b.now()) == Access::Ok;
}
bool raiseNmi(Board &b) {
  return b.scb().write(kIcsr, 4, SCB_ICSR_NMIPENDSET, b.now()) == Access::Ok;
}
bool raiseIrq5(Board &b) {
  return b.nvic().write(kIser, 4, 1u << 5, b.now()) == Access::Ok &&
         b.nvic().write(kIspr, 4, 1u << 5, b.now()) == Access::Ok;
}

struct RaisedException {
  const char *name;
  bool (*raise)(Board &);
  Terminal terminal;
};
void PrintTo(const RaisedException &r, std::ostream *os) { *os << r.name; }

class ImageHandlers : public ::testing::TestWithParam<RaisedException> {};

TEST_P(ImageHandlers, EndAsTheirHandlerDoes) {
  FirmwareRun r;
  r.board.runUntil(cyclesFromMs(800));
  ASSERT_EQ(r.board.terminal(), Terminal::None);
  const std::size_t enablesBefore = r.enables.size();
  ASSERT_TRUE(GetParam().raise(r.board));
  const uint64_t raised = r.board.now();
  const Board::RunResult res = r.board.runUntil(raised + cyclesFromMs(500));
  EXPECT_EQ(res.terminal, GetParam().terminal) << terminalName(res.terminal);
  if (GetParam().terminal == Terminal::None) {
    EXPECT_FALSE(r.board.scb().pendSvPending());     // taken, and returned from
    EXPECT_GT(r.enables.size(), enablesBefore + 3);  // the loop goes on
  } else {
    EXPECT_LT(res.cycle - raised, cyclesFromMs(1));
    EXPECT_EQ(r.enables.size(), enablesBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Raised, ImageHandlers,
                         ::testing::Values(RaisedException{"PendSV", raisePendSv, Terminal::None},
                                           RaisedException{"NMI", raiseNmi, Terminal::Nmi},
                                           RaisedException{"DeviceInterrupt5", raiseIrq5,
                                                           Terminal::DefaultHandler}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FatalSetUp, StopsRightAwayWhenAskedTo) {
  BoardOptions opt;
  opt.hsiNeverReady = true;
  Board b(firmware(), opt);
  const Board::RunResult r = b.runUntil(cyclesFromSeconds(5));
  EXPECT_EQ(r.terminal, Terminal::ErrorHandler);
  EXPECT_LT(r.cycle, cyclesFromSeconds(1));
}

}  // namespace
}  // namespace tavrel::emu::test

namespace tavrel::emu::test {
namespace {

// The vector table moved to where nothing answers: the next SysTick's
// vector fetch fails, the HardFault's too, and the core locks up; a fault
// of the firmware, not a failure of the emulator.
TEST(VectorTable, MovedIntoNowhereLocksUpTheCore) {
  FirmwareRun r;
  r.board.runUntil(cyclesFromMs(200));
  ASSERT_EQ(r.board.terminal(), Terminal::None);
  ASSERT_EQ(r.board.scb().write(offsetof(SCB_Type, VTOR), 4, 0x30000000u, r.board.now()),
            Access::Ok);
  const Board::RunResult res = r.board.runUntil(cyclesFromMs(300));
  EXPECT_EQ(res.terminal, Terminal::Lockup);
  ASSERT_FALSE(r.notes.faults.empty());
  EXPECT_NE(r.notes.faults.front().text.find("outside memory"), std::string::npos)
      << r.notes.faults.front().text;
  EXPECT_LT(res.cycle, cyclesFromMs(202));
}

// SysTick's VAL is unknown at reset on the chip. The tick set-up clears it
// before it starts the counter, so whatever VAL held, the first tick comes
// one reload after the start: the start-up's timing (the first bus traffic,
// after the 100 ms pause, and every write after it) is that of a board whose
// VAL starts at 0. Without the clear, a VAL near 2^24 would hold the first
// tick back by up to a second.
TEST(SysTickAtPowerOn, AnyStartValueGivesTheSameTiming) {
  auto firstWrites = [](uint32_t val) {
    BoardOptions opt;
    opt.sysTickPowerOnValue = val;
    FirmwareRun run(opt);
    run.board.runUntil(cyclesFromMs(120));
    std::vector<uint64_t> at;
    for (const RegWrite &w : writes(run.board.chip().log())) at.push_back(w.cycle);
    return at;
  };
  const std::vector<uint64_t> reference = firstWrites(0);
  ASSERT_GE(reference.size(), 10u);
  EXPECT_GT(reference.front(), cyclesFromMs(100));
  for (uint32_t val : {1u, 0x8000u, 0xFFFFFFu}) {
    SCOPED_TRACE(val);
    EXPECT_EQ(firstWrites(val), reference);
  }
}

// A model's note (the SCB's, for an AIRCR write without its key, made
// through the debugger's access between runs) reaches the observers as one
// warning at the cycle it was stored, and a later one as another: the board
// reads the models' notes whenever one was stored, not just the first time.
TEST(ModelNotes, EachReachesTheObserversOnceAtItsCycle) {
  FirmwareRun r;
  r.board.runUntil(cyclesFromMs(200));
  ASSERT_TRUE(r.notes.warnings.empty());
  const uint32_t aircr = SCB_BASE + offsetof(SCB_Type, AIRCR);
  const uint8_t resetWithoutKey[4] = {0x04, 0x00, 0x00, 0x00};  // SYSRESETREQ, no VECTKEY
  std::vector<uint64_t> writtenAt;
  for (int i = 0; i < 2; ++i) {
    writtenAt.push_back(r.board.now());
    ASSERT_EQ(r.board.debugWrite(aircr, resetWithoutKey, sizeof resetWithoutKey),
              sizeof resetWithoutKey);
    r.board.runFor(cyclesFromMs(50));
  }
  ASSERT_EQ(r.notes.warnings.size(), writtenAt.size());
  for (std::size_t i = 0; i < writtenAt.size(); ++i) {
    EXPECT_EQ(r.notes.warnings[i].cycle, writtenAt[i]);
    EXPECT_NE(r.notes.warnings[i].text.find("AIRCR written without the key"), std::string::npos)
        << r.notes.warnings[i].text;
  }
  EXPECT_EQ(r.board.stats().resets, 0u);  // the write without the key is ignored
}

}  // namespace
}  // namespace tavrel::emu::test
