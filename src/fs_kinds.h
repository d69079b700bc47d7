// SPDX-License-Identifier: MIT
// What each kind of file system (statfs' f_type) calls for, pure: the
// adapter asks of the file it has open, the store acts on the answer.
#ifndef TELLER_FS_KINDS_H_
#define TELLER_FS_KINDS_H_

#include <cstdint>

namespace teller {

// Whether a power cut can leave a file on a file system of this kind
// longer than the bytes written to it (an add then notes its append:
// append_note.h): every kind but those measured safe (xfs, btrfs) and
// those a power cut of this machine does not touch that way (tmpfs, ramfs,
// and FUSE and network clients, whose bytes a server keeps).
bool LengthMayOutrunData(uint64_t fs_type);

}  // namespace teller

#endif  // TELLER_FS_KINDS_H_
