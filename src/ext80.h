// SPDX-License-Identifier: MIT
// Non-negative binary floating point with a 64-bit significand and an
// unbounded exponent, every result rounded to nearest, ties to even: the
// arithmetic of an x87 at full precision, for the few operations the amount
// format needs, on machines whose `long double` is something else.
#ifndef TELLER_EXT80_H_
#define TELLER_EXT80_H_

#include <cassert>
#include <cstdint>
#include <cstring>

namespace teller {

class Ext80 {
 public:
  using U128 = unsigned __int128;

  Ext80() = default;  // zero

  // Exact: every finite double fits.
  static Ext80 FromDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    uint64_t frac = bits & ((UINT64_C(1) << 52) - 1);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0) return Normalized(frac, -1074);  // zero or subnormal
    return Normalized(frac | (UINT64_C(1) << 52), biased - 1075);
  }

  static Ext80 FromInt(uint64_t n) { return Normalized(n, 0); }

  bool zero() const { return m_ == 0; }

  friend bool operator<(const Ext80& a, const Ext80& b) {
    if (a.zero() || b.zero()) return !b.zero() && a.zero();
    return a.e_ != b.e_ ? a.e_ < b.e_ : a.m_ < b.m_;
  }

  friend Ext80 operator*(const Ext80& a, const Ext80& b) {
    if (a.zero() || b.zero()) return Ext80();
    return Round(static_cast<U128>(a.m_) * b.m_, a.e_ + b.e_);
  }

  friend Ext80 operator/(const Ext80& a, const Ext80& b) {
    if (a.zero()) return Ext80();
    // Both significands lie in [2^63, 2^64): shifting the dividend by 63 or
    // 64 puts the quotient in [2^63, 2^64), and the remainder alone decides
    // the rounding.
    int shift = a.m_ >= b.m_ ? 63 : 64;
    U128 num = static_cast<U128>(a.m_) << shift;
    // Only powers of ten are divided by (amounts.cc): the divisor is never
    // zero, its significand normalized, at least 2^63.
    // NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
    uint64_t q = static_cast<uint64_t>(num / b.m_);
    U128 twice_r = (num % b.m_) * 2;
    int e = a.e_ - b.e_ - shift;
    if (twice_r > b.m_ || (twice_r == b.m_ && (q & 1))) {
      if (++q == 0) return Ext80(UINT64_C(1) << 63, e + 1);
    }
    return Ext80(q, e);
  }

  friend Ext80 operator+(const Ext80& a, const Ext80& b) {
    if (a.zero()) return b;
    if (b.zero()) return a;
    const Ext80& hi = a.e_ >= b.e_ ? a : b;
    const Ext80& lo = a.e_ >= b.e_ ? b : a;
    // Two spare bits on top keep the sum inside 128 bits; bits shifted out of
    // the smaller operand survive as a sticky bit far below the rounding
    // position.
    U128 x = static_cast<U128>(hi.m_) << 62;
    U128 y = static_cast<U128>(lo.m_) << 62;
    int d = hi.e_ - lo.e_;
    if (d >= 126) {
      y = 1;
    } else if (d > 0) {
      bool lost = (y & ((static_cast<U128>(1) << d) - 1)) != 0;
      y = (y >> d) | (lost ? 1 : 0);
    }
    return Round(x + y, hi.e_ - 62);
  }

  // The integer part, for values below 2^63.
  uint64_t Trunc() const {
    assert((zero() || e_ < 0) && "below 2^63");
    if (zero() || e_ <= -64) return 0;
    if (e_ >= 0) return m_;  // not reached by the amount format
    return m_ >> -e_;
  }

  // This value less its integer part: exact.
  Ext80 Fraction() const {
    if (zero() || e_ <= -64) return *this;
    if (e_ >= 0) return Ext80();
    return Normalized(m_ & ((UINT64_C(1) << -e_) - 1), e_);
  }

 private:
  Ext80(uint64_t m, int e) : m_(m), e_(e) {}

  static Ext80 Normalized(uint64_t m, int e) {
    if (m == 0) return Ext80();
    int lead = __builtin_clzll(m);
    return Ext80(m << lead, e - lead);
  }

  // x * 2^e rounded to 64 significant bits.
  static Ext80 Round(U128 x, int e) {
    if (x == 0) return Ext80();
    uint64_t high = static_cast<uint64_t>(x >> 64);
    int bits = high ? 128 - __builtin_clzll(high)
                    : 64 - __builtin_clzll(static_cast<uint64_t>(x));
    if (bits <= 64) return Normalized(static_cast<uint64_t>(x), e);
    int shift = bits - 64;
    uint64_t m = static_cast<uint64_t>(x >> shift);
    U128 rest = x & ((static_cast<U128>(1) << shift) - 1);
    U128 half = static_cast<U128>(1) << (shift - 1);
    if (rest > half || (rest == half && (m & 1))) {
      if (++m == 0) return Ext80(UINT64_C(1) << 63, e + shift + 1);
    }
    return Ext80(m, e + shift);
  }

  uint64_t m_ = 0;
  int e_ = 0;
};

}  // namespace teller

#endif  // TELLER_EXT80_H_
