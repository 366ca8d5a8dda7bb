#include "tick_period.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "bytes.h"
#include "device_extra.h"
#include "exceptions.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
constexpr uint32_t kFlashAlias = extra::kFlashAliasBase;
constexpr uint32_t kApsrQ = 1u << 27;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrPad = 1u << 9;  // stacked xPSR: 4 bytes of padding
constexpr uint32_t kXpsrIpsrMsk = 0x3Fu;
constexpr uint32_t kHalfRange = 0x80000000u;
constexpr std::size_t kSp = 13, kLr = 14, kXpsr = 15, kPrimask = 16, kControl = 17;

const int kRegIds[18] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3,
                         UC_ARM_REG_R4,      UC_ARM_REG_R5,     UC_ARM_REG_R6,  UC_ARM_REG_R7,
                         UC_ARM_REG_R8,      UC_ARM_REG_R9,     UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,  UC_ARM_REG_XPSR,
                         UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};

// A value of the evaluation: a constant, the tick counter at the period's
// start plus a constant, or something else. `k` takes no part in the
// evaluation: for a recall (TickPeriod::Memo) it says how the value's
// absolute value moves when the tick counter and the registers that move
// with it are larger by some s: by k * s.
struct Val {
  enum Kind : uint8_t { Const, Tick, Unknown } kind = Unknown;
  uint32_t c = 0;
  int32_t k = 0;
  bool operator==(const Val &o) const { return kind == o.kind && (kind == Unknown || c == o.c); }
  bool operator!=(const Val &o) const { return !(*this == o); }
};

Val constant(uint32_t c) { return {Val::Const, c, 0}; }
Val tick(uint32_t c) { return {Val::Tick, c, 1}; }
Val unknown() { return {Val::Unknown, 0, 0}; }

Val add(Val a, Val b) {
  Val r = unknown();
  if (a.kind == Val::Const && b.kind == Val::Const) r = constant(a.c + b.c);
  if (a.kind == Val::Tick && b.kind == Val::Const) r = tick(a.c + b.c);
  if (a.kind == Val::Const && b.kind == Val::Tick) r = tick(a.c + b.c);
  if (r.kind != Val::Unknown) r.k = a.k + b.k;
  return r;
}

Val sub(Val a, Val b) {
  Val r = unknown();
  if (a.kind == Val::Const && b.kind == Val::Const) r = constant(a.c - b.c);
  if (a.kind == Val::Tick && b.kind == Val::Const) r = tick(a.c - b.c);
  if (a.kind == Val::Tick && b.kind == Val::Tick) r = constant(a.c - b.c);
  if (r.kind != Val::Unknown) r.k = a.k - b.k;
  return r;
}

// NZCV in bits 3..0.
uint32_t subFlags(uint32_t x, uint32_t y) {
  const uint32_t r = x - y;
  return (r >> 31) << 3 | (r == 0 ? 4u : 0u) | (x >= y ? 2u : 0u) | (((x ^ y) & (x ^ r)) >> 31);
}

uint32_t addFlags(uint32_t x, uint32_t y) {
  const uint32_t r = x + y;
  return (r >> 31) << 3 | (r == 0 ? 4u : 0u) | (r < x ? 2u : 0u) | ((~(x ^ y) & (x ^ r)) >> 31);
}

bool conditionHolds(unsigned cond, uint32_t nzcv) {
  const bool n = (nzcv & 8u) != 0, z = (nzcv & 4u) != 0, c = (nzcv & 2u) != 0, v = (nzcv & 1u) != 0;
  switch (cond) {
    case 0:
      return z;
    case 1:
      return !z;
    case 2:
      return c;
    case 3:
      return !c;
    case 4:
      return n;
    case 5:
      return !n;
    case 6:
      return v;
    case 7:
      return !v;
    case 8:
      return c && !z;
    case 9:
      return !c || z;
    case 10:
      return n == v;
    case 11:
      return n != v;
    case 12:
      return !z && n == v;
    default:
      return z || n != v;  // 13
  }
}

// The flags: known, those of (u + x) - y, or unknown.
struct Flags {
  enum Kind : uint8_t { Const, Sub, Unknown } kind = Unknown;
  uint32_t nzcv = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  int32_t kx = 0, ky = 0;  // Sub: how u + x and y move for a recall (Val::k)
  bool operator==(const Flags &o) const {
    if (kind != o.kind) return false;
    if (kind == Const) return nzcv == o.nzcv;
    return kind == Sub && x == o.x && y == o.y;
  }
};

// The SRAM words stored in the period, by address (a period stores a few
// exception frames' worth: a sorted vector copies at one allocation).
class Stored {
 public:
  using Word = std::pair<uint32_t, Val>;
  const Val *find(uint32_t a) const {
    const auto it = lowerBound(a);
    return it != w_.end() && it->first == a ? &it->second : nullptr;
  }
  void set(uint32_t a, Val v) {
    const auto it = lowerBound(a);
    if (it != w_.end() && it->first == a) {
      it->second = v;
    } else {
      w_.insert(it, {a, v});
    }
  }
  std::vector<Word>::const_iterator begin() const { return w_.begin(); }
  std::vector<Word>::const_iterator end() const { return w_.end(); }
  bool operator==(const Stored &o) const { return w_ == o.w_; }

 private:
  std::vector<Word>::iterator lowerBound(uint32_t a) {
    return std::lower_bound(w_.begin(), w_.end(), a,
                            [](const Word &x, uint32_t y) { return x.first < y; });
  }
  std::vector<Word>::const_iterator lowerBound(uint32_t a) const {
    return std::lower_bound(w_.begin(), w_.end(), a,
                            [](const Word &x, uint32_t y) { return x.first < y; });
  }
  std::vector<Word> w_;
};

struct State {
  std::array<Val, 15> r{};  // r0-r12, SP, LR
  Flags f;
  Stored mem;  // SRAM words stored in the period
  bool operator==(const State &o) const { return r == o.r && f == o.f && mem == o.mem; }
};

