// SPDX-License-Identifier: MIT
#include "access_rules.h"

#include <errno.h>

namespace teller {

bool WithinLinkLimit(int followed) { return followed <= kMaxLinks; }

bool MayFollowLink(uint32_t link_owner, uint32_t folder_owner, uint32_t me) {
  return link_owner == me || link_owner == folder_owner;
}

// Mode 0775 gives true through the group write bit; 01777 gives false, because the sticky bit
// overrides both write bits.
bool LetsOthersAddNames(uint32_t mode) {
  return (mode & 0022) != 0 && (mode & 01000) == 0;
}

bool MayEnterFolder(uint32_t uid, uint32_t in_mode, uint32_t in_uid,
                    uint32_t me) {
  // Ownership counts only when the outer folder is open: inside 0755 any `uid` passes.
  return !LetsOthersAddNames(in_mode) || uid == me || uid == in_uid || uid == 0;
}

bool OneName(const FileInfo& info) {
  return info.kind == FileInfo::kRegular && info.links == 1;
}

int NotOneDataFile(const FileInfo& info) {
  // Tested before the link count, because a directory can have several links and would otherwise
  // come back as EMLINK.
  if (info.kind != FileInfo::kRegular) return EISDIR;
  if (info.links != 1 || info.mount_root) return EMLINK;
  return 0;
}

}  // namespace teller
