// SPDX-License-Identifier: MIT
// The rules for reaching the data file, pure: which symbolic link is
// followed, how many, which folder on the way is entered, and what counts as
// the one data file that a change may be made on. The POSIX adapter applies
// them to what its system calls find.
#ifndef TELLER_ACCESS_RULES_H_
#define TELLER_ACCESS_RULES_H_

#include <cstdint>

#include "env.h"

namespace teller {

// At most this many symbolic links are followed on the way to one name.
constexpr int kMaxLinks = 40;

// Whether the `followed`-th link on the way (counted from 1) is still
// within kMaxLinks.
bool WithinLinkLimit(int followed);

// Whether user `me` follows a link owned by `link_owner` in a folder owned
// by `folder_owner`: only its own links and the folder owner's (the rule the
// kernel keeps for links in sticky world-writable folders, here for every
// folder). Root's links are no exception.
bool MayFollowLink(uint32_t link_owner, uint32_t folder_owner, uint32_t me);

// Whether a folder of permission `mode` lets others than its owner add and
// rename names in it: writable by its group or by anyone, and not sticky.
bool LetsOthersAddNames(uint32_t mode);

// Whether user `me` enters a folder owned by user `uid`, met inside a folder
// of permission `in_mode` owned by user `in_uid`: anywhere, unless others
// may add names there; then only one of `me`'s, that folder owner's or
// root's.
bool MayEnterFolder(uint32_t uid, uint32_t in_mode, uint32_t in_uid,
                    uint32_t me);

// Whether `info` (as a stat gives it) is a regular file with this one name:
// what a lock is taken for, and a change made on.
bool OneName(const FileInfo& info);

// Why `info`, the data file as found under the lock, is not the one data
// file a change may be made on: EISDIR for anything but a regular file,
// EMLINK for a second name or a file mounted over its name; 0 when it is.
int NotOneDataFile(const FileInfo& info);

}  // namespace teller

#endif  // TELLER_ACCESS_RULES_H_
