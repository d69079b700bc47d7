// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <gtest/gtest.h>

#include "text_cursor.h"

namespace teller {
namespace {

TEST(ScanNumber, BaseSignWrapAndWhereItStops) {
  constexpr int kFailed = 99999;  // marks a failed number
  const struct {
    const char* input;
    int value;  // or kFailed
    const char* rest;
  } cases[] = {
      {"3", 3, ""},
      {"010", 8, ""},  // a leading 0 is the octal mark
      {"03", 3, ""},
      {"0123", 83, ""},
      {"0778", 63, "8"},
      {"08", 0, "8"},  // 0, and the 8 is the next entry's
      {"0", 0, ""},
      {"0x3", 3, ""},
      {"0X1f", 31, ""},
      {"0x1F", 31, ""},
      {"+2", 2, ""},
      {"-5", -5, ""},
      {"-0x10", -16, ""},
      {"32767", 32767, ""},
      {"32768", -32768, ""},  // modulo 65536, no range check
      {"40000", -25536, ""},
      {"65535", -1, ""},
      {"65537", 1, ""},
      {"-32768", -32768, ""},
      {"-65535", 1, ""},
      {"99999999999999999999", -1, ""},
      {"12 3", 12, " 3"},
      {"- 2", kFailed, " 2"},  // the sign is gone, the blank stays
      {"+", kFailed, ""},
      {"x", kFailed, "x"},
      {"0x", kFailed, ""},
      {"0xg", kFailed, "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TextCursor in{c.input};
    NumberScan scan = ScanNumber(in);
    EXPECT_EQ(scan.result == NumberScan::kFailed ? kFailed : scan.value,
              c.value);
    EXPECT_EQ(in.Rest(), c.rest);
  }
}

}  // namespace
}  // namespace teller
