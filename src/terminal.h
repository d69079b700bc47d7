// SPDX-License-Identifier: MIT
// The console platform on Linux: file descriptors 0 and 1, and the terminal
// when there is one.
//
// Terminal modes are changed only for the length of one key wait (canonical
// mode, echo and signal keys off), one secret line (echo off, the Enter
// still echoed) or one notice (echo off). The settings found at start-up are
// put back after each, on exit, before the program stops by SIGTSTP, and before
// it ends by any signal it can catch whose default action ends a process
// (SIGKILL cannot be caught; SIGSTOP leaves the mode in force while stopped).
//
// After a stop by SIGTSTP (Ctrl-Z) and `fg`, a read of a line at a terminal
// returns kContinued, so that the prompt is shown again; a key wait shows
// nothing and waits on. Nothing typed ahead is dropped.
//
// A key is one key press: one byte, a UTF-8 character of several bytes, or
// an escape sequence. Standard input left non-blocking is waited on with
// poll, at a terminal and on a pipe.
#ifndef TELLER_TERMINAL_H_
#define TELLER_TERMINAL_H_

#include "console.h"

namespace teller {

// Opens /dev/null onto each of standard input, output and error that is
// closed, so that no file the program opens later takes one of their
// numbers (a data file taken for standard output would be written the
// dialogue). To be called before any file is opened. Sets
// `*output_was_closed` when standard output was closed; false when a closed
// one could not be held.
bool HoldStandardFiles(bool* output_was_closed);

class PosixIo : public ConsoleIo {
 public:
  PosixIo();
  PosixIo(const PosixIo&) = delete;
  PosixIo& operator=(const PosixIo&) = delete;
  ~PosixIo() override;

  long ReadInput(char* buf, size_t n) override;
  bool InputIsTerminal() override { return input_tty_; }
  void SetSecret(bool on) override;
  int ReadKey() override;
  bool WriteOutput(const char* buf, size_t n) override;
  bool OutputIsDevice() override { return output_device_; }
  void ClearScreen() override;
  void NewScreenLine() override;
  void ShowNotice(std::string_view text) override;
  void EraseNotice() override;
  // Whether a write to standard output has failed: the dialogue's, or the
  // screen's where standard output is the terminal.
  bool OutputFailed() const { return output_failed_; }

 private:
  // Writes `text` to the screen: standard output when it is a terminal,
  // otherwise the controlling terminal, if there is one.
  void ToScreen(const char* text, size_t n);

  bool input_tty_;
  bool output_tty_;
  bool output_device_;
  bool plain_screen_;   // TERM unset, empty or "dumb": no escape sequences
  int screen_fd_ = -2;  // the controlling terminal; -2: not yet looked for
  size_t notice_ = 0;   // the length of the notice on the screen
  // A byte read past the end of a key (the first of the next key press, or
  // of what follows it), handed to the next key wait or read; -1: none.
  int next_ = -1;
  // A write to standard output has failed.
  bool output_failed_ = false;
};

}  // namespace teller

#endif  // TELLER_TERMINAL_H_
