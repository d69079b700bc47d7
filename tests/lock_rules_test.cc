// SPDX-License-Identifier: MIT
// Which file found under the lock file's name is used, and which is brought
// back to what a lock file is meant to be.
#include "lock_rules.h"

#include <gtest/gtest.h>

namespace teller {
namespace {

// The ids must differ from each other and from 0, which is root below. kMe is the user passed as
// the one asking, so a row about kOther's file can't pass through a rule meant for the user's own
// or for root.
constexpr uint32_t kMe = 1000, kOwner = 2000, kOther = 3000;
constexpr uint32_t kGroup = 50, kOtherGroup = 60;

// The defaults describe a proper lock file, regular, empty and with a single name, so a row spells
// out size, links or kind only where it departs from that.
constexpr FileInfo File(uint32_t uid, uint32_t gid, uint32_t mode,
                        uint64_t size = 0, uint64_t links = 1,
                        FileInfo::Kind kind = FileInfo::kRegular) {
  FileInfo f;
  f.kind = kind;
  f.uid = uid;
  f.gid = gid;
  f.mode = mode;
  f.size = size;
  f.links = links;
  return f;
}

// Keeps the starting values FileInfo gives itself, where File() would make it a regular file and
// so a data file that exists.
constexpr FileInfo kNoData;  // no data file yet

struct Case {
  const char* name;
  FileInfo found;
  FileInfo data;
  // The verdict on the file as found, before any mending.
  LockVerdict verdict;
  // Whether the owner of the found file belongs to the data file's group. Ids alone can't tell
  // this, so it is handed in as an answer.
  bool owner_in_group;
  bool mended;  // for the user's own
};

// Verdict and mending are separate answers. The user's own 0600 file beside a 0660 data file is
// usable, yet is mended so that the group can open it too. With a second name or bytes in it, the
// same mode mismatch mends nothing, as the file may be someone's data. Both table tests run over
// each row, so a new row must also hold for the group rule.
constexpr Case kCases[] = {
    // Not plainly a lock file: never used, never changed, whoever's it is.
    {"a link", File(kMe, kGroup, 0777, 7, 1, FileInfo::kLink),
     File(kMe, kGroup, 0600), LockVerdict::kLink, false, false},
    {"a FIFO", File(kMe, kGroup, 0600, 0, 1, FileInfo::kOther),
     File(kMe, kGroup, 0600), LockVerdict::kNotRegular, false, false},
    {"own file with a second name", File(kMe, kGroup, 0600, 0, 2),
     File(kMe, kGroup, 0660), LockVerdict::kSecondName, true, false},
    {"own file with bytes in it", File(kMe, kGroup, 0600, 12),
     File(kMe, kGroup, 0660), LockVerdict::kNotEmpty, true, false},
    {"root's file with a second name", File(0, 0, 0600, 0, 3),
     File(kOwner, kGroup, 0660), LockVerdict::kSecondName, false, false},
    // Trusted: it gives no one the right to open it who may not write the
    // data file, whoever made it.
    {"own, as made", File(kMe, kGroup, 0600), File(kMe, kGroup, 0644),
     LockVerdict::kUse, false, false},
    {"another member's in a group folder", File(kOther, kGroup, 0660),
     File(kOwner, kGroup, 0660), LockVerdict::kUse, true, false},
    {"the data file owner's", File(kOwner, kGroup, 0660),
     File(kOwner, kGroup, 0660), LockVerdict::kUse, false, false},
    {"the owner's of a read-only data file", File(kOwner, kGroup, 0000),
     File(kOwner, kGroup, 0444), LockVerdict::kUse, false, false},
    {"root's", File(0, kGroup, 0660), File(kOwner, kGroup, 0660),
     LockVerdict::kUse, false, false},
    {"less open than it may be", File(kOther, kOtherGroup, 0600),
     File(kOwner, kGroup, 0660), LockVerdict::kUse, true, false},
    {"execute bits, which open nothing", File(kOther, kGroup, 0771),
     File(kOwner, kGroup, 0660), LockVerdict::kUse, true, false},
    {"as a file system with no modes shows them", File(0, 0, 0777),
     File(0, 0, 0777), LockVerdict::kUse, false, false},
    {"anyone's where anyone may write", File(kOther, kOtherGroup, 0666),
     File(kOwner, kGroup, 0666), LockVerdict::kUse, false, false},
    // Not trusted.
    {"a member's where the group may only read", File(kOther, kGroup, 0600),
     File(kOwner, kGroup, 0640), LockVerdict::kOwnerCannotWrite, true, false},
    {"a stranger's", File(kOther, kOtherGroup, 0600),
     File(kOwner, kGroup, 0660), LockVerdict::kOwnerCannotWrite, false, false},
    {"another group's that may open it", File(kOther, kOtherGroup, 0660),
     File(kOwner, kGroup, 0660), LockVerdict::kOtherGroup, true, false},
    {"open to all beside a group's data file", File(kOther, kGroup, 0666),
     File(kOwner, kGroup, 0660), LockVerdict::kTooOpen, true, false},
    {"the group's beside a private data file", File(kOwner, kGroup, 0660),
     File(kOwner, kGroup, 0600), LockVerdict::kTooOpen, false, false},
    {"another's with no data file yet", File(kOther, kGroup, 0600), kNoData,
     LockVerdict::kOwnerCannotWrite, true, false},
    {"root's with no data file yet", File(0, 0, 0600), kNoData,
     LockVerdict::kUse, false, false},
    // The user's own is mended first, then judged again.
    {"own, left open to the group", File(kMe, kGroup, 0660), kNoData,
     LockVerdict::kOtherGroup, false, true},
    {"own, made before the data file was shared", File(kMe, kMe, 0600),
     File(kMe, kGroup, 0660), LockVerdict::kUse, false, true},
    {"own, of another group", File(kMe, kOtherGroup, 0660),
     File(kOwner, kGroup, 0660), LockVerdict::kOtherGroup, true, true},
};

TEST(LockRules, WhichLockFileIsUsedAndWhichIsMended) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JudgeLockFile(c.found, c.data, kMe, c.owner_in_group), c.verdict);
    EXPECT_EQ(NeedsMending(c.found, c.data, kMe), c.mended);
    // Ties the two together: a refusal of 0 means use, and every other verdict in the table must
    // give a nonzero one.
    EXPECT_EQ(LockRefusal(c.verdict) == 0, c.verdict == LockVerdict::kUse);
  }
}

