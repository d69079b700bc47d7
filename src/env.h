// File operations behind a small interface, so that tests can run the store
// on a file system of their own and fail any one call.
//
// Every call returns 0 or an errno value. Names are resolved against the
// current folder.
#ifndef TELLER_ENV_H_
#define TELLER_ENV_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace teller {

class File {
 public:
  virtual ~File() = default;
  // Up to `n` bytes from the current position; *got is 0 at the end.
  virtual int Read(char* buf, size_t n, size_t* got) = 0;
  // All `n` bytes, or an error (a short write counts as ENOSPC). Files opened
  // for appending write at their end.
  virtual int Write(const char* buf, size_t n) = 0;
  virtual int Sync() = 0;
  virtual int Truncate(uint64_t size) = 0;
  virtual int Size(uint64_t* size) = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // Reading from the first byte. ENOENT when missing; EISDIR for anything
  // that is not an ordinary file.
  virtual int OpenRead(const std::string& name,
                       std::unique_ptr<File>* file) = 0;
  // Writing at the end, created empty (mode 0600) if missing.
  virtual int OpenAppend(const std::string& name, std::unique_ptr<File>* file,
                         bool* created) = 0;
  // Writing from an empty file, created (0600) or cut to nothing.
  virtual int Create(const std::string& name, std::unique_ptr<File>* file) = 0;
  // Atomically replaces `to`.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Remove(const std::string& name) = 0;
  // Makes the current folder's names (creations, renames, removals) durable.
  virtual int SyncDir() = 0;
};

// The real file system.
Env* PosixEnv();

// The Env the store uses; PosixEnv() unless a test installed another.
Env* TheEnv();
void InstallEnv(Env* env);

}  // namespace teller

#endif  // TELLER_ENV_H_
