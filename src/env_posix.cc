// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "access_rules.h"
#include "env.h"
#include "lock_rules.h"
#include "mount_table.h"
#include "retry.h"
#include "stops.h"

namespace teller {
namespace {

constexpr mode_t kFileMode = 0600;

void Fill(const struct stat& st, FileInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? FileInfo::kRegular
               : S_ISLNK(st.st_mode) ? FileInfo::kLink
                                     : FileInfo::kOther;
  info->size = static_cast<uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->links = st.st_nlink;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
}

void Fill(const struct statx& st, FileInfo* info) {
  const mode_t mode = st.stx_mode;
  info->kind = S_ISREG(mode)   ? FileInfo::kRegular
               : S_ISLNK(mode) ? FileInfo::kLink
                               : FileInfo::kOther;
  info->size = st.stx_size;
  info->mode = mode & 07777;
  info->uid = st.stx_uid;
  info->gid = st.stx_gid;
  info->links = st.stx_nlink;
  info->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  info->ino = st.stx_ino;
  info->mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                     (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    close(fd_);
    if (mark_ >= 0) close(mark_);  // the mark goes last
  }
  // Keeps `mark`, a second open file of this one that carries its mark
  // (Env::Create), until this one is closed.
  void HoldMark(int mark) { mark_ = mark; }

  int Read(char* buf, size_t n, size_t* got) override {
    ssize_t r = RetryOnSignal([&] { return read(fd_, buf, n); });
    if (r < 0) return errno;
    *got = static_cast<size_t>(r);
    return 0;
  }

  int Write(const char* buf, size_t n) override {
    while (n > 0) {
      ssize_t w = RetryOnSignal([&] { return write(fd_, buf, n); });
      if (w < 0) return errno;
      if (w == 0) return ENOSPC;
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  }

  int WriteAt(uint64_t offset, const char* buf, size_t n) override {
    while (n > 0) {
      ssize_t w = RetryOnSignal(
          [&] { return pwrite(fd_, buf, n, static_cast<off_t>(offset)); });
      if (w < 0) return errno;
      if (w == 0) return ENOSPC;
      buf += w;
      n -= static_cast<size_t>(w);
      offset += static_cast<uint64_t>(w);
    }
    return 0;
  }

  int ReadAt(uint64_t offset, char* buf, size_t n) override {
    while (n > 0) {
      ssize_t r = RetryOnSignal(
          [&] { return pread(fd_, buf, n, static_cast<off_t>(offset)); });
      if (r < 0) return errno;
      if (r == 0) return EIO;
      buf += r;
      n -= static_cast<size_t>(r);
      offset += static_cast<uint64_t>(r);
    }
    return 0;
  }

  int CopyTo(File* to, uint64_t offset, uint64_t n, uint64_t* copied) override {
    *copied = 0;
    auto* out = dynamic_cast<PosixFile*>(to);
    if (out == nullptr) return EXDEV;
    // One call moves at most about 2 GiB; the caller loops.
    constexpr uint64_t kMaxCall = uint64_t{1} << 30;
    loff_t in_at = static_cast<loff_t>(offset), out_at = in_at;
    ssize_t r = RetryOnSignal([&] {
      return copy_file_range(fd_, &in_at, out->fd_, &out_at,
                             static_cast<size_t>(n < kMaxCall ? n : kMaxCall),
                             0);
    });
    if (r < 0) return errno;
    *copied = static_cast<uint64_t>(r);
    return 0;
  }

  int Sync() override {
    return RetryOnSignal([&] { return fsync(fd_); }) < 0 ? errno : 0;
  }

  int Truncate(uint64_t size) override {
    return RetryOnSignal(
               [&] { return ftruncate(fd_, static_cast<off_t>(size)); }) < 0
               ? errno
               : 0;
  }

  int Stat(FileInfo* info) override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    Fill(st, info);
    return 0;
  }

  int SetOwnerAndMode(const FileInfo& like) override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    if (st.st_uid != like.uid || st.st_gid != like.gid) {
      // Only root may give a file away; a member of the group keeps at
      // least the group, which is what a shared folder depends on.
      if (fchown(fd_, like.uid, like.gid) < 0) {
        const int group_kept =
            fchown(fd_, static_cast<uid_t>(-1), like.gid);  // best-effort
        static_cast<void>(group_kept);
      }
    }
    return fchmod(fd_, like.mode & 0777) < 0 ? errno : 0;
  }

