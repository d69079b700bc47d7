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
#include <vector>

#include "access_rules.h"
#include "env.h"
#include "fd.h"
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
  explicit PosixFile(Fd fd) : fd_(std::move(fd)) {}
  // Keeps `mark`, a second open file of this one that carries its mark
  // (Env::Create), until this one is closed.
  void HoldMark(Fd mark) { mark_ = std::move(mark); }

  int Read(char* buf, size_t n, size_t* got) override {
    ssize_t r = RetryOnSignal([&] { return read(fd(), buf, n); });
    if (r < 0) return errno;
    *got = static_cast<size_t>(r);
    return 0;
  }

  int Write(const char* buf, size_t n) override {
    while (n > 0) {
      ssize_t w = RetryOnSignal([&] { return write(fd(), buf, n); });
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
          [&] { return pwrite(fd(), buf, n, static_cast<off_t>(offset)); });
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
          [&] { return pread(fd(), buf, n, static_cast<off_t>(offset)); });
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
      return copy_file_range(fd(), &in_at, out->fd(), &out_at,
                             static_cast<size_t>(n < kMaxCall ? n : kMaxCall),
                             0);
    });
    if (r < 0) return errno;
    *copied = static_cast<uint64_t>(r);
    return 0;
  }

  int Sync() override {
    return RetryOnSignal([&] { return fsync(fd()); }) < 0 ? errno : 0;
  }

  int Truncate(uint64_t size) override {
    return RetryOnSignal(
               [&] { return ftruncate(fd(), static_cast<off_t>(size)); }) < 0
               ? errno
               : 0;
  }

  int Stat(FileInfo* info) override {
    struct stat st;
    if (fstat(fd(), &st) < 0) return errno;
    Fill(st, info);
    return 0;
  }

  int SetOwnerAndMode(const FileInfo& like) override {
    struct stat st;
    if (fstat(fd(), &st) < 0) return errno;
    if (st.st_uid != like.uid || st.st_gid != like.gid) {
      // Only root may give a file away; a member of the group keeps at
      // least the group, which is what a shared folder depends on.
      if (fchown(fd(), like.uid, like.gid) < 0) {
        const int group_kept =
            fchown(fd(), static_cast<uid_t>(-1), like.gid);  // best-effort
        static_cast<void>(group_kept);
      }
    }
    return fchmod(fd(), like.mode & 0777) < 0 ? errno : 0;
  }

 private:
  int fd() const { return fd_.get(); }
  Fd mark_;  // declared first, so closed last: the mark goes after the file
  Fd fd_;
};

// ------------------------------------------------------------- reaching names

// The folders held now (PosixFolder), the oldest first: a name in one of
// them is reached through the oldest one's handle.
class PosixFolder;
std::vector<const PosixFolder*> g_held;

