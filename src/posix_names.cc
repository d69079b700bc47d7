// SPDX-License-Identifier: MIT
#include "posix_names.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "access_rules.h"
#include "retry.h"

namespace teller {
namespace {

// The folders held now (PosixFolder), the oldest first: a name in one of
// them is reached through the oldest one's handle.
std::vector<const PosixFolder*> g_held;

// The held folder whose path is `path`, if any.
const PosixFolder* HeldAt(const std::string& path) {
  for (const PosixFolder* f : g_held) {
    if (f->path() == path) return f;
  }
  return nullptr;
}

int OpenPath(const std::string& name, int flags, Fd* fd);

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

}  // namespace

void Fill(const struct stat& st, FileInfo* info) {
  info->kind = S_ISREG(st.st_mode)   ? FileInfo::kRegular
               : S_ISLNK(st.st_mode) ? FileInfo::kLink
                                     : FileInfo::kOther;
  info->size = static_cast<uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->links = st.st_nlink;
  if (st.st_blksize > 0) info->block = static_cast<uint64_t>(st.st_blksize);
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
  if (st.stx_blksize > 0) info->block = st.stx_blksize;
  info->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  info->ino = st.stx_ino;
  info->mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                     (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

PosixFolder::PosixFolder(std::string path, Fd fd, const struct stat& st)
    : path_(std::move(path)), fd_(std::move(fd)) {
  if (fd_.valid()) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    g_held.push_back(this);
  }
}

PosixFolder::~PosixFolder() {
  g_held.erase(std::remove(g_held.begin(), g_held.end(), this), g_held.end());
}

bool PosixFolder::Same(const Folder& other) const {
  const auto* o = dynamic_cast<const PosixFolder*>(&other);
  if (o == nullptr || o->fd_.valid() != fd_.valid()) return false;
  return fd_.valid() ? o->dev_ == dev_ && o->ino_ == ino_ : o->path_ == path_;
}

void Split(const std::string& name, std::string* dir, std::string* leaf) {
  const size_t slash = name.rfind('/');
  *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  if (leaf->empty()) *leaf = ".";
  *dir = slash == std::string::npos ? "."
         : slash == 0               ? "/"
                                    : name.substr(0, slash);
}

int NameAt::Reach(const std::string& name) {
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
int NameAt::Keep() {
  if (dir_ == AT_FDCWD || dir_ == opened_.get()) return 0;
  const int copy = fcntl(dir_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  opened_.Reset(copy);
  dir_ = copy;
  return 0;
}
int NameAt::Open(int flags, mode_t mode, Fd* fd) const {
  flags |= O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY);
  const int got =
      RetryOnSignal([&] { return openat(dir_, leaf(), flags, mode); });
  if (got < 0) return errno;
  fd->Reset(got);
  return 0;
}
int NameAt::Lstat(struct stat* st) const {
  return fstatat(dir_, leaf(), st, AT_SYMLINK_NOFOLLOW) < 0 ? errno : 0;
}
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
int FollowTrustedLinks(const std::string& name, std::string* path, Fd* folder,
                       struct stat* folder_st) {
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
  if (in_folder) {
    *folder = std::move(dir.fd);
    *folder_st = dir.st;
  }
  return 0;
}

}  // namespace teller
