// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "retry.h"
#include "stops.h"

namespace teller {
namespace {

// Shared with the signal handlers, so plain globals.
struct termios g_at_start;  // the settings found at start-up
struct termios g_mode;      // the changed mode while one is in force
volatile sig_atomic_t g_changed = 0;
// Set when the program continues after a stop by SIGTSTP; cleared when the
// screen is written, which then shows what is current.
volatile sig_atomic_t g_continued = 0;

// Signals whose default action ends the process, sent from outside or by a
// timer or limit. One the program was started with ignored stays ignored.
constexpr int kEndingSignals[] = {
    SIGINT,    SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals a fault of the program itself raises. The kernel ends the program
// on a real fault even when the signal is ignored, so these are always
// caught. SIGXFSZ and SIGPIPE are not here: the program ignores both.
constexpr int kFaultSignals[] = {SIGABRT, SIGBUS,  SIGFPE, SIGILL,
                                 SIGSEGV, SIGTRAP, SIGSYS};
// A stack overflow is a SIGSEGV with no stack left to run a handler on.
alignas(16) char g_signal_stack[64 * 1024];

constexpr char kClear[] = "\x1b[H\x1b[2J";
constexpr int kEscape = 27;
constexpr int kSequenceWaitMs = 30;

// TCSANOW, not TCSAFLUSH: keys typed ahead stay queued, so a key pressed
// before a key wait began still ends it, and a line typed ahead still
// reaches the next entry.
void SetAttr(const struct termios& t) {
  RetryOnSignal([&] { return tcsetattr(STDIN_FILENO, TCSANOW, &t); });
}

void ChangeMode(const struct termios& t) {
  g_mode = t;
  // A handler that sees the flag must see the whole mode.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_changed = 1;
  SetAttr(t);
}

void RestoreMode() {
  if (!g_changed) return;
  SetAttr(g_at_start);
  g_changed = 0;
}

// Runs on any stack, at any point of the program: only async-signal-safe
// calls. For a fault the raised signal is delivered as the handler returns,
// before the faulting instruction runs again.
void OnEndingSignal(int sig) {
  if (g_changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_at_start);
  signal(sig, SIG_DFL);
  raise(sig);  // pending until the handler returns, then ends the program
}

void Install(int sig, void (*handler)(int), int flags,
             bool keep_ignored = true) {
  struct sigaction old;
  if (keep_ignored && sigaction(sig, nullptr, &old) == 0 &&
      old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void InstallEndingHandlers() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t ours = {};
    ours.ss_sp = g_signal_stack;
    ours.ss_size = sizeof g_signal_stack;
    sigaltstack(&ours, nullptr);
  }
  for (int sig : kEndingSignals) Install(sig, OnEndingSignal, SA_ONSTACK);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    Install(sig, OnEndingSignal, SA_ONSTACK);
  }
  for (int sig : kFaultSignals) {
    Install(sig, OnEndingSignal, SA_ONSTACK, /*keep_ignored=*/false);
  }
}

// The terminal's part in a stop by SIGTSTP (StopHooks), run inside the stop
// handler: async-signal-safe calls only, errno free to change. While the
// program is stopped the terminal is as it was at start-up; once it is
// continued the mode that was in force is set again (when one was), and
// the next read of a line shows its prompt again (g_continued).
volatile sig_atomic_t g_changed_at_stop = 0;  // a mode was in force

void BeforeStop() {
  g_changed_at_stop = g_changed;
  if (g_changed_at_stop) tcsetattr(STDIN_FILENO, TCSANOW, &g_at_start);
}

void AfterStop() {
  if (g_changed_at_stop) tcsetattr(STDIN_FILENO, TCSANOW, &g_mode);
  g_continued = 1;
}

// At a terminal: waits until standard input has something to read. True,
// without waiting on, once the program has been stopped and continued since
// the screen was last written. SIGTSTP is let through only inside ppoll, so
// a stop either comes before the flag is looked at or ends the wait.
bool AwaitInputOrContinue() {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_BLOCK, &stop, &old);
  bool continued = false;
  for (;;) {
    if (g_continued) {
      g_continued = 0;
      continued = true;
      break;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &old) >= 0 || errno != EINTR) break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return continued;
}

// Waits until `fd` is ready for `events` or `ms` milliseconds have passed
// (-1: no limit). False on a timeout or an error.
bool Await(int fd, short events, int ms) {
  struct pollfd p = {fd, events, 0};
  const int r = RetryOnSignal([&] { return poll(&p, 1, ms); });
  return r > 0 && (p.revents & (events | POLLHUP)) != 0;
}

// read(2) that waits when standard input was left non-blocking by an
// earlier program: EAGAIN is only "not yet", never the end of input.
ssize_t ReadWaiting(void* buf, size_t n) {
  for (;;) {
    ssize_t got = read(STDIN_FILENO, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!Await(STDIN_FILENO, POLLIN, -1)) return -1;
  }
}

// One byte of standard input, waiting at most `ms` milliseconds (-1: no
// limit). -1 when none came or the input has ended.
int ReadByte(int ms) {
  if (ms >= 0 && !Await(STDIN_FILENO, POLLIN, ms)) return -1;
  unsigned char c;
  return ReadWaiting(&c, 1) == 1 ? c : -1;
}

// How many continuation bytes a UTF-8 lead byte announces; 0 for a byte
// that begins no character of several bytes.
int Continuations(int lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// After the first byte of a key: takes the continuation bytes it announces
// that are there or come within the sequence window. Returns a byte read
// that is not one of them (the next key's), or -1.
int TakeRestOfCharacter(int lead) {
  for (int i = Continuations(lead); i > 0; --i) {
    int c = ReadByte(kSequenceWaitMs);
    if (c < 0) return -1;
    if ((c & 0xC0) != 0x80) return c;
  }
  return -1;
}

// After an ESC: swallows the rest of a cursor or function key sequence, or
// the character of an Alt chord. Returns a byte read past the key, or -1.
int SkipSequence() {
  int c = ReadByte(kSequenceWaitMs);
  if (c == 'O') {
    ReadByte(kSequenceWaitMs);
  } else if (c == '[') {
    for (int i = 0; i < 32; ++i) {
      c = ReadByte(kSequenceWaitMs);
      if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
    }
  } else if (c >= 0) {
    return TakeRestOfCharacter(c);
  }
  return -1;
}

// A terminal named by TERM that takes no escape sequences: none named, or
// "dumb" (as Emacs's shell buffers and some editors' consoles are).
bool IsPlainTerminal(const char* term) {
  return term == nullptr || *term == '\0' || strcmp(term, "dumb") == 0;
}

bool IsCharDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Standard output at a terminal is often the same open file as standard
// input, so it may have been left non-blocking too.
bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && Await(fd, POLLOUT, -1)) {
        continue;
      }
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool HoldStandardFiles(bool* output_was_closed) {
  *output_was_closed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) *output_was_closed = true;
    // The lowest free number: `fd`, since those below it are open.
    const int null = RetryOnSignal([fd] {
      return open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    });
    if (null != fd) {
      if (null >= 0) close(null);
      return false;
    }
  }
  return true;
}

