// SPDX-License-Identifier: MIT
#include "lock_file_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "lock_rules.h"

namespace teller {
namespace {

// Whether user `uid` is a member of group `gid`: this user by the process's
// own groups, another by the user database (one it does not know is a
// member of none).
bool InGroup(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups;
  if (uid == geteuid()) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const int got = n > 0 ? getgroups(n, groups.data()) : 0;
    groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
  } else {
    struct passwd pw, *known = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &known) != 0 || !known) {
      return false;
    }
    if (pw.pw_gid == gid) return true;
    int n = 64;
    for (int tries = 0; tries < 4; ++tries) {
      groups.resize(static_cast<size_t>(n));
      int count = n;
      if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
        groups.resize(static_cast<size_t>(count));
        break;
      }
      groups.clear();
      n = count > n ? count : 2 * n;
    }
  }
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// The verdict on `found`, a file under the lock file's name, beside the data
// file `data`. The user database is asked only when the verdict needs it.
LockVerdict Judge(const FileInfo& found, const FileInfo& data) {
  return JudgeLockFile(
      found, data, geteuid(),
      GroupMatters(found, data) && InGroup(found.uid, data.gid));
}

// Gives the lock file open as `fd` (one of this user's, plainly a lock file)
// the lock mode and the data file's group, and by root its owner; where the
// group cannot be given, its group is given no right. 0, or the errno of
// the fchmod; *mode: the mode given.
int SetLockModeAndGroup(int fd, const FileInfo& data, uint32_t* mode) {
  *mode = LockModeBeside(data);
  if (data.kind != FileInfo::kMissing) {
    const uid_t to = geteuid() == 0 ? data.uid : static_cast<uid_t>(-1);
    const int given = fchown(fd, to, data.gid);  // the group: members only
    static_cast<void>(given);
    struct stat st;
    if (fstat(fd, &st) < 0) return errno;
    if (st.st_gid != data.gid) *mode &= ~0070u;
  }
  return fchmod(fd, *mode) < 0 ? errno : 0;
}

// Whether the lock file open as `fd` may be used, one of this user's
// mended first (the data file's permission may have changed since it was
// made). A file system that keeps no modes of its own (ntfs-3g shows every
// file as 0777, and a chmod changes nothing) is taken at the mode given.
// 0, or why not.
int TrustOpened(int fd, const FileInfo& data) {
  struct stat st;
  if (fstat(fd, &st) < 0) return errno;
  FileInfo found;
  Fill(st, &found);
  LockVerdict verdict = Judge(found, data);
  if (PlainLockFile(verdict) && NeedsMending(found, data, geteuid())) {
    uint32_t mode = 0;
    const int err = SetLockModeAndGroup(fd, data, &mode);  // judged again
    if (fstat(fd, &st) < 0) return errno;
    Fill(st, &found);
    if (err == 0) found.mode = mode;
    verdict = Judge(found, data);
  }
  return LockRefusal(verdict);
}

}  // namespace

// The lock file `at`, opened for writing as *fd and trusted; made when
// missing. A file found in place is judged before it is opened (a FIFO or
// a device is never opened), then again as opened. 0 or errno.
int OpenLockFile(const NameAt& at, const FileInfo& data, Fd* fd) {
  const int flags = O_RDWR | O_NONBLOCK;
  for (int tries = 0; tries < 2; ++tries) {
    struct stat st;
    const int missing = at.Lstat(&st);
    if (missing == 0) {
      FileInfo found;
      Fill(st, &found);
      const LockVerdict verdict = Judge(found, data);
      if (!Openable(verdict, found, geteuid())) return LockRefusal(verdict);
      const int err = at.Open(flags, 0, fd);
      if (err == ENOENT) continue;  // removed meanwhile
      return err ? err : TrustOpened(fd->get(), data);
    }
    if (missing != ENOENT) return missing;
    // The umask has no say: the lock mode and group follow the data file.
    const int err = at.Open(flags | O_CREAT | O_EXCL, 0600, fd);
    if (err == 0) {
      uint32_t mode = 0;
      const int unset = SetLockModeAndGroup(fd->get(), data, &mode);
      return unset ? unset : TrustOpened(fd->get(), data);
    }
    if (err != EEXIST) return err;
  }
  return EAGAIN;
}

}  // namespace teller