// A folder held by handle (Env::Resolve). It holds the current folder with
// no handle of its own (the kernel holds that one), and a folder that could
// not be held (the walk ended on a folder, not in one) with none at all:
// names in those are reached by path, as before.
class PosixFolder : public Folder {
 public:
  PosixFolder(std::string path, Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {
    struct stat st;
    if (fd_.valid() && fstat(fd_.get(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      g_held.push_back(this);
    } else {
      fd_.Reset();
    }
  }
  ~PosixFolder() override {
    g_held.erase(std::remove(g_held.begin(), g_held.end(), this), g_held.end());
  }
  bool Same(const Folder& other) const override {
    const auto* o = dynamic_cast<const PosixFolder*>(&other);
    if (o == nullptr || o->fd_.valid() != fd_.valid()) return false;
    return fd_.valid() ? o->dev_ == dev_ && o->ino_ == ino_ : o->path_ == path_;
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The held folder whose path is `path`, if any.
const PosixFolder* HeldAt(const std::string& path) {
  for (const PosixFolder* f : g_held) {
    if (f->path() == path) return f;
  }
  return nullptr;
}

// Splits `name` into the path of its folder and its last part ("." for a
// name that ends in a slash).
void Split(const std::string& name, std::string* dir, std::string* leaf) {
  const size_t slash = name.rfind('/');
  *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf->empty()) *leaf = ".";
  *dir = slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : name.substr(0, slash);
}

int OpenPath(const std::string& name, int flags, Fd* fd);

// A name as the calls below reach it: the folder it is in, by handle, and
// its last part, which is never a path. Every call on it is relative to
// that handle (openat, fstatat, renameat, ...), and never follows a link
// in the last part.
class NameAt {
 public:
  int dir() const { return dir_; }
  const char* leaf() const { return leaf_.c_str(); }

  // 0 or errno. A held folder's own path is reached as "." in it; a name
  // in a held folder through its handle; a name in the current folder
  // from there; any other name through its folder opened now, by
  // OpenPath.
  int Reach(const std::string& name) {
    std::string dir;
    if (const PosixFolder* held = HeldAt(name)) {
      dir_ = held->fd();
      leaf_ = ".";
      return 0;
    }
    Split(name, &dir, &leaf_);
    if (dir == ".") return 0;
    if (const PosixFolder* held = HeldAt(dir)) {
      dir_ = held->fd();
      return 0;
    }
    if (int err = OpenPath(dir, O_PATH | O_DIRECTORY, &opened_)) return err;
    dir_ = opened_.get();
    return 0;
  }

  // The folder kept open by this NameAt itself, so that it lasts longer
  // than the held folder it may have been reached through. 0 or errno.
  int Keep() {
    if (dir_ == AT_FDCWD || dir_ == opened_.get()) return 0;
    const int copy = fcntl(dir_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    opened_.Reset(copy);
    dir_ = copy;
    return 0;
  }

  // Opens the name (never through a link: O_NOFOLLOW). 0 or errno.
  int Open(int flags, mode_t mode, Fd* fd) const {
    flags |= O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
    const int got =
        RetryOnSignal([&] { return openat(dir_, leaf(), flags, mode); });
    if (got < 0) return errno;
    fd->Reset(got);
    return 0;
  }

  // lstat(2) of the name. 0 or errno.
  int Lstat(struct stat* st) const {
    return fstatat(dir_, leaf(), st, AT_SYMLINK_NOFOLLOW) < 0 ? errno : 0;
  }

 private:
  Fd opened_;
  int dir_ = AT_FDCWD;
  std::string leaf_;
};

std::vector<std::string> PartsOf(const std::string& path);

// Opens `name` as openat2 with RESOLVE_NO_SYMLINKS would, for kernels
// without it: from "/" or the current folder, one part at a time, each
// folder on the way opened as a handle without following a link (a link is
// ELOOP, a file where a folder must be ENOTDIR), the last part with
// O_NOFOLLOW. 0 or errno.
int OpenPartByPart(const std::string& name, int flags, Fd* fd) {
  std::vector<std::string> parts = PartsOf(name);
  if (parts.empty() || parts.back().empty()) parts.emplace_back(".");
  const bool absolute = !name.empty() && name[0] == '/';
  Fd dir(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    Fd next(
        openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st = {};
    if (!next.valid() || fstat(next.get(), &st) < 0) return errno;
    if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    dir = std::move(next);
  }
  const int got = RetryOnSignal([&] {
    return openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW);
  });
  if (got < 0) return errno;
  fd->Reset(got);
  return 0;
}

// Opens a path that has no symbolic link on its way: the folder of a name
// the store hands over that is not held ("atm.txt" and its neighbours, or
// what Resolve made of a link, each link followed checked). A link put in
// place of a folder on the way afterwards is not followed: the open fails
// with ELOOP (openat2 with RESOLVE_NO_SYMLINKS; where the kernel has no
// openat2, part by part). 0 or errno.
int OpenPath(const std::string& name, int flags, Fd* fd) {
  flags |= O_CLOEXEC;  // openat2 refuses with O_PATH a flag that has no
                       // meaning there, so no O_NOCTTY: only folders come here
#ifdef SYS_openat2
  struct open_how how = {};
  how.flags = static_cast<__u64>(static_cast<unsigned>(flags));
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long got = RetryOnSignal([&] {
    return syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how);
  });
  if (got >= 0) {
    fd->Reset(static_cast<int>(got));
    return 0;
  }
  if (errno != ENOSYS) return errno;
#endif
  return OpenPartByPart(name, flags, fd);
}

// statx(2) of the name, asking the file server rather than this machine's
// cache of it. 0 or errno.
int FreshStat(const NameAt& at, FileInfo* info) {
  *info = FileInfo();
  // The folder first: a network file system's client trusts the names it
  // remembers while the folder looks unchanged to it, so a name that
  // another machine renamed away would still lead to its old file. Asking
  // the server for the folder makes it look its names up again.
  struct statx folder, st;
  static_cast<void>(statx(at.dir(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                          STATX_BASIC_STATS, &folder));  // best-effort
  if (statx(at.dir(), at.leaf(),
            AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC | AT_NO_AUTOMOUNT,
            STATX_BASIC_STATS, &st) < 0) {
    return errno;
  }
  Fill(st, info);
  return 0;
}

// Takes an fd opened with O_NONBLOCK: refuses anything but a regular file,
// then makes later reads and writes blocking again. 0 or errno.
int WrapRegular(Fd fd, std::unique_ptr<File>* file) {
  struct stat st;
  if (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) return EISDIR;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return errno;
  }
  file->reset(new PosixFile(std::move(fd)));
  return 0;
}

// A file just created as `at`: 0600 whatever the umask, since it holds
// passwords; removed again when that cannot be made so. 0 or errno.
int WrapCreated(const NameAt& at, Fd fd, std::unique_ptr<File>* file) {
  if (fchmod(fd.get(), kFileMode) < 0) {
    const int err = errno;
    unlinkat(at.dir(), at.leaf(), 0);
    return err;
  }
  file->reset(new PosixFile(std::move(fd)));
  return 0;
}

// Opens an existing file as data. Anything but a regular file is refused
// before it is opened, where that can be seen (opening a device may act on
// it): a link is ELOOP, anything else EISDIR; and again after, by
// WrapRegular, which has the last word. 0 or errno.
int OpenData(const NameAt& at, int flags, std::unique_ptr<File>* file) {
  struct stat st;
  if (at.Lstat(&st) == 0 && !S_ISREG(st.st_mode)) {
    return S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
  }
  Fd fd;
  if (int err = at.Open(flags | O_NONBLOCK, 0, &fd)) return err;
  return WrapRegular(std::move(fd), file);
}

// While a lock is held the job-control stops are held back, so that a
// teller stopped with Ctrl-Z never keeps the others waiting. A Ctrl-Z that
// came as the lock was granted is acted on once it is let go.
class PosixLock : public Lock {
 public:
  // `at`: the lock file's name, its folder kept (NameAt::Keep).
  PosixLock(NameAt at, Fd fd, const sigset_t& old, bool stop_after)
      : at_(std::move(at)),
        fd_(std::move(fd)),
        old_(old),
        stop_after_(stop_after) {}
  ~PosixLock() override {
    fd_.Reset();  // releases the lock: it belongs to this open file
    LetStopsGo(old_, stop_after_);
  }

  int Check() override {
    struct stat st;
    if (fstat(fd_.get(), &st) < 0) return errno;
    FileInfo locked, named;
    Fill(st, &locked);
    const int err = FreshStat(at_, &named);
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return ESTALE;
    if (err) return err;
    return OneName(named) && named.SameFile(locked) ? 0 : ESTALE;
  }

 private:
  NameAt at_;
  Fd fd_;
  sigset_t old_;
  bool stop_after_;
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

// What a lock wait replaces while it lasts, to be put back after.
struct WaitSetup {
  struct timespec start;
  struct sigaction on_stop, old_stop, old_alarm;
  struct itimerval old_timer;
};

double Waited(const WaitSetup& w) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Seconds(now) - Seconds(w.start);
}

// Puts the wait's handlers in place and starts its timer, first due in
// `due` seconds; SIGALRM and SIGTSTP unblocked, *old the mask from before.
void StartWaiting(double due, WaitSetup* w, sigset_t* old) {
  clock_gettime(CLOCK_MONOTONIC, &w->start);
  g_timer_fired = 0;
  struct sigaction on_timer = {};
  on_timer.sa_handler = OnLockTimer;  // no SA_RESTART: the wait is cut
  sigemptyset(&on_timer.sa_mask);
  sigaction(SIGALRM, &on_timer, &w->old_alarm);
  CatchStopsWhileWaiting(&w->on_stop, &w->old_stop);
  StartWaitTimer(due, &w->old_timer);
  sigset_t waking;
  sigemptyset(&waking);
  sigaddset(&waking, SIGALRM);
  sigaddset(&waking, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &waking, old);
}

// Puts back the program's handlers, the stops blocked first (a Ctrl-Z from
// here on waits for the lock to be let go; *stop_after: one came as the
// wait ended). The wait's timer is stopped while its own handler is still
// in place: a tick of it that came now is taken there (SIGALRM is not
// blocked, so it is delivered as the call returns), and none can reach the
// program's. The program's own timer is not given back here.
void StopWaiting(const WaitSetup& w, bool* stop_after) {
  BlockStops(nullptr);
  *stop_after = StopNoted();
  sigaction(SIGTSTP, &w.old_stop, nullptr);
  const struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &w.old_alarm, nullptr);
}

// Waits for the write lock on all of `fd` for at most `seconds` (0: not at
// all), with the stop signals blocked on return whatever happened; *old is
// the mask from before. The wait is the file system's own, cut short by a
// timer, which goes on firing after the bound so that a signal that came
// just before the wait began cannot leave it waiting for good. A wait that
// lasts kShownAfter is told to the installed WaitNotice, and its end too. A
// Ctrl-Z while it waits stops the program there (it holds nothing); one that
// comes as the wait ends (the lock granted, or the time up) sets
// *stop_after, for the caller to act on once it holds nothing. An alarm of the
// program's own is kept: its timer is given back, and one that went off
// meanwhile is passed on to its handler once the wait is over.
int WaitForLock(int fd, int seconds, sigset_t* old, bool* stop_after) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  *stop_after = false;
  if (seconds <= 0) {
    BlockStops(old);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
  }
  WaitNotice* const notice = seconds > kShownAfter ? g_wait_notice : nullptr;
  double due = notice ? kShownAfter : seconds;  // the wait's timer's next tick
  WaitSetup w;
  StartWaiting(due, &w, old);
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
    if (StopNoted()) {
      ClearStopNoted();
      StopNow(w.old_stop, w.on_stop);
    } else if (waited >= seconds) {
      err = EAGAIN;
      break;
    } else if (notice && !shown && waited >= kShownAfter) {
      // Its timer set for the bound first: a tick that came before it was
      // set again is the wait's, not an alarm of the program's.
      due = seconds;
      StartWaitTimer(seconds - waited, nullptr);
      g_timer_fired = 0;
      notice->Begin();
      shown = true;
    }
  }
  StopWaiting(w, stop_after);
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
  Fd fd;
  struct stat st = {};
  bool Open(int at, const char* name) {
    return Take(Fd(openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC)));
  }
  // Takes `next` (an O_PATH handle) in place of the folder held.
  bool Take(Fd next) {
    if (!next.valid()) return false;
    fd = std::move(next);
    return fstat(fd.get(), &st) == 0;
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
// path with no link left on it; *folder: the folder that holds what it
// names, as reached (none when it names a folder). ELOOP for a link or
// folder that is not followed, one link too many, or a way that leads
// nowhere.
int FollowTrustedLinks(const std::string& name, std::string* path, Fd* folder) {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/') return ELOOP;
  std::string at = cwd;  // no link on it: the kernel's own path
  WalkedFolder dir;
  if (!dir.Open(AT_FDCWD, ".")) return ELOOP;
  std::vector<std::string> left = PartsOf(name);
  std::reverse(left.begin(), left.end());  // the next part last
  bool in_folder = false;  // the last part reached is in `dir`, not `dir`
  for (int links = 0; !left.empty();) {
    const std::string part = left.back();
    left.pop_back();
    if (part.empty()) continue;  // a trailing slash after a folder
    in_folder = false;
    if (part == "..") {
      if (!dir.Open(dir.fd.get(), "..")) return ELOOP;
      at = FolderOf(at);
      continue;
    }
    Fd fd(openat(dir.fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) < 0) return ELOOP;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const bool followed = WithinLinkLimit(++links) &&
                            MayFollowLink(st.st_uid, dir.st.st_uid, geteuid());
      const ssize_t n =
          followed ? readlinkat(fd.get(), "", target, sizeof target) : -1;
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
          !dir.Take(std::move(fd))) {
        return ELOOP;
      }
      at = next;
      continue;
    }
    if (!left.empty()) return ELOOP;  // a file where a folder must be
    at = next;
    in_folder = true;
  }
  *path = at;
  if (in_folder) *folder = std::move(dir.fd);
  return 0;
}

