// Common register plumbing of the peripheral models: bounds, alignment and
// access widths, byte lanes, and a log of notes (misuse the firmware made of
// a peripheral, features it used that the model does not carry) that the
// board reports.
#ifndef TAVREL_EMU_REGISTER_BLOCK_H
#define TAVREL_EMU_REGISTER_BLOCK_H

#include <cstdint>
#include <string>
#include <vector>

#include "peripheral.h"

namespace tavrel::emu {

struct Note {
  uint64_t cycle;
  std::string text;
};

class RegisterBlock : public Peripheral {
 public:
  // wordOnly: the block answers only aligned 32-bit accesses (the core's
  // private registers); other blocks take byte and half-word accesses too.
  RegisterBlock(const char *name, uint32_t base, uint32_t size, bool wordOnly);

  const char *name() const override { return name_; }
  uint32_t base() const override { return base_; }
  uint32_t size() const override { return size_; }

  // Accesses outside the block, misaligned, of a width other than 1, 2, 4,
  // or narrower than a word in a word-only block, answer Unmodelled.
  Access read(uint32_t offset, unsigned width, uint32_t &value, uint64_t now) final;
  Access write(uint32_t offset, unsigned width, uint32_t value, uint64_t now) final;

  const std::vector<Note> &notes() const { return notes_; }
  void clearNotes() { notes_.clear(); }
  // Every note stored from now on also counts one up in `*posted` (shared
  // by the blocks of a machine, so that whoever reports notes can tell at
  // a glance that none came since it last looked).
  void countNotesIn(uint64_t *posted) { posted_ = posted; }
  // Notes beyond the cap are counted, not stored.
  uint64_t droppedNotes() const { return dropped_; }
  static constexpr std::size_t kNoteCap = 1000;

 protected:
  // One aligned word register. Return false for an offset the model does not
  // know. On a write, `lanes` has ones in the bytes the access wrote and
  // `value` is already shifted into those lanes (other lanes zero).
  virtual bool readWord(uint32_t offset, uint32_t &value, uint64_t now) = 0;
  virtual bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) = 0;

  void note(uint64_t now, std::string text);

  // A stored register takes the written lanes within its writable bits.
  static uint32_t merge(uint32_t old, uint32_t value, uint32_t lanes, uint32_t writable) {
    const uint32_t m = lanes & writable;
    return (old & ~m) | (value & m);
  }

 private:
  bool accessOk(uint32_t offset, unsigned width) const;

  const char *name_;
  uint32_t base_;
  uint32_t size_;
  bool wordOnly_;
  std::vector<Note> notes_;
  uint64_t dropped_ = 0;
  uint64_t *posted_ = nullptr;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_REGISTER_BLOCK_H
