// SPDX-License-Identifier: MIT
#include "lock_rules.h"

#include <errno.h>

namespace teller {
namespace {

// Who may write the data file, as far as a lock file is judged: with no
// data file yet, whoever makes it, that is this user (and root).
FileInfo Writers(const FileInfo& data, uint32_t me) {
  FileInfo writers = data;
  if (data.kind == FileInfo::kMissing) {
    writers.uid = me;
    writers.mode = 0600;
  }
  return writers;
}

}  // namespace

uint32_t LockMode(uint32_t data_mode) {
  uint32_t mode = 0;
  if (data_mode & 0200) mode |= 0600;
  if (data_mode & 0020) mode |= 0060;
  if (data_mode & 0002) mode |= 0006;
  return mode;
}

uint32_t LockModeBeside(const FileInfo& data) {
  return data.kind == FileInfo::kMissing ? 0600 : LockMode(data.mode);
}

bool MayWrite(const FileInfo& file, uint32_t uid, bool in_group) {
  if (uid == 0) return true;
  if (uid == file.uid) return true;  // it may change the bits
  if (in_group) return (file.mode & 0020) != 0;
  return (file.mode & 0002) != 0;
}

LockVerdict JudgeLockFile(const FileInfo& found, const FileInfo& data,
                          uint32_t me, bool owner_in_group) {
  if (found.kind == FileInfo::kLink) return LockVerdict::kLink;
  if (found.kind != FileInfo::kRegular) return LockVerdict::kNotRegular;
  if (found.links != 1) return LockVerdict::kSecondName;
  if (found.size != 0) return LockVerdict::kNotEmpty;
  if (!MayWrite(Writers(data, me), found.uid, owner_in_group)) {
    return LockVerdict::kOwnerCannotWrite;
  }
  // Only the read and write bits let anyone open it (a file system with no
  // modes of its own, as ntfs-3g, shows every file as 0777). Its group's
  // members may write the data file as its group's, or as anyone where
  // anyone may.
  const uint32_t mode = found.mode & 0666;
  const FileInfo writers = Writers(data, me);
  if ((mode & 0060) != 0 && (writers.mode & 0002) == 0 &&
      (data.kind == FileInfo::kMissing || found.gid != data.gid)) {
    return LockVerdict::kOtherGroup;
  }
  if ((mode & ~LockModeBeside(data)) != 0) return LockVerdict::kTooOpen;
  return LockVerdict::kUse;
}

bool PlainLockFile(LockVerdict verdict) {
  return verdict != LockVerdict::kLink && verdict != LockVerdict::kNotRegular &&
         verdict != LockVerdict::kSecondName &&
         verdict != LockVerdict::kNotEmpty;
}

bool GroupMatters(const FileInfo& found, const FileInfo& data) {
  return data.kind != FileInfo::kMissing && found.uid != 0 &&
         found.uid != data.uid && found.kind == FileInfo::kRegular;
}

bool Openable(LockVerdict verdict, const FileInfo& found, uint32_t me) {
  return PlainLockFile(verdict) &&
         (verdict == LockVerdict::kUse || found.uid == me);
}

bool NeedsMending(const FileInfo& found, const FileInfo& data, uint32_t me) {
  if (found.uid != me || !PlainLockFile(JudgeLockFile(found, data, me, true))) {
    return false;
  }
  if ((found.mode & 07777) != LockModeBeside(data)) return true;
  if (data.kind == FileInfo::kMissing) return false;
  return found.gid != data.gid || (me == 0 && found.uid != data.uid);
}

int LockRefusal(LockVerdict verdict) {
  switch (verdict) {
    case LockVerdict::kUse:
      return 0;
    case LockVerdict::kLink:
      return ELOOP;
    case LockVerdict::kNotRegular:
      return EISDIR;
    case LockVerdict::kSecondName:
      return EMLINK;
    case LockVerdict::kNotEmpty:
      return ENOTEMPTY;
    case LockVerdict::kOwnerCannotWrite:
    case LockVerdict::kOtherGroup:
    case LockVerdict::kTooOpen:
      break;
  }
  return EACCES;
}

}  // namespace teller
