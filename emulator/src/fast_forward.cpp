#include "fast_forward.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

namespace tavrel::emu {
namespace {

// Give up on a loop point after this many visits with changing state, and
// look for a new one after this many cycles.
constexpr uint32_t kMaxMisses = 16;
constexpr uint64_t kStaleCycles = 512;
constexpr uint64_t kCooldownCycles = 512;
constexpr std::size_t kPrimaskSlot = 16;

const int kSnapRegs[18] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4,      UC_ARM_REG_R5,     UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8,      UC_ARM_REG_R9,     UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,  UC_ARM_REG_XPSR,
                           UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL};
static_assert(sizeof kSnapRegs / sizeof kSnapRegs[0] == 18, "one slot per register");

}  // namespace

IdleDetector::IdleDetector(const Cpu &cpu)
    : cpu_(cpu), sram_(cpu.sram()), snapRam_(cpu.sram().size(), 0u) {}

void IdleDetector::reset() {
  cand_ = 0;
  clean_ = false;
  ramValid_ = false;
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

void IdleDetector::captureRam() {
  std::memcpy(snapRam_.data(), sram_.data(), sram_.size());
  ramValid_ = true;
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
      if (ramValid_ && std::memcmp(snapRam_.data(), sram_.data(), sram_.size()) == 0) {
        misses_ = 0;
        rememberIdle(address);
        Proof p;
        p.idle = true;
        p.period = now - snapCycle_;
        p.primask = (cur[kPrimaskSlot] & 1u) != 0;
        snapCycle_ = now;
        return p;
      }
      captureRam();
      snapCycle_ = now;
      return {};
    }
    snap_ = cur;
    clean_ = true;
    ramValid_ = false;
    snapCycle_ = now;
    captureRamIfKnownIdle(address);
    if (++misses_ > kMaxMisses) {
      cand_ = 0;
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
    ramValid_ = false;
    snapCycle_ = now;
    captureRamIfKnownIdle(address);
  }
  return {};
}

void IdleDetector::skippedTo(uint64_t now) {
  snapCycle_ = now;
  candSince_ = now;
}

// Loop points that were idle before are likely idle again: capturing the
// SRAM with the first register snapshot saves one loop period per proof.
void IdleDetector::rememberIdle(uint32_t address) {
  if (std::find(knownIdle_.begin(), knownIdle_.end(), address) != knownIdle_.end()) return;
  knownIdle_[knownIdleNext_] = address;
  knownIdleNext_ = (knownIdleNext_ + 1) % knownIdle_.size();
}

void IdleDetector::captureRamIfKnownIdle(uint32_t address) {
  if (std::find(knownIdle_.begin(), knownIdle_.end(), address) != knownIdle_.end()) {
    captureRam();
  }
}

}  // namespace tavrel::emu