 private:
  int fd_;
  int mark_ = -1;
};

// Takes an fd opened with O_NONBLOCK: refuses anything but a regular file,
// then makes later reads and writes blocking again.
int WrapRegular(int fd, std::unique_ptr<File>* file) {
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EISDIR;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int err = errno;
    close(fd);
    return err;
  }
  file->reset(new PosixFile(fd));
  return 0;
}

int OpenFolderOf(const std::string& name, std::string* leaf);

// A file just created: 0600 whatever the umask, since it holds passwords.
int WrapCreated(const std::string& name, int fd, std::unique_ptr<File>* file) {
  if (fd < 0) return errno;
  if (fchmod(fd, kFileMode) < 0) {
    int err = errno;
    close(fd);
    std::string leaf;
    const int dir = OpenFolderOf(name, &leaf);
    if (dir >= 0) {
      unlinkat(dir, leaf.c_str(), 0);
      close(dir);
    }
    return err;
  }
  file->reset(new PosixFile(fd));
  return 0;
}

std::vector<std::string> PartsOf(const std::string& path);

// Opens `name` as openat2 with RESOLVE_NO_SYMLINKS would, for kernels
// without it: from "/" or the current folder, one part at a time, each
// folder on the way opened as a handle without following a link (a link is
// ELOOP, a file where a folder must be ENOTDIR), the last part with
// O_NOFOLLOW. -1 and errno on failure.
int OpenPartByPart(const std::string& name, int flags, mode_t mode) {
  std::vector<std::string> parts = PartsOf(name);
  if (parts.empty() || parts.back().empty()) parts.emplace_back(".");
  const bool absolute = !name.empty() && name[0] == '/';
  int dir = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const int next =
        openat(dir, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st = {};
    int err = 0;
    if (next < 0 || fstat(next, &st) < 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    close(dir);
    dir = next;
    if (err) {
      if (next >= 0) close(next);
      errno = err;
      return -1;
    }
  }
  if (dir < 0) return -1;
  const int fd = RetryOnSignal([&] {
    return openat(dir, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  });
  const int err = errno;
  close(dir);
  errno = err;
  return fd;
}

// Every name the store hands over has no symbolic link on its way: it is
// "atm.txt" and its neighbours, or what Resolve made of a link, each link
// followed checked. A link put in place of a folder or a file on the way
// afterwards is not followed: the open fails with ELOOP (openat2 with
// RESOLVE_NO_SYMLINKS; where the kernel has no openat2, part by part).
int OpenFlags(const std::string& name, int flags, mode_t mode = 0) {
  // openat2 refuses with O_PATH any flag that has no meaning there.
  flags |= (flags & O_PATH) ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags));
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = RetryOnSignal([&] {
    return syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
  });
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
#endif
  return OpenPartByPart(name, flags, mode);
}

// The folder that holds `name`, opened to act on names in it (fstatat,
// renameat, ...) without following a link on the way, and the name's last
// part. -1 and errno on failure.
int OpenFolderOf(const std::string& name, std::string* leaf) {
  const size_t slash = name.rfind('/');
  *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf->empty()) *leaf = ".";
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : name.substr(0, slash);
  return OpenFlags(dir, O_PATH | O_DIRECTORY);
}

