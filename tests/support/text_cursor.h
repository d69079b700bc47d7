// SPDX-License-Identifier: MIT
// A cursor (cursor.h) over a text in memory.
#ifndef TELLER_TESTS_TEXT_CURSOR_H_
#define TELLER_TESTS_TEXT_CURSOR_H_

#include <cstddef>
#include <string>

namespace teller {

struct TextCursor {
  std::string s;
  size_t i = 0;
  int Peek() const {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
  }
  void Take() { ++i; }
  std::string Rest() const { return s.substr(i); }
};

}  // namespace teller

#endif  // TELLER_TESTS_TEXT_CURSOR_H_
