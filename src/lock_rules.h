// SPDX-License-Identifier: MIT
// The rules for the lock file "atm.lck", pure: what it is made as, and
// which file found under its name is used, as it is or brought back to what
// it is meant to be. Every writer of the data file may take the lock, and no
// one else may: a lock file is trusted when it gives no one the right to open
// it who may not write the data file, whoever made it.
#ifndef TELLER_LOCK_RULES_H_
#define TELLER_LOCK_RULES_H_

#include <cstdint>

#include "env.h"

namespace teller {

// Read and write for each class of user that may write a file of
// permission `data_mode`.
uint32_t LockMode(uint32_t data_mode);

// Whether user `uid`, a member of the file's group or not, may write the
// file `file`, or give itself the right: root and the file's owner may; a
// member of its group by the group's permission bits, anyone else by the
// others'.
bool MayWrite(const FileInfo& file, uint32_t uid, bool in_group);

// What a file found under the lock file's name is taken for.
enum class LockVerdict {
  kUse,               // the lock file: used
  kLink,              // a symbolic link: never followed
  kNotRegular,        // a FIFO, folder, device or socket
  kSecondName,        // a file with more than one name: linked here
  kNotEmpty,          // a file that holds bytes: a lock file never does
  kOwnerCannotWrite,  // its owner may not write the data file
  kOtherGroup,        // another group than the data file's may open it
  kTooOpen,           // its mode gives more than the lock mode
};

// The verdict on `found` (as lstat gives it; FileInfo::kLink for a link)
// beside the data file `data`, for user `me`. With no data file yet (kind
// kMissing) its writers are taken to be `me` (and root), mode 0600.
// `owner_in_group`: the file's owner is a member of the data file's group.
// The first four verdicts say it is not plainly a lock file: such a file is
// never used, and never changed either.
LockVerdict JudgeLockFile(const FileInfo& found, const FileInfo& data,
                          uint32_t me, bool owner_in_group);

// Whether the verdict on `found` beside `data` may depend on whether its
// owner is a member of the data file's group; when not, the user database
// need not be asked. Root and the data file's owner may write it anyway.
bool GroupMatters(const FileInfo& found, const FileInfo& data);

// Whether a file `found` under the lock file's name, judged `verdict` before
// it is opened, is opened at all: plainly a lock file, and trusted or one of
// `me`'s own (to be mended). Another's that is not trusted is refused as it
// is, and a FIFO or device is never opened.
bool Openable(LockVerdict verdict, const FileInfo& found, uint32_t me);

// Whether the verdict leaves the file plainly a lock file (empty, regular,
// one name), trusted or not.
bool PlainLockFile(LockVerdict verdict);

// Whether `found`, plainly a lock file and one of `me`'s own, is to be
// given the lock mode and the data file's group before it is judged
// (again), since the data file's may have changed since it was made; by
// root, it is also given to the data file's owner, who may then use it.
bool NeedsMending(const FileInfo& found, const FileInfo& data, uint32_t me);

// The lock mode that `found` is judged against: that of the data file, or
// 0600 when there is none yet.
uint32_t LockModeBeside(const FileInfo& data);

// The errno value a change refused for `verdict` fails with: ELOOP for a
// link, EISDIR for anything but a regular file, EMLINK for a second name,
// ENOTEMPTY for a file with bytes, EACCES for one not trusted; 0 for kUse.
int LockRefusal(LockVerdict verdict);

}  // namespace teller

#endif  // TELLER_LOCK_RULES_H_
