/*
 * Turns byte, half-word and word accesses into whole-word calls on the derived peripheral. A
 * refused access or an unknown register yields Unmodelled, and a failed read leaves the caller's
 * value untouched.
 */
#include "register_block.h"

#include <utility>

namespace tavrel::emu {

RegisterBlock::RegisterBlock(const char *name, uint32_t base, uint32_t size, bool wordOnly)
    : name_(name), base_(base), size_(size), wordOnly_(wordOnly) {}

bool RegisterBlock::accessOk(uint32_t offset, unsigned width) const {
  if (width != 1 && width != 2 && width != 4) {
    return false;
  }
  if (wordOnly_ && width != 4) {
    return false;
  }
  if (offset % width != 0) {
    return false;
  }
  // Subtracting from size_ avoids the wrap that offset + width could have; the first test keeps
  // the subtraction from going below zero.
  return offset < size_ && width <= size_ - offset;
}

namespace {
uint32_t laneMask(unsigned width, unsigned shift) {
  // Width 4 is handled apart because a shift by 32 is undefined.
  const uint32_t m = width == 4 ? 0xFFFFFFFFu : ((1u << (8u * width)) - 1u);
  return m << shift;
}
}  // namespace

Access RegisterBlock::read(uint32_t offset, unsigned width, uint32_t &value, uint64_t now) {
  if (!accessOk(offset, width)) {
    return Access::Unmodelled;
  }
  const uint32_t word = offset & ~3u;
  const unsigned shift = 8u * (offset & 3u);
  uint32_t v = 0;
  if (!readWord(word, v, now)) {
    return Access::Unmodelled;
  }
  value = (v & laneMask(width, shift)) >> shift;
  return Access::Ok;
}

Access RegisterBlock::write(uint32_t offset, unsigned width, uint32_t value, uint64_t now) {
  if (!accessOk(offset, width)) {
    return Access::Unmodelled;
  }
  const uint32_t word = offset & ~3u;
  const unsigned shift = 8u * (offset & 3u);
  const uint32_t lanes = laneMask(width, shift);
  // Writing byte 0xAB at offset 6 gives word 4, shift 16, value 0x00AB0000 and lanes 0x00FF0000.
  const uint32_t v = width == 4 ? value : ((value << shift) & lanes);
  return writeWord(word, v, lanes, now) ? Access::Ok : Access::Unmodelled;
}

void RegisterBlock::note(uint64_t now, std::string text) {
  // A dropped note does not move the shared counter; clearNotes() makes room again.
  if (notes_.size() >= kNoteCap) {
    ++dropped_;
    return;
  }
  notes_.push_back(Note{now, std::move(text)});
  if (posted_ != nullptr) ++*posted_;
}

}  // namespace tavrel::emu
