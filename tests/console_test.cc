// SPDX-License-Identifier: MIT
#include "console.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>

#include "fake_io.h"

namespace teller {
namespace {

// A console over scripted input, installed for the free functions.
struct Rig {
  FakeIo io;
  std::unique_ptr<Console> console;

  explicit Rig(const std::string& lines, bool terminal = true) {
    io.input_terminal = terminal;
    io.TypeLines(lines);
    Make();
  }
  void Make() {
    console.reset(new Console(&io));
    InstallConsole(console.get());
  }
  Reader& cin() const { return console->cin; }
};

struct NumberCase {
  const char* input;
  Entry entry;
  int16_t value;  // 99 when the variable must keep its old value
  const char* pending;
};

// What the reader adds to ScanNumber (numbers_test.cc): white space skipped
// first, CRs dropped, the end of input, and what stays for the next entry.
TEST(ReadNumber, SkipsWhiteSpaceMeetsTheEndAndLeavesTheRest) {
  const NumberCase cases[] = {
      {"   3\n", Entry::kOk, 3, "\n"},
      {"\t\v\f3\n", Entry::kOk, 3, "\n"},
      {"08\n", Entry::kOk, 0, "8\n"},
      {"1 2\n", Entry::kOk, 1, " 2\n"},
      {"3abc\n", Entry::kOk, 3, "abc\n"},
      {"12\r\n", Entry::kOk, 12, "\n"},
      {"- 2\n", Entry::kFailed, 99, " 2\n"},
      {"abc\n", Entry::kFailed, 99, "abc\n"},
      {"0xg\n", Entry::kFailed, 99, "g\n"},
      {"", Entry::kEnded, 99, ""},
      {"   \n", Entry::kEnded, 99, ""},
      {"-", Entry::kEnded, 99, ""},
      {"0x", Entry::kEnded, 99, ""},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.input);
    Rig rig(c.input);
    int16_t v = 99;
    EXPECT_EQ(rig.cin().Number(&v), c.entry);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(rig.cin().Pending(), c.pending);
  }
}

TEST(ReadNumber, TypedAheadEntriesAreTakenWithoutWaiting) {
  Rig rig("1 2\n3\n");
  int16_t a = 0, b = 0, c = 0;
  EXPECT_EQ(rig.cin().Number(&a), Entry::kOk);
  EXPECT_EQ(rig.io.reads.size(), 1u);  // one line read so far
  EXPECT_EQ(rig.cin().Number(&b), Entry::kOk);
  EXPECT_EQ(rig.io.reads.size(), 1u);
  EXPECT_EQ(rig.cin().Number(&c), Entry::kOk);
  EXPECT_EQ(a * 100 + b * 10 + c, 123);
}

TEST(ReadNumber, FailedStateIsFinalUntilRecovered) {
  Rig rig("x7\n8\n");
  int16_t v = 1;
  EXPECT_EQ(rig.cin().Number(&v), Entry::kFailed);
  EXPECT_EQ(rig.cin().Number(&v), Entry::kFailed);  // reads nothing
  EXPECT_EQ(rig.cin().Pending(), "x7\n");
  rig.cin().Recover();
  EXPECT_EQ(rig.cin().Number(&v), Entry::kOk);
  EXPECT_EQ(v, 8);
}

TEST(ReadWord, StopsAtWhiteSpaceAndNeverOverflowsItsField) {
  Rig rig("abc def\nabcdefghijk\n");
  char pw[10];
  EXPECT_EQ(rig.cin().Word(pw, sizeof pw), Entry::kOk);
  EXPECT_STREQ(pw, "abc");
  EXPECT_EQ(rig.cin().Pending(), " def\n");
  EXPECT_EQ(rig.cin().Word(pw, sizeof pw), Entry::kOk);
  EXPECT_STREQ(pw, "def");

  char guarded[14];
  std::memset(guarded, '#', sizeof guarded);
  EXPECT_EQ(rig.cin().Word(guarded + 2, 10), Entry::kTooLong);
  EXPECT_STREQ(guarded + 2, "abcdefghi");
  EXPECT_EQ(guarded[1], '#');
  EXPECT_EQ(guarded[12], '#');
  EXPECT_EQ(rig.cin().Pending(), "\n");

  EXPECT_EQ(rig.cin().Word(pw, sizeof pw), Entry::kEnded);
  EXPECT_STREQ(pw, "");
}

TEST(ReadWord, WordRunningIntoTheEndIsKeptAndEndsInput) {
  Rig rig("");
  rig.io.reads = {
      "pass\x1a"
      "ignored\n"};
  char pw[10];
  EXPECT_EQ(rig.cin().Word(pw, sizeof pw), Entry::kOk);
  EXPECT_STREQ(pw, "pass");
  EXPECT_TRUE(rig.console->InputEnded());
  int16_t n = 4;
  EXPECT_EQ(rig.cin().Number(&n), Entry::kEnded);
  EXPECT_EQ(n, 4);
  char name[30] = "kept";
  EXPECT_EQ(rig.console->lines.Line(name, sizeof name), Entry::kEnded);
  EXPECT_STREQ(name, "kept");
}

TEST(ReadWord, SecretFormTurnsEchoOffOnlyForItsOwnRead) {
  Rig rig("5\nsecret\nplain\n");
  int16_t n;
  char w[10];
  rig.cin().Number(&n);
  EXPECT_EQ(rig.cin().Word(w, sizeof w, true), Entry::kOk);
  EXPECT_EQ(rig.io.secret_reads, 1);
  EXPECT_EQ(rig.cin().Word(w, sizeof w), Entry::kOk);
  EXPECT_EQ(rig.io.secret_reads, 1);
}

TEST(ReadAmount, AmountTooLargeToHoldFailsAndIsReadAgainAfterRecovery) {
  const std::string huge(400, '9');
  Rig rig(huge + " 1e309 7\n" + huge + "e1\n");
  double v = 3;
  EXPECT_EQ(ReadAmount(v), Entry::kFailed);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(rig.cin().Pending(), " 1e309 7\n");
  RecoverEntry();                        // the rest of the line goes with it
  EXPECT_EQ(ReadAmount(v), Entry::kOk);  // an exponent took it there
  EXPECT_EQ(v, DBL_MAX);

  Rig piped(huge, false);  // runs into the end of input
  EXPECT_EQ(ReadAmount(v), Entry::kEnded);
}

TEST(ReadChar, TakesTheFirstNonBlankAndLeavesTheRest) {
  const struct {
    const char* input;
    char c;
    const char* pending;
  } cases[] = {
      {"y\n", 'y', "\n"}, {"yes\n", 'y', "es\n"},   {"   n\n", 'n', "\n"},
      {"Y\n", 'Y', "\n"}, {"\xe9\n", '\xe9', "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Rig rig(c.input);
    char got = 0;
    EXPECT_EQ(rig.cin().Char(&got), Entry::kOk);
    EXPECT_EQ(got, c.c);
    EXPECT_EQ(rig.cin().Pending(), c.pending);
  }
}

TEST(ReadLine, KeepsBlanksCutsLongLinesAndLeavesTheFieldAtEnd) {
  Rig rig("  John Smith \n\n" + std::string(40, 'a') + "\nnext\n");
  char name[30] = "old";
  LineReader& lines = rig.console->lines;
  EXPECT_EQ(lines.Line(name, sizeof name), Entry::kOk);
  EXPECT_STREQ(name, "  John Smith ");
  EXPECT_EQ(lines.Line(name, sizeof name), Entry::kOk);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(lines.Line(name, sizeof name), Entry::kTooLong);
  EXPECT_EQ(std::string(name), std::string(29, 'a'));
  EXPECT_EQ(lines.Line(name, sizeof name), Entry::kOk);
  EXPECT_STREQ(name, "next");
  EXPECT_EQ(lines.Line(name, sizeof name), Entry::kEnded);
  EXPECT_STREQ(name, "next");
}

// A name longer than its field of 30 bytes is cut at 29; a UTF-8 character
// the cut would split is dropped whole by its first byte becoming the NUL,
// with the bytes behind it as the cut at 29 leaves them. The whole field
// and the bytes around it are compared.
TEST(ReadLine, CutInsideAUtf8CharacterDropsThatCharacter) {
  const std::string a26(26, 'a'), a27(27, 'a'), a28(28, 'a'), a29(29, 'a');
  const struct {
    const char* what;
    std::string line;
    size_t nul;  // where the text ends; 29 for the cut where it stands
  } cases[] = {
      {"two bytes, one stored", a28 + "\xc3\xa9", 28},
      {"three bytes, two stored", a27 + "\xe2\x82\xac" + "z", 27},
      {"three bytes, one stored", a28 + "\xe2\x82\xac", 28},
      {"four bytes, three stored", a26 + "\xf0\x9f\x98\x80", 26},
      {"four bytes, one stored", a28 + "\xf0\x9f\x98\x80" + "zz", 28},
      {"a name",
       "Hans-J\xc3\xbcrgen L\xc3\xbc"
       "denscheidt-B\xc3\xb6rne",
       28},
      {"cut between characters", a27 + "\xc3\xa9\xc3\xa9", 29},
      {"cut before a character", a29 + "\xc3\xa9", 29},
      {"lead byte without continuation", a28 + "\xc3z", 29},
      {"character cut short by the line's end", a28 + "\xe2\x82", 29},
      {"character cut short by another byte", a27 + "\xe2\x82z", 29},
      {"stray continuation bytes", a28 + "\xa9\xa9", 29},
      {"overlong form", a28 + "\xe0\x80\x80", 29},
      {"surrogate", a28 + "\xed\xa0\x80", 29},
      {"past U+10FFFF", a28 + "\xf4\x90\x80\x80", 29},
      {"byte never used", a28 + "\xff\xa9", 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.line + "\nnext\n");
    char guarded[34];
    std::memset(guarded, '#', sizeof guarded);
    EXPECT_EQ(rig.console->lines.Line(guarded + 2, 30), Entry::kTooLong);
    std::string want = "##" + c.line.substr(0, 29) + '\0' + "##";
    want[2 + c.nul] = '\0';
    EXPECT_EQ(std::string(guarded, sizeof guarded), want);
    char next[30];
    EXPECT_EQ(rig.console->lines.Line(next, sizeof next), Entry::kOk);
    EXPECT_STREQ(next, "next");
  }
  // Shorter names are stored whole, characters of several bytes included.
  Rig rig(a27 + "\xc3\xa9\n");
  char name[30];
  EXPECT_EQ(rig.console->lines.Line(name, sizeof name), Entry::kOk);
  EXPECT_EQ(std::string(name), a27 + "\xc3\xa9");
}

// The two readers share standard input but not their buffers.
TEST(TwoReaders, EachTakesOnlyWhatItReadItself) {
  Rig rig("123\nJohn Smith\n5000\nsecret\ny\n");
  rig.io.keys = {'k'};
  int16_t acno = 0;
  char name[30], pw[10], ch = 0;
  double bal = 0;
  DiscardLine();
  EXPECT_EQ(ReadNumber(acno), Entry::kOk);
  EXPECT_EQ(rig.cin().Pending(), "\n");
  DiscardLine();
  EXPECT_EQ(ReadLine(name), Entry::kOk);  // not the LF left in cin
  DiscardLine();
  EXPECT_EQ(ReadAmount(bal), Entry::kOk);
  EXPECT_EQ(ReadWord(pw), Entry::kOk);
  EXPECT_EQ(ReadChar(ch), Entry::kOk);
  EXPECT_EQ(WaitKey(), 'k');  // the LF in cin's buffer does not end the wait
  EXPECT_EQ(acno, 123);
  EXPECT_STREQ(name, "John Smith");
  EXPECT_EQ(bal, 5000);
  EXPECT_STREQ(pw, "secret");
  EXPECT_EQ(ch, 'y');
}

TEST(TwoReaders, NumbersTypedAheadFeedLaterEntriesButNotTheLine) {
  Rig rig("123 456\nJohn\n");
  int16_t acno = 0;
  char name[30];
  double bal = 0;
  ReadNumber(acno);
  EXPECT_EQ(ReadLine(name), Entry::kOk);
  EXPECT_STREQ(name, "John");
  EXPECT_EQ(ReadAmount(bal), Entry::kOk);  // from cin's buffer, no new read
  EXPECT_EQ(bal, 456);
  EXPECT_TRUE(rig.io.reads.empty());
}

TEST(TwoReaders, PipedInputIsReadInBlocksOf512) {
  Rig rig("", false);
  rig.io.reads = {"1\nJohn\n5000\n", "more"};
  int16_t a = 0;
  char name[30] = "kept";
  double bal = 9;
  EXPECT_EQ(ReadNumber(a), Entry::kOk);
  EXPECT_EQ(rig.cin().Pending(), "\nJohn\n5000\n");  // all of the first read
  DiscardLine();                                     // not a terminal: no-op
  EXPECT_EQ(ReadLine(name), Entry::kOk);             // the next read
  EXPECT_STREQ(name, "more");
  EXPECT_EQ(ReadAmount(bal), Entry::kFailed);  // meets the J
  EXPECT_EQ(bal, 9);

  Rig big("", false);
  big.io.reads = {"7\n" + std::string(600, 'x')};
  EXPECT_EQ(ReadNumber(a), Entry::kOk);
  EXPECT_EQ(big.cin().Pending().size(), 511u);
}

// The line reader meeting the end ends key waits, not the entries the
// formatted reader took in before.
TEST(TwoReaders, EntriesTakenInBeforeTheEndAreStillRead) {
  Rig rig("1 2\n");
  rig.io.keys = {'k'};
  int16_t a = 0, b = 0;
  char name[30] = "kept";
  EXPECT_EQ(ReadNumber(a), Entry::kOk);
  EXPECT_EQ(ReadLine(name), Entry::kEnded);
  EXPECT_TRUE(rig.console->InputEnded());
  EXPECT_FALSE(EntriesEnded());
  EXPECT_EQ(WaitKey(), -1);
  EXPECT_EQ(ReadNumber(b), Entry::kOk);
  EXPECT_FALSE(EntriesEnded());  // the LF is still there
  EXPECT_EQ(ReadNumber(b), Entry::kEnded);
  EXPECT_TRUE(EntriesEnded());
  EXPECT_EQ(a * 10 + b, 12);
  EXPECT_EQ(rig.io.key_waits, 0);
}

TEST(WaitKey, ReturnsAtOnceWhenInputHasEnded) {
  Rig rig("");
  int16_t n;
  EXPECT_EQ(ReadNumber(n), Entry::kEnded);
  EXPECT_EQ(WaitKey(), -1);
  EXPECT_EQ(rig.io.key_waits, 0);
}

// The end of the program: what is pending is written, then the cursor goes
// to a new line on the screen only when the input ended at a terminal.
TEST(FinishScreen, NewLineOnTheScreenOnlyWhenInputEndedAtATerminal) {
  const struct {
    const char* what;
    const char* lines;
    bool terminal;
    const char* shown;
  } cases[] = {
      {"ended at a terminal", "", true, "prompt<NL>"},
      {"ended after entries typed ahead", "1 5", true, "prompt<NL>"},
      {"ended by byte 26", "1\x1a", true, "prompt<NL>"},
      {"the menu's 5 at a terminal", "5\n", true, "prompt"},
      {"ended in a pipe", "", false, "prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.lines, c.terminal);
    rig.io.output_device = false;  // pending until the end
    rig.Make();
    int16_t n;
    while (ReadNumber(n) == Entry::kOk && n != 5) {
    }
    ShowText("prompt");
    FinishScreen();
    EXPECT_EQ(rig.io.transcript, c.shown);
  }
}

TEST(Output, UnitBufferedOnADeviceAndTranslatesLineFeeds) {
  Rig rig("");
  ShowText("a\nb");
  ShowText("\n\t\tc");
  EXPECT_EQ(rig.io.writes, 2);
  EXPECT_EQ(rig.io.wire, "a\r\nb\r\n\t\tc");
}

TEST(Output, RedirectedOutputWaitsForTheTieABlockOrTheEnd) {
  Rig rig("7\n");
  rig.io.output_device = false;
  rig.Make();
  ShowText("Enter Name :");
  char name[30];
  ReadLine(name);  // not tied: the prompt stays pending
  EXPECT_EQ(rig.io.writes, 0);
  int16_t n;
  ShowText("prompt");
  ReadNumber(n);  // tied
  EXPECT_EQ(rig.io.wire, "Enter Name :prompt");
  std::string block(513, 'x');
  ShowText(block);
  EXPECT_EQ(rig.io.writes, 2);
  EXPECT_EQ(rig.io.wire.size(), 18u + 512u);
  rig.console->out.Flush();
  EXPECT_EQ(rig.io.wire.size(), 18u + 513u);
}

TEST(Output, AFailedWriteSilencesTheStreamForGood) {
  Rig rig("");
  rig.io.fail_writes = true;
  ShowText("lost");
  EXPECT_TRUE(rig.console->out.bad());
  rig.io.fail_writes = false;
  ShowText("also lost");
  EXPECT_EQ(rig.io.writes, 1);
  EXPECT_EQ(rig.io.wire, "");
}

// After a stop and continue while a read waits, the prompt of the entry
// under way is shown again: what was shown since the entry before began, or
// since the screen was cleared, the clearing included. What was typed ahead
// is kept.
TEST(Output, PromptShownAgainWhenContinuedDuringARead) {
  Rig rig("1 7\nAnn\n500\nsecret\n");
  rig.io.continued_before = {0, 1, 2, 3};
  int16_t n = 0;
  char name[30], pw[10];
  double bal = 0;
  ShowText("\n\nEnter Valid Choice");
  ClearScreen();
  ShowText("menu\nEnter Your Choice ");
  EXPECT_EQ(ReadNumber(n), Entry::kOk);
  EXPECT_EQ(Plain(rig.io.transcript),
            "\n\nEnter Valid Choice<CLS>menu\nEnter Your Choice "
            "<CLS>menu\nEnter Your Choice ");
  ShowText("Enter Ac/no. :");
  EXPECT_EQ(ReadNumber(n), Entry::kOk);  // typed ahead: no read, no stop
  EXPECT_EQ(n, 7);
  rig.io.transcript.clear();
  ShowText("Enter Name :");
  EXPECT_EQ(ReadLine(name), Entry::kOk);
  ShowText("\n\tBalance : 1\n\nAmount ");
  EXPECT_EQ(ReadAmount(bal), Entry::kOk);
  ShowText("Enter PassWord : ");
  EXPECT_EQ(ReadSecret(pw), Entry::kOk);
  EXPECT_EQ(Plain(rig.io.transcript),
            "Enter Name :Enter Name :"
            "\n\tBalance : 1\n\nAmount \n\tBalance : 1\n\nAmount "
            "Enter PassWord : Enter PassWord : ");
  EXPECT_STREQ(name, "Ann");
  EXPECT_EQ(bal, 500);
  EXPECT_STREQ(pw, "secret");
}

TEST(ShowStoredText, ControlBytesButTabShowAsQuestionMarks) {
  Rig rig("");
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  ShowStoredText(all);
  ASSERT_EQ(rig.io.wire.size(), all.size());
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const bool masked = (c < 32 && c != '\t') || c == 127;
    EXPECT_EQ(rig.io.wire[static_cast<size_t>(c - 1)],
              masked ? '?' : static_cast<char>(c));
  }
}

TEST(ShowNumber, FullSixteenBitRange) {
  Rig rig("");
  for (int16_t n : {int16_t{-5}, int16_t{0}, int16_t{-32768}, int16_t{32767}}) {
    ShowNumber(n);
    ShowText(" ");
  }
  EXPECT_EQ(rig.io.wire, "-5 0 -32768 32767 ");
}

}  // namespace
}  // namespace teller
