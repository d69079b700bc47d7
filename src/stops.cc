// SPDX-License-Identifier: MIT
#include "stops.h"

#include <errno.h>

#include <atomic>
#include <initializer_list>

namespace teller {
namespace {

// Where a change is, for the handler (see the header's table).
enum State : sig_atomic_t { kNoLock, kWaiting, kHeld };

// Shared with the handler, so plain globals.
volatile sig_atomic_t g_state = kNoLock;
// Set by the handler while a lock is waited for; cleared as a wait begins
// and when the wait acts on it.
volatile sig_atomic_t g_stop_asked = 0;
// The terminal's part, set before the handler goes in; none without one.
StopHooks g_hooks = {nullptr, nullptr};

// The job-control signals held back while a lock is held.
sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
  return stops;
}

void BlockStops(sigset_t* old) {
  const sigset_t stops = StopSignals();
  sigprocmask(SIG_BLOCK, &stops, old);
}

// Stops the program here until it is continued, the terminal put back
// around the stop. Async-signal-safe, and keeps errno: it runs inside the
// handler as well as in the wait's own flow.
//
// The stop itself is the default action, raised while the default is in
// place: SIGTSTP unblocked first (the kernel blocks it while its handler
// runs), so the raise stops the program before it returns. Whatever was in
// place before (this handler, with the flags of the state it was put in
// for) is put back once continued; a Ctrl-Z between the two is one more
// default stop. In an orphaned process group the kernel drops the stop and
// the program goes on.
void StopHere() {
  const int saved_errno = errno;
  if (g_hooks.before) g_hooks.before();
  struct sigaction by_default = {}, ours;
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(SIGTSTP, &by_default, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stopped here until continued
  sigaction(SIGTSTP, &ours, nullptr);
  if (g_hooks.after) g_hooks.after();
  errno = saved_errno;
}

// The program's SIGTSTP handler, in every state but "held" (where SIGTSTP
// is blocked). While a lock is waited for it only takes note: the lock may
// have been granted just before, and a teller holding it must not stop.
// The note is acted on by the wait once its call is cut short (it is
// installed then without SA_RESTART); at any other time it stops the
// program at once, and is installed with SA_RESTART, so that a read or a
// write it cuts short goes on once the program is continued.
void OnStop(int) {
  if (g_state == kWaiting) {
    g_stop_asked = 1;
    return;
  }
  StopHere();
}

void Install(int flags, struct sigaction* old) {
  struct sigaction sa = {};
  sa.sa_handler = OnStop;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, old);
}

// Whether a Ctrl-Z noted while the stops were blocked still has to be acted
// on: not when another waits, blocked, to be delivered (one Ctrl-Z, one
// stop). Asked before the mask is put back.
bool StopStillOwed(bool noted) {
  sigset_t pending;
  return noted &&
         !(sigpending(&pending) == 0 && sigismember(&pending, SIGTSTP));
}

}  // namespace

void InstallStopHandler(const StopHooks& hooks) {
  struct sigaction found;
  if (sigaction(SIGTSTP, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
    return;
  }
  g_hooks = hooks;
  // A handler that runs once it is in place must see the hooks.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Install(SA_RESTART, nullptr);
}

StopsWaiting::StopsWaiting(int wakes) {
  g_stop_asked = 0;
  Install(0, &outside_);  // no SA_RESTART: the wait is cut short
  g_state = kWaiting;
  sigset_t waking;
  sigemptyset(&waking);
  sigaddset(&waking, SIGTSTP);
  if (wakes != 0) sigaddset(&waking, wakes);
  sigprocmask(SIG_UNBLOCK, &waking, &old_);
}

bool StopsWaiting::StopIfAsked() const {
  if (!g_stop_asked) return false;
  g_stop_asked = 0;
  if (outside_.sa_handler != SIG_IGN) StopHere();
  return true;
}

StopsHeld::StopsHeld() {
  BlockStops(&old_);
  g_state = kHeld;
}

StopsHeld::StopsHeld(StopsWaiting* wait) : old_(wait->old_) {
  BlockStops(nullptr);
  owed_ = g_stop_asked != 0;
  sigaction(SIGTSTP, &wait->outside_, nullptr);
  g_state = kHeld;
}

StopsHeld::StopsHeld(StopsHeld&& other) noexcept
    : old_(other.old_), owed_(other.owed_) {
  other.mine_ = false;
}

StopsHeld::~StopsHeld() {
  if (!mine_) return;
  const bool stop = StopStillOwed(owed_);
  g_state = kNoLock;
  sigprocmask(SIG_SETMASK, &old_, nullptr);
  if (stop) raise(SIGTSTP);
}

}  // namespace teller
