// SPDX-License-Identifier: MIT
// Job control around the lock file: a teller stopped with Ctrl-Z (SIGTSTP)
// must never keep the others waiting, and one Ctrl-Z is one stop.
//
// What a Ctrl-Z does in each state of a change:
//   no lock:  whatever the program has in place for it (the terminal's
//             handler, which puts the terminal back first, or the default
//             stop); this unit is not involved.
//   waiting:  the wait's own handler notes it (CatchStopsWhileWaiting), and
//             the wait acts on it at once with StopNow: it holds nothing.
//   held:     nothing yet: SIGTSTP, SIGTTIN and SIGTTOU are blocked
//             (BlockStops) from the moment the wait ends.
//   let go:   LetStopsGo puts the mask back; a Ctrl-Z noted as the wait
//             ended is raised then, once, unless the kernel holds one
//             pending, which the mask delivers instead.
#ifndef TELLER_STOPS_H_
#define TELLER_STOPS_H_

#include <signal.h>

namespace teller {

// Blocks the job-control signals, SIGTSTP, SIGTTIN and SIGTTOU; *old (when
// not null): the mask from before.
void BlockStops(sigset_t* old);

// Puts in place the handler that notes a Ctrl-Z while a lock is waited for
// (no SA_RESTART: the wait is cut short), the note cleared first; *ours: it,
// *outside: what was in place before, for StopNow and for putting back.
void CatchStopsWhileWaiting(struct sigaction* ours, struct sigaction* outside);

// Whether a Ctrl-Z was noted since the handler went in or the note was last
// cleared.
bool StopNoted();
void ClearStopNoted();

// What a Ctrl-Z noted while waiting does: what the program had in place for
// it (`outside`: its handler is called, or the default stop is raised, or
// nothing when ignored), then `ours` back in place.
void StopNow(const struct sigaction& outside, const struct sigaction& ours);

// Puts back the mask `old` once a lock is let go (or never granted), the
// stop noted as the wait ended (`owed`) raised after it, once: not when
// another SIGTSTP is already pending, blocked, to be delivered by the mask.
void LetStopsGo(const sigset_t& old, bool owed);

}  // namespace teller

#endif  // TELLER_STOPS_H_