bool inFlash(uint32_t a) {
  return (a >= FLASH_BASE && a - FLASH_BASE < kFlashSize) ||
         static_cast<uint64_t>(a) - kFlashAlias < kFlashSize;
}

// The periods for which the comparison x - y keeps its outcome while x
// grows by d each period (x: the tick counter plus a constant).
uint64_t comparisonWindow(uint32_t x, uint32_t y, uint32_t d) {
  const uint32_t r = x - y;
  uint64_t window = kNever;
  for (uint32_t bound : {0u, y, kHalfRange}) {
    window = std::min(window, TickPeriod::stepsBefore(x, d, bound));
  }
  for (uint32_t bound : {0u, 1u, kHalfRange}) {
    window = std::min(window, TickPeriod::stepsBefore(r, d, bound));
  }
  return window;
}

// N and Z of a value, C and V as 0.
uint32_t nzFlags(uint32_t v) { return (v >> 31) << 3 | (v == 0 ? 4u : 0u); }

// One evaluation of the trace, with the tick counter at u0 now and d per
// period. Fails (ok = false) at anything it does not know. With a record
// (TickPeriod::Record) it also notes what a recall needs.
class Evaluation {
 public:
  Evaluation(const Cpu &cpu, uint32_t u0, uint32_t d, const std::vector<uint32_t> &tickWords,
             const std::vector<uint32_t> &deadWords, TickPeriod::Record *record)
      : cpu_(cpu),
        sram_(cpu.sram()),
        u0_(u0),
        d_(d),
        tickWords_(tickWords),
        deadWords_(deadWords),
        record_(record) {}

  bool ok = true;
  uint64_t window = kNever;  // periods for which every comparison keeps its outcome

  void fail() { ok = false; }
  // A value that moves is used where its place matters (an address, the
  // stack pointer, a branch target): no recall from this evaluation.
  void fixed(const Val &v) {
    if (v.k != 0 && record_ != nullptr) record_->shiftable = false;
  }
  // Two values found equal must move alike to stay so.
  void sameMove(const Val &a, const Val &b) {
    if (a.kind != Val::Unknown && a.k != b.k && record_ != nullptr) record_->shiftable = false;
  }

  Val load(const State &s, Val addr) {
    fixed(addr);
    if (addr.kind != Val::Const || (addr.c & 3u) != 0) {
      fail();
      return unknown();
    }
    const uint32_t a = addr.c;
    if (a >= SRAM_BASE && a - SRAM_BASE + 4u <= sram_.size()) {
      if (const Val *stored = s.mem.find(a)) return *stored;
      if (isDeadWord(a)) {
        fail();  // read before the period writes it
        return unknown();
      }
      return sramWord(a);
    }
    if (inFlash(a)) {
      const std::optional<uint32_t> v = cpu_.tryRead32(a);
      if (v) return constant(*v);
    }
    fail();
    return unknown();
  }

  // The SRAM word at `a` as the stretch's start holds it.
  Val sramWord(uint32_t a) {
    const uint32_t v = le32(sram_.data() + (a - SRAM_BASE));
    const bool grows = isTickWord(a);
    const Val val = grows ? tick(v - u0_) : constant(v);
    if (record_ != nullptr) record_->words.push_back({a, val.c, grows});
    return val;
  }

  void store(State &s, Val addr, Val v) {
    fixed(addr);
    if (addr.kind != Val::Const || (addr.c & 3u) != 0 || v.kind == Val::Unknown ||
        addr.c < SRAM_BASE || addr.c - SRAM_BASE + 4u > sram_.size()) {
      fail();
      return;
    }
    s.mem.set(addr.c, v);
  }

  bool isTickWord(uint32_t a) const {
    return std::binary_search(tickWords_.begin(), tickWords_.end(), a);
  }
  bool isDeadWord(uint32_t a) const {
    return std::binary_search(deadWords_.begin(), deadWords_.end(), a);
  }

  // The flags as they are in every period of the window (which shrinks to
  // where a comparison on the tick would change them).
  std::optional<uint32_t> consume(Flags &f) {
    if (f.kind == Flags::Const) return f.nzcv;
    if (f.kind != Flags::Sub) {
      fail();
      return std::nullopt;
    }
    const uint32_t x = u0_ + f.x;
    window = std::min(window, comparisonWindow(x, f.y, d_));
    const uint32_t nzcv = subFlags(x, f.y);
    if (record_ != nullptr) {
      record_->comparisons.push_back({TickPeriod::Record::Flags::Sub, x, f.y, f.kx, f.ky, nzcv});
    }
    f = Flags{Flags::Const, nzcv, 0, 0, 0, 0};
    return f.nzcv;
  }

  void setSubFlags(State &s, Val a, Val b) {
    if (a.kind == Val::Const && b.kind == Val::Const) {
      s.f = Flags{Flags::Const, subFlags(a.c, b.c), 0, 0, 0, 0};
      note(TickPeriod::Record::Flags::Sub, a, b, s.f.nzcv);
    } else if (a.kind == Val::Tick && b.kind == Val::Const) {
      s.f = Flags{Flags::Sub, 0, a.c, b.c, a.k, b.k};
    } else {
      s.f = {};
    }
  }

  void setAddFlags(State &s, Val a, Val b) {
    if (a.kind == Val::Const && b.kind == Val::Const) {
      s.f = Flags{Flags::Const, addFlags(a.c, b.c), 0, 0, 0, 0};
      note(TickPeriod::Record::Flags::Add, a, b, s.f.nzcv);
    } else {
      s.f = {};
    }
  }

  // N and Z from a result, C and V kept.
  void setNz(State &s, Val v) {
    if (s.f.kind == Flags::Const && v.kind == Val::Const) {
      s.f.nzcv = (s.f.nzcv & 3u) | nzFlags(v.c);
      note(TickPeriod::Record::Flags::Nz, v, constant(0), nzFlags(v.c));
    } else {
      s.f = {};
    }
  }

 private:
  // Flags computed from values that move: a recall computes them again.
  void note(TickPeriod::Record::Flags::Op op, const Val &a, const Val &b, uint32_t nzcv) {
    if (record_ != nullptr && (a.k != 0 || b.k != 0)) {
      record_->flags.push_back({op, a.c, b.c, a.k, b.k, nzcv});
    }
  }

