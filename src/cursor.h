// SPDX-License-Identifier: MIT
// The cursor the pure scanners (ScanNumber, ScanAmount) read a text through.
//
// A cursor offers two calls:
//   int Peek()   the next byte, 0 to 255, or -1 at the end of the text; it
//                consumes nothing, and may be called again with the same
//                answer (a cursor over the console may have to read input to
//                give it, and a -1 there also marks the input ended);
//   void Take()  consumes the byte the last Peek() gave; only after a Peek()
//                that gave a byte, never at the end.
// A scanner leaves the first byte that cannot continue its entry unread:
// the next Peek() gives it.
#ifndef TELLER_CURSOR_H_
#define TELLER_CURSOR_H_

#endif  // TELLER_CURSOR_H_
