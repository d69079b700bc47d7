// SPDX-License-Identifier: MIT
#include "console.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "amounts.h"
#include "numbers.h"

namespace teller {
namespace {

Console* g_console = nullptr;

bool IsSpace(int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // 9 to 13 and the blank
}

// How many bytes the UTF-8 character that `lead` begins has, or 0 when
// `lead` begins none of several bytes (ASCII, a continuation byte, a byte
// never used).
int CharacterLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `c` may stand at position `i` (1 to 3) of a character begun by
// `lead`: a continuation byte, and for the second byte one that makes no
// overlong form, no surrogate and nothing past U+10FFFF.
bool ContinuesCharacter(unsigned char lead, size_t i, unsigned char c) {
  if ((c & 0xC0) != 0x80) return false;
  if (i != 1) return true;
  switch (lead) {
    case 0xE0:
      return c >= 0xA0;
    case 0xED:
      return c <= 0x9F;
    case 0xF0:
      return c >= 0x90;
    case 0xF4:
      return c <= 0x8F;
    default:
      return true;
  }
}

// Fills a text field of `cap` bytes: at most cap - 1 bytes, then a NUL; the
// bytes beyond are counted as too many and dropped. With `whole_characters`,
// a cut that splits a UTF-8 character (the bytes dropped go on with its
// continuation bytes) moves the NUL to where that character began; the
// bytes behind that NUL stay as the cut at cap - 1 left them.
class FieldWriter {
 public:
  // `dst` holds `cap` bytes, at least one (for the NUL).
  FieldWriter(char* dst, size_t cap, bool whole_characters = false)
      : dst_(dst), cap_(cap), whole_characters_(whole_characters) {
    assert(dst != nullptr && cap > 0);
  }
  void Put(int c) {
    if (n_ + 1 < cap_) {
      dst_[n_++] = static_cast<char>(c);
      return;
    }
    if (dropped_count_ < sizeof dropped_) {
      dropped_[dropped_count_] = static_cast<unsigned char>(c);
    }
    ++dropped_count_;
  }
  Entry Finish() {
    dst_[n_] = '\0';
    if (dropped_count_ == 0) return Entry::kOk;
    if (whole_characters_) dst_[SplitCharacterStart()] = '\0';
    return Entry::kTooLong;
  }

 private:
  // The byte `i` of the text as typed: stored, or among the first dropped
  // (0 past those, which the callers never ask for).
  unsigned char At(size_t i) const {
    if (i < n_) return static_cast<unsigned char>(dst_[i]);
    const size_t d = i - n_;
    return d < sizeof dropped_ ? dropped_[d] : 0;
  }
  // Where the character split by the cut begins, or n_ when the cut splits
  // none.
  size_t SplitCharacterStart() const {
    const size_t known = n_ + std::min(dropped_count_, sizeof dropped_);
    for (size_t back = 1; back < sizeof dropped_ + 1 && back <= n_; ++back) {
      const size_t start = n_ - back;
      const unsigned char lead = At(start);
      const size_t len = static_cast<size_t>(CharacterLength(lead));
      if (len == 0) {
        if ((lead & 0xC0) == 0x80) continue;  // look further back
        return n_;
      }
      if (len <= back || start + len > known) return n_;
      for (size_t i = 1; i < len; ++i) {
        if (!ContinuesCharacter(lead, i, At(start + i))) return n_;
      }
      return start;
    }
    return n_;
  }