PosixIo::PosixIo()
    : input_tty_(tcgetattr(STDIN_FILENO, &g_at_start) == 0),
      output_tty_(isatty(STDOUT_FILENO) == 1),
      output_device_(IsCharDevice(STDOUT_FILENO)),
      plain_screen_(IsPlainTerminal(getenv("TERM"))) {
  // A closed pipe on standard output is a failed write, not the end.
  signal(SIGPIPE, SIG_IGN);
  if (!input_tty_) return;
  InstallEndingHandlers();
  InstallStopHandler({BeforeStop, AfterStop});
}

PosixIo::~PosixIo() {
  RestoreMode();
  if (screen_fd_ >= 0) close(screen_fd_);
}

long PosixIo::ReadInput(char* buf, size_t n) {
  if (next_ >= 0 && n > 0) {  // typed during a key wait: a read of its own
    buf[0] = static_cast<char>(next_);
    next_ = -1;
    return 1;
  }
  // A prompt on the screen may have been written over while the program
  // was stopped; with the output elsewhere there is none to show again.
  if (input_tty_ && output_tty_ && AwaitInputOrContinue()) return kContinued;
  return static_cast<long>(ReadWaiting(buf, n));
}

void PosixIo::SetSecret(bool on) {
  if (!input_tty_) return;
  if (!on) {
    RestoreMode();
    return;
  }
  struct termios t = g_at_start;
  t.c_lflag &= static_cast<tcflag_t>(~ECHO);
  t.c_lflag |= ECHONL;
  ChangeMode(t);
}

int PosixIo::ReadKey() {
  if (next_ >= 0) {
    int c = next_;
    next_ = -1;
    return c;
  }
  if (!input_tty_) {
    int c = ReadByte(-1);
    if (c >= 0) next_ = TakeRestOfCharacter(c);
    return c;
  }
  struct termios raw = g_at_start;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ChangeMode(raw);
  int c = ReadByte(-1);
  if (c == kEscape) {
    next_ = SkipSequence();
    c = 0;  // like the first code of a two-code key
  } else if (c >= 0) {
    next_ = TakeRestOfCharacter(c);
  }
  RestoreMode();
  return c;
}

bool PosixIo::WriteOutput(const char* buf, size_t n) {
  if (output_tty_) g_continued = 0;  // before: a stop after it is seen
  if (WriteAll(STDOUT_FILENO, buf, n)) return true;
  output_failed_ = true;
  return false;
}

// The screen only: with standard output redirected this goes to the
// controlling terminal, so the file or pipe never holds it, and without a
// terminal it goes nowhere.
void PosixIo::ToScreen(const char* text, size_t n) {
  if (output_tty_) {
    g_continued = 0;
    if (!WriteAll(STDOUT_FILENO, text, n)) output_failed_ = true;
    return;
  }
  if (screen_fd_ == -2) {
    screen_fd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (screen_fd_ >= 0) WriteAll(screen_fd_, text, n);
}

// A terminal that takes no escape sequences would show them as text, so it
// is not cleared at all.
void PosixIo::ClearScreen() {
  if (!plain_screen_) ToScreen(kClear, sizeof kClear - 1);
}

void PosixIo::NewScreenLine() { ToScreen("\r\n", 2); }

void PosixIo::ShowNotice(std::string_view text) {
  if (input_tty_) {
    struct termios quiet = g_at_start;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ChangeMode(quiet);
  }
  notice_ = text.size();
  ToScreen(text.data(), text.size());
}

// Backspaces, blanks and backspaces again: every terminal takes them, and
// the cursor ends where the notice began (a notice that fits on the line).
void PosixIo::EraseNotice() {
  std::string erase(notice_, '\b');
  erase.append(notice_, ' ');
  erase.append(notice_, '\b');
  ToScreen(erase.data(), erase.size());
  notice_ = 0;
  if (!input_tty_) return;
  RetryOnSignal([] { return tcflush(STDIN_FILENO, TCIFLUSH); });
  RestoreMode();
}

}  // namespace teller
