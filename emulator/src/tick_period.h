// Skipping whole tick periods of an idle wait. A wait on the millisecond
// tick (HAL_Delay) is idle between two ticks, and the idle proof skips that
// stretch; but every tick still runs: the SysTick entry, the handler, the
// return and the loop passes that prove the wait idle again. A tick period
// can be skipped too when it provably repeats: the period from one visit of
// the loop point (just before a tick) to the next changes nothing but the
// tick counter, by the same amount d, and the values computed from it.
//
// The proof has two halves. Observed: two visits one SysTick period apart,
// with one tick taken between them and nothing else happening (no register
// access, no input, one exception entry), where every register and SRAM
// word is either equal or larger by exactly d. Derived: the instructions
// the core ran in the period (the trace of its blocks, entry and return)
// are evaluated again with the tick counter u as an unknown: each value is
// a constant or u plus a constant; a conditional branch (and the flags
// stacked at the entry) depends on u only through a comparison of u + c
// with a constant, which keeps its outcome for a number of periods that
// follows from the comparison. If the period takes the state at u to the
// same state at u + d and the last loop pass maps its state to itself, the
// next k periods repeat as long as no comparison changes, and the board can
// move time, SysTick, the tick counter and the values derived from it on by
// k periods at once. Past the last whole period it may go on to one of the
// visits before a tick inside the next one, when every comparison up to that
// visit keeps its outcome there (or, with no proof of a whole period, to a
// visit in the first one that the evaluation reached): the values there are
// those the evaluation found, so a pause ends within a tick or two of its
// exit instead of running its last stretch. Words that changed otherwise
// between the two visits (stack frames) must be written before they are
// read, and hold after a skip what the last period skipped stored in them.
//
// A proven stretch is kept for the pauses after it. The next pause at the
// same loop point is tried at once at its first visit before a tick, if that
// visit lies at the phase of the tick of one of the stretch's visits: the
// trace, turned to start at that visit, is evaluated from the state here
// (every word the stretch stores but the tick counter then counts as
// written before read), so the same path, timing and ticks follow, and a
// pause needs not observe m ticks first. Only a proof of the whole turned
// stretch counts there. Anything the evaluation does not know (an
// instruction outside its small set, a load from a register window, a
// value it cannot express) means no skip: the period is then executed as
// before. A later pause that evaluates the same turn from the same state
// but for the tick counter and the registers that move with it takes the
// kept evaluation, moved (Memo below).
#ifndef TAVREL_EMU_TICK_PERIOD_H
#define TAVREL_EMU_TICK_PERIOD_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "cortex_m0.h"

namespace tavrel::emu {

class TickPeriod {
 public:
  // The core and SRAM are read and written through `cpu`; `tickAddress` is
  // the SRAM word of the tick counter (no skip without one).
  TickPeriod(Cpu &cpu, std::optional<uint32_t> tickAddress);

  // Forget the observed period.
  void reset() { have_ = false; }
  // And the stretch learned in an earlier pause (the code or the engine's
  // blocks of it may have changed).
  void forget() {
    reset();
    learned_.valid = false;
    ++learnedGeneration_;
    memos_.clear();
  }
  // Something other than the period's own instructions and its tick
  // happened: the period being observed cannot be repeated.
  void disturb() { clean_ = false; }
  void ranBlock(uint32_t address, uint32_t size) {
    if (clean_ && trace_.size() < kMaxTrace) trace_.push_back({Item::Block, address, size});
  }
  void entered(uint32_t returnAddress) {
    if (clean_ && trace_.size() < kMaxTrace) trace_.push_back({Item::Entry, returnAddress, 0});
  }
  void returned() {
    if (clean_ && trace_.size() < kMaxTrace) trace_.push_back({Item::Return, 0, 0});
  }
  // The idle proof skipped loop passes at the loop point `address`.
  void skipped(uint32_t address) {
    if (clean_ && trace_.size() < kMaxTrace) trace_.push_back({Item::Skip, address, 0});
  }

  // The core is at loop point `loop` at cycle `now`, just after the idle
  // proof skipped passes up to the next tick (SysTick reaching zero: it did
  // so `zeros` times so far, every `periodCycles`). The state repeats over
  // m ticks (the proof lands at the same phase of the tick every m ticks,
  // m at most kMaxTicks); no skip may reach within one tick of the next
  // other event, input or end of run, `maxCycles` from now. Returns the
  // ticks that may be skipped from here (0: none): whole stretches of m,
  // and then, where the stretch that follows them keeps every comparison
  // up to one of its visits before a tick, the ticks up to that visit. The
  // caller moves time on by skipCycles() and then calls shift().
  // `tickAt` is the cycle of that tick. A stretch proven in an earlier
  // pause at the same loop point is tried at once at a visit that lies at
  // the phase of one of its visits: the evaluation checks it from the
  // state here, so a pause needs not observe m ticks again.
  // `vectorSlot`: the address of the SysTick vector (VTOR + 4 * 15), which
  // the ticks are taken through.
  uint64_t atLoop(uint32_t loop, uint64_t now, uint64_t periodCycles, uint64_t zeros,
                  uint64_t tickAt, uint64_t maxCycles, uint32_t vectorSlot);
  // The cycles the ticks atLoop() returned take (a visit inside a stretch
  // lies at another phase of its tick).
  uint64_t skipCycles() const { return skipCycles_; }
  // Moves the tick counter and every value derived from it on by `ticks`
  // (registers and SRAM), and sets what the stretch changes up to the
  // visit landed at; starts observing anew.
  // The core is then at the loop point again at cycle `now`, SysTick at its
  // `zeros`-th arrival.
  void shift(uint64_t k, uint64_t now, uint64_t zeros);

