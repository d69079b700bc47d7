// SPDX-License-Identifier: MIT
// The working record, which the program defines in its main unit.
#include "operations.h"

namespace teller {

account ac;

}  // namespace teller
