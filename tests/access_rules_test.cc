// SPDX-License-Identifier: MIT
// Which link is followed on the way to the data file, which folder is
// entered, and what counts as the one data file a change is made on.
#include "access_rules.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace teller {
namespace {

// Three different non-zero IDs keep the user, the folder's owner and a stranger apart from each
// other and from root, which the cases write as 0.
constexpr uint32_t kMe = 1000, kOwner = 2000, kOther = 3000;

// The limit is inclusive: a count of 40 still passes and 41 is the first refused.
TEST(AccessRules, LinkLimitReachedAndPassed) {
  EXPECT_TRUE(WithinLinkLimit(1));
  EXPECT_TRUE(WithinLinkLimit(40));
  EXPECT_FALSE(WithinLinkLimit(41));
}

// A link passes when its owner is the user or the owner of the folder it lies in. Root gets no
// exception: its link is refused in kOwner's folder and passes in root's own only because the two
// owners match.
TEST(AccessRules, WhoseLinkIsFollowed) {
  struct Case {
    const char* name;
    uint32_t link_owner, folder_owner;
    bool followed;
  } const cases[] = {
      {"the user's own, in another's folder", kMe, kOwner, true},
      {"the folder owner's", kOwner, kOwner, true},
      {"a stranger's", kOther, kOwner, false},
      {"root's, in another's folder", 0, kOwner, false},
      {"root's, in root's folder", 0, 0, true},
      {"a stranger's, in the user's folder", kOther, kMe, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayFollowLink(c.link_owner, c.folder_owner, kMe), c.followed);
  }
}

// Others can add names when a group or world write bit is set and the sticky bit is not: 0775 has
// 020 set and counts, while 01777 has 022 set but is sticky and does not. The set-group-ID bit
// changes nothing. Only the stranger's column depends on this; the other three owners are let in
// under each mode here.
TEST(AccessRules, WhichFolderLetsOthersAddNamesAndWhichIsEntered) {
  struct Case {
    const char* name;
    uint32_t in_mode;
    bool others_add;
    // Whether a folder of each owner is entered inside it: the user's,
    // the folder owner's, root's, a stranger's.
    bool mine, owners, roots, strangers;
  } const cases[] = {
      {"private", 0700, false, true, true, true, true},
      {"readable by all", 0755, false, true, true, true, true},
      {"group-writable", 0775, true, true, true, true, false},
      {"world-writable", 0757, true, true, true, true, false},
      {"a group's, set-group-ID", 02770, true, true, true, true, false},
      {"sticky, as /tmp", 01777, false, true, true, true, true},
      {"sticky and a group's", 03770, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LetsOthersAddNames(c.in_mode), c.others_add);
    // The arguments are the owner of the folder to be entered, the mode and owner of the folder
    // holding it, and the user.
    EXPECT_EQ(MayEnterFolder(kMe, c.in_mode, kOwner, kMe), c.mine);
    EXPECT_EQ(MayEnterFolder(kOwner, c.in_mode, kOwner, kMe), c.owners);
    EXPECT_EQ(MayEnterFolder(0, c.in_mode, kOwner, kMe), c.roots);
    EXPECT_EQ(MayEnterFolder(kOther, c.in_mode, kOwner, kMe), c.strangers);
  }
}

// The two checks differ for a file mounted over its name: it has one name, yet is refused with
// EMLINK. The kind decides before the link count, so a missing file with 0 links gives EISDIR,
// whereas a regular file with 0 links gives EMLINK.
TEST(AccessRules, WhatCountsAsTheOneDataFile) {
  struct Case {
    const char* name;
    FileInfo::Kind kind;
    uint64_t links;
    bool mount_root;
    bool one_name;
    int refusal;
  } const cases[] = {
      {"a regular file with one name", FileInfo::kRegular, 1, false, true, 0},
      {"a second name", FileInfo::kRegular, 2, false, false, EMLINK},
      {"no name left", FileInfo::kRegular, 0, false, false, EMLINK},
      {"mounted over its name", FileInfo::kRegular, 1, true, true, EMLINK},
      {"a link", FileInfo::kLink, 1, false, false, EISDIR},
      {"a FIFO or folder", FileInfo::kOther, 1, false, false, EISDIR},
      {"missing", FileInfo::kMissing, 0, false, false, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfo info;
    info.kind = c.kind;
    info.links = c.links;
    info.mount_root = c.mount_root;
    EXPECT_EQ(OneName(info), c.one_name);
    EXPECT_EQ(NotOneDataFile(info), c.refusal);
  }
}

}  // namespace
}  // namespace teller