  // Exposed for tests: how many consecutive steps s0, s0+d, s0+2d, ...
  // (mod 2^32) stay short of `bound`, counting s0 itself.
  static uint64_t stepsBefore(uint32_t s0, uint32_t d, uint32_t bound);

  // Evaluations of a learned stretch answered from an earlier one (Memo).
  uint64_t recalled() const { return recalled_; }

  // What an evaluation of a learned stretch depended on in the state it
  // started from (Memo), with the moves Val::k describes: the SRAM words it
  // read (a tick word relative to the tick counter), each computation of
  // flags from values that move, and each comparison on the tick.
  struct Record {
    struct Word {
      uint32_t address;
      uint32_t value;
      bool tick;
    };
    // The flags of a - b (Sub), a + b (Add) or N and Z of a (Nz), where a
    // and b move by ka and kb times the shift.
    struct Flags {
      enum Op : uint8_t { Sub, Add, Nz } op;
      uint32_t a, b;
      int32_t ka, kb;
      uint32_t nzcv;
    };
    std::vector<Word> words;
    std::vector<Flags> flags;
    std::vector<Flags> comparisons;    // Sub of the tick at the start (u0 + x) and y
    std::vector<std::size_t> atVisit;  // by visit: the comparisons made before it
    bool shiftable = true;             // nothing depended on where a moving value lies
    void clear() {
      words.clear();
      flags.clear();
      comparisons.clear();
      atVisit.clear();
      shiftable = true;
    }
  };

 private:
  static constexpr std::size_t kMaxTrace = 4096;
  static constexpr uint64_t kMaxTicks = 16;
  static constexpr std::size_t kRegs = 18;  // r0-r12, SP, LR, xPSR, PRIMASK, CONTROL
  struct Item {
    // Visit: atLoop() at the loop point before a tick inside the stretch
    // (size: its index in visits_).
    enum Kind : uint8_t { Block, Entry, Return, Skip, Visit } kind;
    uint32_t address;
    uint32_t size;
  };
  // A visit inside the stretch being observed: its cycle, SysTick count
  // and the cycles to its tick.
  struct VisitAt {
    uint64_t cycle;
    uint64_t zeros;
    uint64_t phase;
  };
  // A stretch proven from observation, kept for later pauses: its trace
  // (from the start's visit to the end's), the start's and the visits'
  // phases and offsets, and what its values were found to be.
  struct Learned {
    bool valid = false;
    uint32_t loop = 0;
    uint64_t m = 0;
    uint64_t periodCycles = 0;
    uint32_t d = 0;
    uint64_t startPhase = 0;
    std::vector<Item> trace;
    std::vector<VisitAt> visits;  // cycle and zeros from the start
    std::vector<std::size_t> tickRegs;
    std::vector<uint32_t> tickWords;
    std::vector<uint32_t> written;  // SRAM words the stretch stores, sorted
  };
  // A value as the evaluation found it at a visit: a constant, the tick
  // counter at the stretch's start plus c, or unknown.
  struct Lin {
    uint8_t kind;  // 0 constant, 1 tick + c, 2 unknown
    uint32_t c;
    int32_t k;  // for a recall: how the value moves (see tick_period.cpp)
  };
  // The state at a visit, from the evaluation, and the fewest periods any
  // comparison before it keeps its outcome for.
  struct VisitState {
    bool valid = false;  // the evaluation got there
    uint64_t window = 0;
    std::array<Lin, 15> r{};
    uint8_t flagsKind = 0;  // 0 NZCV known, 1 those of (u + x) - y, 2 unknown
    uint32_t nzcv = 0, x = 0, y = 0;
    int32_t kx = 0, ky = 0;  // for a recall: how u + x and y move
    std::vector<std::pair<uint32_t, Lin>> mem;
  };
  struct Start {
    uint32_t loop = 0;
    uint64_t cycle = 0;
    uint64_t zeros = 0;
    uint64_t phase = 0;
    std::array<uint32_t, kRegs> regs{};
    std::vector<uint8_t> sram;
  };

