// SPDX-License-Identifier: MIT
// Amounts: how a balance is shown and how a typed amount becomes a double.
// Pure functions; no I/O.
#ifndef TELLER_AMOUNTS_H_
#define TELLER_AMOUNTS_H_

#include <cfloat>
#include <cstdint>
#include <string>

#include "cursor.h"

namespace teller {

// The amount format: six places after the point (trailing zeros and a bare
// point removed) for magnitudes from 0.0001 up to 2^24, otherwise a mantissa
// with six places and a two- or three-digit exponent. Computed in 80-bit
// extended precision, so halfway cases come out as on an x87.
std::string FormatAmount(double value);

// The same format through the two arithmetic back ends. FormatAmount uses
// the hardware one where `long double` has a 64-bit significand.
std::string FormatAmountSoft(double value);
#if LDBL_MANT_DIG == 64
#define TELLER_HAVE_X87_LONG_DOUBLE 1
std::string FormatAmountHard(double value);
#endif
// Defined where FormatAmount is FormatAmountHard; elsewhere it is
// FormatAmountSoft.
#if defined(TELLER_HAVE_X87_LONG_DOUBLE) && !defined(TELLER_SOFT_AMOUNTS)
#define TELLER_AMOUNTS_IN_HARDWARE 1
#endif

// Digits of an amount as gathered by ScanAmount.
class AmountDigits {
 public:
  // Exponents beyond this magnitude give the same double as it (0 or the
  // largest magnitudes): the scanner stops adding digits there.
  static constexpr int64_t kExponentCap = 1000000;

  void AddDigit(int d, bool fraction);
  void SetExponent(bool negative, int64_t magnitude);
  bool any() const { return any_; }
  // The typed value rounded once to a double. False when the value is
  // beyond the largest double and no exponent raised it there (its digits
  // alone are too many, with no exponent or one of 0 or below): such an
  // amount cannot be held, and its entry fails.
  bool Value(bool negative, double* out) const;

 private:
  // Significant digits beyond this many only decide ties; they are folded
  // into one sticky digit.
  static constexpr size_t kMaxDigits = 800;

  bool any_ = false;
  bool sticky_ = false;
  std::string sig_;       // digits from the first non-zero one
  int64_t scale_ = 0;     // value = sig_ x 10^(scale_ + exponent_)
  int64_t fraction_ = 0;  // fraction digits typed (capped)
  int64_t exponent_ = 0;  // the typed exponent (capped)
};

struct AmountScan {
  enum Result { kValue, kTooLarge, kFailed } result;
  double value;
};

// Reads an amount from the cursor `in` (cursor.h). White space has already
// been skipped. On failure what was consumed stays consumed. kTooLarge has
// consumed the whole amount.
template <class Cursor>
AmountScan ScanAmount(Cursor& in) {
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  AmountDigits digits;
  bool negative = false;
  int c = in.Peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    in.Take();
  }
  for (; is_digit(c = in.Peek()); in.Take()) digits.AddDigit(c - '0', false);
  if (c == '.') {
    in.Take();
    for (; is_digit(c = in.Peek()); in.Take()) digits.AddDigit(c - '0', true);
  }
  if (!digits.any()) return {AmountScan::kFailed, 0.0};
  if (c == 'e' || c == 'E') {
    in.Take();
    bool exp_negative = false;
    c = in.Peek();
    if (c == '+' || c == '-') {
      exp_negative = c == '-';
      in.Take();
      c = in.Peek();
    }
    if (!is_digit(c)) return {AmountScan::kFailed, 0.0};
    int64_t e = 0;
    for (; is_digit(c = in.Peek()); in.Take()) {
      if (e < AmountDigits::kExponentCap) e = e * 10 + (c - '0');
    }
    digits.SetExponent(exp_negative, e);
  }
  double value = 0.0;
  if (!digits.Value(negative, &value)) return {AmountScan::kTooLarge, 0.0};
  return {AmountScan::kValue, value};
}

}  // namespace teller

#endif  // TELLER_AMOUNTS_H_
