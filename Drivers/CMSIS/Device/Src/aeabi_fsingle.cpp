// Single-precision addition, multiplication, division and unsigned-to-float
// conversion for the run-time library, computed through the double-precision
// routines the image links anyway.
//
// Exactness: a float converts to double exactly, and a double has
// 53 >= 2 * 24 + 2 significand bits, so rounding the exact result of +, *
// or / first to double and then to float gives the same float as rounding it
// once (double rounding is innocuous at that width, normal and subnormal
// results alike). An unsigned 32-bit integer is exact in a double, so its one
// rounding happens in the conversion to float. Overflow to infinity, signed
// zeros and the results of infinities follow from the double operation. Only
// the payload of a NaN produced from NaN operands may differ from the
// library's, and none arises in this firmware. About 1.8 KiB less flash than
// the library's separate single-precision routines.
//
// The double routines are called by name: written as (float)((double)a *
// (double)b), the compiler may narrow the expression back to a float
// operation, which would call the routine being defined.
#include <cstdint>

extern "C" {
double __aeabi_f2d(float x);
float __aeabi_d2f(double x);
double __aeabi_ui2d(uint32_t x);
double __aeabi_dadd(double a, double b);
double __aeabi_dmul(double a, double b);
double __aeabi_ddiv(double a, double b);

float __aeabi_fadd(float a, float b) {
  return __aeabi_d2f(__aeabi_dadd(__aeabi_f2d(a), __aeabi_f2d(b)));
}
float __aeabi_fmul(float a, float b) {
  return __aeabi_d2f(__aeabi_dmul(__aeabi_f2d(a), __aeabi_f2d(b)));
}
float __aeabi_fdiv(float a, float b) {
  return __aeabi_d2f(__aeabi_ddiv(__aeabi_f2d(a), __aeabi_f2d(b)));
}
float __aeabi_ui2f(uint32_t x) { return __aeabi_d2f(__aeabi_ui2d(x)); }
}
