#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace teller {
namespace {

// Shared with the signal handlers, so plain globals.
struct termios g_found;  // the settings at start-up
struct termios g_mode;   // the changed mode while one is in force
volatile sig_atomic_t g_changed = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr char kClear[] = "\x1b[H\x1b[2J";
constexpr int kEscape = 27;
constexpr int kSequenceWaitMs = 30;

void SetAttr(const struct termios& t) {
  while (tcsetattr(STDIN_FILENO, TCSANOW, &t) < 0 && errno == EINTR) {
  }
}

void ChangeMode(const struct termios& t) {
  g_mode = t;
  g_changed = 1;
  SetAttr(t);
}

void RestoreMode() {
  if (!g_changed) return;
  SetAttr(g_found);
  g_changed = 0;
}

void OnEndingSignal(int sig) {
  if (g_changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_found);
  signal(sig, SIG_DFL);
  raise(sig);  // pending until the handler returns, then ends the program
}

void Install(int sig, void (*handler)(int), int flags) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void OnStop(int sig) {
  int saved_errno = errno;
  bool changed = g_changed;
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_found);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);  // stopped here until continued
  Install(sig, OnStop, SA_RESTART);
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &g_mode);
  errno = saved_errno;
}

// One byte from the terminal, waiting at most `ms` milliseconds (-1: no
// limit). -1 when none came.
int ReadByte(int ms) {
  if (ms >= 0) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return -1;
  }
  unsigned char c;
  ssize_t got;
  while ((got = read(STDIN_FILENO, &c, 1)) < 0 && errno == EINTR) {
  }
  return got == 1 ? c : -1;
}

// After an ESC: swallows the rest of a cursor or function key sequence.
void SkipSequence() {
  int c = ReadByte(kSequenceWaitMs);
  if (c == 'O') {
    ReadByte(kSequenceWaitMs);
  } else if (c == '[') {
    for (int i = 0; i < 32; ++i) {
      c = ReadByte(kSequenceWaitMs);
      if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
    }
  }
}

bool IsCharDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

PosixIo::PosixIo()
    : input_tty_(tcgetattr(STDIN_FILENO, &g_found) == 0),
      output_tty_(isatty(STDOUT_FILENO) == 1),
      output_device_(IsCharDevice(STDOUT_FILENO)) {
  // A closed pipe on standard output is a failed write, not the end.
  signal(SIGPIPE, SIG_IGN);
  if (!input_tty_) return;
  for (int sig : kEndingSignals) Install(sig, OnEndingSignal, 0);
  Install(SIGTSTP, OnStop, SA_RESTART);
}

PosixIo::~PosixIo() {
  RestoreMode();
  if (screen_fd_ >= 0) close(screen_fd_);
}

long PosixIo::ReadInput(char* buf, size_t n) {
  ssize_t got;
  while ((got = read(STDIN_FILENO, buf, n)) < 0 && errno == EINTR) {
  }
  return static_cast<long>(got);
}

void PosixIo::SetSecret(bool on) {
  if (!input_tty_) return;
  if (!on) {
    RestoreMode();
    return;
  }
  struct termios t = g_found;
  t.c_lflag &= static_cast<tcflag_t>(~ECHO);
  t.c_lflag |= ECHONL;
  ChangeMode(t);
}

int PosixIo::ReadKey() {
  if (!input_tty_) {
    unsigned char c;
    ssize_t got;
    while ((got = read(STDIN_FILENO, &c, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 ? c : -1;
  }
  struct termios raw = g_found;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= static_cast<tcflag_t>(~IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ChangeMode(raw);
  int c = ReadByte(-1);
  if (c == kEscape) {
    SkipSequence();
    c = 0;  // like the first code of a two-code key
  }
  RestoreMode();
  return c;
}

bool PosixIo::WriteOutput(const char* buf, size_t n) {
  return WriteAll(STDOUT_FILENO, buf, n);
}

void PosixIo::ClearScreen() {
  if (output_tty_) {
    WriteAll(STDOUT_FILENO, kClear, sizeof kClear - 1);
    return;
  }
  if (screen_fd_ == -2) {
    screen_fd_ = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (screen_fd_ >= 0) WriteAll(screen_fd_, kClear, sizeof kClear - 1);
}

}  // namespace teller
