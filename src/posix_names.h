// SPDX-License-Identifier: MIT
// How the POSIX adapter reaches names: by handle, never through a link it
// has not checked. Private to the adapter (env_posix.cc, lock_posix.cc).
#ifndef TELLER_POSIX_NAMES_H_
#define TELLER_POSIX_NAMES_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "env.h"
#include "fd.h"

namespace teller {

void Fill(const struct stat& st, FileInfo* info);
void Fill(const struct statx& st, FileInfo* info);

// A folder held by handle (Env::Resolve). While it lasts, NameAt reaches
// every name in it, and the folder's own path, through its handle. The
// current folder is held with no handle of its own (the kernel holds that
// one), and so is a folder that could not be held (a walk that ended on a
// folder, not in one): names in those are reached by path.
class PosixFolder : public Folder {
 public:
  // `fd`: the folder's handle (none: not held), `st` what it is.
  PosixFolder(std::string path, Fd fd, const struct stat& st);
  ~PosixFolder() override;
  bool Same(const Folder& other) const override;
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Splits `name` into the path of its folder and its last part ("." for a
// name that ends in a slash).
void Split(const std::string& name, std::string* dir, std::string* leaf);

// A name as the adapter reaches it: the folder it is in, by handle, and its
// last part, which is never a path. Every call on it is relative to that
// handle (openat, fstatat, renameat, ...) and never follows a link in the
// last part.
class NameAt {
 public:
  int dir() const { return dir_; }
  const char* leaf() const { return leaf_.c_str(); }

  // 0 or errno. A held folder's own path is reached as "." in it; a name
  // in a held folder through its handle; a name in the current folder
  // from there; any other name through its folder opened now, by path,
  // refusing a link on the way (openat2 with RESOLVE_NO_SYMLINKS; where
  // the kernel has no openat2, part by part).
  int Reach(const std::string& name);
  // Keeps the folder open by this NameAt itself, so that it may outlast
  // the held folder it was reached through. 0 or errno.
  int Keep();
  // Opens the name (never through a link: O_NOFOLLOW). 0 or errno.
  int Open(int flags, mode_t mode, Fd* fd) const;
  // lstat(2) of the name. 0 or errno.
  int Lstat(struct stat* st) const;

 private:
  Fd opened_;
  int dir_ = AT_FDCWD;
  std::string leaf_;
};

// statx(2) of the name, asking the file server rather than this machine's
// cache of it (the folder first: see the definition). 0 or errno.
int FreshStat(const NameAt& at, FileInfo* info);

// Follows the links on the way to `name` from the current folder, each by
// the rules of access_rules.h, step by step by handle. *path: the absolute
// path with no link left on it; *folder: the folder that holds what it
// names, as reached (none when it names a folder), and *folder_st what that
// folder is. ELOOP for a link or
// folder that is not followed, one link too many, or a way that leads
// nowhere.
int FollowTrustedLinks(const std::string& name, std::string* path, Fd* folder,
                       struct stat* folder_st);

}  // namespace teller

#endif  // TELLER_POSIX_NAMES_H_
