// The fault soak: seeded random schedules of faults that end, run on the
// emulated board with the real image, each judged once every fault and
// every button hold has ended: are both outputs right again, and how long
// after the last end did that take.
#ifndef TAVREL_EMU_SOAK_H
#define TAVREL_EMU_SOAK_H

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "elf_image.h"

namespace tavrel::emu::soak {

// What a fault of a schedule is, as a breadboard would meet it.
enum class FaultKind {
  Nack,         // the chip NACKs one byte of one transaction (address, register or data)
  NackBurst,    // the chip NACKs the address of 2 or 3 consecutive transactions
  CorruptRead,  // the bytes read in one transaction come back with bits flipped
  SdaLow,       // SDA held low for a while
  SclLow,       // SCL held low for a while
  ChipAway,     // the chip does not answer for a while, and is back with its registers
  PowerLoss,    // the chip loses power (the MCU does not)
  McuReset,     // the MCU restarts, the chip keeps its registers
  Button,       // a button hold (not a fault; its end counts like one)
};
constexpr int kFaultKinds = 9;
const char *kindName(FaultKind k);

struct Fault {
  FaultKind kind;
  uint64_t fromUs = 0;  // time-based kinds: from .. to (PowerLoss, McuReset: at fromUs)
  uint64_t toUs = 0;
  uint32_t transaction = 0;  // Nack, NackBurst, CorruptRead: the (first) transaction struck
  uint32_t count = 1;        // NackBurst: transactions struck
  uint8_t part = 0;          // Nack: 0 address, 1 register byte, 2 data byte
  uint8_t mask = 0xFF;       // CorruptRead
};

// The shape of the schedules: 1 to maxFaults faults, each window lasting
// windowMinUs .. windowMaxUs, beginning within [spanFromUs, spanToUs];
// transaction-numbered faults strike one of the first maxTransaction
// transactions; up to two button holds in the same span. The judgement
// runs judgeUs past the last end.
struct Shape {
  uint32_t maxFaults = 4;
  uint64_t windowMinUs = 1'000;
  uint64_t windowMaxUs = 2'000'000;
  uint64_t spanFromUs = 50'000;
  uint64_t spanToUs = 3'000'000;
  uint32_t maxTransaction = 300;
  uint64_t judgeUs = 2'500'000;
};

struct Schedule {
  uint64_t seed = 0;
  uint32_t index = 0;
  std::vector<Fault> faults;  // button holds included
};

// The schedule `index` of the soak with `seed`: the same for the same three
// values on every machine.
Schedule makeSchedule(uint64_t seed, uint32_t index, const Shape &shape);

enum class Outcome { Right, WrongFrequency, NoOutput, Stopped };
const char *outcomeName(Outcome o);

struct Result {
  Outcome outcome = Outcome::Stopped;
  FaultKind lastKind = FaultKind::Button;  // the kind whose end was the last
  uint64_t lastEndUs = 0;                  // when the last fault or hold ended
  uint64_t toRightUs = 0;  // from the last end until the outputs were right for good
  // The moment from which the recovery is measured (all times in emulated
  // microseconds since power-on): the later of
  //  - answeredUs: the chip answers again, the end of the first register
  //    transfer (a read or a write, not a bare probe) begun after the last
  //    end that the chip completed with every byte acknowledged, as the
  //    chip model saw it on the bus (not the firmware's own state);
  //  - firstPassUs: the firmware's first loop pass after its last reset
  //    (lastResetUs, 0 for the power-up), the moment it first samples the
  //    button, which the pass does first and the start-up never does.
  // A transfer's time-out still running when a held line is released ends
  // before answeredUs: that transfer failed, the chip did not complete it.
  uint64_t answeredUs = 0;  // 0: no transfer completed after the last end
  uint64_t lastResetUs = 0;
  uint64_t firstPassUs = 0;
  uint64_t referenceUs = 0;
  uint64_t fromReferenceUs = 0;  // from referenceUs until right for good (0: right by then)
  uint64_t startUpUs = 0;        // the start-up after the last reset: lastResetUs to firstPassUs
  // The same from the last end or from the end of the start-up after the
  // last MCU reset (or power-up), whichever is later: the outputs cannot be
  // right before the start-up has programmed the chip (kStartUpUs).
  uint64_t pastStartUpUs = 0;
  uint64_t runUs = 0;  // emulated time the run took
  uint32_t frequenza = 0;
  double clk0Hz = 0.0, clk1Hz = 0.0;
  bool clk0Running = false, clk1Running = false;
};

// The start-up from reset to the first enabled output on a clean bus
// (docs/faults.md: 675.4 ms), rounded up.
constexpr uint64_t kStartUpUs = 680'000;

// The loop's fault-free rhythm, measured on the image (measurePassTimes):
// the durations the recovery bound is made of.
struct PassTimes {
  uint64_t startUpUs = 0;   // power-up to the first loop pass
  uint64_t idlePassUs = 0;  // the longest loop pass without a step
  uint64_t stepPassUs = 0;  // the longest loop pass with a step
  // One programming as a pass that finds the chip restarted makes it:
  // si5351_Init, the clear of register 1 and the planner's sequence (the
  // longest pass after a chip power loss, less an idle pass).
  uint64_t programmingUs = 0;
  // The bound: two idle passes and one programming, plus one tick (1 ms)
  // for each of the seven pauses they hold (the loop's two, the planner's
  // five), whose length the tick's phase sets anywhere from d to d + 1 ms.
  uint64_t boundUs = 0;
};
constexpr uint64_t kBoundPauses = 7;
PassTimes measurePassTimes(const ElfImage &image);

// Runs the schedule on a board for `image`.
Result runSchedule(const ElfImage &image, const Schedule &s, const Shape &shape);

// tavrel-emu's command line that replays the schedule for as long as the
// soak ran it (`image` as given).
std::string commandLine(const Schedule &s, const Result &r, const std::string &image);

// Both outputs on at `frequenza` (within 0.008 Hz, the planner's accuracy
// over the band), CLK1 the inverted twin of CLK0.
bool outputsRight(const OutputPair &o, uint32_t frequenza);

}  // namespace tavrel::emu::soak

#endif  // TAVREL_EMU_SOAK_H
