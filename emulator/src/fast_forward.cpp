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

bool thumbWritesMemory(uint16_t first) {
  switch (first & 0xF800u) {
    case 0x6000u:  // STR Rt, [Rn, #imm5]
    case 0x7000u:  // STRB Rt, [Rn, #imm5]
    case 0x8000u:  // STRH Rt, [Rn, #imm5]
    case 0x9000u:  // STR Rt, [SP, #imm8]
    case 0xC000u:  // STM Rn!, {list}
      return true;
    default:
      break;
  }
  switch (first & 0xFE00u) {
    case 0x5000u:  // STR Rt, [Rn, Rm]
    case 0x5200u:  // STRH Rt, [Rn, Rm]
    case 0x5400u:  // STRB Rt, [Rn, Rm]
    case 0xB400u:  // PUSH {list}, with or without LR
      return true;
    default:
      return false;
  }
}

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
}

void IdleDetector::forgetCode() {
  std::fill(blockFacts_.begin(), blockFacts_.end(), 0u);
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

// Whether the block may write memory and whether it ends with a BL, from
// its instructions (kept for a block of flash); a block outside flash, or
// one that cannot be read whole, may write memory.
uint32_t IdleDetector::decodeBlock(uint32_t address, uint32_t size) {
  const auto half = [this](uint32_t a) -> std::optional<uint16_t> {
    const std::optional<uint32_t> word = cpu_.tryRead32(a & ~3u);
    if (!word) return std::nullopt;
    return static_cast<uint16_t>((a & 2u) != 0 ? *word >> 16 : *word);
  };
  uint32_t facts = 0;
  if (size >= 4u) {
    const std::optional<uint16_t> first = half(address + size - 4u);
    const std::optional<uint16_t> second = half(address + size - 2u);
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
    const std::optional<uint16_t> h = half(address + at);
    if (!h) return facts | kStores;
    if (thumbWritesMemory(*h)) facts |= kStores;
    if (thumbIsWide(*h)) at += 2u;
  }
  blockFacts_[offset / 2u] = size << 2 | facts;
  return facts;
}

IdleDetector::Proof IdleDetector::visit(uint32_t address, uint64_t now) {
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
  if (isNew && known == 0) {
    // A loop point not proven idle lately is watched from its next visit,
    // so that code passing through once costs no snapshot.
    return {};
  }
  Snapshot cur;
  readSnapshot(cur);
  if (s->snapped && s->busy == busy_ && cur == s->regs) {
    if (sramAsRecorded(*s)) {
      const bool stored = s->stores != stores_;
      s->misses = 0;
      rememberIdle(address, stored);
      Proof p;
      p.idle = true;
      p.period = now - s->snapCycle;
      p.primask = (cur[kPrimaskSlot] & 1u) != 0;
      s->snapCycle = now;
      proved_ = s;
      provedPeriod_ = p.period;
      return p;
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

// The other slots' snapshots were taken before the skip: a proof from one
// of them would take the skipped time for one loop period (true, as the
// state repeats over it, but too coarse to skip by).
void IdleDetector::skippedTo(uint64_t now) {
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
