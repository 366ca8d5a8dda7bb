#include "fast_forward.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

// Give up on a loop point after this many visits with changing state, for
// this many cycles.
constexpr uint32_t kMaxMisses = 16;
constexpr uint64_t kCooldownCycles = 512;
constexpr std::size_t kPrimaskSlot = 16;
constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
constexpr uint32_t kFlashAlias = extra::kFlashAliasBase;

const int kSnapRegs[18] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4,      UC_ARM_REG_R5,     UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8,      UC_ARM_REG_R9,     UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,  UC_ARM_REG_XPSR,
                           UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};
static_assert(sizeof kSnapRegs / sizeof kSnapRegs[0] == 18, "one slot per register");

}  // namespace

bool thumbIsWide(uint16_t first) {
  const unsigned top5 = first >> 11;
  return top5 == 0x1Du || top5 == 0x1Eu || top5 == 0x1Fu;
}

namespace {

// The bit of register n (r0-r12, SP, LR); the PC's value is the
// instruction's address, no register the proof follows.
constexpr uint32_t reg(uint32_t n) { return n < 15u ? 1u << n : 0u; }
constexpr uint32_t kNZ = ThumbRegisterUse::kNZ;
constexpr uint32_t kC = ThumbRegisterUse::kC;
constexpr uint32_t kV = ThumbRegisterUse::kV;
constexpr uint32_t kNZCV = kNZ | kC | kV;

ThumbRegisterUse use(uint32_t reads, uint32_t writes, bool stores = false) {
  ThumbRegisterUse u;
  u.known = true;
  u.stores = stores;
  u.reads = reads;
  u.writes = writes;
  return u;
}

// The flags a condition code reads.
uint32_t conditionReads(uint32_t cond) {
  switch (cond >> 1) {
    case 0:  // EQ, NE
    case 2:  // MI, PL
      return kNZ;
    case 1:  // CS, CC
      return kC;
    case 3:  // VS, VC
      return kV;
    case 4:  // HI, LS
      return kC | kNZ;
    default:  // GE, LT, GT, LE
      return kNZ | kV;
  }
}

ThumbRegisterUse dataProcessing(uint16_t h) {
  const uint32_t dn = reg(h & 7u);
  const uint32_t m = reg((h >> 3) & 7u);
  switch ((h >> 6) & 15u) {
    case 2:  // LSLS Rdn, Rm
    case 3:  // LSRS
    case 4:  // ASRS
    case 7:  // RORS: C changes only for a shift other than 0
      return use(dn | m | kC, dn | kNZ | kC);
    case 5:  // ADCS
    case 6:  // SBCS
      return use(dn | m | kC, dn | kNZCV);
    case 8:  // TST
      return use(dn | m, kNZ);
    case 9:  // RSBS Rd, Rm, #0
      return use(m, dn | kNZCV);
    case 10:  // CMP
    case 11:  // CMN
      return use(dn | m, kNZCV);
    case 15:  // MVNS
      return use(m, dn | kNZ);
    default:  // ANDS, EORS, ORRS, MULS, BICS
      return use(dn | m, dn | kNZ);
  }
}

ThumbRegisterUse loadStore(uint16_t h) {
  const uint32_t t = reg(h & 7u);
  const uint32_t n = reg((h >> 3) & 7u);
  if ((h & 0xF000u) == 0x5000u) {  // register offset
    const uint32_t m = reg((h >> 6) & 7u);
    const uint32_t op = (h >> 9) & 7u;
    return op < 3u ? use(t | n | m, 0, true) : use(n | m, t);
  }
  const bool load = (h & 0x0800u) != 0;  // immediate offset: STR/LDR, STRB/LDRB, STRH/LDRH
  return load ? use(n, t) : use(t | n, 0, true);
}

ThumbRegisterUse miscellaneous(uint16_t h) {
  const uint32_t d = reg(h & 7u);
  const uint32_t m = reg((h >> 3) & 7u);
  const uint32_t list = h & 0xFFu;
  if ((h & 0xFF00u) == 0xB000u) return use(reg(13), reg(13));  // ADD/SUB SP, #imm7
  if ((h & 0xFF00u) == 0xB200u) return use(m, d);              // SXTH, SXTB, UXTH, UXTB
  if ((h & 0xFE00u) == 0xB400u) {                              // PUSH
    return use(list | reg(13) | ((h & 0x100u) != 0 ? reg(14) : 0u), reg(13), true);
  }
  if ((h & 0xFF00u) == 0xBA00u && ((h >> 6) & 3u) != 2u) return use(m, d);  // REV, REV16, REVSH
  if ((h & 0xFE00u) == 0xBC00u) return use(reg(13), list | reg(13));        // POP
  if (h == 0xBF00u) return use(0, 0);                                       // NOP
  return {};  // CPS, BKPT, the other hints
}

}  // namespace

