// SPDX-License-Identifier: MIT
// Which mounts a folder may be changed on, from lines as the kernel writes
// them.
#include "mounts.h"

#include <gtest/gtest.h>

namespace teller {
namespace {

// Lines as /proc/self/mountinfo writes them, with whether a folder on that
// mount may be changed.
struct Case {
  const char* line;
  bool shares;
};

const Case kCases[] = {
    // Local disks and memory.
    {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard", true},
    {"61 28 7:0 / /srv rw,relatime shared:30 - xfs /dev/loop0 "
     "rw,attr2,inode64,logbufs=8,noquota",
     true},
    {"62 28 7:1 / /data rw,relatime shared:31 master:2 - btrfs /dev/loop1 "
     "rw,space_cache=v2,subvolid=5,subvol=/",
     true},
    {"26 24 0:24 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24680648k", true},
    {"70 28 0:52 / /merged rw,relatime - overlay overlay "
     "rw,lowerdir=/l,upperdir=/u,workdir=/w",
     true},
    // A FUSE driver over a local block device: ntfs-3g, exfat-fuse.
    {"46 28 7:0 / /media/ntfs rw,relatime - fuseblk /dev/sdb1 "
     "rw,user_id=0,group_id=0,allow_other,blksize=4096",
     true},
    // NFSv4, where its locks reach the server: in the protocol.
    // local_lock=flock keeps only flock locks on the client. NFSv3, whose
    // locks go through its lock service, is refused (below).
    {"90 28 0:50 / /mnt/nfs rw,relatime shared:45 - nfs4 server:/export "
     "rw,vers=4.2,rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,"
     "timeo=600,retrans=2,sec=sys,clientaddr=10.0.0.2,local_lock=none,"
     "addr=10.0.0.1",
     true},
    {"91 28 0:51 / /mnt/nfs3 rw,relatime - nfs server:/export "
     "rw,vers=3,hard,proto=tcp,mountaddr=10.0.0.1,local_lock=none,"
     "addr=10.0.0.1",
     false},
    {"98 28 0:59 / /mnt/nfs4f rw,relatime - nfs4 server:/export "
     "rw,vers=4.2,hard,proto=tcp,local_lock=flock,addr=10.0.0.1",
     true},
    {"101 28 0:62 / /mnt/nfs4n rw,relatime - nfs4 server:/export "
     "rw,sync,vers=4.1,noac,lookupcache=none,local_lock=none,addr=10.0.0.1",
     true},
    // NFS with its locks kept on the client: never.
    {"92 28 0:53 / /mnt/nl rw,relatime - nfs server:/export "
     "rw,vers=3,hard,nolock,proto=tcp,local_lock=all,addr=10.0.0.1",
     false},
    {"103 28 0:64 / /mnt/n4nl rw,relatime - nfs4 server:/export "
     "rw,vers=4.0,hard,nolock,proto=tcp,addr=10.0.0.1",
     false},
    {"93 28 0:54 / /mnt/lp rw,relatime - nfs4 server:/export "
     "rw,vers=4.1,local_lock=posix,addr=10.0.0.1",
     false},
    {"102 28 0:63 / /mnt/la rw,relatime - nfs server:/export "
     "rw,vers=3,local_lock=all,addr=10.0.0.1",
     false},
    {"104 28 0:65 / /mnt/n4la rw,relatime - nfs4 server:/export "
     "rw,vers=4.2,local_lock=all,addr=10.0.0.1",
     false},
    // SMB: refused with or without byte-range locks, since a rename cannot
    // replace a file that a client holds open.
    {"94 28 0:55 / /mnt/smb rw,relatime - cifs //server/share "
     "rw,vers=3.1.1,cache=strict,username=u,uid=0,noforceuid,gid=0,"
     "soft,nounix,serverino,mapposix,rsize=4194304,wsize=4194304",
     false},
    {"95 28 0:56 / /mnt/smb2 rw,relatime - cifs //server/share "
     "rw,vers=3.1.1,nobrl,rsize=4194304",
     false},
    {"95 28 0:56 / /mnt/smb3 rw,relatime - smb3 //server/share "
     "rw,vers=3.1.1,cache=strict,rsize=4194304",
     false},
    // CephFS's kernel client is untested; ceph-fuse and MooseFS keep locks
    // on their metadata servers. mfsmount mounts as plain "fuse", its source
    // escaped ('#' as \043).
    {"96 28 0:57 / /mnt/ceph rw,relatime - ceph 10.0.0.1:6789:/ "
     "rw,name=admin,secret=<hidden>,acl",
     false},
    {"52 28 0:45 / /tmp/pr-ceph/mA rw,nosuid,nodev,relatime - fuse.ceph-fuse "
     "ceph-fuse rw,user_id=0,group_id=0,allow_other",
     true},
    {"50 28 0:43 / /tmp/pr-moosefs/mA rw,nosuid,nodev,relatime - fuse "
     "mfs\\04310.99.0.1:9421 rw,user_id=0,group_id=0,allow_other",
     true},
    // No lock reaches another client.
    {"46 28 0:41 / /tmp/pr-sshfs/mA rw,nosuid,nodev,relatime - fuse.sshfs "
     "root@127.0.0.1:/tmp/pr-sshfs/export rw,user_id=0,group_id=0",
     false},
    {"97 28 0:58 / /mnt/g rw,relatime - fuse.glusterfs localhost:/vol "
     "rw,user_id=0,group_id=0,default_permissions,allow_other,max_read=131072",
     false},
    {"98 28 0:59 / /mnt/r rw,nosuid,nodev,relatime - fuse.rclone remote: "
     "rw,user_id=0,group_id=0",
     false},
    {"99 28 0:60 / /mnt/f rw,nosuid,nodev,relatime - fuse somefs "
     "rw,user_id=0,group_id=0",
     false},
    {"100 28 0:61 / /mnt/9p rw,relatime - 9p hostshare rw,trans=virtio", false},
};

TEST(MountsTest, WhichMountsShareLocks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    MountEntry e;
    ASSERT_TRUE(ParseMountLine(c.line, &e));
    EXPECT_EQ(SharesLocks(e), c.shares);
  }
}

TEST(MountsTest, ParsesTheFieldsTheRuleNeeds) {
  MountEntry e;
  ASSERT_TRUE(ParseMountLine(
      "62 28 7:1 / /da\\040ta rw,relatime shared:31 master:2 - fuse "
      "mfs\\04310.0.0.1:9421 rw,allow_other",
      &e));
  EXPECT_EQ(e.id, 62u);
  EXPECT_EQ(e.major, 7u);
  EXPECT_EQ(e.minor, 1u);
  EXPECT_EQ(e.mount_point, "/da ta");
  EXPECT_EQ(e.options, "rw,relatime");
  EXPECT_EQ(e.type, "fuse");
  EXPECT_EQ(e.source, "mfs#10.0.0.1:9421");
  EXPECT_EQ(e.super_options, "rw,allow_other");
}

// mfsnoposixlocks keeps a MooseFS client's locks on its own machine and
// shows nowhere in the mount table: the client's own ".params" file tells.
TEST(MountsTest, MooseFsClientsThatKeepLocksLocal) {
  const struct {
    const char* params;
    bool shares;
  } cases[] = {
      {"mfsmaster: 10.0.0.1\nmfsnoxattrs: (not defined)\n"
       "mfsnoposixlocks: (not defined)\nmfsnobsdlocks: (defined)\n",
       true},
      {"mfsmaster: 10.0.0.1\nmfsnoposixlocks: (defined)\n", false},
      {"mfsnoposixlocks: (not defined)", true},  // no last line feed
      {"mfsnoposixlocks: (not defined)\r\n", true},
      {"mfsnoposixlocks: (not defined) \n", false},  // not the known form
      {"mfsmaster: 10.0.0.1\n", false},  // an older client: cannot tell
      {"", false},                       // could not be read
      {"xmfsnoposixlocks: (not defined)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(MooseParamsShareLocks(c.params), c.shares);
  }
}

TEST(MountsTest, RefusesLinesOfAnotherShape) {
  for (const char* line : {
           "",
           "28 1 254:0 / / rw,relatime ext4 /dev/vda rw",  // no separator
           "x 1 254:0 / / rw - ext4 /dev/vda rw",
           "28 1 254 / / rw - ext4 /dev/vda rw",
           "28 1 254:0 / / rw -",
           "28 1 99999999999:0 / / rw - ext4 /dev/vda rw",
       }) {
    SCOPED_TRACE(line);
    MountEntry e;
    EXPECT_FALSE(ParseMountLine(line, &e));
  }
}

}  // namespace
}  // namespace teller