  void begin(uint32_t loop, uint64_t now, uint64_t zeros, uint64_t phase = 0);
  // The ticks to skip from a proven stretch (window: nullopt without a
  // proof of the whole stretch), from the visits the evaluation reached.
  uint64_t land(std::optional<uint64_t> window, uint64_t m, uint64_t periodCycles,
                uint64_t maxCycles);
  // The learned stretch from the visit at this phase: 0 when it does not
  // hold here.
  uint64_t reuse(uint32_t loop, uint64_t now, uint64_t periodCycles, uint64_t zeros, uint64_t phase,
                 uint64_t maxCycles);
  // The evaluation: the periods the trace repeats for (nullopt when not
  // proven); visitStates_ holds the state at each visit it got to. `turn`:
  // the trace is the learned stretch turned at that visit (reuse()), and
  // the evaluation may be answered from an earlier one of the same turn.
  std::optional<uint64_t> prove(uint32_t d, uint64_t ticks,
                                std::optional<std::size_t> turn = std::nullopt);
  // The evaluation of this turn answered from its memo (nullopt: it does
  // not hold here).
  std::optional<uint64_t> recall(std::size_t turn, const std::array<uint32_t, kRegs> &regs,
                                 uint32_t u0, uint32_t handler);

  Cpu &cpu_;
  std::optional<uint32_t> tick_;
  bool have_ = false;
  bool clean_ = false;
  Start start_;
  std::vector<Item> trace_;
  std::vector<VisitAt> visits_;
  std::vector<VisitState> visitStates_;  // by visit, from the last prove()
  // Where the last atLoop() lands: whole stretches, then a visit (or none).
  uint64_t skipCycles_ = 0;
  uint64_t wholeStretches_ = 0;
  uint32_t vectorSlot_ = 0;  // as atLoop() was given it
  bool cutShort_ = false;    // the limit, not the window, ended the whole stretches
  // The observation began where a skip stopped at its limit: the learned
  // stretch is tried again at the next visit before a tick.
  bool retry_ = false;
  std::optional<std::size_t> landVisit_;
  // What shift() moves on: registers (by slot) and SRAM words that grow by d.
  uint32_t d_ = 0;
  uint64_t ticks_ = 1;  // ticks per observed repeat
  std::vector<std::size_t> tickRegs_;
  std::vector<uint32_t> tickWords_;
  std::vector<uint32_t> deadWords_;  // changed otherwise: written before read
  // From the last prove(): the words it stores, and the dead words' values
  // at the stretch's end.
  std::vector<uint32_t> written_;
  std::vector<std::pair<uint32_t, Lin>> deadFinal_;
  Learned learned_;
  uint64_t learnedGeneration_ = 0;  // counts the stretches learned and forgotten

  // The evaluation of a turn of the learned stretch, kept for the next
  // pause that starts at that turn. Each pause of HAL_Delay starts from the
  // same registers but the tick counter u0 and the start tick the pause
  // keeps in a register, both larger by the same s. The evaluation is a
  // function of the trace (the same for the same turn of the same stretch),
  // the tick and dead words (from the stretch), the registers it starts
  // from, the SRAM and flash words it reads (flash changes only where
  // forget() is called), the SysTick vector and u0. Each value it computes
  // is tracked with how it moves when u0 and the moving registers move by s
  // (Val::k); the memo holds when, with this s, for the same vector, (1)
  // every register is what it was, or larger by s where it moves; (2)
  // every SRAM word read holds what it held (a tick word relative to u0);
  // (3) every flag computation on moving values
  // and every comparison on the tick gives the flags it gave; and (4)
  // nothing depended on where a moving value lies (no moving address, stack
  // pointer or branch target, no equality of values that move differently:
  // Record::shiftable). Then the evaluation would take the same path and
  // find the same states, each value larger by its k times s; only the
  // windows (the periods each comparison keeps its outcome) are computed
  // again from the moved comparisons. Which registers move is learned from
  // the pause before: a memo is made at the second pause of a turn.
  struct Memo {
    bool based = false;  // regs and u0 hold a pause's start
    bool valid = false;  // and the rest that pause's evaluation
    uint64_t generation = 0;
    std::size_t turn = 0;
    uint64_t used = 0;                     // when it was made or recalled last
    uint32_t vectorSlot = 0, handler = 0;  // the SysTick vector as it read
    uint32_t u0 = 0;
    std::array<uint32_t, kRegs> regs{};
    std::array<int32_t, 15> moves{};  // by register: 1 where it moves with u0
    Record record;
    std::vector<VisitState> visitStates;
    std::vector<uint32_t> written;
    std::vector<std::pair<uint32_t, Lin>> deadFinal;
  };
  // A few by turn (a pause that a limit cut short goes on at a turn from
  // another state than the pauses that start there).
  static constexpr std::size_t kMemosPerTurn = 3;
  std::vector<Memo> memos_;
  uint64_t memoUses_ = 0;
  Memo &memoFor(std::size_t turn, const std::array<uint32_t, kRegs> &regs, uint32_t u0);
  std::optional<uint64_t> recall(const Memo &m, const std::array<uint32_t, kRegs> &regs,
                                 uint32_t u0);
  Record record_;  // filled by the evaluation in progress
  uint64_t recalled_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_TICK_PERIOD_H