// Where GroupMatters says no, both answers must lead to the same verdict, so a caller can skip the
// group lookup. The loop doesn't check the reverse, that a yes changes the verdict.
TEST(LockRules, GroupAskedOnlyWhenTheVerdictDependsOnIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (GroupMatters(c.found, c.data)) continue;
    EXPECT_EQ(JudgeLockFile(c.found, c.data, kMe, true),
              JudgeLockFile(c.found, c.data, kMe, false));
  }
  // With 0460 only the group has the write bit, so kOther's right to write hangs on membership
  // alone. Root and the owner may write without it, and with no data file there is no group to ask
  // about.
  const FileInfo data = File(kOwner, kGroup, 0460);
  EXPECT_TRUE(GroupMatters(File(kOther, kGroup, 0660), data));
  EXPECT_FALSE(GroupMatters(File(0, kGroup, 0660), data));  // root's
  EXPECT_FALSE(GroupMatters(File(kOwner, kGroup, 0660), data));
  EXPECT_FALSE(GroupMatters(File(kOther, kGroup, 0660), kNoData));
}

TEST(LockRules, OpenedOnlyWhenTrustedOrToBeMended) {
  const FileInfo mine = File(kMe, kGroup, 0660);
  const FileInfo others = File(kOther, kGroup, 0660);
  EXPECT_TRUE(Openable(LockVerdict::kUse, others, kMe));
  // A verdict against the user's own file still lets it be opened, since mending can cure its
  // mode. The same verdict on another's file can't be cured.
  EXPECT_TRUE(Openable(LockVerdict::kTooOpen, mine, kMe));
  EXPECT_FALSE(Openable(LockVerdict::kTooOpen, others, kMe));
  EXPECT_FALSE(Openable(LockVerdict::kOwnerCannotWrite, others, kMe));
  // Ownership doesn't help here: opening a FIFO can block, and a mode changed through one name
  // changes the file under its other name too.
  EXPECT_FALSE(Openable(LockVerdict::kNotRegular, mine, kMe));  // a FIFO
  EXPECT_FALSE(Openable(LockVerdict::kSecondName, mine, kMe));
}

TEST(LockRules, RootGivesItsOwnToTheDataFileOwner) {
  const FileInfo data = File(kOwner, kGroup, 0660);
  // Group and mode already fit, so the owner is the sole reason to mend. Left as root's, the file
  // could not be mended later by the data file's owner.
  EXPECT_TRUE(NeedsMending(File(0, kGroup, 0660), data, 0));
  EXPECT_FALSE(NeedsMending(File(kOwner, kGroup, 0660), data, 0));
  // With no data file there is no owner to give it to, and 0600 is already the mode wanted.
  EXPECT_FALSE(NeedsMending(File(0, 0, 0600), kNoData, 0));
  // Another's is never changed, however wrong.
  EXPECT_FALSE(NeedsMending(File(kOther, kOtherGroup, 0666), data, kMe));
}

TEST(LockRules, LockModeGivesReadAndWriteToEachClassThatMayWrite) {
  // Pairs of data file mode and lock mode. Read bits alone count for nothing, so 0444 gives 0000,
  // while a write bit brings read with it: in 0620 the group's 2 becomes 6, giving 0660.
  const uint32_t modes[][2] = {{0644, 0600}, {0664, 0660}, {0666, 0666},
                               {0444, 0000}, {0620, 0660}, {0602, 0606}};
  for (const auto& m : modes) {
    EXPECT_EQ(LockMode(m[0]), m[1]) << std::oct << m[0];
  }
  EXPECT_EQ(LockModeBeside(kNoData), 0600u);
}

TEST(LockRules, WhoMayWrite) {
  const FileInfo data = File(kOwner, kGroup, 0460);
  EXPECT_TRUE(MayWrite(data, 0, false));
  EXPECT_TRUE(MayWrite(data, kOwner, false));  // it may change the bits
  EXPECT_TRUE(MayWrite(data, kOther, true));
  EXPECT_FALSE(MayWrite(data, kOther, false));
  EXPECT_TRUE(MayWrite(File(kOwner, kGroup, 0602), kOther, false));
  // The group's bits are 0 and a member is judged by those alone, so the write bit for others
  // doesn't reach him, though it does reach a stranger.
  EXPECT_FALSE(MayWrite(File(kOwner, kGroup, 0602), kOther, true));
}

}  // namespace
}  // namespace teller
