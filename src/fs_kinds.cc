// SPDX-License-Identifier: MIT
#include "fs_kinds.h"

namespace teller {

bool LengthMayOutrunData(uint64_t fs_type) {
  switch (fs_type) {
    case 0x58465342:  // xfs
    case 0x9123683e:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458f6:  // ramfs
    case 0x65735546:  // FUSE: fuse and fuseblk
    case 0x6969:      // NFS
    case 0x00c36400:  // ceph
    case 0xff534d42:  // cifs
    case 0xfe534d42:  // smb2
      return false;
    default:
      return true;
  }
}

}  // namespace teller