// lstat(2) of `name`, reached as OpenFolderOf reaches it.
int LstatName(const std::string& name, struct stat* st) {
  std::string leaf;
  const int dir = OpenFolderOf(name, &leaf);
  if (dir < 0) return -1;
  const int r = fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
  const int err = errno;
  close(dir);
  errno = err;
  return r;
}

// statx(2) of `name`, reached as OpenFolderOf reaches it, asking the file
// server rather than this machine's cache of the name. 0 or errno.
int FreshStatName(const std::string& name, FileInfo* info) {
  struct statx st;
  *info = FileInfo();
  std::string leaf;
  const int dir = OpenFolderOf(name, &leaf);
  if (dir < 0) return errno;
  // The folder first: a network file system's client trusts the names it
  // remembers while the folder looks unchanged to it, so a name that
  // another machine renamed away would still lead to its old file. Asking
  // the server for the folder makes it look its names up again.
  struct statx folder;
  static_cast<void>(statx(dir, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                          STATX_BASIC_STATS, &folder));  // best-effort
  const int r =
      statx(dir, leaf.c_str(),
            AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | AT_NO_AUTOMOUNT,
            STATX_BASIC_STATS, &st);
  const int err = r < 0 ? errno : 0;
  close(dir);
  if (err) return err;
  Fill(st, info);
  return 0;
}

// Opens an existing file as data. Anything but a regular file is refused
// before it is opened, where that can be seen (opening a device may act on
// it): a link is ELOOP, anything else EISDIR; and again after, by
// WrapRegular, which has the last word.
int OpenData(const std::string& name, int flags) {
  struct stat st;
  if (LstatName(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    return -1;
  }
  return OpenFlags(name, flags);
}

// While a lock is held the job-control stops are held back (`stops_`), so
// that a teller stopped with Ctrl-Z never keeps the others waiting. A Ctrl-Z
// that came as the lock was granted is acted on once it is let go: the
// stops go after the descriptor, as members do.
class PosixLock : public Lock {
 public:
  PosixLock(std::string name, int fd, StopsHeld stops)
      : name_(std::move(name)), fd_(fd), stops_(std::move(stops)) {}
  ~PosixLock() override {
    close(fd_);  // releases the lock: it belongs to this open file
  }

  int Check() override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    FileInfo locked, named;
    Fill(st, &locked);
    const int err = FreshStatName(name_, &named);
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return ESTALE;
    if (err) return err;
    return OneName(named) && named.SameFile(locked) ? 0 : ESTALE;
  }

 private:
  std::string name_;
  int fd_;
  StopsHeld stops_;
};

// Set by the handler that is in place only while a lock is waited for.
volatile sig_atomic_t g_timer_fired = 0;
void OnLockTimer(int) { g_timer_fired = 1; }

