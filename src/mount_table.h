// SPDX-License-Identifier: MIT
// The mount table's answer for a folder (mounts.h's rules applied to what
// /proc tells of this machine).
#ifndef TELLER_MOUNT_TABLE_H_
#define TELLER_MOUNT_TABLE_H_

namespace teller {

// 0 when locks taken in the folder `dir` (relative to the folder open as
// `at`, or AT_FDCWD) are seen by every client of its file system,
// else ENOLCK (also when the mount cannot be found). The mount is found by
// its mount ID, or where no line has that ID (a kernel that does not tell
// it, an emulator that does not pass it on) by its device: then every
// mount of that device must share locks. On MooseFS the client's own
// ".params" file must say that it passes POSIX locks on (mfsnoposixlocks,
// which keeps them on this machine, is not in the mount table).
int FolderSharesLocks(int at, const char* dir);

// Whether the file open as `fd` is on a mount of type "nfs" (NFSv2/3),
// found by its device; false when that cannot be told.
bool OnNfs3(int fd);

}  // namespace teller

#endif  // TELLER_MOUNT_TABLE_H_
