// SPDX-License-Identifier: MIT
// Arbitrary 8-byte doubles through the amount format: the software
// arithmetic agrees with the hardware one, and the text keeps its shape.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "amounts.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size != sizeof(double)) return 0;
  double v;
  std::memcpy(&v, data, sizeof v);
  const std::string text = teller::FormatAmountSoft(v);
#ifdef TELLER_HAVE_X87_LONG_DOUBLE
  Check(text == teller::FormatAmountHard(v));
#endif
  Check(!text.empty() && text.size() <= 24);
  if (text.back() == '.') std::abort();
  return 0;
}
