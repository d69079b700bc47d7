// SPDX-License-Identifier: MIT
#include "append_note.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace teller {
namespace {

// Checks that a note of an append survives encoding and decoding, and when such a note proves its
// record lost. Both tests build their notes here, with one fill byte repeated through the record,
// so a found record can be made to match the note or differ from it.
AppendNote Note(uint64_t at, char fill) {
  AppendNote n;
  n.at = at;
  std::memset(n.record, fill, sizeof n.record);
  return n;
}

TEST(AppendNote, BytesRoundTripAndOthersAreNoNote) {
  // Eight different bytes, so one dropped or out of order changes the decoded value.
  AppendNote n = Note(0x0102030405060708, 'r');
  // A NUL inside the record must survive too, hence the comparisons by length 50 below.
  n.record[49] = '\0';
  AppendNote back;
  ASSERT_TRUE(DecodeNote(EncodeNote(n), &back));
  EXPECT_EQ(back.at, n.at);
  EXPECT_EQ(std::string(back.record, 50), std::string(n.record, 50));
  const std::string good = EncodeNote(n);
  // Empty, one byte short, one byte long, and the right length with other leading bytes.
  for (const std::string& bad :
       {std::string(), good.substr(1), good + "x", "TAN2" + good.substr(4)}) {
    EXPECT_FALSE(DecodeNote(bad, &back)) << bad.size();
  }
}

TEST(AppendNote, OnlyAnUnwrittenRecordAtTheNotedLengthIsLost) {
  const std::string zeros(50, '\0');
  std::string written(50, 'r');
  std::string theirs(50, 't');
  std::string zero_head = zeros;  // zero in the old block, bytes in the new
  // At 4050 with blocks of 4096, 46 bytes fall in the old block and 4 in the new.
  zero_head.replace(46, 4, "tail");
  const struct {
    const char* what;
    uint64_t at, size;
    std::string found;
    uint64_t block;
    bool lost;
  } cases[] = {
      {"zeros where the append was noted", 100, 150, zeros, 4096, true},
      {"zeros in the old block, the new one written", 4050, 4100, zero_head,
       4096, true},
      {"bytes in the old block", 4050, 4100,
       std::string(4, 'x') + zeros.substr(4), 4096, false},
      {"the record written", 100, 150, written, 4096, false},
      {"another teller's record", 100, 150, theirs, 4096, false},
      {"a record of zeros starting a block", 4096, 4146, zeros, 4096, true},
      {"one byte in a record starting a block", 4096, 4146,
       zeros.substr(0, 49) + "x", 4096, false},
      {"the file not grown", 100, 100, "", 4096, false},
      {"grown by two records", 100, 200, zeros, 4096, false},
      {"the note beyond the file", 200, 150, zeros, 4096, false},
      {"no block size known", 100, 150, zeros, 0, false},
  };
  for (const auto& c : cases) {
    AppendNote n = Note(c.at, 'r');
    EXPECT_EQ(NotedRecordLost(n, c.size, c.found, c.block), c.lost) << c.what;
  }
}

}  // namespace
}  // namespace teller