  const Cpu &cpu_;
  const std::vector<uint8_t> &sram_;
  uint32_t u0_;
  uint32_t d_;
  const std::vector<uint32_t> &tickWords_;
  const std::vector<uint32_t> &deadWords_;
  TickPeriod::Record *record_;
};

int32_t signExtend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((v ^ m) - m);
}

}  // namespace

TickPeriod::TickPeriod(Cpu &cpu, std::optional<uint32_t> tickAddress)
    : cpu_(cpu), tick_(tickAddress) {
  if (tick_ &&
      ((*tick_ & 3u) != 0 || *tick_ < SRAM_BASE || *tick_ - SRAM_BASE + 4u > cpu_.sram().size())) {
    tick_.reset();
  }
}

uint64_t TickPeriod::stepsBefore(uint32_t s0, uint32_t d, uint32_t bound) {
  if (d == 0) return kNever;
  const uint64_t dist = bound == s0 ? (1ull << 32) : static_cast<uint32_t>(bound - s0);
  return (dist + d - 1) / d;
}

void TickPeriod::begin(uint32_t loop, uint64_t now, uint64_t zeros, uint64_t phase) {
  have_ = true;
  clean_ = true;
  retry_ = false;
  start_.loop = loop;
  start_.cycle = now;
  start_.zeros = zeros;
  start_.phase = phase;
  cpu_.readRegs(kRegIds, start_.regs.data(), static_cast<int>(kRegs));
  start_.sram = cpu_.sram();
  trace_.clear();
  visits_.clear();
}

uint64_t TickPeriod::atLoop(uint32_t loop, uint64_t now, uint64_t periodCycles, uint64_t zeros,
                            uint64_t tickAt, uint64_t maxCycles, uint32_t vectorSlot) {
  if (!tick_) return 0;
  vectorSlot_ = vectorSlot;
  const uint64_t phase = tickAt > now ? tickAt - now : 0;
  // The same point at the same phase of the tick, some ticks later.
  const uint64_t m = zeros - start_.zeros;
  const bool repeat = have_ && clean_ && loop == start_.loop && m >= 1 && m <= kMaxTicks &&
                      now - start_.cycle == m * periodCycles && trace_.size() < kMaxTrace;
  skipCycles_ = 0;
  wholeStretches_ = 0;
  landVisit_.reset();
  if (!repeat && have_ && clean_ && m < kMaxTicks && trace_.size() < kMaxTrace) {
    if (retry_ && m >= 1 && maxCycles > 2 * periodCycles) {
      // The skip before stopped at the limit (the end of a slice, an
      // input), not where a comparison changes: once past it, the learned
      // stretch is tried here at once rather than observed for m ticks anew.
      retry_ = false;
      const uint64_t k = reuse(loop, now, periodCycles, zeros, phase, maxCycles);
      if (k > 0 || start_.cycle == now) return k;  // skipped, or observing from here
    }
    // Not yet back at the same point and phase: keep observing, and note
    // the visit (a skip may land at its like in a later stretch).
    if (loop == start_.loop && m >= 1) {
      trace_.push_back({Item::Visit, loop, static_cast<uint32_t>(visits_.size())});
      visits_.push_back({now, zeros, phase});
    }
    return 0;
  }
  uint64_t k = 0;
  // Not worth proving when not a tick fits before the next event.
  if (repeat && maxCycles > 2 * periodCycles) {
    const std::vector<uint8_t> &sram = cpu_.sram();
    const uint32_t at = *tick_ - SRAM_BASE;
    const uint32_t d = le32(sram.data() + at) - le32(start_.sram.data() + at);
    std::array<uint32_t, kRegs> regs{};
    cpu_.readRegs(kRegIds, regs.data(), static_cast<int>(kRegs));
    bool same = d != 0 && regs[kXpsr] == start_.regs[kXpsr] &&
                regs[kPrimask] == start_.regs[kPrimask] && regs[kControl] == start_.regs[kControl];
    tickRegs_.clear();
    tickWords_.clear();
    deadWords_.clear();
    for (std::size_t i = 0; same && i < kXpsr; ++i) {
      const uint32_t diff = regs[i] - start_.regs[i];
      if (diff == d) {
        tickRegs_.push_back(i);
      } else if (diff != 0) {
        same = false;
      }
    }
    for (uint32_t off = 0; same && off + 4u <= sram.size(); off += 4u) {
      constexpr uint32_t kChunk = 64;
      if ((off % kChunk) == 0 && off + kChunk <= sram.size() &&
          std::memcmp(sram.data() + off, start_.sram.data() + off, kChunk) == 0) {
        off += kChunk - 4u;
        continue;
      }
      const uint32_t diff = le32(sram.data() + off) - le32(start_.sram.data() + off);
      if (diff == d) {
        tickWords_.push_back(SRAM_BASE + off);
      } else if (diff != 0) {
        // Changed otherwise (a stack frame written for the first time): the
        // period must write it before it reads it.
        deadWords_.push_back(SRAM_BASE + off);
      }
    }
    if (same) {
      d_ = d;
      ticks_ = m;
      const std::optional<uint64_t> window = prove(d, m);
      if (window && phase == start_.phase) {
        ++learnedGeneration_;
        learned_.valid = true;
        learned_.loop = loop;
        learned_.m = m;
        learned_.periodCycles = periodCycles;
        learned_.d = d;
        learned_.startPhase = start_.phase;
        learned_.trace = trace_;
        learned_.visits.clear();
        for (const VisitAt &v : visits_) {
          learned_.visits.push_back({v.cycle - start_.cycle, v.zeros - start_.zeros, v.phase});
        }
        learned_.tickRegs = tickRegs_;
        learned_.tickWords = tickWords_;
        learned_.written = written_;
      }
      k = land(window, m, periodCycles, maxCycles);
    }
  } else if (!repeat) {
    k = reuse(loop, now, periodCycles, zeros, phase, maxCycles);
  }
  if (k == 0) begin(loop, now, zeros, phase);
  return k;
}

