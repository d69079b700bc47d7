// SPDX-License-Identifier: MIT
#include "mount_table.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "fd.h"
#include "mounts.h"
#include "retry.h"

namespace teller {
namespace {

// Whether the MooseFS client of mount `e` passes POSIX locks to its master,
// as the ".params" file it serves in the mount's root says. The file is
// read only when it is a regular file of that very mount (not of one
// mounted over its path since), and never waited on.
bool MooseSharesLocks(const MountEntry& e) {
  const std::string root = e.mount_point == "/" ? "" : e.mount_point;
  const Fd fd(open((root + "/.params").c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct statx st;
  std::string text;
  if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_MNT_ID, &st) == 0 &&
      S_ISREG(st.stx_mode) &&
      (!(st.stx_mask & STATX_MNT_ID) || st.stx_mnt_id == e.id)) {
    char buf[4096];
    ssize_t n;
    while (text.size() < (64u << 10) && (n = RetryOnSignal([&] {
                                           return read(fd.get(), buf,
                                                       sizeof buf);
                                         })) > 0) {
      text.append(buf, static_cast<size_t>(n));
    }
  }
  return MooseParamsShareLocks(text);
}

int Verdict(const MountEntry& e) {
  if (!SharesLocks(e)) return ENOLCK;
  if (IsMooseFs(e) && !MooseSharesLocks(e)) return ENOLCK;
  return 0;
}

}  // namespace

int FolderSharesLocks(int at, const char* dir) {
  struct statx st;
  if (statx(at, dir, AT_NO_AUTOMOUNT, STATX_MNT_ID, &st) < 0) {
    return ENOLCK;
  }
  std::ifstream table("/proc/self/mountinfo");
  std::vector<MountEntry> mounts;
  for (std::string line; std::getline(table, line);) {
    MountEntry e;
    if (ParseMountLine(line, &e)) mounts.push_back(e);
  }
  if (st.stx_mask & STATX_MNT_ID) {
    for (const MountEntry& e : mounts) {
      if (e.id == st.stx_mnt_id) return Verdict(e);
    }
  }
  bool found = false;
  for (const MountEntry& e : mounts) {
    if (e.major != st.stx_dev_major || e.minor != st.stx_dev_minor) continue;
    if (int err = Verdict(e)) return err;
    found = true;
  }
  return found ? 0 : ENOLCK;
}

bool OnNfs3(int fd) {
  struct stat st;
  if (fstat(fd, &st) < 0) return false;
  // One answer a device: a teller's files are all on one mount.
  static dev_t known_dev = 0;
  static bool known = false, known_answer = false;
  if (known && st.st_dev == known_dev) return known_answer;
  std::ifstream table("/proc/self/mountinfo");
  bool answer = false;
  for (std::string line; std::getline(table, line);) {
    MountEntry e;
    if (ParseMountLine(line, &e) && e.major == major(st.st_dev) &&
        e.minor == minor(st.st_dev)) {
      answer = e.type == "nfs";
      break;
    }
  }
  known_dev = st.st_dev;
  known = true;
  known_answer = answer;
  return answer;
}

}  // namespace teller
