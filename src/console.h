// SPDX-License-Identifier: MIT
// The teller console: everything the program shows and every entry it reads.
//
// Output goes through one stream with a 512-byte pending buffer that is
// written out after every insertion when standard output is a character
// device, and otherwise only when it fills, when `cin` starts an entry (the
// tie) and at exit. Every LF goes out as CR LF.
//
// Input runs through two readers with buffers of their own over the same
// standard input: `Reader` (parsed entries: numbers, amounts, words, single
// characters) and `LineReader` (whole lines). What one has taken in the other
// never sees. Key waits read the keyboard directly, past both buffers.
#ifndef TELLER_CONSOLE_H_
#define TELLER_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace teller {

// The platform under the console. `PosixIo` (terminal.h) is the real one;
// tests substitute scripted input and captured output.
class ConsoleIo {
 public:
  virtual ~ConsoleIo() = default;
  // What ReadInput returns when, at a terminal, the program was stopped
  // (Ctrl-Z) and continued while it waited: nothing was read, and the
  // screen may have been written over meanwhile.
  static constexpr long kContinued = -2;
  // One read of standard input, at most `n` bytes (at a terminal: one line).
  // Returns the count, 0 at end of input, -1 on an error, or kContinued.
  virtual long ReadInput(char* buf, size_t n) = 0;
  virtual bool InputIsTerminal() = 0;
  // While set, reads of standard input at a terminal do not echo.
  virtual void SetSecret(bool on) = 0;
  // One key press, past every buffer; -1 when no key can come.
  virtual int ReadKey() = 0;
  // Hands bytes to standard output; false unless all of them were written.
  virtual bool WriteOutput(const char* buf, size_t n) = 0;
  virtual bool OutputIsDevice() = 0;
  virtual void ClearScreen() = 0;
  // Moves the terminal's cursor to the start of a new line: on the screen
  // only, as ClearScreen, never into redirected output.
  virtual void NewScreenLine() = 0;
  // Shows `text` (one short line, no line end) at the cursor, on the screen
  // only, as ClearScreen. Until EraseNotice, keys typed at a terminal are
  // not echoed.
  virtual void ShowNotice(std::string_view text) = 0;
  // Takes the notice off the screen again, the cursor back where it was,
  // and at a terminal drops every key typed and not yet read: they were
  // typed at a notice, not at what comes next. Input from a file or a pipe
  // is never dropped.
  virtual void EraseNotice() = 0;
};

// How an entry went.
enum class Entry {
  kOk,       // the variable holds the entry
  kTooLong,  // read a word / read a line: the field holds a cut-off prefix
  kFailed,   // the text cannot be read as asked; the variable is unchanged
  kEnded,    // input has ended; the variable is unchanged (a word: empty)
};

// The output stream `cout`.
class Output {
 public:
  static constexpr size_t kBufferSize = 512;

  explicit Output(ConsoleIo* io);
  void Insert(std::string_view text);
  // Hands the pending text to standard output.
  void Flush();
  bool bad() const { return bad_; }

  // The prompt of an entry is what was shown since the previous entry
  // began, or since the screen was last cleared: BeginEntry takes it as the
  // prompt of the entry that begins, NoteClear notes a clearing, and
  // ShowPromptAgain shows the prompt of the entry under way again, the
  // clearing included (as after the program is continued at a terminal).
  // Only the first kBufferSize bytes of a prompt are kept.
  void BeginEntry();
  void NoteClear();
  void ShowPromptAgain();

 private:
  // A prompt, as the screen shows it from where it began.
  struct Prompt {
    bool after_clear = false;
    size_t len = 0;
    char text[kBufferSize];
  };

  // Writes `text` to standard output, each LF as CR LF.
  void Write(const char* text, size_t n);

  ConsoleIo* io_;
  bool unit_buffered_;  // written out after every insertion
  bool bad_ = false;
  size_t len_ = 0;
  char buf_[kBufferSize];
  Prompt shown_;   // since the entry under way began
  Prompt prompt_;  // of the entry under way
};

// Standard input as both readers see it: CRs dropped, byte 26 or an empty
// read ends it for good.
class ConsoleInput {
 public:
  static constexpr size_t kReadSize = 512;
  // `screen` shows the prompt again when the program is continued while a
  // read waits.
  ConsoleInput(ConsoleIo* io, Output* screen) : io_(io), screen_(screen) {}
  // Fills `buf` with one read; returns the count, 0 once the input has ended.
  size_t Fill(char* buf, size_t cap);
  bool ended() const { return ended_; }
  ConsoleIo* io() const { return io_; }
  Output* screen() const { return screen_; }

 private:
  ConsoleIo* io_;
  Output* screen_;
  bool ended_ = false;
};

// The formatted reader `cin`, tied to the output stream.
class Reader {
 public:
  Reader(ConsoleInput* in, Output* tie) : in_(in), tie_(tie) {}

