// SPDX-License-Identifier: MIT
#include "fs_kinds.h"

#include <gtest/gtest.h>

namespace teller {
namespace {

TEST(FsKinds, NotedWhereALengthMayOutrunItsBytes) {
  const struct {
    const char* what;
    uint64_t type;
    // True is also expected for a type that is not recognised, as the "unknown" row with
    // 0x12345678 shows, so doubt counts as noted.
    bool noted;
  } cases[] = {
      {"ext4", 0xef53, true},       {"f2fs", 0xf2f52010, true},
      {"xfs", 0x58465342, false},   {"btrfs", 0x9123683e, false},
      {"tmpfs", 0x01021994, false}, {"FUSE", 0x65735546, false},
      {"NFS", 0x6969, false},       {"unknown", 0x12345678, true},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(LengthMayOutrunData(c.type), c.noted) << c.what;
  }
}

}  // namespace
}  // namespace teller
