// SPDX-License-Identifier: MIT
#include "stops.h"

#include <initializer_list>

namespace teller {
namespace {

// The job-control signals held back while a lock is held.
sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
  return stops;
}

// Set by the handler that is in place only while a lock is waited for.
volatile sig_atomic_t g_stop_asked = 0;
void OnStopWhileWaiting(int) { g_stop_asked = 1; }

// Whether a Ctrl-Z noted while the stops were blocked still has to be acted
// on: not when another waits, blocked, to be delivered (one Ctrl-Z, one
// stop). Asked before the mask is put back.
bool StopStillOwed(bool noted) {
  sigset_t pending;
  return noted &&
         !(sigpending(&pending) == 0 && sigismember(&pending, SIGTSTP));
}

}  // namespace

void BlockStops(sigset_t* old) {
  const sigset_t stops = StopSignals();
  sigprocmask(SIG_BLOCK, &stops, old);
}

void CatchStopsWhileWaiting(struct sigaction* ours, struct sigaction* outside) {
  g_stop_asked = 0;
  *ours = {};
  ours->sa_handler = OnStopWhileWaiting;
  sigemptyset(&ours->sa_mask);
  sigaction(SIGTSTP, ours, outside);
}

bool StopNoted() { return g_stop_asked != 0; }
void ClearStopNoted() { g_stop_asked = 0; }

void StopNow(const struct sigaction& outside, const struct sigaction& ours) {
  if (outside.sa_handler == SIG_IGN) return;
  if (outside.sa_handler != SIG_DFL) {
    outside.sa_handler(SIGTSTP);
  } else {
    sigaction(SIGTSTP, &outside, nullptr);
    raise(SIGTSTP);  // stopped here until continued
  }
  sigaction(SIGTSTP, &ours, nullptr);
}

void LetStopsGo(const sigset_t& old, bool owed) {
  const bool stop = StopStillOwed(owed);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (stop) raise(SIGTSTP);
}

}  // namespace teller