ThumbRegisterUse thumbRegisterUse(uint16_t h, uint16_t second) {
  const uint32_t lo3 = reg(h & 7u);
  const uint32_t mid3 = reg((h >> 3) & 7u);
  const uint32_t hi3 = reg((h >> 8) & 7u);
  switch (h >> 11) {
    case 0x00:  // LSLS Rd, Rm, #imm5 (MOVS Rd, Rm for 0: C stays)
      return use(mid3, lo3 | kNZ | ((h & 0x07C0u) != 0 ? kC : 0u));
    case 0x01:  // LSRS
    case 0x02:  // ASRS
      return use(mid3, lo3 | kNZ | kC);
    case 0x03:  // ADDS/SUBS Rd, Rn, Rm or #imm3
      return use(mid3 | ((h & 0x0400u) == 0 ? reg((h >> 6) & 7u) : 0u), lo3 | kNZCV);
    case 0x04:  // MOVS Rd, #imm8
      return use(0, hi3 | kNZ);
    case 0x05:  // CMP Rn, #imm8
      return use(hi3, kNZCV);
    case 0x06:  // ADDS Rdn, #imm8
    case 0x07:  // SUBS Rdn, #imm8
      return use(hi3, hi3 | kNZCV);
    case 0x08:
      if ((h & 0x0400u) == 0) return dataProcessing(h);
      {
        const uint32_t dn = reg((h & 7u) | ((h >> 4) & 8u));
        const uint32_t m = reg((h >> 3) & 15u);
        switch ((h >> 8) & 3u) {
          case 0:  // ADD Rdn, Rm (to the PC: a branch)
            return use(dn | m, dn);
          case 1:  // CMP Rn, Rm
            return use(dn | m, kNZCV);
          case 2:  // MOV Rd, Rm (MOV r8, r8: the assembler's NOP)
            return dn == m ? use(0, 0) : use(m, dn);
          default:  // BX Rm, BLX Rm
            return use(m, (h & 0x80u) != 0 ? reg(14) : 0u);
        }
      }
    case 0x09:  // LDR Rt, [PC, #imm8]
      return use(0, hi3);
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11:
      return loadStore(h);
    case 0x12:  // STR Rt, [SP, #imm8]
      return use(hi3 | reg(13), 0, true);
    case 0x13:  // LDR Rt, [SP, #imm8]
      return use(reg(13), hi3);
    case 0x14:  // ADR Rd, label
      return use(0, hi3);
    case 0x15:  // ADD Rd, SP, #imm8
      return use(reg(13), hi3);
    case 0x16:
    case 0x17:
      return miscellaneous(h);
    case 0x18:  // STM Rn!, {list}
      return use(hi3 | (h & 0xFFu), hi3, true);
    case 0x19:  // LDM Rn{!}, {list}: written back when Rn is not in the list
      return use(hi3, (h & 0xFFu) | ((h & 0xFFu & hi3) == 0 ? hi3 : 0u));
    case 0x1A:
    case 0x1B: {
      const uint32_t cond = (h >> 8) & 15u;
      if (cond >= 14u) return {};  // UDF, SVC
      return use(conditionReads(cond), 0);
    }
    case 0x1C:  // B
      return use(0, 0);
    case 0x1E:
      if ((second & 0xD000u) == 0xD000u) return use(0, reg(14));  // BL
      return {};                                                  // MSR, MRS, the barriers
    default:
      return {};
  }
}

