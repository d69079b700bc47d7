// SPDX-License-Identifier: MIT
// For tests only: how many bytes the store reads or writes at a time.
#ifndef TELLER_STORE_TESTING_H_
#define TELLER_STORE_TESTING_H_

#include <cstddef>

namespace teller {

// 256 KiB. A test may make it a few records (at least one), so that records
// straddle every refill and a copy takes many writes; 0 puts the default
// back. It applies to scanners made and saves begun afterwards.
size_t BufferSize();
void SetBufferSize(size_t bytes);

}  // namespace teller

#endif  // TELLER_STORE_TESTING_H_
