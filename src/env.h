// SPDX-License-Identifier: MIT
// File operations behind a small interface, so that tests can run the store
// on a file system of their own and fail any one call.
//
// Every call returns 0 or an errno value. Relative names are resolved
// against the current folder; a name in a folder that is held (Folder) is
// reached through that folder's handle.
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
  uint64_t block = 4096;  // the size of the file system's blocks for it
  // The file is a mount point of its own (a file bind-mounted over a name).
  bool mount_root = false;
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
  // All `n` bytes at the current position, or an error (a short write
  // counts as ENOSPC).
  [[nodiscard]] virtual int Write(const char* buf, size_t n) = 0;
  // The same at byte `offset`, the current position left as it was.
  [[nodiscard]] virtual int WriteAt(uint64_t offset, const char* buf,
                                    size_t n) = 0;
  // Moves the current position to byte `offset`.
  [[nodiscard]] virtual int Seek(uint64_t offset) = 0;
  // All `n` bytes from byte `offset`, or EIO when the file ends before.
  [[nodiscard]] virtual int ReadAt(uint64_t offset, char* buf, size_t n) = 0;
  // Has the kernel copy up to `n` bytes at `offset` of this file to the
  // same offset of `to` (sharing the blocks where the file system can);
  // *copied may be less than `n`, and is 0 when no progress was made.
  // EXDEV, EOPNOTSUPP, ENOSYS or EINVAL: the kernel cannot copy between
  // these files, copy through a buffer instead. Other errors are failures.
  [[nodiscard]] virtual int CopyTo(File* to, uint64_t offset, uint64_t n,
                                   uint64_t* copied) = 0;
  [[nodiscard]] virtual int Sync() = 0;
  [[nodiscard]] virtual int Truncate(uint64_t size) = 0;
  [[nodiscard]] virtual int Stat(FileInfo* info) = 0;
  // Gives the file the permission bits of `like` and, where the user may,
  // its owner and group. Fails only when the bits cannot be set.
  [[nodiscard]] virtual int SetOwnerAndMode(const FileInfo& like) = 0;
  // A read lock on one byte that no change ever locks (kRefreshByte), taken
  // without waiting: it keeps no teller out, and is only a point from which
  // a network file system's client reads the file afresh rather than from
  // what it cached. 0, or why not (the file is then read as it is).
  [[nodiscard]] virtual int Refresh() = 0;
  // Lets go of every lock taken through this open file (Refresh,
  // Lock::HoldData). Closing the file lets them go too.
  virtual void Unlock() = 0;
  // Whether a power cut can leave this file longer than the bytes written
  // to it (fs_kinds.h): then an add notes its append first.
  virtual bool LengthMayOutrunData() = 0;
  // The append note kept with the file (an extended attribute), made
  // durable by the next Sync. ENOTSUP where the file system keeps none.
  [[nodiscard]] virtual int SetNote(const std::string& bytes) = 0;
  // 0 with *bytes; ENODATA when there is none.
  [[nodiscard]] virtual int GetNote(std::string* bytes) = 0;
  // 0, or ENODATA when there was none.
  [[nodiscard]] virtual int DropNote() = 0;
};

// Where a data file is locked. A change locks bytes [0, kRefreshByte) and a
// scan the byte at kRefreshByte, so that they never wait for each other.
constexpr uint64_t kRefreshByte = uint64_t{1} << 62;

// Held until destroyed. The lock is on one file: it keeps other tellers out
// only while the lock file's name still leads to that file.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  virtual ~Lock() = default;
  // 0 while the lock file's name leads to the locked file, and to it alone
  // (one name), as the file server has it now; ESTALE once the name was
  // removed, renamed or given to another file (another teller may then
  // hold a lock of its own), or another errno value when it cannot be told.
  [[nodiscard]] virtual int Check() = 0;
  // Locks `file`, the data file this lock is held for as it is open now,
  // for the change: `exclusive` (an add's write) or shared (a save's copy
  // and rename, which keeps every add out), waiting for another holder for
  // what is left of the lock's wait (none when LockFile did not wait).
  // Never the other way round: no teller waits for the lock file while it
  // holds a data file's lock, so two tellers never wait for each other.
  // The data lock is on the file, not the name: the caller looks the name
  // up again once it is held. Held until file->Unlock() or its close.
  // 0, EAGAIN past the wait, or another errno value.
  [[nodiscard]] virtual int HoldData(File* file, bool exclusive) = 0;
};

// A folder held open by handle for the length of one operation (Resolve
// gives it out). While it is held, every call of the Env on a name in it,
// and on the folder's own path, reaches it through the handle rather than
// by its path again: a folder on the way that is renamed, or renamed and
// made anew, after the walk that reached it was checked is not followed.
// Where the file server no longer has the held folder (NFS, removed on
// another machine), those calls fail with ESTALE.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  virtual ~Folder() = default;
  // Whether both hold one folder.
  virtual bool Same(const Folder& other) const = 0;
};

class Env {
 public:
  Env() = default;
  virtual ~Env() = default;

  // Every open below that fails leaves `*file` as it was: callers keep a
  // file they already had open.

