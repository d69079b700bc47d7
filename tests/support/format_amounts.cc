// SPDX-License-Identifier: MIT
// format_amounts: reads doubles, one a line as the 16 hexadecimal digits of
// their bit pattern, and writes FormatAmount of each, one a line. With
// --path it writes only which arithmetic FormatAmount uses on this build.
// Run by tests/amounts_compare.py on two builds with the same input.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "amounts.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--path") == 0) {
#ifdef TELLER_AMOUNTS_IN_HARDWARE
    std::puts("hardware");
#else
    std::puts("software");
#endif
    return 0;
  }
  if (argc != 1) return 2;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    uint64_t bits;
    if (std::sscanf(line, "%16" SCNx64, &bits) != 1) return 2;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    std::string text = teller::FormatAmount(value);
    text += '\n';
    std::fputs(text.c_str(), stdout);
  }
  return std::ferror(stdin) || std::fflush(stdout) != 0 ? 1 : 0;
}
