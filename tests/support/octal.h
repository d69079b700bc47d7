// SPDX-License-Identifier: MIT
// File permissions as ls and chmod show them, so that a failed comparison
// reads as modes do ("0600" against "0640"), not as 384 against 416.
#ifndef TELLER_TESTS_OCTAL_H_
#define TELLER_TESTS_OCTAL_H_

#include <cstdio>
#include <string>

namespace teller {

inline std::string Octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

}  // namespace teller

#endif  // TELLER_TESTS_OCTAL_H_
