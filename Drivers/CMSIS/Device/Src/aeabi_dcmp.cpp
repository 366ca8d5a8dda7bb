// Double-precision comparisons for the run-time library, on the bit
// patterns alone. Comparing is exact, so the answers are the IEEE 754 ones
// the library's generic routines give: -0 equals +0, and a NaN operand makes
// every comparison false. About 0.6 KiB less flash than the generic routines.
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kSignBit = 0x80000000u;
constexpr uint32_t kExpAllOnes = 0x7FF00000u;  // high word of +infinity

enum Order : int { kLess = -1, kEqual = 0, kGreater = 1, kUnordered = 2 };

struct Words {
  uint32_t lo;
  uint32_t hi;
};

Words wordsOf(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

bool isNan(const Words &w) {
  const uint32_t absHi = w.hi & ~kSignBit;
  return absHi > kExpAllOnes || (absHi == kExpAllOnes && w.lo != 0u);
}

// Maps the sign-magnitude pattern to an unsigned key with the same order:
// negatives inverted (larger magnitude, smaller key) below all positives.
Words keyOf(Words w) {
  if ((w.hi & kSignBit) != 0u) {
    return {~w.lo, ~w.hi};
  }
  return {w.lo, w.hi | kSignBit};
}

Order order(double a, double b) {
  const Words wa = wordsOf(a);
  const Words wb = wordsOf(b);
  if (isNan(wa) || isNan(wb)) {
    return kUnordered;
  }
  if (((wa.hi | wb.hi) & ~kSignBit) == 0u && (wa.lo | wb.lo) == 0u) {
    return kEqual;  // both zero, whatever their signs
  }
  const Words ka = keyOf(wa);
  const Words kb = keyOf(wb);
  if (ka.hi != kb.hi) {
    return ka.hi < kb.hi ? kLess : kGreater;
  }
  if (ka.lo != kb.lo) {
    return ka.lo < kb.lo ? kLess : kGreater;
  }
  return kEqual;
}

}  // namespace

// Run-time ABI: each returns 1 when the relation holds, else 0.
extern "C" {
int __aeabi_dcmpeq(double a, double b) { return order(a, b) == kEqual ? 1 : 0; }
int __aeabi_dcmplt(double a, double b) { return order(a, b) == kLess ? 1 : 0; }
int __aeabi_dcmple(double a, double b) {
  const Order o = order(a, b);
  return o == kLess || o == kEqual ? 1 : 0;
}
int __aeabi_dcmpgt(double a, double b) { return order(a, b) == kGreater ? 1 : 0; }
int __aeabi_dcmpge(double a, double b) {
  const Order o = order(a, b);
  return o == kGreater || o == kEqual ? 1 : 0;
}
}
