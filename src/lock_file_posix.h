// SPDX-License-Identifier: MIT
// The lock file, found or made, by the rules of lock_rules.h applied to what
// the file system shows. Private to the POSIX adapter.
#ifndef TELLER_LOCK_FILE_POSIX_H_
#define TELLER_LOCK_FILE_POSIX_H_

#include "env.h"
#include "fd.h"
#include "posix_names.h"

namespace teller {

// The lock file `at`, beside the data file `data` (kind kMissing when there
// is none yet), opened for writing as *fd and trusted; made when missing,
// never through a link, with the lock mode and the data file's group (by
// root, given to the data file's owner). One found in place is judged
// before it is opened (a FIFO or a device is never opened), then again as
// opened, one of this user's mended first. 0, or the errno value of
// LockRefusal, or the open's.
int OpenLockFile(const NameAt& at, const FileInfo& data, Fd* fd);

}  // namespace teller

#endif  // TELLER_LOCK_FILE_POSIX_H_
