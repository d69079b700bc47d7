// SPDX-License-Identifier: MIT
// Whole numbers as typed: the menu choice and the account number. Pure; no
// I/O.
#ifndef TELLER_NUMBERS_H_
#define TELLER_NUMBERS_H_

#include <cstdint>

#include "cursor.h"

namespace teller {

struct NumberScan {
  enum Result { kValue, kFailed } result;
  int16_t value;
};

// Reads a whole number from the cursor `in` (cursor.h). White space has
// already been skipped.
//
//   number  = [ "+" | "-" ] ( "0" ( "x" | "X" ) hex { hex }
//                           | "0" { oct }
//                           | dec { dec } )
//
// where a "0" followed by anything else (8 and 9 included) is the number 0
// and that character is left for the next entry. No white space may follow
// the sign. The value is taken modulo 65536 as a 16-bit two's complement
// number, with no range check: 40000 reads as -25536, 65537 as 1. kFailed when
// no digit came where one is required; what was consumed stays consumed.
template <class Cursor>
NumberScan ScanNumber(Cursor& in) {
  auto digit = [](int c, unsigned base) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  int c = in.Peek();
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    in.Take();
    c = in.Peek();
  }
  unsigned base = 10;
  bool need_digit = true;
  if (c == '0') {
    in.Take();
    c = in.Peek();
    if (c == 'x' || c == 'X') {
      in.Take();
      base = 16;
    } else if (c >= '0' && c <= '7') {
      base = 8;
      need_digit = false;  // the 0 was the octal mark and a digit
    } else {
      return {NumberScan::kValue, 0};
    }
  }
  uint32_t v = 0;
  bool any = false;
  for (int d; (d = digit(in.Peek(), base)) >= 0; in.Take()) {
    v = (v * base + static_cast<uint32_t>(d)) & 0xFFFFu;
    any = true;
  }
  if (need_digit && !any) return {NumberScan::kFailed, 0};
  if (negative) v = (0x10000u - v) & 0xFFFFu;
  const int32_t wrapped = v >= 0x8000u ? static_cast<int32_t>(v) - 0x10000
                                       : static_cast<int32_t>(v);
  return {NumberScan::kValue, static_cast<int16_t>(wrapped)};
}

}  // namespace teller

#endif  // TELLER_NUMBERS_H_
