// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env.h"

namespace teller {
namespace {

constexpr mode_t kFileMode = 0600;

template <class F>
auto Retry(F f) {
  decltype(f()) r;
  while ((r = f()) < 0 && errno == EINTR) {
  }
  return r;
}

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

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }

  int Read(char* buf, size_t n, size_t* got) override {
    ssize_t r = Retry([&] { return read(fd_, buf, n); });
    if (r < 0) return errno;
    *got = static_cast<size_t>(r);
    return 0;
  }

  int Write(const char* buf, size_t n) override {
    while (n > 0) {
      ssize_t w = Retry([&] { return write(fd_, buf, n); });
      if (w < 0) return errno;
      if (w == 0) return ENOSPC;
      buf += w;
      n -= static_cast<size_t>(w);
    }
    return 0;
  }

  int Sync() override {
    return Retry([&] { return fsync(fd_); }) < 0 ? errno : 0;
  }

  int Truncate(uint64_t size) override {
    return Retry([&] { return ftruncate(fd_, static_cast<off_t>(size)); }) < 0
               ? errno
               : 0;
  }

  int Stat(FileInfo* info) override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    Fill(st, info);
    return 0;
  }

  int SetOwner(const FileInfo& like) override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    if (st.st_uid != like.uid || st.st_gid != like.gid) {
      // Only root may give a file away; a member of the group keeps at
      // least the group, which is what a shared folder depends on.
      if (fchown(fd_, like.uid, like.gid) < 0) {
        static_cast<void>(fchown(fd_, static_cast<uid_t>(-1), like.gid));
      }
    }
    return fchmod(fd_, like.mode & 0777) < 0 ? errno : 0;
  }

 private:
  int fd_;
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

// A file just created: 0600 whatever the umask, since it holds passwords.
int WrapCreated(const std::string& name, int fd, std::unique_ptr<File>* file) {
  if (fd < 0) return errno;
  if (fchmod(fd, kFileMode) < 0) {
    int err = errno;
    close(fd);
    unlink(name.c_str());
    return err;
  }
  file->reset(new PosixFile(fd));
  return 0;
}

int OpenFlags(const std::string& name, int flags) {
  return Retry(
      [&] { return open(name.c_str(), flags | O_CLOEXEC | O_NOCTTY); });
}

// Opens an existing file as data. Anything but a regular file is refused
// before it is opened, where that can be seen (opening a device may act on
// it), and again after, by WrapRegular, which has the last word.
int OpenData(const std::string& name, int flags) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return OpenFlags(name, flags);
}

class PosixLock : public DirLock {
 public:
  PosixLock(int fd, const sigset_t& old) : fd_(fd), old_(old) {}
  ~PosixLock() override {
    close(fd_);  // releases the lock
    sigprocmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  int fd_;
  sigset_t old_;
};

class RealEnv : public Env {
 public:
  int OpenRead(const std::string& name, std::unique_ptr<File>* file,
               bool follow) override {
    int flags = O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    return WrapRegular(OpenData(name, flags), file);
  }

  int OpenAppend(const std::string& name, std::unique_ptr<File>* file,
                 bool* created) override {
    *created = false;
    int fd = OpenData(name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT) return WrapRegular(fd, file);
    // Missing, or a link that leads nowhere: O_EXCL never follows a link,
    // so the create fails then, and that is the answer (no retry).
    fd = Retry([&] {
      return open(
          name.c_str(),
          O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
          kFileMode);
    });
    if (fd < 0) return errno == EEXIST ? ELOOP : errno;
    *created = true;
    return WrapCreated(name, fd, file);
  }

  int OpenWrite(const std::string& name, std::unique_ptr<File>* file) override {
    return WrapRegular(OpenData(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK),
                       file);
  }

  int Create(const std::string& name, std::unique_ptr<File>* file) override {
    int fd = Retry([&] {
      return open(name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kFileMode);
    });
    return WrapCreated(name, fd, file);
  }

  int Rename(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
  }

  int Remove(const std::string& name) override {
    if (unlink(name.c_str()) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    return rmdir(name.c_str()) < 0 ? errno : 0;
  }

  int Stat(const std::string& name, FileInfo* info) override {
    struct stat st;
    if (lstat(name.c_str(), &st) < 0) {
      *info = FileInfo();
      return errno;
    }
    Fill(st, info);
    return 0;
  }

  int Resolve(const std::string& name, std::string* path) override {
    struct stat st;
    if (lstat(name.c_str(), &st) < 0 || !S_ISLNK(st.st_mode)) {
      *path = name;
      return 0;
    }
    char* real = realpath(name.c_str(), nullptr);
    if (!real) return ELOOP;
    *path = real;
    free(real);
    return 0;
  }

  bool Writable(const std::string& name) override {
    return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
  }

  uint32_t UserId() override { return geteuid(); }

  int SyncDir(const std::string& dir) override {
    int fd = OpenFlags(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    int err = Retry([&] { return fsync(fd); }) < 0 ? errno : 0;
    close(fd);
    return err;
  }

  // While the lock is held the job-control stops are held back, so that a
  // teller stopped with Ctrl-Z never keeps the others waiting.
  int LockDir(const std::string& dir, std::unique_ptr<DirLock>* lock) override {
    int fd = OpenFlags(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return errno;
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    if (Retry([&] { return flock(fd, LOCK_EX); }) < 0) {
      int err = errno;
      close(fd);
      sigprocmask(SIG_SETMASK, &old, nullptr);
      return err;
    }
    lock->reset(new PosixLock(fd, old));
    return 0;
  }
};

Env* g_env = nullptr;

}  // namespace

Env* PosixEnv() {
  static RealEnv env;
  return &env;
}

Env* TheEnv() { return g_env ? g_env : PosixEnv(); }
void InstallEnv(Env* env) { g_env = env; }

}  // namespace teller
