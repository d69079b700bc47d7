// SPDX-License-Identifier: MIT
// Arbitrary text as a whole-number entry, checked against strtoll with
// base 0 (the same base rules: 0x for hexadecimal, a leading 0 for octal):
// the entry must stop where strtoll stops and hold its value modulo 65536.
// They differ only on "0x" with no hexadecimal digit behind it, which fails
// here and reads as 0 there.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "fake_io.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One read, so that what stays is all in the reader's buffer; no NUL or
  // byte 26 (strtoll stops at NUL; 26 ends the input) and no CR (dropped).
  std::string text;
  for (size_t i = 0; i < size && i < 400; ++i) {
    char c = static_cast<char>(data[i]);
    if (c != '\0' && c != 26 && c != '\r') text += c;
  }
  teller::FakeIo io;
  io.input_terminal = false;
  io.reads = {text + "\n"};
  teller::Console console(&io);
  int16_t value = 12345;
  teller::Entry e = console.cin.Number(&value);
  const std::string rest(console.cin.Pending());

  const char* start = text.c_str();
  while (*start == ' ' || (*start >= '\t' && *start <= '\r')) ++start;
  const char* p = start;
  if (*p == '+' || *p == '-') ++p;
  const bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex_prefix && !std::isxdigit(static_cast<unsigned char>(p[2]))) {
    Check(e == teller::Entry::kFailed && value == 12345);
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  long long ref = std::strtoll(start, &end, 0);
  if (end == start) {
    Check(e != teller::Entry::kOk && value == 12345);
    return 0;
  }
  Check(e == teller::Entry::kOk);
  Check(rest == std::string(end) + "\n");
  if (errno != ERANGE) {
    Check(static_cast<uint16_t>(value) ==
          static_cast<uint16_t>(static_cast<unsigned long long>(ref)));
  }
  return 0;
}
