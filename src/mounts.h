// SPDX-License-Identifier: MIT
// Which file systems carry locks from one machine to another.
//
// A folder that several machines mount is safe to change only where the
// lock one machine takes is seen by all the others, and where a save's
// rename replaces the data file whole. The rule is an allow-list: file
// systems kept on this machine's own disks or memory, and the shared file
// systems that tellers on two clients have been tested on and passed
// (NFSv4 with its locks passed to the server, CephFS through ceph-fuse,
// MooseFS). Anything else (NFSv3 and NFSv2, SMB, sshfs, rclone,
// GlusterFS, CephFS's kernel client, an unknown FUSE client, NFSv4 with
// its locks kept on the client) is refused.
#ifndef TELLER_MOUNTS_H_
#define TELLER_MOUNTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace teller {

// The fields of one line of /proc/self/mountinfo that the rule needs.
struct MountEntry {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;    // unescaped: "/srv/bank"
  std::string options;        // the mount's own, e.g. "rw,relatime"
  std::string type;           // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;         // unescaped: "/dev/sda1", "mfs#host:9421"
  std::string super_options;  // the file system's, e.g. "rw,local_lock=none"
};

// Parses one line (without its line feed): "ID PARENT MAJOR:MINOR ROOT
// MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS". False for a
// line that does not have that shape.
bool ParseMountLine(std::string_view line, MountEntry* entry);

// Whether a lock taken on this mount is seen by every other client of it,
// as far as the mount table tells.
bool SharesLocks(const MountEntry& entry);

// Whether the mount is served by a MooseFS client (mfsmount).
bool IsMooseFs(const MountEntry& entry);

// Whether a MooseFS client passes POSIX locks to its master, from the text
// of the ".params" file it serves in the root of its mount. Its
// mfsnoposixlocks option keeps them on the client's own machine and shows
// nowhere in the mount table; the file says "mfsnoposixlocks: (defined)"
// then, "(not defined)" otherwise. A text without that line (an older
// client, a file that could not be read) cannot tell: false.
bool MooseParamsShareLocks(std::string_view params);

}  // namespace teller

#endif  // TELLER_MOUNTS_H_
