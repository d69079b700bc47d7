// SPDX-License-Identifier: MIT
// Arbitrary bytes as the console input, read by an arbitrary sequence of
// entries. Checks that no entry writes past its field and that each one
// stops where the rules say.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "fake_io.h"

namespace {

using teller::Entry;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void Check(bool ok) {
  if (!ok) std::abort();
}

// A field with guard bytes on both sides.
template <size_t N>
struct Guarded {
  char before[8];
  char field[N];
  char after[8];
  Guarded() {
    std::memset(before, 0x5A, sizeof before);
    std::memset(field, 0x5A, sizeof field);
    std::memset(after, 0x5A, sizeof after);
  }
  void CheckGuards() const {
    for (char c : before) Check(c == 0x5A);
    for (char c : after) Check(c == 0x5A);
    Check(std::memchr(field, '\0', N) != nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the entries, the second how input is split into
  // reads; the rest is the input.
  const uint8_t plan = data[0];
  const size_t chunk = 1 + data[1] % 64;
  teller::FakeIo io;
  io.input_terminal = plan & 1;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t i = 0; i < input.size(); i += chunk) {
    io.reads.push_back(input.substr(i, chunk));
  }
  teller::Console console(&io);
  for (int step = 0; step < 64 && !console.InputEnded(); ++step) {
    switch ((plan * 7 + step * (1 + (plan >> 5))) % 6) {
      case 0: {
        int16_t n = 0;
        if (console.cin.Number(&n) == Entry::kFailed) console.cin.Recover();
        break;
      }
      case 1: {
        double v = 0;
        Entry e = console.cin.Amount(&v);
        if (e == Entry::kOk) {
          std::string_view rest = console.cin.Pending();
          Check(rest.empty() || !(rest[0] >= '0' && rest[0] <= '9'));
        }
        if (e == Entry::kFailed) console.cin.Recover();
        break;
      }
      case 2: {
        Guarded<10> pw;
        Entry e = console.cin.Word(pw.field, sizeof pw.field, step & 1);
        pw.CheckGuards();
        if (e == Entry::kOk || e == Entry::kTooLong) {
          size_t len = std::strlen(pw.field);
          Check(len <= 9);  // a NUL typed inside the word may end it early
          for (size_t i = 0; i < len; ++i) Check(!IsSpace(pw.field[i]));
          std::string_view rest = console.cin.Pending();
          Check(rest.empty() || IsSpace(rest[0]));
        }
        break;
      }
      case 3: {
        char c = 0;
        if (console.cin.Char(&c) == Entry::kOk) Check(!IsSpace(c));
        break;
      }
      case 4: {
        Guarded<30> name;
        Entry e = console.lines.Line(name.field, sizeof name.field);
        if (e != Entry::kEnded) {
          name.CheckGuards();
          Check(std::strchr(name.field, '\n') == nullptr);
        }
        break;
      }
      case 5:
        console.lines.Discard();
        break;
    }
  }
  return 0;
}
