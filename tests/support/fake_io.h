// SPDX-License-Identifier: MIT
// A console platform for tests: scripted reads of standard input, scripted
// key presses, and a transcript of everything shown.
#ifndef TELLER_TESTS_FAKE_IO_H_
#define TELLER_TESTS_FAKE_IO_H_

#include <deque>
#include <functional>
#include <set>
#include <string>

#include "console.h"

namespace teller {

class FakeIo : public ConsoleIo {
 public:
  // Each string is what one read of standard input returns (a read asking
  // for fewer bytes gets the front of it, the rest comes next). After the
  // last one, reads return 0 (end of input).
  std::deque<std::string> reads;
  std::deque<int> keys;  // key presses; none left: -1
  // The reads (counted from 0) before which the program is stopped and
  // continued: such a read first returns kContinued.
  std::set<int> continued_before;
  // Runs at each key wait, before the key is taken: what another program
  // does while this one waits.
  std::function<void()> on_key;
  bool input_terminal = true;
  bool output_device = true;
  bool fail_writes = false;

  // Everything written to standard output, with "<CLS>" where the screen
  // was cleared, "<NL>" where a new line was put on the screen alone and
  // "<KEY>" where a key was taken.
  std::string transcript;
  std::string wire;  // the bytes of standard output alone
  int writes = 0;
  int key_waits = 0;
  int secret_reads = 0;  // reads made while echo was off

  long ReadInput(char* buf, size_t n) override;
  bool InputIsTerminal() override { return input_terminal; }
  void SetSecret(bool on) override { secret_ = on && input_terminal; }
  int ReadKey() override;
  bool WriteOutput(const char* buf, size_t n) override;
  bool OutputIsDevice() override { return output_device; }
  void ClearScreen() override { transcript += "<CLS>"; }
  void NewScreenLine() override { transcript += "<NL>"; }
  void ShowNotice(std::string_view text) override {
    transcript += "<NOTICE " + std::string(text) + ">";
  }
  void EraseNotice() override { transcript += "<ERASE>"; }

  // One read per line of `text`, as a terminal returns them.
  void TypeLines(const std::string& text);

 private:
  bool secret_ = false;
  int read_count_ = 0;
};

// The transcript with CR LF turned back into LF.
std::string Plain(const std::string& transcript);

}  // namespace teller

#endif  // TELLER_TESTS_FAKE_IO_H_
