// SPDX-License-Identifier: MIT
// File operations behind a small interface, so that tests can run the store
// on a file system of their own and fail any one call.
//
// Every call returns 0 or an errno value. Relative names are resolved
// against the current folder.
#ifndef TELLER_ENV_H_
#define TELLER_ENV_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace teller {

// What a name or an open file is.
struct FileInfo {
  enum Kind { kMissing, kRegular, kLink, kOther };
  Kind kind = kMissing;
  uint64_t size = 0;
  uint32_t mode = 0;  // the permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t links = 0;
  // Together they name one file, whatever names it has.
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool SameFile(const FileInfo& o) const {
    return dev == o.dev && ino == o.ino;
  }
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;
  // Up to `n` bytes from the current position; *got is 0 at the end.
  [[nodiscard]] virtual int Read(char* buf, size_t n, size_t* got) = 0;
  // All `n` bytes, or an error (a short write counts as ENOSPC). Files opened
  // for appending write at their end.
  [[nodiscard]] virtual int Write(const char* buf, size_t n) = 0;
  [[nodiscard]] virtual int Sync() = 0;
  [[nodiscard]] virtual int Truncate(uint64_t size) = 0;
  [[nodiscard]] virtual int Stat(FileInfo* info) = 0;
  // Gives the file the permission bits of `like` and, where the user may,
  // its owner and group. Fails only when the bits cannot be set.
  [[nodiscard]] virtual int SetOwner(const FileInfo& like) = 0;
};

// Held until destroyed.
class DirLock {
 public:
  DirLock() = default;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  virtual ~DirLock() = default;
};

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;

  // Reading from the first byte. Opening never waits (a FIFO with no writer
  // does not hold it up). ENOENT when missing; EISDIR for anything that is
  // not a regular file; with `follow` false, ELOOP for a symbolic link.
  [[nodiscard]] virtual int OpenRead(const std::string& name,
                                     std::unique_ptr<File>* file,
                                     bool follow) = 0;
  // Writing at the end of an existing regular file (following a symbolic
  // link), or of a new one (mode 0600) when the name is free. A link that
  // leads nowhere is ELOOP: nothing is created through it.
  [[nodiscard]] virtual int OpenAppend(const std::string& name,
                                       std::unique_ptr<File>* file,
                                       bool* created) = 0;
  // An existing regular file for writing; never a link, never created.
  [[nodiscard]] virtual int OpenWrite(const std::string& name,
                                      std::unique_ptr<File>* file) = 0;
  // A new, empty regular file (mode 0600 whatever the umask); EEXIST when
  // anything has the name, a symbolic link included.
  [[nodiscard]] virtual int Create(const std::string& name,
                                   std::unique_ptr<File>* file) = 0;
  // Atomically replaces `to`.
  [[nodiscard]] virtual int Rename(const std::string& from,
                                   const std::string& to) = 0;
  // Removes the name (an empty folder too), never what a link points to.
  [[nodiscard]] virtual int Remove(const std::string& name) = 0;
  // The name itself, a symbolic link not followed.
  [[nodiscard]] virtual int Stat(const std::string& name, FileInfo* info) = 0;
  // The path a symbolic link finally leads to; the name itself when it is
  // not a link (or missing). ELOOP when a link leads nowhere.
  [[nodiscard]] virtual int Resolve(const std::string& name,
                                    std::string* path) = 0;
  // Whether this user may write to the file or folder.
  virtual bool Writable(const std::string& name) = 0;
  // The user the program acts as, as FileInfo::uid gives owners.
  virtual uint32_t UserId() = 0;
  // Makes the folder's names (creations, renames, removals) durable.
  [[nodiscard]] virtual int SyncDir(const std::string& dir) = 0;
  // Waits for the exclusive lock on the folder that every teller takes
  // around every change of the files in it.
  [[nodiscard]] virtual int LockDir(const std::string& dir,
                                    std::unique_ptr<DirLock>* lock) = 0;

 protected:
  // Only a test's file system, which copies itself as a crash leaves it.
  Env(const Env&) = default;
  Env& operator=(const Env&) = default;
};

// The real file system.
Env* PosixEnv();

// The process's one file system, which the store uses: PosixEnv() unless a
// test installed another (an in-memory one with faults).
Env* TheEnv();
void InstallEnv(Env* env);

}  // namespace teller

#endif  // TELLER_ENV_H_