double Seconds(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Gives back an interval timer the program had, less the time waited.
void RestoreTimer(const struct itimerval& had, double waited) {
  struct itimerval back = had;
  if (had.it_value.tv_sec != 0 || had.it_value.tv_usec != 0) {
    double left = static_cast<double>(had.it_value.tv_sec) +
                  static_cast<double>(had.it_value.tv_usec) / 1e6 - waited;
    if (left < 1e-6) left = 1e-6;  // due already: at once
    back.it_value.tv_sec = static_cast<time_t>(left);
    back.it_value.tv_usec = static_cast<suseconds_t>(
        (left - static_cast<double>(back.it_value.tv_sec)) * 1e6);
  }
  setitimer(ITIMER_REAL, &back, nullptr);
}

// How long a lock wait lasts before the user is shown it.
constexpr double kShownAfter = 1.0;
WaitNotice* g_wait_notice = nullptr;

// Starts the timer that cuts a lock wait short: due in `seconds` (at least
// 1 ms: a time of 0 would stop it), then every 50 ms.
void StartWaitTimer(double seconds, struct itimerval* old) {
  if (seconds < 1e-3) seconds = 1e-3;
  struct itimerval timer = {};
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_value.tv_usec = static_cast<suseconds_t>(
      (seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
  timer.it_interval.tv_usec = 50 * 1000;
  setitimer(ITIMER_REAL, &timer, old);
}

// What a lock wait's timer replaces while it lasts, to be put back after
// (its stops are StopsWaiting's).
struct WaitSetup {
  struct timespec start;
  struct sigaction old_alarm;
  struct itimerval old_timer;
};

double Waited(const WaitSetup& w) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Seconds(now) - Seconds(w.start);
}

// Puts the wait's timer handler in place and starts its timer, first due
// in `due` seconds. The caller's StopsWaiting unblocks SIGALRM.
void StartWaiting(double due, WaitSetup* w) {
  clock_gettime(CLOCK_MONOTONIC, &w->start);
  g_timer_fired = 0;
  struct sigaction on_timer = {};
  on_timer.sa_handler = OnLockTimer;  // no SA_RESTART: the wait is cut
  sigemptyset(&on_timer.sa_mask);
  sigaction(SIGALRM, &on_timer, &w->old_alarm);
  StartWaitTimer(due, &w->old_timer);
}

// Ends the wait: the stops held back first (`stops`: a Ctrl-Z from here on
// waits for the lock to be let go; one that came as the wait ended is
// owed), then the program's SIGALRM handling put back. The wait's timer is
// stopped while its own handler is still in place: a tick of it that came
// now is taken there (SIGALRM is not blocked, so it is delivered as the
// call returns), and none can reach the program's. The program's own timer
// is not given back here.
void StopWaiting(const WaitSetup& w, StopsWaiting* waiting,
                 std::optional<StopsHeld>* stops) {
  stops->emplace(waiting);
  const struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &w.old_alarm, nullptr);
}

// Waits for the write lock on all of `fd` for at most `seconds` (0: not at
// all), with the stops held back on return whatever happened (*stops, which
// lets them go). The wait is the file system's own, cut short by a
// timer, which goes on firing after the bound so that a signal that came
// just before the wait began cannot leave it waiting for good. A wait that
// lasts kShownAfter is told to the installed WaitNotice, and its end too. A
// Ctrl-Z while it waits stops the program there (it holds nothing); one that
// comes as the wait ends (the lock granted, or the time up) is owed by
// *stops, to be acted on once the caller holds nothing. An alarm of the
// program's own is kept: its timer is given back, and one that went off
// meanwhile is passed on to its handler once the wait is over.
int WaitForLock(int fd, int seconds, std::optional<StopsHeld>* stops) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (seconds <= 0) {
    stops->emplace();
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
  }
  WaitNotice* const notice = seconds > kShownAfter ? g_wait_notice : nullptr;
  double due = notice ? kShownAfter : seconds;  // the wait's timer's next tick
  WaitSetup w;
  StartWaiting(due, &w);
  StopsWaiting waiting(SIGALRM);
  int err = 0;
  bool alarm_of_its_own = false, shown = false;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) break;
    err = errno;
    if (err != EINTR) break;
    err = 0;
    const double waited = Waited(w);
    if (g_timer_fired && waited < due) alarm_of_its_own = true;
    g_timer_fired = 0;
    if (waiting.StopIfAsked()) continue;  // stopped, continued: waits on
    if (waited >= seconds) {
      err = EAGAIN;
      break;
    }
    if (notice && !shown && waited >= kShownAfter) {
      // Its timer set for the bound first: a tick that came before it was
      // set again is the wait's, not an alarm of the program's.
      due = seconds;
      StartWaitTimer(seconds - waited, nullptr);
      g_timer_fired = 0;
      notice->Begin();
      shown = true;
    }
  }
  StopWaiting(w, &waiting, stops);
  if (shown) notice->End();
  RestoreTimer(w.old_timer, Waited(w));
  if (alarm_of_its_own) raise(SIGALRM);  // to its own handler, now
  return err;
}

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
int Mend(int fd, const FileInfo& data, uint32_t* mode) {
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
    const int err = Mend(fd, data, &mode);  // best-effort: judged again
    if (fstat(fd, &st) < 0) return errno;
    Fill(st, &found);
    if (err == 0) found.mode = mode;
    verdict = Judge(found, data);
  }
  return LockRefusal(verdict);
}