// The one decoding of what an instruction does: a store is what it says.
bool thumbWritesMemory(uint16_t first) { return thumbRegisterUse(first, 0).stores; }

IdleDetector::IdleDetector(const Cpu &cpu)
    : cpu_(cpu),
      sram_(cpu.sram()),
      ramCopy_(cpu.sram().size(), 0u),
      blockFacts_(kFlashSize / 2u, 0u) {}

void IdleDetector::reset() {
  slots_.fill(Slot{});
  proved_ = nullptr;
  copyOwner_ = nullptr;
  storeFresh_ = true;
  knownIdle_.fill(0);
  knownIdleNext_ = 0;
  ++breaks_;
}

void IdleDetector::forgetCode() {
  std::fill(blockFacts_.begin(), blockFacts_.end(), 0u);
  std::fill(spans_.begin(), spans_.end(), Span{});
  reset();
}

void IdleDetector::readSnapshot(Snapshot &s) const {
  void *ptrs[kSnapRegCount];
  for (std::size_t i = 0; i < kSnapRegCount; ++i) ptrs[i] = &s[i];
  uc_reg_read_batch(cpu_.engine(), const_cast<int *>(kSnapRegs), ptrs,
                    static_cast<int>(kSnapRegCount));
}

// From this visit on, the slot's loop is compared with the state now; a
// copy of SRAM is taken when the loop is known to store.
void IdleDetector::snap(Slot &s, const Snapshot &regs, uint64_t now, bool copy) {
  s.snapped = true;
  s.regs = regs;
  s.snapCycle = now;
  s.busy = busy_;
  s.stores = stores_;
  s.ram = ramTouched_;
  storeFresh_ = true;
  s.copied = copy;
  if (copy) {
    std::memcpy(ramCopy_.data(), sram_.data(), sram_.size());
    copyOwner_ = &s;
  }
}

bool IdleDetector::sramAsRecorded(const Slot &s) const {
  if (s.ram != ramTouched_) return false;
  if (s.stores == stores_) return true;
  return s.copied && copyOwner_ == &s &&
         std::memcmp(ramCopy_.data(), sram_.data(), sram_.size()) == 0;
}

// The slot watching `address`, or a fresh one in place of the one visited
// longest ago (isNew).
IdleDetector::Slot *IdleDetector::slotFor(uint32_t address, bool &isNew) {
  isNew = false;
  Slot *oldest = &slots_[0];
  for (Slot &s : slots_) {
    if (s.address == address) return &s;
    if (s.address == 0 || (oldest->address != 0 && s.lastVisit < oldest->lastVisit)) oldest = &s;
  }
  if (oldest == proved_) proved_ = nullptr;
  if (oldest == copyOwner_) copyOwner_ = nullptr;
  *oldest = Slot{};
  oldest->address = address;
  isNew = true;
  return oldest;
}

// The halfword at `a` of the core's memory; nullopt where nothing is mapped.
std::optional<uint16_t> IdleDetector::halfwordAt(uint32_t a) const {
  const std::optional<uint32_t> word = cpu_.tryRead32(a & ~3u);
  if (!word) return std::nullopt;
  return static_cast<uint16_t>((a & 2u) != 0 ? *word >> 16 : *word);
}

