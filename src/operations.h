// SPDX-License-Identifier: MIT
// The teller operations behind menu choices 1 to 4, and the one working
// record they are invoked on. Each talks to the user through the installed
// console (console.h) and reaches the files through the store (store.h).
//
// account::add()      asks for a new account's number, name, balance and
//                     password and, on "y", appends it to the data file.
// account::read()     asks for a password and shows the first account with
//                     it.
// account::withdraw() asks for a PIN and offers a withdrawal on every
//                     account with it, saving each confirmed deduction before
//                     announcing it.
// account::deposite() does nothing.
//
// Each takes in the record it is invoked on: add its entries, read the record
// it shows (or the last whole record of the data file), withdraw the last
// whole record with any change saved to it.
#ifndef TELLER_OPERATIONS_H_
#define TELLER_OPERATIONS_H_

#include "store.h"

namespace teller {

// The working record every operation is invoked on: `ac`, in store.h.

}  // namespace teller

#endif  // TELLER_OPERATIONS_H_
