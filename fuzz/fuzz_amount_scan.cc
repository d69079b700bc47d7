// SPDX-License-Identifier: MIT
// Arbitrary text as a typed amount. What is taken must be a valid amount
// (or the prefix of one at which it failed), and its value must be the
// correctly rounded value of the text, as strtod gives it.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "amounts.h"
#include "text_cursor.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  teller::TextCursor in{input};
  teller::AmountScan scan = teller::ScanAmount(in);
  const std::string taken = input.substr(0, in.i);
  for (char c : taken) {
    Check((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E');
  }
  if (scan.result != teller::AmountScan::kValue) return 0;
  if (in.i < input.size()) {
    char next = input[in.i];
    Check(!(next >= '0' && next <= '9'));
  }
  if (taken.size() > 300) return 0;  // keep strtod's work small
  errno = 0;
  double ref = std::strtod(taken.c_str(), nullptr);
  if (std::isinf(ref)) {
    Check(std::fabs(scan.value) == DBL_MAX);
  } else if (errno != ERANGE || ref != 0) {
    Check(scan.value == ref && std::signbit(scan.value) == std::signbit(ref));
  }
  return 0;
}