  char* dst_;
  size_t cap_;
  bool whole_characters_;
  size_t n_ = 0;
  unsigned char dropped_[3] = {};  // the first bytes dropped
  size_t dropped_count_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- output

Output::Output(ConsoleIo* io) : io_(io), unit_buffered_(io->OutputIsDevice()) {}

void Output::Insert(std::string_view text) {
  const size_t kept = std::min(text.size(), kBufferSize - shown_.len);
  std::copy_n(text.data(), kept, shown_.text + shown_.len);
  shown_.len += kept;
  for (char c : text) {
    if (len_ == kBufferSize) Flush();
    buf_[len_++] = c;
  }
  if (unit_buffered_) Flush();
}

void Output::Flush() {
  if (len_ == 0) return;
  Write(buf_, len_);
  len_ = 0;
}

void Output::Write(const char* text, size_t n) {
  if (bad_ || n == 0) return;
  assert(n <= kBufferSize);
  char wire[2 * kBufferSize];
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') wire[w++] = '\r';
    wire[w++] = text[i];
  }
  if (!io_->WriteOutput(wire, w)) bad_ = true;
}

void Output::BeginEntry() {
  prompt_ = shown_;
  shown_.after_clear = false;
  shown_.len = 0;
}

void Output::NoteClear() {
  shown_.after_clear = true;
  shown_.len = 0;
}

// The clearing and the prompt go out as they did the first time; nothing
// of it counts as shown for the next prompt.
void Output::ShowPromptAgain() {
  Flush();
  if (prompt_.after_clear) io_->ClearScreen();
  Write(prompt_.text, prompt_.len);
}

// ----------------------------------------------------------------- input

size_t ConsoleInput::Fill(char* buf, size_t cap) {
  cap = std::min(cap, kReadSize);
  while (!ended_) {
    long got = io_->ReadInput(buf, cap);
    if (got == ConsoleIo::kContinued) {
      screen_->ShowPromptAgain();
      continue;
    }
    if (got <= 0) {
      ended_ = true;
      break;
    }
    size_t kept = 0;
    for (long i = 0; i < got; ++i) {
      char c = buf[i];
      if (c == '\r') continue;
      if (c == 26) {  // Ctrl-Z: what came before it is the last input
        ended_ = true;
        break;
      }
      buf[kept++] = c;
    }
    if (kept > 0) return kept;
  }
  return 0;
}

int Reader::Peek() {
  if (pos_ == len_) {
    if (eof_) return -1;
    if (secret_) in_->io()->SetSecret(true);
    len_ = in_->Fill(buf_, sizeof buf_);
    if (secret_) in_->io()->SetSecret(false);
    pos_ = 0;
    if (len_ == 0) {
      eof_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buf_[pos_]);
}

bool Reader::Start() {
  if (failed()) return false;
  tie_->Flush();
  tie_->BeginEntry();
  for (;;) {
    int c = Peek();
    if (c < 0) {
      fail_ = true;
      return false;
    }
    if (!IsSpace(c)) return true;
    Take();
  }
}

Entry Reader::Failure() const { return eof_ ? Entry::kEnded : Entry::kFailed; }

Entry Reader::Number(int16_t* value) {
  if (!Start()) return Failure();
  NumberScan scan = ScanNumber(*this);
  if (scan.result == NumberScan::kFailed) {
    fail_ = true;
    return Failure();
  }
  *value = scan.value;
  return Entry::kOk;
}

Entry Reader::Amount(double* value) {
  if (!Start()) return Failure();
  AmountScan scan = ScanAmount(*this);
  switch (scan.result) {
    case AmountScan::kValue:
      *value = scan.value;
      return Entry::kOk;
    case AmountScan::kTooLarge:  // as a failed entry: the caller asks again
    case AmountScan::kFailed:
      break;
  }
  fail_ = true;
  return Failure();
}

Entry Reader::Word(char* dst, size_t cap, bool secret) {
  dst[0] = '\0';
  secret_ = secret;
  const bool started = Start();
  FieldWriter field(dst, cap);
  for (int c; started && (c = Peek()) >= 0 && !IsSpace(c); Take()) {
    field.Put(c);
  }
  secret_ = false;
  return started ? field.Finish() : Failure();
}

Entry Reader::Char(char* c) {
  if (!Start()) return Failure();
  *c = static_cast<char>(Peek());
  Take();
  return Entry::kOk;
}

void Reader::Recover() {
  if (eof_) return;
  for (int c = Peek(); c >= 0; c = Peek()) {
    Take();
    if (c == '\n') break;
  }
  if (eof_) return;
  fail_ = false;
}

int LineReader::Get() {
  if (pos_ == len_) {
    len_ = in_->Fill(buf_, sizeof buf_);
    pos_ = 0;
    if (len_ == 0) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_++]);
}

Entry LineReader::Line(char* dst, size_t cap) {
  in_->screen()->BeginEntry();
  int c = Get();
  if (c < 0) return Entry::kEnded;
  FieldWriter field(dst, cap, /*whole_characters=*/true);
  for (; c >= 0 && c != '\n'; c = Get()) field.Put(c);
  return field.Finish();
}

// At a terminal every read is one whole line, which Line consumes to its end,
// so only a broken-off rest can be pending. From a file or pipe the buffer
// holds the lines that follow, and dropping them would lose the script.
void LineReader::Discard() {
  if (in_->io()->InputIsTerminal()) pos_ = len_ = 0;
}

// ------------------------------------------------------------ operations

Console& TheConsole() { return *g_console; }
void InstallConsole(Console* console) { g_console = console; }

void ShowText(std::string_view text) { g_console->out.Insert(text); }

void ShowStoredText(std::string_view text) {
  char shown[64];
  while (!text.empty()) {
    const size_t n = std::min(text.size(), sizeof shown);
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      shown[i] = (c < 32 && c != '\t') || c == 127 ? '?' : text[i];
    }
    g_console->out.Insert(std::string_view(shown, n));
    text.remove_prefix(n);
  }
}

void ShowNumber(int16_t n) {
  char text[8];
  int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(n));
  g_console->out.Insert(std::string_view(text, static_cast<size_t>(len)));
}

void ShowAmount(double amount) { g_console->out.Insert(FormatAmount(amount)); }

void ClearScreen() {
  g_console->out.NoteClear();
  g_console->io()->ClearScreen();
}
void ShowNotice(std::string_view text) { g_console->io()->ShowNotice(text); }
void EraseNotice() { g_console->io()->EraseNotice(); }

void FinishScreen() {
  g_console->out.Flush();
  ConsoleIo* io = g_console->io();
  if (g_console->InputEnded() && io->InputIsTerminal()) io->NewScreenLine();
}

Entry ReadNumber(int16_t& n) { return g_console->cin.Number(&n); }
Entry ReadAmount(double& amount) { return g_console->cin.Amount(&amount); }
Entry ReadChar(char& c) { return g_console->cin.Char(&c); }
void DiscardLine() { g_console->lines.Discard(); }

int WaitKey() {
  if (g_console->InputEnded()) return -1;
  return g_console->io()->ReadKey();
}

void RecoverEntry() { g_console->cin.Recover(); }
bool EntriesEnded() { return g_console->cin.ended(); }

bool InputIsTerminal() { return g_console->io()->InputIsTerminal(); }

}  // namespace teller