uint64_t TickPeriod::land(std::optional<uint64_t> window, uint64_t m, uint64_t periodCycles,
                          uint64_t maxCycles) {
  // Whole stretches, while every comparison keeps its outcome and a tick is
  // left before the limit; then, in the stretch after them, the last visit
  // before the first comparison that changes and a tick before the limit
  // (without a proof of the whole stretch, in the first one: the
  // evaluation showed the way up to each visit it got to).
  const uint64_t fit =
      maxCycles > periodCycles ? (maxCycles - periodCycles) / (m * periodCycles) : 0;
  const uint64_t whole = window ? std::min(*window, fit) : 0;
  cutShort_ = window && fit < *window;
  wholeStretches_ = whole;
  uint64_t k = whole * m;
  skipCycles_ = k * periodCycles;
  for (std::size_t j = visitStates_.size(); j-- > 0;) {
    const VisitState &v = visitStates_[j];
    if (!v.valid || (window && v.window <= whole) || v.flagsKind == 2 ||
        std::any_of(v.r.begin(), v.r.end(), [](const Lin &l) { return l.kind == 2; }) ||
        std::any_of(v.mem.begin(), v.mem.end(),
                    [](const std::pair<uint32_t, Lin> &w) { return w.second.kind == 2; })) {
      continue;
    }
    const uint64_t cycles = skipCycles_ + (visits_[j].cycle - start_.cycle);
    if (cycles + periodCycles > maxCycles) continue;
    landVisit_ = j;
    k += visits_[j].zeros - start_.zeros;
    skipCycles_ = cycles;
    break;
  }
  return k;
}

// The learned stretch, turned to start at its visit of this phase: its
// trace from that visit to its end, then from its start to that visit.
uint64_t TickPeriod::reuse(uint32_t loop, uint64_t now, uint64_t periodCycles, uint64_t zeros,
                           uint64_t phase, uint64_t maxCycles) {
  const Learned &l = learned_;
  if (!l.valid || l.loop != loop || l.periodCycles != periodCycles ||
      maxCycles <= 2 * periodCycles) {
    return 0;
  }
  // The visit at this phase: 0 the start, j the Visit item of visits[j - 1].
  std::size_t j = 0;
  if (phase != l.startPhase) {
    while (j < l.visits.size() && l.visits[j].phase != phase) ++j;
    if (j == l.visits.size()) return 0;
    ++j;
  }
  begin(loop, now, zeros, phase);
  const uint64_t span = l.m * periodCycles;
  auto addVisit = [&](uint64_t cycle, uint64_t ticks, uint64_t ph) {
    trace_.push_back({Item::Visit, loop, static_cast<uint32_t>(visits_.size())});
    visits_.push_back({now + cycle, zeros + ticks, ph});
  };
  if (j == 0) {
    for (const Item &it : l.trace) {
      if (it.kind == Item::Visit) {
        const VisitAt &v = l.visits[it.size];
        addVisit(v.cycle, v.zeros, v.phase);
      } else {
        trace_.push_back(it);
      }
    }
  } else {
    const VisitAt &from = l.visits[j - 1];
    std::size_t pos = 0;
    while (pos < l.trace.size() &&
           !(l.trace[pos].kind == Item::Visit && l.trace[pos].size == j - 1)) {
      ++pos;
    }
    if (pos == 0 || pos == l.trace.size() || l.trace[pos - 1].kind != Item::Skip) {
      begin(loop, now, zeros, phase);
      return 0;
    }
    for (std::size_t i = pos + 1; i < l.trace.size(); ++i) {
      const Item &it = l.trace[i];
      if (it.kind == Item::Visit) {
        const VisitAt &v = l.visits[it.size];
        addVisit(v.cycle - from.cycle, v.zeros - from.zeros, v.phase);
      } else {
        trace_.push_back(it);
      }
    }
    addVisit(span - from.cycle, l.m - from.zeros, l.startPhase);
    for (std::size_t i = 0; i < pos; ++i) {
      const Item &it = l.trace[i];
      if (it.kind == Item::Visit) {
        const VisitAt &v = l.visits[it.size];
        addVisit(span + v.cycle - from.cycle, l.m + v.zeros - from.zeros, v.phase);
      } else {
        trace_.push_back(it);
      }
    }
  }
  // Every word the stretch stores but the tick counter is written before it
  // is read (the evaluation fails otherwise), also one that grew with the
  // tick when the stretch was seen (a stacked copy of it); the words it does
  // not store keep what they were found to do.
  d_ = l.d;
  ticks_ = l.m;
  tickRegs_ = l.tickRegs;
  tickWords_.clear();
  deadWords_.clear();
  for (uint32_t a : l.tickWords) {
    if (a == *tick_ || !std::binary_search(l.written.begin(), l.written.end(), a)) {
      tickWords_.push_back(a);
    }
  }
  for (uint32_t a : l.written) {
    if (a != *tick_) deadWords_.push_back(a);
  }
  const std::optional<uint64_t> window = prove(l.d, l.m, j);
  if (!window) return 0;  // only a whole proof: the trace was not seen from here
  return land(window, l.m, periodCycles, maxCycles);
}

