// SPDX-License-Identifier: MIT
#include "mounts.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace teller {
namespace {

// The next field up to a blank; `line` is left behind it.
std::string_view NextField(std::string_view* line) {
  const size_t at = line->find(' ');
  std::string_view field = line->substr(0, at);
  *line =
      at == std::string_view::npos ? std::string_view() : line->substr(at + 1);
  return field;
}

bool ParseNumber(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// mountinfo writes a blank, tab, line feed, backslash and '#' in a field as
// a backslash and three octal digits ("mfs\04310.0.0.1:9421").
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 +
                               (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether the comma-separated `options` hold `option` whole.
bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const size_t at = options.find(',');
    if (options.substr(0, at) == option) return true;
    if (at == std::string_view::npos) break;
    options.remove_prefix(at + 1);
  }
  return false;
}

bool EitherHas(const MountEntry& e, std::string_view option) {
  return HasOption(e.options, option) || HasOption(e.super_options, option);
}

bool OneOf(std::string_view type, std::initializer_list<std::string_view> of) {
  return std::find(of.begin(), of.end(), type) != of.end();
}

}  // namespace

bool ParseMountLine(std::string_view line, MountEntry* entry) {
  MountEntry e;
  std::string_view dev;
  uint64_t skip;
  if (!ParseNumber(NextField(&line), &e.id) ||
      !ParseNumber(NextField(&line), &skip)) {
    return false;
  }
  dev = NextField(&line);
  const size_t colon = dev.find(':');
  uint64_t major, minor;
  if (colon == std::string_view::npos ||
      !ParseNumber(dev.substr(0, colon), &major) ||
      !ParseNumber(dev.substr(colon + 1), &minor) || major > 0xffffffffu ||
      minor > 0xffffffffu) {
    return false;
  }
  e.major = static_cast<unsigned>(major);
  e.minor = static_cast<unsigned>(minor);
  if (NextField(&line).empty()) return false;  // the root within the mount
  e.mount_point = Unescape(NextField(&line));
  if (e.mount_point.empty()) return false;
  e.options = std::string(NextField(&line));
  // Optional fields ("shared:1", "master:2", ...) up to the separator.
  for (;;) {
    if (line.empty()) return false;
    if (NextField(&line) == "-") break;
  }
  e.type = std::string(NextField(&line));
  e.source = Unescape(NextField(&line));
  e.super_options = std::string(NextField(&line));
  if (e.type.empty()) return false;
  *entry = e;
  return true;
}

bool SharesLocks(const MountEntry& e) {
  const std::string_view type = e.type;
  // This machine's own disks and memory: every teller that reaches them
  // runs here, under this kernel's locks. (A server that exports them over
  // NFS or SMB keeps its clients' locks in the same kernel.)
  if (OneOf(type, {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs",
                   "reiserfs", "nilfs2", "bcachefs", "zfs", "tmpfs", "ramfs",
                   "overlay", "vfat", "msdos", "exfat", "ntfs3", "hfsplus"})) {
    return true;
  }
  // A FUSE driver over a block device of this machine (ntfs-3g,
  // exfat-fuse): one machine only, its locks kept by this kernel.
  if (type == "fuseblk") return true;
  // NFSv4 passes locks to the server in the protocol itself, unless
  // mounted with the locks kept on the client: nolock, local_lock=posix or
  // local_lock=all. local_lock=flock keeps only flock locks there, which
  // this program does not use. NFSv2 and NFSv3 ("nfs") pass them through
  // their lock service, NLM with rpc.statd, and are refused all the same:
  // on a machine of two cores, tellers on two clients had saves on their
  // own accounts refused after waiting out the lock's 20 s, which the
  // tests of NFSv4 never showed.
  if (type == "nfs4") {
    return !EitherHas(e, "nolock") && !EitherHas(e, "local_lock=posix") &&
           !EitherHas(e, "local_lock=all");
  }
  // SMB (cifs, smb3) is refused although it passes byte-range locks on: a
  // file that any client holds open cannot be replaced by a rename there,
  // and the kernel client's retry of a refused rename deletes the data file
  // once its last reader closes it. CephFS's kernel client ("ceph") is
  // refused as untested; ceph-fuse and MooseFS keep locks on their metadata
  // server, and are tested with tellers on two clients.
  if (OneOf(type, {"fuse.ceph-fuse", "fuse.ceph"})) return true;
  return IsMooseFs(e);
}

// mfsmount mounts as plain "fuse"; only its source ("mfs#HOST:PORT") tells
// it from any other FUSE client.
bool IsMooseFs(const MountEntry& e) {
  if (OneOf(e.type, {"fuse.mfs", "fuse.mfsmount", "fuse.moosefs"})) {
    return true;
  }
  return e.type == "fuse" && std::string_view(e.source).substr(0, 4) == "mfs#";
}

bool MooseParamsShareLocks(std::string_view params) {
  while (!params.empty()) {
    const size_t end = params.find('\n');
    std::string_view line = params.substr(0, end);
    params = end == std::string_view::npos ? std::string_view()
                                           : params.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 16) == "mfsnoposixlocks:") {
      return line == "mfsnoposixlocks: (not defined)";
    }
  }
  return false;
}

}  // namespace teller