// Whether a scratch file's mark (Env::Create) is held: kUnknown where the
// file cannot be opened to ask.
enum class Mark { kFree, kHeld, kUnknown };
Mark MarkOf(const NameAt& at) {
  Fd fd;
  if (int err = at.Open(O_RDONLY | O_NONBLOCK, 0, &fd)) {
    return err == ENOENT ? Mark::kFree : Mark::kUnknown;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;  // conflicts with the mark's read lock
  fl.l_whence = SEEK_SET;
  return fcntl(fd.get(), F_OFD_GETLK, &fl) < 0 ? Mark::kUnknown
         : fl.l_type != F_UNLCK                ? Mark::kHeld
                                               : Mark::kFree;
}

// Gives `file`, just made as `at` by Create, its mark: a read lock taken
// through a second open file of this one, held as long as it is open, and
// gone when it is closed, whatever ends the program. Not through the file
// written: an NFS client writes a file that its writer has locked under the
// lock's state, and such writes came back as EIO at the sync. Best-effort.
void GiveMark(const NameAt& at, PosixFile* file) {
  Fd mark;
  FileInfo made;
  struct stat st;
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (at.Open(O_RDONLY | O_NONBLOCK, 0, &mark) == 0 && file->Stat(&made) == 0 &&
      fstat(mark.get(), &st) == 0 && st.st_dev == made.dev &&
      st.st_ino == made.ino && fcntl(mark.get(), F_OFD_SETLK, &fl) == 0) {
    file->HoldMark(std::move(mark));
  }
}

class PosixEnv : public Env {
 public:
  int OpenRead(const std::string& name, std::unique_ptr<File>* file,
               bool) override {
    // Never through a link: every name handed over has none left (Resolve).
    NameAt at;
    if (int err = at.Reach(name)) return err;
    return OpenData(at, O_RDONLY, file);
  }

  int OpenOrCreate(const std::string& name, std::unique_ptr<File>* file,
                   bool* created) override {
    *created = false;
    NameAt at;
    if (int err = at.Reach(name)) return err;
    const int err = OpenData(at, O_RDWR, file);
    if (err != ENOENT) return err;
    // Missing, or a link that leads nowhere: O_EXCL never follows a link,
    // so the create fails then, and that is the answer (no retry).
    Fd fd;
    if (int made = at.Open(O_RDWR | O_CREAT | O_EXCL, kFileMode, &fd)) {
      return made == EEXIST ? ELOOP : made;
    }
    *created = true;
    return WrapCreated(at, std::move(fd), file);
  }

  int OpenWrite(const std::string& name, std::unique_ptr<File>* file) override {
    NameAt at;
    if (int err = at.Reach(name)) return err;
    return OpenData(at, O_RDWR, file);
  }

  int Create(const std::string& name, std::unique_ptr<File>* file) override {
    NameAt at;
    Fd fd;
    if (int err = at.Reach(name)) return err;
    if (int err = at.Open(O_WRONLY | O_CREAT | O_EXCL, kFileMode, &fd)) {
      return err;
    }
    if (int err = WrapCreated(at, std::move(fd), file)) return err;
    GiveMark(at, static_cast<PosixFile*>(file->get()));
    return 0;
  }

  bool InUse(const std::string& name) override {
    NameAt at;
    return at.Reach(name) != 0 || MarkOf(at) != Mark::kFree;
  }

  int Rename(const std::string& from, const std::string& to) override {
    NameAt old_name, new_name;
    if (int err = old_name.Reach(from)) return err;
    if (int err = new_name.Reach(to)) return err;
    return renameat(old_name.dir(), old_name.leaf(), new_name.dir(),
                    new_name.leaf()) < 0
               ? errno
               : 0;
  }

  int Remove(const std::string& name) override {
    NameAt at;
    if (int err = at.Reach(name)) return err;
    int err = unlinkat(at.dir(), at.leaf(), 0) < 0 ? errno : 0;
    if (err == EISDIR || err == EPERM) {
      err = unlinkat(at.dir(), at.leaf(), AT_REMOVEDIR) < 0 ? errno : 0;
    }
    return err;
  }

  int Stat(const std::string& name, FileInfo* info) override {
    *info = FileInfo();
    NameAt at;
    struct stat st;
    if (int err = at.Reach(name)) return err;
    if (int err = at.Lstat(&st)) return err;
    Fill(st, info);
    return 0;
  }

  int StatFresh(const std::string& name, FileInfo* info) override {
    *info = FileInfo();
    NameAt at;
    if (int err = at.Reach(name)) return err;
    return FreshStat(at, info);
  }

  int Resolve(const std::string& name, std::string* path,
              std::unique_ptr<Folder>* folder) override {
    struct stat st;
    Fd held;
    *path = name;
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (int err = FollowTrustedLinks(name, path, &held)) return err;
    }
    std::string dir, leaf;
    Split(*path, &dir, &leaf);
    folder->reset(new PosixFolder(dir, std::move(held)));
    return 0;
  }

  bool Writable(const std::string& name) override {
    NameAt at;
    return at.Reach(name) == 0 &&
           faccessat(at.dir(), at.leaf(), W_OK, AT_EACCESS) == 0;
  }

  uint32_t UserId() override { return geteuid(); }

  int SyncDir(const std::string& dir) override {
    NameAt at;
    Fd fd;
    if (int err = at.Reach(dir)) return err;
    if (int err = at.Open(O_RDONLY | O_DIRECTORY, 0, &fd)) return err;
    return RetryOnSignal([&] { return fsync(fd.get()); }) < 0 ? errno : 0;
  }

  int SharesLocks(const std::string& dir) override {
    NameAt at;
    if (at.Reach(dir)) return ENOLCK;
    return FolderSharesLocks(at.dir(), at.leaf());
  }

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
  NameAt at;
  Fd fd;
  if (int err = at.Reach(name)) return err;
  if (int err = at.Keep()) return err;
  if (int err = OpenLockFile(at, data, &fd)) return err;
  sigset_t old;
  bool stop_after = false;
  if (int err = WaitForLock(fd.get(), wait_seconds, &old, &stop_after)) {
    fd.Reset();
    LetStopsGo(old, stop_after);
    return err;
  }
  lock->reset(new PosixLock(std::move(at), std::move(fd), old, stop_after));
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
