// SPDX-License-Identifier: MIT
// A system call retried while a signal cuts it short.
#ifndef TELLER_RETRY_H_
#define TELLER_RETRY_H_

#include <errno.h>

namespace teller {

// Calls `call` until it gives anything but a failure with EINTR, and
// returns that; errno is the call's.
template <class F>
auto RetryOnSignal(F call) {
  decltype(call()) r;
  while ((r = call()) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace teller

#endif  // TELLER_RETRY_H_