  // Reading from the first byte. Opening never waits (a FIFO with no writer
  // does not hold it up). ENOENT when missing; EISDIR for anything that is
  // not a regular file; with `follow` false, ELOOP for a symbolic link.
  [[nodiscard]] virtual int OpenRead(const std::string& name,
                                     std::unique_ptr<File>* file,
                                     bool follow) = 0;
  // An existing regular file for writing (following a symbolic link), or a
  // new one (mode 0600) when the name is free. A link that leads nowhere is
  // ELOOP: nothing is created through it.
  [[nodiscard]] virtual int OpenOrCreate(const std::string& name,
                                         std::unique_ptr<File>* file,
                                         bool* created) = 0;
  // An existing regular file for reading and writing; never a link, never
  // created.
  [[nodiscard]] virtual int OpenWrite(const std::string& name,
                                      std::unique_ptr<File>* file) = 0;
  // A new, empty regular file (mode 0600 whatever the umask); EEXIST when
  // anything has the name, a symbolic link included. While `*file` is open,
  // InUse tells every teller that the file is being written (best-effort:
  // where no lock can be taken on it, nothing tells).
  [[nodiscard]] virtual int Create(const std::string& name,
                                   std::unique_ptr<File>* file) = 0;
  // Whether the file `name` may be being written by the teller that made it
  // with Create: true while that teller has it open (on any machine), and
  // wherever that cannot be told (the file cannot be opened to ask); false
  // when nothing has the name.
  virtual bool InUse(const std::string& name) = 0;
  // Atomically replaces `to`.
  [[nodiscard]] virtual int Rename(const std::string& from,
                                   const std::string& to) = 0;
  // Removes the name (an empty folder too), never what a link points to.
  [[nodiscard]] virtual int Remove(const std::string& name) = 0;
  // The name itself, a symbolic link not followed.
  [[nodiscard]] virtual int Stat(const std::string& name, FileInfo* info) = 0;
  // The same, asking the file server rather than what this machine
  // remembers of the name (on a network file system another machine may
  // have replaced the file a moment ago).
  [[nodiscard]] virtual int StatFresh(const std::string& name,
                                      FileInfo* info) = 0;
  // The path a symbolic link finally leads to; the name itself when it is
  // not a link (or missing). ELOOP when a link leads nowhere, and for a
  // link that neither this user nor the owner of its folder owns: another
  // user's link is never followed (anyone who may write to a shared folder
  // could point one at a file of this user's). *folder: the folder that
  // holds *path, held as the walk reached it.
  [[nodiscard]] virtual int Resolve(const std::string& name, std::string* path,
                                    std::unique_ptr<Folder>* folder) = 0;
  // Whether this user may write to the file or folder.
  virtual bool Writable(const std::string& name) = 0;
  // The user the program acts as, as FileInfo::uid gives owners.
  virtual uint32_t UserId() = 0;
  // Makes the folder's names (creations, renames, removals) durable.
  [[nodiscard]] virtual int SyncDir(const std::string& dir) = 0;
  // 0 when locks taken on the folder's file system are seen by every
  // client of it (other machines that mount it too); ENOLCK when they are
  // not known to be, or the file system cannot be told.
  [[nodiscard]] virtual int SharesLocks(const std::string& dir) = 0;
  // Takes the exclusive lock on the lock file `name` beside the data file
  // `data` (as Stat gives it; kind kMissing when there is none yet), by the
  // rules of lock_rules.h. When missing it is made empty (never through a
  // link), with the lock mode and the data file's group, and by root given
  // to the data file's owner. One found in place is used only when
  // JudgeLockFile trusts it, one of this user's mended first; else the
  // errno value of LockRefusal, and nothing found is changed. EACCES when it
  // may not be opened for writing or made. Once granted, the name must lead
  // to the locked file (Lock::Check); if not, the lock is let go and taken
  // again. Waits at most `wait_seconds` (0: not at all) in all for other
  // holders, in the order the file system serves waiters; EAGAIN then.
  // Job-control stops may stop the caller while it waits, never while it
  // holds the lock.
  [[nodiscard]] virtual int LockFile(const std::string& name,
                                     const FileInfo& data, int wait_seconds,
                                     std::unique_ptr<Lock>* lock) = 0;

 protected:
  // Only a test's file system, which copies itself as a crash leaves it.
  Env(const Env&) = default;
  Env& operator=(const Env&) = default;
};

// The real file system.
Env* ThePosixEnv();

// The process's one file system, which each operation hands to the store:
// ThePosixEnv() unless a test installed another (an in-memory one).
Env* TheEnv();
void InstallEnv(Env* env);

// Told of a lock wait that the user may notice, by the real file system's
// LockFile: Begin once the wait has lasted a second (never for a bound of a
// second or less), End as soon as it is over, granted or not, before
// LockFile returns. Both run in the program's own flow, never in a signal
// handler; End with the job-control stops held back.
class WaitNotice {
 public:
  virtual ~WaitNotice() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};
// The one the real file system tells; nullptr: none.
void InstallWaitNotice(WaitNotice* notice);

}  // namespace teller

#endif  // TELLER_ENV_H_
