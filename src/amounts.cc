// SPDX-License-Identifier: MIT
#include "amounts.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "ext80.h"

namespace teller {
namespace {

constexpr int kPlaces = 6;

// R(n): the double nearest to 5 x 10^-(n+1), the rounding term for n places.
constexpr double kHalfUnit[] = {5e-1, 5e-2, 5e-3,  5e-4,  5e-5,  5e-6, 5e-7,
                                5e-8, 5e-9, 5e-10, 5e-11, 5e-12, 5e-13};

// The operations the format needs, over software extended precision.
struct SoftMath {
  using T = Ext80;
  static T From(double d) { return Ext80::FromDouble(d); }
  static T Int(uint64_t n) { return Ext80::FromInt(n); }
  static uint64_t Trunc(const T& x) { return x.Trunc(); }
  static T Fraction(const T& x) { return x.Fraction(); }
};

#ifdef TELLER_HAVE_X87_LONG_DOUBLE
struct HardMath {
  using T = long double;
  static T From(double d) { return d; }
  static T Int(uint64_t n) { return static_cast<T>(n); }
  static uint64_t Trunc(T x) { return static_cast<uint64_t>(x); }
  static T Fraction(T x) { return x - static_cast<T>(Trunc(x)); }  // exact
};
#endif

// 10^n by binary powering, each product rounded.
template <class M>
typename M::T PowerOfTen(int n) {
  typename M::T base = M::Int(10);
  typename M::T result = M::Int(1);
  while (n != 0) {
    while (n % 2 == 0) {
      base = base * base;
      n /= 2;
    }
    result = result * base;
    --n;
  }
  return result;
}

template <class M>
std::string Format(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return "0";
  std::string text;
  if (value < 0) {
    text += '-';
    value = -value;
  }
  using T = typename M::T;
  const T ten = M::Int(10);
  const T a = M::From(value);

  // Estimate the decimal exponent from the binary one and scale into m.
  // 2466 / 8192 is log10(2) to about four places, and the division truncates
  // toward zero; the estimate may be one too low (corrected just below) or,
  // near powers of ten, leave m at 10 or more, which the format keeps on
  // purpose (1000 gives k = 2 and m = 10, and its rounding follows from it).
  int k = std::ilogb(value) * 2466 / 8192;
  T m = a;
  if (k > 0) m = a / PowerOfTen<M>(k);
  if (k < 0) m = a * PowerOfTen<M>(-k);
  if (m < M::Int(1)) {
    m = m * ten;
    --k;
  }
  // The form is chosen on the estimate; m may still be 10 or more here.
  const bool plain = k >= -4 && k <= kPlaces;
  m = m + M::From(kHalfUnit[plain ? k + kPlaces : kPlaces]);
  if (!(m < ten)) {
    m = m / ten;
    ++k;
  }

  auto next_digit = [&]() {
    uint64_t d = M::Trunc(m);
    m = M::Fraction(m) * ten;
    return static_cast<char>('0' + d);
  };
  if (plain && k < 0) {
    text += "0.";
    for (int i = 0; i < -k - 1; ++i) text += '0';
    for (int i = -k - 1; i < kPlaces; ++i) text += next_digit();
  } else {
    int whole = plain ? k + 1 : 1;
    for (int i = 0; i < whole; ++i) text += next_digit();
    text += '.';
    for (int i = 0; i < kPlaces; ++i) text += next_digit();
  }
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();

  if (!plain) {
    int mag = k < 0 ? -k : k;
    text += k < 0 ? "e-" : "e+";
    if (mag < 10) text += '0';
    text += std::to_string(mag);
  }
  return text;
}

}  // namespace

std::string FormatAmountSoft(double value) { return Format<SoftMath>(value); }

#ifdef TELLER_HAVE_X87_LONG_DOUBLE
std::string FormatAmountHard(double value) { return Format<HardMath>(value); }
#endif

#ifdef TELLER_AMOUNTS_IN_HARDWARE
std::string FormatAmount(double value) { return FormatAmountHard(value); }
#else
std::string FormatAmount(double value) { return FormatAmountSoft(value); }
#endif

// ------------------------------------------------------------ amount entry

void AmountDigits::AddDigit(int d, bool fraction) {
  any_ = true;
  if (fraction && fraction_ < kExponentCap) ++fraction_;
  if (sig_.empty() && d == 0) {
    if (fraction) --scale_;
    return;
  }
  if (sig_.size() < kMaxDigits) {
    sig_ += static_cast<char>('0' + d);
    if (fraction) --scale_;
  } else {
    if (d != 0) sticky_ = true;
    if (!fraction) ++scale_;
  }
}

void AmountDigits::SetExponent(bool negative, int64_t magnitude) {
  if (magnitude > kExponentCap) magnitude = kExponentCap;
  exponent_ = negative ? -magnitude : magnitude;
}

bool AmountDigits::Value(bool negative, double* out) const {
  const double sign = negative ? -1.0 : 1.0;
  if (sig_.empty()) {
    *out = std::copysign(0.0, sign);
    return true;
  }
  std::string text = sig_;
  int64_t e10 = scale_ + exponent_;
  if (sticky_) {
    text += '1';
    --e10;
  }
  // The value lies in [10^lead, 10^(lead+1)).
  const int64_t lead = static_cast<int64_t>(text.size()) - 1 + e10;
  double v = 0.0;
  bool overflow = lead > 400;
  if (lead >= -400 && !overflow) {
    text += 'e';
    text += std::to_string(e10);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
      overflow = lead > 0;
      if (!overflow) v = 0.0;  // below the smallest double
    }
  }
  if (overflow) {
    // Only an exponent can raise an amount to the largest double. E, the
    // typed exponent less the number of fraction digits, is 0 or below when
    // the digits alone got there (over 308 of them): not an amount that can
    // be held.
    if (exponent_ - fraction_ <= 0) return false;
    v = DBL_MAX;
  }
  *out = std::copysign(v, sign);
  return true;
}

}  // namespace teller
