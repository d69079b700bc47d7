// SPDX-License-Identifier: MIT
// Job control: the program's one SIGTSTP handler, and the stops around the
// lock file. A teller stopped with Ctrl-Z (SIGTSTP) must never keep the
// others waiting, and one Ctrl-Z is one stop.
//
// What a Ctrl-Z does in each state of a change:
//   no lock:  the program stops at once. With a terminal (StopHooks) it is
//             put back first and taken again once the program is continued;
//             without one it is the default stop. A SIGTSTP ignored at
//             start-up stays ignored, in every state.
//   waiting:  (StopsWaiting) the handler only notes it and the wait for the
//             lock is cut short; the wait then stops the program at once
//             (StopIfAsked), as with no lock: it holds nothing.
//   held:     (StopsHeld) nothing yet: SIGTSTP, SIGTTIN and SIGTTOU are
//             blocked from the moment the wait ends.
//   let go:   (the end of StopsHeld) the mask is put back; a Ctrl-Z noted
//             as the wait ended is raised then, once, unless the kernel
//             holds one pending, which the mask delivers instead.
// One lock at a time: the states belong to the process.
#ifndef TELLER_STOPS_H_
#define TELLER_STOPS_H_

#include <signal.h>

namespace teller {

// What the terminal does around a stop: `before` just before the program
// stops, `after` once it is continued. Both may run inside the SIGTSTP
// handler, at any point of the program: async-signal-safe calls only. They
// may change errno (the handler keeps the program's).
struct StopHooks {
  void (*before)();
  void (*after)();
};

// Puts the program's SIGTSTP handler in place, to stop it around `hooks`.
// Once, at start-up, by the terminal; without it a Ctrl-Z with no lock is
// the default stop. SIGTSTP ignored at start-up stays ignored (and `hooks`
// are never called).
void InstallStopHandler(const StopHooks& hooks);

class StopsHeld;

// A wait for the lock, from construction until a StopsHeld is made from it
// (one must be: that puts back what the wait changed).
// While it lasts SIGTSTP and `wakes` (the wait's timer, say; 0: none) are
// unblocked, and a Ctrl-Z is only noted: the call that waits is cut short
// (EINTR), for the wait to act on it by StopIfAsked.
class StopsWaiting {
 public:
  explicit StopsWaiting(int wakes);
  StopsWaiting(const StopsWaiting&) = delete;
  StopsWaiting& operator=(const StopsWaiting&) = delete;
  ~StopsWaiting() = default;

  // After a call cut short: whether a Ctrl-Z was noted. If so the program
  // has been stopped here and continued, as with no lock (or not at all
  // when SIGTSTP is ignored), and the note is cleared.
  bool StopIfAsked() const;

 private:
  friend class StopsHeld;
  sigset_t old_;              // the mask from before the wait
  struct sigaction outside_;  // SIGTSTP's handling from before the wait
};

// The stops held back while a lock is held: taken as the wait ends, let go
// (see the header's comment) when it goes, after the lock has been let go.
class StopsHeld {
 public:
  // A lock tried without a wait: the stops blocked now, none owed.
  StopsHeld();
  // Ends `wait`, granted or not: the stops blocked first; a Ctrl-Z noted
  // by then is owed; SIGTSTP's handling from before the wait back.
  explicit StopsHeld(StopsWaiting* wait);
  StopsHeld(StopsHeld&& other) noexcept;
  StopsHeld(const StopsHeld&) = delete;
  StopsHeld& operator=(const StopsHeld&) = delete;
  StopsHeld& operator=(StopsHeld&&) = delete;
  ~StopsHeld();

 private:
  sigset_t old_;       // the mask to put back
  bool owed_ = false;  // a Ctrl-Z noted as the wait ended
  bool mine_ = true;   // false once moved from
};

}  // namespace teller

#endif  // TELLER_STOPS_H_
