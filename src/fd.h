// SPDX-License-Identifier: MIT
// An open file descriptor that closes itself.
#ifndef TELLER_FD_H_
#define TELLER_FD_H_

#include <errno.h>
#include <unistd.h>

namespace teller {

// Owns one descriptor (or none: -1), closed when the Fd goes or another is
// put in its place. Closing keeps errno as it was, so that a failure can
// be read after its descriptor is let go; the close's own error is not
// reported (nothing was written through the descriptors it is used for
// that a close could lose: writes are synced first).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, now the caller's to close.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int kept = errno;
      close(fd_);
      errno = kept;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace teller

#endif  // TELLER_FD_H_