std::optional<uint64_t> TickPeriod::prove(uint32_t d, uint64_t ticks,
                                          std::optional<std::size_t> turn) {
  auto lin = [](Val v) {
    return Lin{static_cast<uint8_t>(v.kind == Val::Const  ? 0
                                    : v.kind == Val::Tick ? 1
                                                          : 2),
               v.c, v.k};
  };
  visitStates_.assign(visits_.size(), VisitState{});
  std::array<uint32_t, kRegs> regs{};
  cpu_.readRegs(kRegIds, regs.data(), static_cast<int>(kRegs));
  const uint32_t u0 = le32(cpu_.sram().data() + (*tick_ - SRAM_BASE));
  if ((regs[kXpsr] & kXpsrIpsrMsk) != 0 || regs[kControl] != 0)
    return std::nullopt;  // thread mode, MSP
  // The SysTick vector the ticks are taken through.
  const std::optional<uint32_t> vector = cpu_.tryRead32(vectorSlot_);
  if (!vector || (*vector & kThumbBit) == 0 || (vectorSlot_ & 3u) != 0) return std::nullopt;
  const uint32_t handler = *vector & ~kThumbBit;
  Memo *memo = nullptr;
  std::array<int32_t, 15> moves{};
  if (turn) {
    if (const std::optional<uint64_t> w = recall(*turn, regs, u0, handler)) return w;
    memo = &memoFor(*turn, regs, u0);
    // The registers that moved with the tick counter since the pause
    // before at this turn (without one: the tick registers) move with it
    // in the next one too, it is assumed here; the recall checks it.
    const bool before = memo->based && memo->generation == learnedGeneration_;
    const uint32_t by = u0 - (before ? memo->u0 : u0);
    for (std::size_t i = 0; i < 15; ++i) {
      const bool grows = std::find(tickRegs_.begin(), tickRegs_.end(), i) != tickRegs_.end();
      moves[i] = (before ? by != 0 && regs[i] - memo->regs[i] == by : grows) ? 1 : 0;
    }
    record_.clear();
    record_.atVisit.assign(visits_.size(), 0);
  }
  Evaluation ev(cpu_, u0, d, tickWords_, deadWords_, memo != nullptr ? &record_ : nullptr);
  State s;
  State startState;
  for (std::size_t i = 0; i < 15; ++i) {
    const bool grows = std::find(tickRegs_.begin(), tickRegs_.end(), i) != tickRegs_.end();
    s.r[i] = grows ? tick(regs[i] - u0) : constant(regs[i]);
    s.r[i].k = moves[i];
  }
  if (memo != nullptr) {
    // From here on the memo is of this pause.
    memo->based = true;
    memo->valid = false;
    memo->turn = *turn;
    memo->vectorSlot = vectorSlot_;
    memo->handler = handler;
    memo->used = ++memoUses_;
    memo->generation = learnedGeneration_;
    memo->u0 = u0;
    memo->regs = regs;
    memo->moves = moves;
  }
  s.f = {Flags::Const, regs[kXpsr] >> 28, 0, 0, 0, 0};
  startState = s;
  // The state at the last visit of each loop point the trace skips passes
  // at (only those are looked up), and whether it is of the current tick.
  struct Seen {
    uint32_t address;
    bool valid;
    State state;
  };
  std::vector<Seen> lastSeen;
  for (const Item &it : trace_) {
    if (it.kind == Item::Skip && std::none_of(lastSeen.begin(), lastSeen.end(), [&](const Seen &x) {
          return x.address == it.address;
        })) {
      lastSeen.push_back({it.address, false, State{}});
    }
  }
  const uint32_t loop = start_.loop;
  uint32_t expected = loop;
  bool anyPc = false;     // after an entry: the handler's first block
  bool toReturn = false;  // the core branched to EXC_RETURN
  int depth = 0;
  int entries = 0;

  auto branchTo = [&](Val target) {
    ev.fixed(target);
    if (target.kind != Val::Const) {
      ev.fail();
    } else if (target.c >= kExcReturnArea) {
      toReturn = true;
      expected = target.c;
    } else if ((target.c & kThumbBit) == 0) {
      ev.fail();
    } else {
      expected = target.c & ~kThumbBit;
    }
  };

  for (std::size_t idx = 0; idx < trace_.size() && ev.ok; ++idx) {
    const Item &it = trace_[idx];
    if (it.kind == Item::Entry) {
      if (depth != 0 || anyPc || toReturn || it.address != expected ||
          s.mem.find(vectorSlot_ & ~3u) != nullptr) {
        return std::nullopt;
      }
      for (Seen &x : lastSeen) x.valid = false;  // a pass is not repeated across a tick
      const std::optional<uint32_t> nzcv = ev.consume(s.f);
      ev.fixed(s.r[kSp]);
      if (!nzcv || s.r[kSp].kind != Val::Const || (s.r[kSp].c & 3u) != 0) return std::nullopt;
      const bool pad = (s.r[kSp].c & 4u) != 0;
      const uint32_t frame = (s.r[kSp].c - 32u) & ~7u;
      const Val words[8] = {
          s.r[0],
          s.r[1],
          s.r[2],
          s.r[3],
          s.r[12],
          s.r[kLr],
          constant(it.address & ~kThumbBit),
          constant(*nzcv << 28 | (regs[kXpsr] & kApsrQ) | kXpsrThumb | (pad ? kXpsrPad : 0u))};
      for (uint32_t w = 0; w < 8; ++w) ev.store(s, constant(frame + 4u * w), words[w]);
      s.r[kSp] = constant(frame);
      s.r[kLr] = constant(kExcReturnThread);
      ++depth;
      ++entries;
      anyPc = true;
      continue;
    }
    if (it.kind == Item::Visit) {
      // A visit before a tick inside the stretch: its state, for a skip
      // that lands there.
      if (anyPc || toReturn || it.address != expected || it.size >= visitStates_.size()) {
        return std::nullopt;
      }
      VisitState &v = visitStates_[it.size];
      v.window = ev.window;
      if (memo != nullptr) record_.atVisit[it.size] = record_.comparisons.size();
      for (std::size_t i = 0; i < 15; ++i) v.r[i] = lin(s.r[i]);
      v.flagsKind = s.f.kind == Flags::Const ? 0 : s.f.kind == Flags::Sub ? 1 : 2;
      v.nzcv = s.f.nzcv;
      v.x = s.f.x;
      v.y = s.f.y;
      v.kx = s.f.kx;
      v.ky = s.f.ky;
      v.mem.clear();
      for (const auto &[a, val] : s.mem) v.mem.push_back({a, lin(val)});
      v.valid = true;
      continue;
    }
    if (it.kind == Item::Skip) {
      // Passes skipped here repeat the one before, which must leave its
      // state as it found it for every tick value of the window.
      if (anyPc || toReturn || it.address != expected) return std::nullopt;
      const auto seen = std::find_if(lastSeen.begin(), lastSeen.end(),
                                     [&](const Seen &x) { return x.address == it.address; });
      if (seen == lastSeen.end() || !seen->valid) return std::nullopt;
      State before = seen->state;
      (void)ev.consume(before.f);
      (void)ev.consume(s.f);
      if (!ev.ok || !(before == s)) return std::nullopt;
      for (std::size_t i = 0; i < 15; ++i) ev.sameMove(before.r[i], s.r[i]);
      for (auto a = before.mem.begin(), b = s.mem.begin(); a != before.mem.end(); ++a, ++b) {
        ev.sameMove(a->second, b->second);
      }
      continue;
    }
    if (it.kind == Item::Return) {
      if (!toReturn || depth != 1 || expected != kExcReturnThread || s.r[kSp].kind != Val::Const) {
        return std::nullopt;
      }
      ev.fixed(s.r[kSp]);
      const uint32_t frame = s.r[kSp].c;
      Val w[8];
      for (uint32_t i = 0; i < 8; ++i) w[i] = ev.load(s, constant(frame + 4u * i));
      ev.fixed(w[6]);
      ev.fixed(w[7]);
      if (!ev.ok || w[6].kind != Val::Const || w[7].kind != Val::Const) return std::nullopt;
      s.r[0] = w[0];
      s.r[1] = w[1];
      s.r[2] = w[2];
      s.r[3] = w[3];
      s.r[12] = w[4];
      s.r[kLr] = w[5];
      s.r[kSp] = constant(frame + 32u + ((w[7].c & kXpsrPad) != 0 ? 4u : 0u));
      s.f = {Flags::Const, w[7].c >> 28, 0, 0, 0, 0};
      expected = w[6].c & ~kThumbBit;
      toReturn = false;
      --depth;
      continue;
    }
    // A block.
    // The handler's first block is the one the vector table names now: the
    // stretch makes no register write, so VTOR stays, and no entry may
    // follow a store of the stretch to the vector.
    if (toReturn || it.address != (anyPc ? handler : expected)) return std::nullopt;
    anyPc = false;
    for (Seen &x : lastSeen) {
      if (x.address == it.address) {
        x.valid = true;
        x.state = s;
      }
    }
    const uint32_t end = it.address + it.size;
    bool ended = false;
    for (uint32_t pc = it.address; pc < end && ev.ok;) {
      if (ended) return std::nullopt;  // a branch inside a block
      const std::optional<uint32_t> word = cpu_.tryRead32(pc & ~3u);
      if (!word || !inFlash(pc)) return std::nullopt;
      const uint16_t h = static_cast<uint16_t>((pc & 2u) != 0 ? *word >> 16 : *word);
      uint32_t len = 2;
      const unsigned lo = h & 7u, mid = (h >> 3) & 7u, hi3 = (h >> 6) & 7u, r8 = (h >> 8) & 7u;
      if ((h & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm8]
        s.r[r8] = ev.load(s, constant(((pc + 4u) & ~3u) + (h & 0xFFu) * 4u));
      } else if ((h & 0xF800u) == 0x6800u) {  // LDR Rt, [Rn, #imm5]
        s.r[lo] = ev.load(s, add(s.r[mid], constant(((h >> 6) & 31u) * 4u)));
      } else if ((h & 0xF800u) == 0x6000u) {  // STR Rt, [Rn, #imm5]
        ev.store(s, add(s.r[mid], constant(((h >> 6) & 31u) * 4u)), s.r[lo]);
      } else if ((h & 0xF800u) == 0x9800u) {  // LDR Rt, [SP, #imm8]
        s.r[r8] = ev.load(s, add(s.r[kSp], constant((h & 0xFFu) * 4u)));
      } else if ((h & 0xF800u) == 0x9000u) {  // STR Rt, [SP, #imm8]
        ev.store(s, add(s.r[kSp], constant((h & 0xFFu) * 4u)), s.r[r8]);
      } else if ((h & 0xFE00u) == 0x1800u) {  // ADDS Rd, Rn, Rm
        ev.setAddFlags(s, s.r[mid], s.r[hi3]);
        s.r[lo] = add(s.r[mid], s.r[hi3]);
      } else if ((h & 0xFE00u) == 0x1A00u) {  // SUBS Rd, Rn, Rm
        ev.setSubFlags(s, s.r[mid], s.r[hi3]);
        s.r[lo] = sub(s.r[mid], s.r[hi3]);
      } else if ((h & 0xFE00u) == 0x1C00u) {  // ADDS Rd, Rn, #imm3
        ev.setAddFlags(s, s.r[mid], constant(hi3));
        s.r[lo] = add(s.r[mid], constant(hi3));
      } else if ((h & 0xFE00u) == 0x1E00u) {  // SUBS Rd, Rn, #imm3
        ev.setSubFlags(s, s.r[mid], constant(hi3));
        s.r[lo] = sub(s.r[mid], constant(hi3));
      } else if ((h & 0xF800u) == 0x2000u) {  // MOVS Rd, #imm8
        s.r[r8] = constant(h & 0xFFu);
        ev.setNz(s, s.r[r8]);
      } else if ((h & 0xF800u) == 0x2800u) {  // CMP Rn, #imm8
        ev.setSubFlags(s, s.r[r8], constant(h & 0xFFu));
      } else if ((h & 0xF800u) == 0x3000u) {  // ADDS Rdn, #imm8
        ev.setAddFlags(s, s.r[r8], constant(h & 0xFFu));
        s.r[r8] = add(s.r[r8], constant(h & 0xFFu));
      } else if ((h & 0xF800u) == 0x3800u) {  // SUBS Rdn, #imm8
        ev.setSubFlags(s, s.r[r8], constant(h & 0xFFu));
        s.r[r8] = sub(s.r[r8], constant(h & 0xFFu));
      } else if ((h & 0xFFC0u) == 0x4280u) {  // CMP Rn, Rm
        ev.setSubFlags(s, s.r[lo], s.r[mid]);
      } else if ((h & 0xFFC0u) == 0x0000u) {  // MOVS Rd, Rm
        s.r[lo] = s.r[mid];
        ev.setNz(s, s.r[lo]);
      } else if ((h & 0xFF00u) == 0x4600u) {  // MOV Rd, Rm (any register but PC)
        const unsigned rd = ((h >> 4) & 8u) | lo, rm = (h >> 3) & 15u;
        if (rd == 15 || rm == 15) return std::nullopt;
        s.r[rd] = s.r[rm];
      } else if ((h & 0xFF87u) == 0x4700u) {  // BX Rm
        const unsigned rm = (h >> 3) & 15u;
        if (rm == 15) return std::nullopt;
        branchTo(s.r[rm]);
        ended = true;
      } else if ((h & 0xF000u) == 0xD000u && ((h >> 8) & 15u) < 14u) {  // B<cond>
        const std::optional<uint32_t> nzcv = ev.consume(s.f);
        if (!nzcv) return std::nullopt;
        const bool taken = conditionHolds((h >> 8) & 15u, *nzcv);
        const int32_t off = signExtend(h & 0xFFu, 8) * 2;
        expected = taken ? pc + 4u + static_cast<uint32_t>(off) : pc + 2u;
        ended = true;
      } else if ((h & 0xF800u) == 0xE000u) {  // B
        expected = pc + 4u + static_cast<uint32_t>(signExtend(h & 0x7FFu, 11) * 2);
        ended = true;
      } else if ((h & 0xF800u) == 0xF000u) {  // BL
        const uint16_t h2 = static_cast<uint16_t>(
            (pc & 2u) != 0 ? cpu_.tryRead32(pc + 2u).value_or(0) : *word >> 16);
        if ((h2 & 0xD000u) != 0xD000u) return std::nullopt;
        const uint32_t sBit = (h >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
        const uint32_t i1 = (~(j1 ^ sBit)) & 1u, i2 = (~(j2 ^ sBit)) & 1u;
        const uint32_t imm =
            sBit << 24 | i1 << 23 | i2 << 22 | (h & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1;
        len = 4;
        s.r[kLr] = constant((pc + 4u) | kThumbBit);
        expected = pc + 4u + static_cast<uint32_t>(signExtend(imm, 25));
        ended = true;
      } else if ((h & 0xFE00u) == 0xB400u) {  // PUSH {list[, LR]}
        ev.fixed(s.r[kSp]);
        if (s.r[kSp].kind != Val::Const) return std::nullopt;
        std::vector<std::size_t> list;
        for (std::size_t i = 0; i < 8; ++i) {
          if ((h >> i) & 1u) list.push_back(i);
        }
        if ((h & 0x100u) != 0) list.push_back(kLr);
        uint32_t a = s.r[kSp].c - 4u * static_cast<uint32_t>(list.size());
        s.r[kSp] = constant(a);
        for (std::size_t i : list) {
          ev.store(s, constant(a), s.r[i]);
          a += 4u;
        }
      } else if ((h & 0xFE00u) == 0xBC00u) {  // POP {list[, PC]}
        ev.fixed(s.r[kSp]);
        if (s.r[kSp].kind != Val::Const) return std::nullopt;
        uint32_t a = s.r[kSp].c;
        for (std::size_t i = 0; i < 8; ++i) {
          if ((h >> i) & 1u) {
            s.r[i] = ev.load(s, constant(a));
            a += 4u;
          }
        }
        Val pcVal;
        if ((h & 0x100u) != 0) {
          pcVal = ev.load(s, constant(a));
          a += 4u;
        }
        s.r[kSp] = constant(a);
        if ((h & 0x100u) != 0) {
          branchTo(pcVal);
          ended = true;
        }
      } else if (h == 0xBF00u) {  // NOP
      } else {
        return std::nullopt;
      }
      pc += len;
      if (pc > end) return std::nullopt;
    }
    if (!ev.ok) return std::nullopt;
    if (!ended) expected = end;
  }
  if (!ev.ok || depth != 0 || static_cast<uint64_t>(entries) != ticks || anyPc || toReturn ||
      expected != loop || trace_.empty() || trace_.back().kind != Item::Skip) {
    return std::nullopt;
  }
  const std::optional<uint32_t> endFlags = ev.consume(s.f);
  if (!endFlags || *endFlags != regs[kXpsr] >> 28) return std::nullopt;
  // The period takes the state at u to the state at u + d.
  auto shifted = [d](Val v) {
    if (v.kind == Val::Tick) v.c += d;
    return v;
  };
  for (std::size_t i = 0; i < 15; ++i) {
    if (s.r[i] != shifted(startState.r[i])) return std::nullopt;
    ev.sameMove(s.r[i], startState.r[i]);
  }
  // Dead words (written before they are read) hold, after a stretch, what
  // it stored in them; every other word it stores must come back as it
  // was, or larger by d for a tick word.
  std::size_t tickWordsSeen = 0;
  std::size_t deadWordsSeen = 0;
  written_.clear();
  deadFinal_.clear();
  for (const auto &[a, v] : s.mem) {
    written_.push_back(a);
    if (ev.isDeadWord(a)) {
      ++deadWordsSeen;
      if (v.kind == Val::Unknown) return std::nullopt;
      deadFinal_.push_back({a, lin(v)});
      continue;
    }
    const bool grows = ev.isTickWord(a);
    tickWordsSeen += grows ? 1u : 0u;
    const Val was = ev.sramWord(a);
    if (v != shifted(was)) return std::nullopt;
    ev.sameMove(v, was);
  }
  if (tickWordsSeen != tickWords_.size() || deadWordsSeen != deadWords_.size()) return std::nullopt;
  if (memo != nullptr && record_.shiftable) {
    memo->valid = true;
    std::swap(memo->record, record_);
    memo->visitStates = visitStates_;
    memo->written = written_;
    memo->deadFinal = deadFinal_;
  }
  return ev.window;
}

// A turn's evaluation answered from its memo (see Memo in the header).
// The memo a full evaluation at this turn is kept in: the one of a pause
// before whose registers differ from these only where they moved by what
// the tick counter moved by, else a free one or the one used longest ago.
TickPeriod::Memo &TickPeriod::memoFor(std::size_t turn, const std::array<uint32_t, kRegs> &regs,
                                      uint32_t u0) {
  Memo *free = nullptr;
  Memo *oldest = nullptr;
  std::size_t ofTurn = 0;
  for (Memo &m : memos_) {
    if (!m.based || m.generation != learnedGeneration_) {
      if (free == nullptr) free = &m;
      continue;
    }
    if (m.turn != turn) continue;
    ++ofTurn;
    const uint32_t by = u0 - m.u0;
    bool alike = true;
    for (std::size_t i = 0; i < kRegs && alike; ++i) {
      const uint32_t diff = regs[i] - m.regs[i];
      alike = diff == 0 || (i < 15 && diff == by);
    }
    if (alike) return m;
    if (oldest == nullptr || m.used < oldest->used) oldest = &m;
  }
  if (ofTurn >= kMemosPerTurn && oldest != nullptr) return *oldest;
  if (free != nullptr) return *free;
  return memos_.emplace_back();
}

std::optional<uint64_t> TickPeriod::recall(std::size_t turn,
                                           const std::array<uint32_t, kRegs> &regs, uint32_t u0,
                                           uint32_t handler) {
  for (Memo &m : memos_) {
    if (m.valid && m.turn == turn && m.generation == learnedGeneration_ &&
        m.vectorSlot == vectorSlot_ && m.handler == handler) {
      if (const std::optional<uint64_t> w = recall(m, regs, u0)) {
        m.used = ++memoUses_;
        return w;
      }
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> TickPeriod::recall(const Memo &m, const std::array<uint32_t, kRegs> &regs,
                                           uint32_t u0) {
  const uint32_t by = u0 - m.u0;  // s
  auto moved = [by](uint32_t v, int32_t k) { return v + static_cast<uint32_t>(k) * by; };
  for (std::size_t i = 0; i < kRegs; ++i) {
    if (regs[i] != (i < 15 ? moved(m.regs[i], m.moves[i]) : m.regs[i])) return std::nullopt;
  }
  const std::vector<uint8_t> &sram = cpu_.sram();
  for (const Record::Word &w : m.record.words) {
    const uint32_t v = le32(sram.data() + (w.address - SRAM_BASE));
    if ((w.tick ? v - u0 : v) != w.value) return std::nullopt;
  }
  for (const Record::Flags &f : m.record.flags) {
    const uint32_t a = moved(f.a, f.ka), b = moved(f.b, f.kb);
    const uint32_t nzcv = f.op == Record::Flags::Sub   ? subFlags(a, b)
                          : f.op == Record::Flags::Add ? addFlags(a, b)
                                                       : nzFlags(a);
    if (nzcv != f.nzcv) return std::nullopt;
  }
  // The same path to the same states, moved; the windows anew.
  std::vector<uint64_t> upTo(m.record.comparisons.size() + 1, kNever);
  for (std::size_t i = 0; i < m.record.comparisons.size(); ++i) {
    const Record::Flags &c = m.record.comparisons[i];
    const uint32_t x = moved(c.a, c.ka), y = moved(c.b, c.kb);
    if (subFlags(x, y) != c.nzcv) return std::nullopt;
    upTo[i + 1] = std::min(upTo[i], comparisonWindow(x, y, d_));
  }
  // A value that moves by k * s: a constant by that, one relative to the
  // tick counter (which moved by s) by (k - 1) * s.
  auto move = [&](Lin &l) { l.c = moved(l.c, l.kind == 1 ? l.k - 1 : l.k); };
  visitStates_ = m.visitStates;
  for (std::size_t v = 0; v < visitStates_.size(); ++v) {
    VisitState &st = visitStates_[v];
    if (!st.valid) continue;
    st.window = upTo[m.record.atVisit[v]];
    for (Lin &l : st.r) move(l);
    for (auto &w : st.mem) move(w.second);
    if (st.flagsKind == 1) {
      st.x = moved(st.x, st.kx - 1);
      st.y = moved(st.y, st.ky);
    }
  }
  written_ = m.written;
  deadFinal_ = m.deadFinal;
  for (auto &w : deadFinal_) move(w.second);
  ++recalled_;
  return upTo.back();
}

void TickPeriod::shift(uint64_t ticks, uint64_t now, uint64_t zeros) {
  (void)ticks;
  const uint32_t by = static_cast<uint32_t>(wholeStretches_ * d_);
  std::array<uint32_t, kRegs> regs{};
  cpu_.readRegs(kRegIds, regs.data(), static_cast<int>(kRegs));
  for (std::size_t i : tickRegs_) regs[i] += by;
  std::vector<uint8_t> &sram = cpu_.sram();
  for (uint32_t a : tickWords_) {
    uint8_t *p = sram.data() + (a - SRAM_BASE);
    putLe32(p, le32(p) + by);
  }
  if (wholeStretches_ > 0) {
    // The dead words as the last whole stretch left them.
    const uint32_t u = le32(sram.data() + (*tick_ - SRAM_BASE)) - d_;
    for (const auto &[a, l] : deadFinal_) {
      putLe32(sram.data() + (a - SRAM_BASE), l.kind == 0 ? l.c : u + l.c);
    }
  }
  if (landVisit_) {
    // Inside the stretch after the whole ones: its values as of the visit,
    // with the tick counter at that stretch's start.
    const VisitState &v = visitStates_[*landVisit_];
    const uint32_t u = le32(sram.data() + (*tick_ - SRAM_BASE));
    auto value = [&](const Lin &l) { return l.kind == 0 ? l.c : u + l.c; };
    for (std::size_t i = 0; i < 15; ++i) regs[i] = value(v.r[i]);
    const uint32_t nzcv = v.flagsKind == 0 ? v.nzcv : subFlags(u + v.x, v.y);
    regs[kXpsr] = (regs[kXpsr] & 0x0FFFFFFFu) | nzcv << 28;
    for (const auto &[a, l] : v.mem) putLe32(sram.data() + (a - SRAM_BASE), value(l));
  }
  cpu_.writeRegs(kRegIds, regs.data(), landVisit_ ? 16 : 15);
  begin(start_.loop, now, zeros);
  retry_ = cutShort_;
}

}  // namespace tavrel::emu