  // A 16-bit whole number, as ScanNumber (numbers.h) reads it.
  Entry Number(int16_t* value);
  // An amount, as ScanAmount (amounts.h) reads it.
  Entry Amount(double* value);
  // Characters up to the next white space. At most `cap - 1` are stored, then
  // a NUL; a longer word is consumed whole and reported as kTooLong. With
  // `secret`, a terminal does not echo the line read for it.
  Entry Word(char* dst, size_t cap, bool secret = false);
  // The first non-white character.
  Entry Char(char* c);

  // After a failed entry while input goes on: drops the rest of the line and
  // clears the failure so the next entry reads afresh.
  void Recover();

  bool ended() const { return eof_; }
  // What is buffered and not yet consumed.
  std::string_view Pending() const {
    return std::string_view(buf_ + pos_, len_ - pos_);
  }
  bool failed() const { return fail_ || eof_; }

  // The cursor (cursor.h) the scanners read entries through.
  int Peek();
  void Take() { ++pos_; }

 private:
  // The common start of every entry. False when the entry reads nothing.
  bool Start();
  Entry Failure() const;

  ConsoleInput* in_;
  Output* tie_;
  bool eof_ = false;
  bool fail_ = false;
  bool secret_ = false;
  size_t pos_ = 0;
  size_t len_ = 0;
  char buf_[ConsoleInput::kReadSize];
};

// The line reader `stdin`.
class LineReader {
 public:
  explicit LineReader(ConsoleInput* in) : in_(in) {}
  // Characters up to a line feed (consumed, not stored). At most `cap - 1`
  // bytes are stored; the rest of a longer line is consumed and kTooLong
  // returned. Where that cut splits a UTF-8 character (the line goes on with
  // its continuation bytes), the character's first byte becomes the NUL and
  // the bytes behind it stay as the cut left them; bytes that are not UTF-8
  // are cut where they stand. At end of input before any character, the
  // field is left as it was.
  Entry Line(char* dst, size_t cap);
  // Drops what is buffered, when standard input is a terminal.
  void Discard();

 private:
  int Get();
  ConsoleInput* in_;
  size_t pos_ = 0;
  size_t len_ = 0;
  char buf_[ConsoleInput::kReadSize];
};

// The whole console over one platform.
class Console {
 public:
  explicit Console(ConsoleIo* io)
      : io_(io), out(io), input(io, &out), cin(&input, &out), lines(&input) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // True once either reader has met the end of input (or a byte 26): no key
  // can come any more, but the formatted reader may still hold entries.
  bool InputEnded() const { return input.ended() || cin.ended(); }
  ConsoleIo* io() const { return io_; }

 private:
  ConsoleIo* io_;

 public:
  Output out;
  ConsoleInput input;  // the bytes both readers take in
  Reader cin;
  LineReader lines;
};

// The process's one console, which every console operation below talks to:
// main installs one over PosixIo before the menu starts; a test installs one
// over a scripted ConsoleIo (tests/support/fake_io.h). Nothing works before
// one is installed.
Console& TheConsole();
void InstallConsole(Console* console);

// The console operations, on the installed console.
void ShowText(std::string_view text);
// A text that came from the data file (a holder's name), which anyone who
// can write the file may have filled: each byte 0-8, 10-31 and 127 is shown
// as '?', so that no stored byte can move the cursor or drive the terminal.
// Tab and bytes 128-255 are shown as they are. The text is not changed.
void ShowStoredText(std::string_view text);
void ShowNumber(int16_t n);
void ShowAmount(double amount);
void ClearScreen();
// A notice shown while the program keeps the user waiting, and its end
// (ConsoleIo::ShowNotice, EraseNotice).
void ShowNotice(std::string_view text);
void EraseNotice();
// At the end of the program: hands what is pending to standard output, and
// when the input ended at a terminal (Ctrl-D), leaves the cursor at the start
// of a new line, so that the shell's prompt does not follow the menu's.
void FinishScreen();
Entry ReadNumber(int16_t& n);
Entry ReadAmount(double& amount);
template <size_t N>
Entry ReadWord(char (&field)[N]) {
  return TheConsole().cin.Word(field, N);
}
// A password or PIN: as ReadWord, without echo at a terminal.
template <size_t N>
Entry ReadSecret(char (&field)[N]) {
  return TheConsole().cin.Word(field, N, true);
}
Entry ReadChar(char& c);
template <size_t N>
Entry ReadLine(char (&field)[N]) {
  return TheConsole().lines.Line(field, N);
}
void DiscardLine();
// Waits for one key; returns at once when input has ended. Returns the code,
// or -1 when no key was read.
int WaitKey();
// Whether standard input is a terminal (a person typing, not a script).
bool InputIsTerminal();
// See Reader::Recover.
void RecoverEntry();
// True once the formatted reader has met the end of input: every later
// ReadNumber, ReadAmount, ReadWord, ReadSecret and ReadChar reads nothing.
// The line reader meeting the end does not count: what the formatted reader
// took in before is still read and used.
bool EntriesEnded();

}  // namespace teller

#endif  // TELLER_CONSOLE_H_
