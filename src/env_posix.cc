#include <errno.h>
#include <fcntl.h>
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

  int Size(uint64_t* size) override {
    struct stat st;
    if (fstat(fd_, &st) < 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

 private:
  int fd_;
};

int Wrap(int fd, std::unique_ptr<File>* file) {
  if (fd < 0) return errno;
  file->reset(new PosixFile(fd));
  return 0;
}

class RealEnv : public Env {
 public:
  int OpenRead(const std::string& name, std::unique_ptr<File>* file) override {
    int fd = Retry([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return EISDIR;
    }
    return Wrap(fd, file);
  }

  int OpenAppend(const std::string& name, std::unique_ptr<File>* file,
                 bool* created) override {
    for (;;) {
      int fd = Retry(
          [&] { return open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); });
      if (fd >= 0 || errno != ENOENT) {
        *created = false;
        return Wrap(fd, file);
      }
      fd = Retry([&] {
        return open(name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                    kFileMode);
      });
      if (fd >= 0 || errno != EEXIST) {
        *created = fd >= 0;
        return Wrap(fd, file);
      }
    }
  }

  int Create(const std::string& name, std::unique_ptr<File>* file) override {
    return Wrap(Retry([&] {
                  return open(name.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                              kFileMode);
                }),
                file);
  }

  int Rename(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) < 0 ? errno : 0;
  }

  int Remove(const std::string& name) override {
    return unlink(name.c_str()) < 0 ? errno : 0;
  }

  int SyncDir() override {
    int fd =
        Retry([] { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return errno;
    int err = Retry([&] { return fsync(fd); }) < 0 ? errno : 0;
    close(fd);
    return err;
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