// The lock file, opened for writing and trusted; made when missing. A file
// found in place is judged before it is opened (a FIFO or a device is never
// opened), then again as opened. -errno on failure.
int OpenLockFile(const std::string& name, const FileInfo& data) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  for (int tries = 0; tries < 2; ++tries) {
    struct stat st;
    if (LstatName(name, &st) == 0) {
      FileInfo found;
      Fill(st, &found);
      const LockVerdict verdict = Judge(found, data);
      if (!Openable(verdict, found, geteuid())) return -LockRefusal(verdict);
      int fd = OpenFlags(name, flags);
      if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile
      if (fd < 0) return -errno;
      if (int err = TrustOpened(fd, data)) {
        close(fd);
        return -err;
      }
      return fd;
    }
    if (errno != ENOENT) return -errno;
    // The umask has no say: the lock mode and group follow the data file.
    int fd = OpenFlags(name, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      uint32_t mode = 0;
      int err = Mend(fd, data, &mode);
      if (!err) err = TrustOpened(fd, data);
      if (err) {
        close(fd);
        return -err;
      }
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EAGAIN;
}

// The parts of a path, in order; empty ones and "." left out, but a
// trailing slash kept as an empty last part (what is before it must be a
// folder).
std::vector<std::string> PartsOf(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (!path.empty() && path.back() == '/') parts.emplace_back();
  return parts;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// A folder met on the way, opened as a handle (O_PATH), with what it is.
struct WalkedFolder {
  int fd = -1;
  struct stat st = {};
  ~WalkedFolder() {
    if (fd >= 0) close(fd);
  }
  bool Open(int at, const char* name) {
    const int next = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return Take(next);
  }
  // Takes `next` (an O_PATH handle) in place of the folder held.
  bool Take(int next) {
    if (next < 0) return false;
    if (fd >= 0) close(fd);
    fd = next;
    return fstat(fd, &st) == 0;
  }
};

// Follows the links on the way to `name` from the current folder, every
// one of them (a folder's on the way too): each only when it is this
// user's or the owner's of the folder it is in, the rule the kernel keeps
// for links in sticky world-writable folders, here for every folder. A
// folder on the way must be as trustworthy: in a folder where others may
// add names, it must be this user's, the folder owner's or root's. Every
// step is taken from the folder reached before, by handle, so what is
// checked is what is followed. At most kMaxLinks links. *path: the absolute
// path with no link left on it. ELOOP for a link or folder that is not
// followed, one link too many, or a way that leads nowhere.
int Walk(const std::string& name, std::string* path) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/') return ELOOP;
  std::string at = cwd;  // no link on it: the kernel's own path
  WalkedFolder dir;
  if (!dir.Open(AT_FDCWD, ".")) return ELOOP;
  std::vector<std::string> left = PartsOf(name);
  std::reverse(left.begin(), left.end());  // the next part last
  for (int links = 0; !left.empty();) {
    const std::string part = left.back();
    left.pop_back();
    if (part.empty()) continue;  // a trailing slash after a folder
    if (part == "..") {
      if (!dir.Open(dir.fd, "..")) return ELOOP;
      at = FolderOf(at);
      continue;
    }
    const int fd =
        openat(dir.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return ELOOP;
    if (fstat(fd, &st) < 0) {
      close(fd);
      return ELOOP;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const bool followed = WithinLinkLimit(++links) &&
                            MayFollowLink(st.st_uid, dir.st.st_uid, geteuid());
      const ssize_t n =
          followed ? readlinkat(fd, "", target, sizeof target) : -1;
      close(fd);
      if (n <= 0 || static_cast<size_t>(n) == sizeof target) return ELOOP;
      const std::string to(target, static_cast<size_t>(n));
      if (to[0] == '/') {
        if (!dir.Open(AT_FDCWD, "/")) return ELOOP;
        at = "/";
      }
      std::vector<std::string> more = PartsOf(to);
      left.insert(left.end(), more.rbegin(), more.rend());
      continue;
    }
    std::string next = at == "/" ? "" : at;
    next += '/';
    next += part;
    if (S_ISDIR(st.st_mode)) {
      if (!MayEnterFolder(st.st_uid, dir.st.st_mode, dir.st.st_uid,
                          geteuid()) ||
          !dir.Take(fd)) {
        if (dir.fd != fd) close(fd);
        return ELOOP;
      }
      at = next;
      continue;
    }
    close(fd);
    if (!left.empty()) return ELOOP;  // a file where a folder must be
    at = next;
  }
  *path = at;
  return 0;
}

// Whether a scratch file's mark (Env::Create) is held: kUnknown where the
// file cannot be opened to ask.
enum class Mark { kFree, kHeld, kUnknown };
Mark MarkOf(const std::string& name) {
  const int fd = OpenFlags(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Mark::kFree : Mark::kUnknown;
  struct flock fl = {};
  fl.l_type = F_WRLCK;  // conflicts with the mark's read lock
  fl.l_whence = SEEK_SET;
  const Mark mark = fcntl(fd, F_OFD_GETLK, &fl) < 0 ? Mark::kUnknown
                    : fl.l_type != F_UNLCK          ? Mark::kHeld
                                                    : Mark::kFree;
  close(fd);
  return mark;
}

class PosixEnv : public Env {
 public:
  int OpenRead(const std::string& name, std::unique_ptr<File>* file,
               bool follow) override {
    int flags = O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    return WrapRegular(OpenData(name, flags), file);
  }

  int OpenOrCreate(const std::string& name, std::unique_ptr<File>* file,
                   bool* created) override {
    *created = false;
    int fd = OpenData(name, O_RDWR | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT) return WrapRegular(fd, file);
    // Missing, or a link that leads nowhere: O_EXCL never follows a link,
    // so the create fails then, and that is the answer (no retry).
    fd = OpenFlags(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (fd < 0) return errno == EEXIST ? ELOOP : errno;
    *created = true;
    return WrapCreated(name, fd, file);
  }

  int OpenWrite(const std::string& name, std::unique_ptr<File>* file) override {
    return WrapRegular(OpenData(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK), file);
  }

  int Create(const std::string& name, std::unique_ptr<File>* file) override {
    int fd =
        OpenFlags(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
    if (int err = WrapCreated(name, fd, file)) return err;
    // The mark: a read lock taken through a second open file of this one,
    // held as long as it is open, and gone when it is closed, whatever ends
    // the program. Not through the file written: an NFS client writes a
    // file that its writer has locked under the lock's state, and such
    // writes came back as EIO at the sync. Best-effort.
    const int mark = OpenFlags(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat a, b;
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (mark >= 0 && fstat(fd, &a) == 0 && fstat(mark, &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
        fcntl(mark, F_OFD_SETLK, &fl) == 0) {
      static_cast<PosixFile*>(file->get())->HoldMark(mark);
    } else if (mark >= 0) {
      close(mark);
    }
    return 0;
  }

  bool InUse(const std::string& name) override {
    return MarkOf(name) != Mark::kFree;
  }

  int Rename(const std::string& from, const std::string& to) override {
    std::string from_leaf, to_leaf;
    const int from_dir = OpenFolderOf(from, &from_leaf);
    if (from_dir < 0) return errno;
    const int to_dir = OpenFolderOf(to, &to_leaf);
    int err = to_dir < 0 ? errno : 0;
    if (!err &&
        renameat(from_dir, from_leaf.c_str(), to_dir, to_leaf.c_str()) < 0) {
      err = errno;
    }
    if (to_dir >= 0) close(to_dir);
    close(from_dir);
    return err;
  }

  int Remove(const std::string& name) override {
    std::string leaf;
    const int dir = OpenFolderOf(name, &leaf);
    if (dir < 0) return errno;
    int err = unlinkat(dir, leaf.c_str(), 0) < 0 ? errno : 0;
    if (err == EISDIR || err == EPERM) {
      err = unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) < 0 ? errno : 0;
    }
    close(dir);
    return err;
  }

  int Stat(const std::string& name, FileInfo* info) override {
    struct stat st;
    if (LstatName(name, &st) < 0) {
      *info = FileInfo();
      return errno;
    }
    Fill(st, info);
    return 0;
  }

  int StatFresh(const std::string& name, FileInfo* info) override {
    return FreshStatName(name, info);
  }

  int Resolve(const std::string& name, std::string* path) override {
    struct stat st;
    if (lstat(name.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) {
      *path = name;
      return 0;
    }
    return Walk(name, path);
  }

  bool Writable(const std::string& name) override {
    std::string leaf;
    const int dir = OpenFolderOf(name, &leaf);
    if (dir < 0) return false;
    const bool writable = faccessat(dir, leaf.c_str(), W_OK, AT_EACCESS) == 0;
    close(dir);
    return writable;
  }

  uint32_t UserId() override { return geteuid(); }

  int SyncDir(const std::string& dir) override {
    int fd = OpenFlags(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    int err = RetryOnSignal([&] { return fsync(fd); }) < 0 ? errno : 0;
    close(fd);
    return err;
  }

  int SharesLocks(const std::string& dir) override;

  int LockFile(const std::string& name, const FileInfo& data, int wait_seconds,
               std::unique_ptr<Lock>* lock) override;
};

// At most this many times is the lock let go and taken again because its
// name led elsewhere once it was granted (someone removing the lock file
// over and over), within the one wait.
constexpr int kLockRetakes = 64;

// One lock on the file under `name` as it is opened now, waiting at most
// `wait_seconds` for another holder.
int LockOnce(const std::string& name, const FileInfo& data, int wait_seconds,
             std::unique_ptr<Lock>* lock) {
  int fd = OpenLockFile(name, data);
  if (fd < 0) return -fd;
  std::optional<StopsHeld> stops;  // let go after the descriptor
  if (int err = WaitForLock(fd, wait_seconds, &stops)) {
    close(fd);
    return err;
  }
  lock->reset(new PosixLock(name, fd, std::move(*stops)));
  return 0;
}

int PosixEnv::LockFile(const std::string& name, const FileInfo& data,
                       int wait_seconds, std::unique_ptr<Lock>* lock) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int retakes = 0;; ++retakes) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int left = wait_seconds -
                     static_cast<int>(std::ceil(Seconds(now) - Seconds(start)));
    std::unique_ptr<Lock> held;
    if (int err =
            LockOnce(name, data, retakes == 0 ? wait_seconds : left, &held)) {
      return err;
    }
    const int err = held->Check();
    if (err == 0) {
      *lock = std::move(held);
      return 0;
    }
    held.reset();  // let go: what is locked is not the lock file
    if (err != ESTALE) return err;
    if (retakes == kLockRetakes) return EAGAIN;
  }
}

int PosixEnv::SharesLocks(const std::string& dir) {
  return FolderSharesLocks(dir);
}

Env* g_env = nullptr;

}  // namespace

void InstallWaitNotice(WaitNotice* notice) { g_wait_notice = notice; }

Env* ThePosixEnv() {
  static PosixEnv env;
  return &env;
}

Env* TheEnv() { return g_env ? g_env : ThePosixEnv(); }
void InstallEnv(Env* env) { g_env = env; }

}  // namespace teller