// Whether the block may write memory and whether it ends with a BL, from
// its instructions (kept for a block of flash); a block outside flash, or
// one that cannot be read whole, may write memory.
uint32_t IdleDetector::decodeBlock(uint32_t address, uint32_t size) {
  uint32_t facts = 0;
  if (size >= 4u) {
    const std::optional<uint16_t> first = halfwordAt(address + size - 4u);
    const std::optional<uint16_t> second = halfwordAt(address + size - 2u);
    if (first && second && (*first & 0xF800u) == 0xF000u && (*second & 0xD000u) == 0xD000u)
      facts |= kCallEnd;
  }
  uint64_t offset = 0;
  if (address >= FLASH_BASE && address - FLASH_BASE < kFlashSize) {
    offset = address - FLASH_BASE;
  } else if (static_cast<uint64_t>(address) - kFlashAlias < kFlashSize) {
    offset = address - kFlashAlias;
  } else {
    return facts | kStores;
  }
  if ((offset & 1u) != 0 || size == 0 || offset + size > kFlashSize) return facts | kStores;
  for (uint32_t at = 0; at < size && (facts & kStores) == 0; at += 2u) {
    const std::optional<uint16_t> h = halfwordAt(address + at);
    if (!h) return facts | kStores;
    if (thumbWritesMemory(*h)) facts |= kStores;
    if (thumbIsWide(*h)) at += 2u;
  }
  blockFacts_[offset / 2u] = size << 2 | facts;
  return facts;
}

const IdleDetector::Span &IdleDetector::spanOf(uint32_t start, uint32_t from, uint32_t end) const {
  static const Span kNone{};
  if (from < FLASH_BASE || end > FLASH_BASE + kFlashSize || from >= end || start > from ||
      ((from - FLASH_BASE) & 1u) != 0) {
    return kNone;
  }
  if (spans_.empty()) spans_.resize(kFlashSize / 2u);
  Span &sp = spans_[(from - FLASH_BASE) / 2u];
  if (sp.start == start && sp.end == end) return sp;
  sp = Span{};
  sp.start = start;
  sp.end = end;
  bool counting = start == from;
  for (uint32_t at = start; at < end;) {
    if (!counting && at == from) counting = true;
    if (!counting && at > from) return sp;  // not an instruction of the block
    const std::optional<uint16_t> h = halfwordAt(at);
    if (!h) return sp;
    const bool wide = thumbIsWide(*h);
    std::optional<uint16_t> h2 = uint16_t{0};
    if (wide) h2 = halfwordAt(at + 2u);
    if (!h2) return sp;
    if (counting) {
      const ThumbRegisterUse u = thumbRegisterUse(*h, *h2);
      if (!u.known || u.stores) return sp;
      sp.reads |= u.reads & ~sp.writes;
      sp.writes |= u.writes;
      sp.halfwords += wide ? 2u : 1u;
    }
    at += wide ? 4u : 2u;
  }
  sp.ok = counting;
  return sp;
}

std::optional<uint64_t> IdleDetector::lastPassRepeats(uint32_t address) const {
  // The latest block that held the instruction at `address`.
  const uint32_t filled = std::min(ranNext_, kRan);
  uint32_t back = 1;
  for (; back <= filled; ++back) {
    const Ran &r = ran_[(ranNext_ - back) % kRan];
    if (r.address <= address && address - r.address < r.size) break;
  }
  if (back > filled) return std::nullopt;
  const Ran &first = ran_[(ranNext_ - back) % kRan];
  if (first.breaks != breaks_) return std::nullopt;
  const Span &head = spanOf(first.address, address, first.address + first.size);
  if (!head.ok) return std::nullopt;
  uint32_t readFirst = head.reads;  // read before written since `address`
  uint32_t written = head.writes;
  uint64_t cycles = head.halfwords;
  for (uint32_t b = back - 1; b >= 1; --b) {
    const Ran &r = ran_[(ranNext_ - b) % kRan];
    const Span &sp = spanOf(r.address, r.address, r.address + r.size);
    if (!sp.ok) return std::nullopt;
    readFirst |= sp.reads & ~written;
    written |= sp.writes;
    cycles += sp.halfwords;
  }
  if ((readFirst & written) != 0 || cycles == 0) return std::nullopt;
  return cycles;
}

