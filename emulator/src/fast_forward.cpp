#include "fast_forward.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

// Give up on a loop point after this many visits with changing state, and
// look for a new one after this many cycles.
constexpr uint32_t kMaxMisses = 16;
constexpr uint64_t kStaleCycles = 512;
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
      snapRam_(cpu.sram().size(), 0u),
      blockStores_(kFlashSize / 2u, 0u) {}

void IdleDetector::reset() {
  cand_ = 0;
  clean_ = false;
  recording_ = false;
  storedSince_ = false;
  ramTouched_ = false;
  ramCopied_ = false;
  snapCycle_ = 0;
  misses_ = 0;
  candSince_ = 0;
  cooldownUntil_ = 0;
  knownIdle_.fill(0);
  knownIdleNext_ = 0;
}

void IdleDetector::readSnapshot(Snapshot &s) const {
  void *ptrs[kSnapRegCount];
  for (std::size_t i = 0; i < kSnapRegCount; ++i) ptrs[i] = &s[i];
  uc_reg_read_batch(cpu_.engine(), const_cast<int *>(kSnapRegs), ptrs,
                    static_cast<int>(kSnapRegCount));
}

void IdleDetector::startRecord(bool copy) {
  recording_ = true;
  storedSince_ = false;
  ramTouched_ = false;
  ramCopied_ = copy;
  if (copy) std::memcpy(snapRam_.data(), sram_.data(), sram_.size());
}

bool IdleDetector::sramAsRecorded() const {
  if (!recording_ || ramTouched_) return false;
  if (!storedSince_) return true;
  return ramCopied_ && std::memcmp(snapRam_.data(), sram_.data(), sram_.size()) == 0;
}

// Whether the block may write memory, from its instructions in flash
// (decoded once per block); anywhere else it may.
bool IdleDetector::mayStore(uint32_t address, uint32_t size) {
  uint64_t offset = 0;
  if (address >= FLASH_BASE && address - FLASH_BASE < kFlashSize) {
    offset = address - FLASH_BASE;
  } else if (static_cast<uint64_t>(address) - kFlashAlias < kFlashSize) {
    offset = address - kFlashAlias;
  } else {
    return true;
  }
  if ((offset & 1u) != 0 || size == 0 || size > 0x7FFFu || offset + size > kFlashSize) return true;
  uint16_t &known = blockStores_[offset / 2u];
  if ((known >> 1) == size) return (known & 1u) != 0;
  bool stores = false;
  for (uint32_t at = 0; at < size && !stores; at += 2u) {
    const uint32_t a = address + at;
    const std::optional<uint32_t> word = cpu_.tryRead32(a & ~3u);
    if (!word) return true;
    const uint16_t half = static_cast<uint16_t>((a & 2u) != 0 ? *word >> 16 : *word);
    stores = thumbWritesMemory(half);
    if (thumbIsWide(half)) at += 2u;
  }
  known = static_cast<uint16_t>(size << 1 | (stores ? 1u : 0u));
  return stores;
}

IdleDetector::Proof IdleDetector::visit(uint32_t address, uint64_t now) {
  if (address == cand_) {
    if (now == snapCycle_) {
      return {};  // the same visit again (the engine restarted here)
    }
    candSince_ = now;
    Snapshot cur;
    readSnapshot(cur);
    if (clean_ && cur == snap_) {
      if (sramAsRecorded()) {
        misses_ = 0;
        if (storedSince_) rememberIdle(address);
        Proof p;
        p.idle = true;
        p.period = now - snapCycle_;
        p.primask = (cur[kPrimaskSlot] & 1u) != 0;
        snapCycle_ = now;
        return p;
      }
      // A loop that stores: compared with SRAM as of this visit.
      startRecord(storedSince_);
      snapCycle_ = now;
      return {};
    }
    snap_ = cur;
    clean_ = true;
    startRecord(knownStoringIdle(address));
    snapCycle_ = now;
    if (++misses_ > kMaxMisses) {
      cand_ = 0;
      recording_ = false;
      cooldownUntil_ = now + kCooldownCycles;
    }
    return {};
  }
  const bool free = cand_ == 0 ? now >= cooldownUntil_ : now - candSince_ > kStaleCycles;
  if (free) {
    cand_ = address;
    candSince_ = now;
    misses_ = 0;
    readSnapshot(snap_);
    clean_ = true;
    startRecord(knownStoringIdle(address));
    snapCycle_ = now;
  }
  return {};
}

void IdleDetector::skippedTo(uint64_t now) {
  snapCycle_ = now;
  candSince_ = now;
}

// Loop points that stored and were idle before are likely so again: copying
// SRAM with the first register snapshot saves one loop period per proof.
void IdleDetector::rememberIdle(uint32_t address) {
  if (knownStoringIdle(address)) return;
  knownIdle_[knownIdleNext_] = address;
  knownIdleNext_ = (knownIdleNext_ + 1) % knownIdle_.size();
}

bool IdleDetector::knownStoringIdle(uint32_t address) const {
  return std::find(knownIdle_.begin(), knownIdle_.end(), address) != knownIdle_.end();
}

}  // namespace tavrel::emu
