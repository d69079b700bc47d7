// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <optional>

#include "access_rules.h"
#include "append_note.h"
#include "env.h"
#include "fd.h"
#include "fs_kinds.h"
#include "lock_file_posix.h"
#include "mount_table.h"
#include "posix_names.h"
#include "retry.h"
#include "stops.h"

namespace teller {
namespace {

constexpr mode_t kFileMode = 0600;

int WaitForLock(int fd, struct flock want, int seconds,
                std::optional<StopsHeld>* stops);
struct flock LockOn(short type, uint64_t start, uint64_t len);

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

  int Seek(uint64_t offset) override {
    return lseek(fd(), static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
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

  int Refresh() override {
    const int err =
        WaitForLock(fd(), LockOn(F_RDLCK, kRefreshByte, 1), 0, nullptr);
    if (err == 0) locked_ = true;
    return err;
  }

  // Trap: only a file locked through this one is unlocked. On NFSv3 an
  // unlock of a file that was never locked on this machine is still sent
  // to the server (the kernel keeps no lock list for the file, and its
  // local unlock reports nothing to undo as done), and while the server is
  // in its grace period the client waits, killable only, until the grace
  // period ends for the server to take it (nlmclnt_unlock): 87 s.
  void Unlock() override {
    if (!locked_) return;
    locked_ = false;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    static_cast<void>(fcntl(fd(), F_OFD_SETLK, &fl));  // nothing to tell
  }

  bool LengthMayOutrunData() override {
    struct statfs fs;
    return fstatfs(fd(), &fs) != 0 ||
           teller::LengthMayOutrunData(static_cast<uint64_t>(fs.f_type));
  }

  int SetNote(const std::string& bytes) override {
    const int r =
        fsetxattr(fd(), kAppendNoteName, bytes.data(), bytes.size(), 0);
    if (r == 0) return 0;
    return errno == EOPNOTSUPP ? ENOTSUP : errno;
  }

  int GetNote(std::string* bytes) override {
    char buf[256];
    const ssize_t n = fgetxattr(fd(), kAppendNoteName, buf, sizeof buf);
    if (n < 0 && errno != ERANGE) return errno;
    // One too long to be a note is kept as no note's bytes.
    bytes->assign(buf, n < 0 ? 0 : static_cast<size_t>(n));
    return 0;
  }

  int DropNote() override {
    return fremovexattr(fd(), kAppendNoteName) < 0 ? errno : 0;
  }

  // A lock was taken through this file (Lock::HoldData).
  void NoteLocked() { locked_ = true; }

  int fd() const { return fd_.get(); }

 private:
  Fd mark_;  // declared first, so closed last: the mark goes after the file
  Fd fd_;
  bool locked_ = false;  // a lock was taken through it, not let go since
};

// Takes an fd opened with O_NONBLOCK: refuses anything but a regular file,
// then makes later reads and writes blocking again. 0 or errno.
int WrapRegular(Fd fd, std::unique_ptr<File>* file) {
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) return EISDIR;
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

// How often a data file is opened when what its name led to was stale.
constexpr int kStaleOpens = 3;

// Opens an existing file as data. Anything but a regular file is refused
// before it is opened, where that can be seen (opening a device may act on
// it): a link is ELOOP, anything else EISDIR; and again after, by
// WrapRegular, which has the last word. 0 or errno.
//
// Trap: on NFS the name of a file that another machine has just replaced
// can still lead, for a moment, to the old file, which the server no longer
// has (the client trusted its cached lookup while it held a delegation of
// the old file): the open succeeds and its first use fails with ESTALE.
// That marks the old file stale in the client, so the name is opened
// again, and then leads to the file under it now.
int OpenData(const NameAt& at, int flags, std::unique_ptr<File>* file) {
  int err = ESTALE;
  for (int i = 0; i < kStaleOpens && err == ESTALE; ++i) {
    struct stat st;
    if (at.Lstat(&st) == 0 && !S_ISREG(st.st_mode)) {
      return S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    }
    Fd fd;
    err = at.Open(flags | O_NONBLOCK, 0, &fd);
    if (!err) err = WrapRegular(std::move(fd), file);
  }
  return err;
}

// Set by the handler that is in place only while a lock is waited for.
volatile sig_atomic_t g_timer_fired = 0;
void OnLockTimer(int) { g_timer_fired = 1; }

double Seconds(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What is left, in whole seconds, of a wait of `seconds` begun at `start`:
// less every second begun since, and 0 (no wait) once none is left.
int SecondsLeft(const struct timespec& start, int seconds) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int left =
      seconds - static_cast<int>(std::ceil(Seconds(now) - Seconds(start)));
  return left > 0 ? left : 0;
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
// is not given back here. With no `waiting` the stops were held already.
void StopWaiting(const WaitSetup& w, StopsWaiting* waiting,
                 std::optional<StopsHeld>* stops) {
  if (waiting) stops->emplace(waiting);
  const struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &w.old_alarm, nullptr);
}

// The lock a wait is for: `type` on bytes [start, start + len), len 0 for
// all of the file.
struct flock LockOn(short type, uint64_t start, uint64_t len) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(len);
  return fl;
}

// How long a lock that is only tried may keep its call. An NFS client holds
// every lock call, a try too, while the server is in its grace period
// (after its start, 90 s by default): NFSv4 retries NFS4ERR_GRACE, NFSv3's
// lock service waits on the server's grace (nlm_wait_on_grace); only a
// signal ends that. So a try, like a wait, is cut short by the timer.
constexpr int kTryBound = 2;

// On NFSv3, whether the server answers lock calls now: 0, or EAGAIN when
// a test of `want` on `fd` (F_OFD_GETLK) is not answered within
// kTryBound, as while the server is in its grace period.
//
// Trap: NFSv3's lock service answers every lock call in the grace period
// with "in grace", and the client sleeps and asks again until it ends
// (nlmclnt_call); a signal ends the sleep, but a lock call cut short
// sends an unlock, which the server answers "in grace" too, and the client
// waits for that unlock, killable only, retrying every 5 s (nlmclnt_lock's
// out_unlock, nlmclnt_unlock_callback): 89 s after a server's start, with
// the timer due at 2 s. A test sends no unlock: cut short, it ends at
// once, and the lock call is never made.
int ServerTakesLocks(int fd, struct flock want) {
  WaitSetup w;
  StartWaiting(kTryBound, &w);
  sigset_t alarm, old_mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm, &old_mask);
  int err = 0;
  while (fcntl(fd, F_OFD_GETLK, &want) < 0) {
    err = errno;
    if (err != EINTR) break;
    err = 0;
    if (Waited(w) >= kTryBound) {
      err = EAGAIN;
      break;
    }
  }
  StopWaiting(w, nullptr, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  RestoreTimer(w.old_timer, Waited(w));
  return err;
}

// Waits for the lock `want` on `fd` for at most `seconds` (0: only tried,
// for at most kTryBound, EAGAIN when another holds it or the call is held
// that long). The wait is the file system's own, cut short by a timer,
// which goes on firing after the bound so that a signal that came just
// before the wait began cannot leave it waiting for good. A wait that
// lasts kShownAfter is told to the installed WaitNotice, and its end too.
// An alarm of the program's own is kept: its timer is given back, and one
// that went off meanwhile is passed on to its handler once the wait is
// over.
//
// With `stops` (the lock file's wait) the stops are held back on return
// whatever happened (*stops, which lets them go): a Ctrl-Z while it waits
// stops the program there (it holds nothing); one that comes as the wait
// ends (the lock granted, or the time up) is owed by *stops, to be acted
// on once the caller holds nothing. Without (a data file's wait, under the
// lock file's lock) they are held back already and stay so.
int WaitForLock(int fd, struct flock want, int seconds,
                std::optional<StopsHeld>* stops) {
  if (OnNfs3(fd)) {
    if (int err = ServerTakesLocks(fd, want)) {
      if (stops) stops->emplace();
      return err;
    }
  }
  const bool only_tried = seconds <= 0;
  const int command = only_tried ? F_OFD_SETLK : F_OFD_SETLKW;
  if (only_tried) seconds = kTryBound;
  WaitNotice* const notice =
      !only_tried && seconds > kShownAfter ? g_wait_notice : nullptr;
  double due = notice ? kShownAfter : seconds;  // the wait's timer's next tick
  WaitSetup w;
  StartWaiting(due, &w);
  std::optional<StopsWaiting> waiting;
  sigset_t alarm, old_mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (stops) {
    waiting.emplace(SIGALRM);
  } else {
    sigprocmask(SIG_UNBLOCK, &alarm, &old_mask);
  }
  int err = 0;
  bool alarm_of_its_own = false, shown = false;
  for (;;) {
    if (fcntl(fd, command, &want) == 0) break;
    err = errno;
    if (err == EACCES) err = EAGAIN;  // held by another: a try's answer
    if (err != EINTR) break;
    err = 0;
    const double waited = Waited(w);
    if (g_timer_fired && waited < due) alarm_of_its_own = true;
    g_timer_fired = 0;
    if (waiting && waiting->StopIfAsked()) continue;  // stopped, continued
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
  StopWaiting(w, waiting ? &*waiting : nullptr, stops);
  if (!stops) sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (shown) notice->End();
  RestoreTimer(w.old_timer, Waited(w));
  if (alarm_of_its_own) raise(SIGALRM);  // to its own handler, now
  return err;
}

// While a lock is held the job-control stops are held back (`stops_`), so
// that a teller stopped with Ctrl-Z never keeps the others waiting. A Ctrl-Z
// that came as the lock was granted is acted on once it is let go: the
// descriptor is closed in the destructor's body, before the members (the
// stops) go.
//
// Why OFD locks: a classic POSIX lock belongs to the process and goes with
// any close of the file in it, and the program opens the files it locks a
// second time (the scratch file's mark, its probe by InUse, a settling's
// look at the data file). An OFD lock belongs to the one open file.
class PosixLock : public Lock {
 public:
  // `at`: the lock file's name, its folder kept (NameAt::Keep). `wait`:
  // how long the wait for it may last in all, from `start`.
  PosixLock(NameAt at, Fd fd, StopsHeld stops, const struct timespec& start,
            int wait)
      : at_(std::move(at)),
        fd_(std::move(fd)),
        stops_(std::move(stops)),
        start_(start),
        wait_(wait) {}
  ~PosixLock() override {
    fd_.Reset();  // releases the lock: it belongs to this open file
  }

  int HoldData(File* file, bool exclusive) override {
    auto* data = dynamic_cast<PosixFile*>(file);
    if (data == nullptr) return EBADF;
    struct flock want = LockOn(exclusive ? F_WRLCK : F_RDLCK, 0, kRefreshByte);
    // Almost always free (only a teller whose lock file was made after this
    // one's was removed holds it too): tried first.
    int err = WaitForLock(data->fd(), want, 0, nullptr);
    if (err == EAGAIN) {
      err = WaitForLock(data->fd(), want, SecondsLeft(start_, wait_), nullptr);
    }
    if (err == 0) data->NoteLocked();
    return err;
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
  StopsHeld stops_;
  struct timespec start_;
  int wait_;
};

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

// How long a regular file shown with more than one name is looked at
// again, and how often.
constexpr long kPassingNameNanos = 500 * 1000 * 1000;
constexpr long kPassingNameStepNanos = 1000 * 1000;

// FreshStat, with a second name that a file system shows only for a moment
// waited out.
//
// Trap: lowntfs-3g gives a file whose name is removed while it is open a
// hidden name of its own for each open handle (".ghost-ntfs-3g-..."),
// counted in its links, until the kernel's FUSE release of that handle
// reaches the daemon, which close() does not wait for. Right after another
// teller's save renamed its scratch file over atm.txt, the data file shows
// 2 or 3 links for a millisecond or two (measured: never past 2.6 ms; a
// sanitizer build on a loaded machine once past 50 ms). A real second name
// shows on every look, and costs those 500 ms; the names are not trusted
// (anyone may make one called so).
int FreshStatSettled(const NameAt& at, FileInfo* info) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const int err = FreshStat(at, info);
    if (err || info->kind != FileInfo::kRegular || info->links <= 1) {
      return err;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((Seconds(now) - Seconds(start)) * 1e9 >= kPassingNameNanos) return 0;
    const struct timespec step = {0, kPassingNameStepNanos};
    nanosleep(&step, nullptr);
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
    return FreshStatSettled(at, info);
  }

  int Resolve(const std::string& name, std::string* path,
              std::unique_ptr<Folder>* folder) override {
    struct stat st, held_st = {};
    Fd held;
    *path = name;
    if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (int err = FollowTrustedLinks(name, path, &held, &held_st)) {
        return err;
      }
    }
    std::string dir, leaf;
    Split(*path, &dir, &leaf);
    folder->reset(new PosixFolder(dir, std::move(held), held_st));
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
// `seconds` for another holder; the lock's wait, for the data file's lock
// it may take, is `wait_seconds` from `start`.
int LockOnce(const std::string& name, const FileInfo& data, int seconds,
             const struct timespec& start, int wait_seconds,
             std::unique_ptr<Lock>* lock) {
  NameAt at;
  Fd fd;
  if (int err = at.Reach(name)) return err;
  if (int err = at.Keep()) return err;
  if (int err = OpenLockFile(at, data, &fd)) return err;
  std::optional<StopsHeld> stops;  // let go after the descriptor
  if (int err = WaitForLock(fd.get(), LockOn(F_WRLCK, 0, 0), seconds, &stops)) {
    fd.Reset();
    return err;
  }
  lock->reset(new PosixLock(std::move(at), std::move(fd), std::move(*stops),
                            start, wait_seconds));
  return 0;
}

int PosixEnv::LockFile(const std::string& name, const FileInfo& data,
                       int wait_seconds, std::unique_ptr<Lock>* lock) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int retakes = 0;; ++retakes) {
    std::unique_ptr<Lock> held;
    const int seconds =
        retakes == 0 ? wait_seconds : SecondsLeft(start, wait_seconds);
    if (int err = LockOnce(name, data, seconds, start, wait_seconds, &held)) {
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