IdleDetector::Proof IdleDetector::visit(uint32_t address, uint64_t now, bool firstRepeat) {
  // A function called from a loop is visited at every pass, as is the
  // loop's own back edge: one snapshot a pass is enough, and the function
  // is called from elsewhere too. The board does not visit a block reached
  // by a call (cameByCall()).
  bool isNew = false;
  Slot *s = slotFor(address, isNew);
  if (s->snapped && now == s->snapCycle) {
    return {};  // the same visit again (the engine restarted here)
  }
  s->lastVisit = now;
  if (now < s->bannedUntil) return {};
  if (proved_ != nullptr && proved_ != s && now - proved_->lastVisit < provedPeriod_) {
    // Inside a pass of the loop proven last: that loop's own point will do.
    return {};
  }
  const int known = knownIdle(address);
  const bool comparable = s->snapped && s->busy == busy_;
  std::optional<uint64_t> repeats;
  if (firstRepeat && !comparable) repeats = lastPassRepeats(address);
  if (isNew && known == 0 && !repeats) {
    // A loop point not proven idle lately is watched from its next visit,
    // so that code passing through once costs no snapshot.
    return {};
  }
  Snapshot cur;
  readSnapshot(cur);
  if (firstRepeat && comparable && cur != s->regs) repeats = lastPassRepeats(address);
  if (repeats) {
    // Proven from the pass that led here: this visit's state comes back
    // every `repeats` cycles.
    snap(*s, cur, now, false);
    return proven(*s, cur, *repeats, false);
  }
  if (comparable && cur == s->regs) {
    if (sramAsRecorded(*s)) {
      const uint64_t period = now - s->snapCycle;
      s->snapCycle = now;
      return proven(*s, cur, period, s->stores != stores_);
    }
    // A loop that stores: compared with SRAM as of this visit.
    snap(*s, cur, now, s->stores != stores_);
    return {};
  }
  snap(*s, cur, now, known == 2);
  if (++s->misses > kMaxMisses) {
    s->snapped = false;
    s->misses = 0;
    s->bannedUntil = now + kCooldownCycles;
  }
  return {};
}

// The loop at `s` is proven idle with the registers `cur`, repeating every
// `period` cycles (`stored`: its passes store, SRAM compared).
IdleDetector::Proof IdleDetector::proven(Slot &s, const Snapshot &cur, uint64_t period,
                                         bool stored) {
  s.misses = 0;
  rememberIdle(s.address, stored);
  proved_ = &s;
  provedPeriod_ = period;
  Proof p;
  p.idle = true;
  p.period = period;
  p.primask = (cur[kPrimaskSlot] & 1u) != 0;
  return p;
}

// The other slots' snapshots were taken before the skip: a proof from one
// of them would take the skipped time for one loop period (true, as the
// state repeats over it, but too coarse to skip by).
void IdleDetector::skippedTo(uint64_t now) {
  ++breaks_;  // a pass with a skip inside takes longer than its blocks
  for (Slot &s : slots_) {
    if (&s != proved_) s.snapped = false;
  }
  if (proved_ == nullptr) return;
  proved_->snapCycle = now;
  proved_->lastVisit = now;
}

// Loop points proven idle lately are likely so again: their first visit is
// snapshot at once, and for one that stores SRAM is copied with it, which
// saves one loop period per proof.
void IdleDetector::rememberIdle(uint32_t address, bool stores) {
  const uint32_t entry = address | (stores ? 1u : 0u);
  for (uint32_t &k : knownIdle_) {
    if ((k & ~1u) == address) {
      k |= entry;
      return;
    }
  }
  knownIdle_[knownIdleNext_] = entry;
  knownIdleNext_ = (knownIdleNext_ + 1) % knownIdle_.size();
}

int IdleDetector::knownIdle(uint32_t address) const {
  for (uint32_t k : knownIdle_) {
    if (k != 0 && (k & ~1u) == address) return (k & 1u) != 0 ? 2 : 1;
  }
  return 0;
}

}  // namespace tavrel::emu
