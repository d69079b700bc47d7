// SPDX-License-Identifier: MIT
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "append_note.h"
#include "rig.h"

namespace teller {
namespace {

const char kAddDialogue[] =
    "<CLS>Enter Ac/no. :Enter Name :Enter Balance: Enter PassWord : "
    "\n\n Do You Want To create ? (y/n)";

// --------------------------------------------------------------- changes

// Every change is made under the lock every client of the folder sees:
// where none can be had, or another teller keeps it past the wait, the
// operation ends with its failure text and nothing changed.
TEST(Changes, RefusedWithoutTheLock) {
  const std::string before = Record(1, "pin", "A", 3000);
  const struct {
    const char* why;
    bool shares_locks;
    int lock_error;
  } cases[] = {
      {"the file system shares no locks", false, 0},
      {"another teller kept the lock past the wait", true, EAGAIN},
      {"the data file moved while we waited", true, ESTALE},
      {"the lock file is no regular file", true, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Session s;
    s.env.Put(kDataFile, before);
    s.env.shares_locks = c.shares_locks;
    if (c.lock_error) s.env.Arm("lock", MemEnv::Fault::kError, c.lock_error);
    s.Type("2\nB\n2\nb\ny\n");
    ac.add();
    EXPECT_NE(s.Shown().find("Account Not Created<KEY>"), std::string::npos);
    s.io.transcript.clear();
    s.Reset();
    if (c.lock_error) s.env.Arm("lock", MemEnv::Fault::kError, c.lock_error);
    s.io.input_terminal = false;  // a script: its amount and answer are read
    s.Type("pin\n100\ny\n");
    ac.withdraw();
    EXPECT_NE(s.Shown().find("\nChange Not Saved: Accounts Kept As Before"),
              std::string::npos);
    EXPECT_EQ(s.Data(), before);
    EXPECT_EQ(s.env.unlocked_changes, 0);
  }
}

// Another teller holds the data file itself past the wait (one whose lock
// file was made after ours was removed): nothing is changed, and the user
// is told so.
TEST(Changes, RefusedWhileTheDataFileIsHeldPastTheWait) {
  const std::string before = Record(1, "pin", "A", 3000);
  Session s;
  s.env.Put(kDataFile, before);
  s.env.data_held_elsewhere = true;
  s.Type("2\nB\n2\nb\ny\n");
  ac.add();
  EXPECT_NE(s.Shown().find("Account Not Created<KEY>"), std::string::npos);
  s.io.transcript.clear();
  s.Reset();
  s.Type("pin\n100\ny\n");
  ac.withdraw();
  EXPECT_NE(s.Shown().find("\nChange Not Saved: Accounts Kept As Before"),
            std::string::npos);
  EXPECT_EQ(s.Data(), before);
}

// A scan reads from a point where a network client's cache is made fresh
// (where changes are made at all), and keeps it only while it reads: never
// while the user is asked anything or reads the result. Where it cannot be
// had, the file is read as it is.
TEST(Scans, RefreshOnlyWhileReading) {
  const std::string two =
      Record(1, "pin", "A", 3000) + Record(2, "pin", "B", 5000);
  const struct {
    const char* why;
    bool shares_locks;
    int refresh_error;
    bool refreshed;
  } cases[] = {
      {"changes are made", true, 0, true},
      {"changes are refused", false, 0, false},
      {"the refresh fails", true, EIO, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Session s;
    s.env.Put(kDataFile, two);
    s.env.shares_locks = c.shares_locks;
    s.env.refresh_error = c.refresh_error;
    int held_at_a_key = 0;
    s.io.on_key = [&] { held_at_a_key += s.env.refreshes_held; };
    s.Type("pin\n");
    ac.read();
    EXPECT_NE(s.Shown().find("Account Number : 1"), std::string::npos);
    EXPECT_EQ(s.env.refreshes, c.refreshed ? 1 : 0);
    s.io.transcript.clear();
    s.Reset();
    // Both records offered: the second is read afresh after the first's
    // questions.
    s.io.input_terminal = false;
    s.Type("pin\n10\nn\n10\nn\n");
    ac.withdraw();
    EXPECT_NE(s.Shown().find("Current Balance is : 5000"), std::string::npos);
    EXPECT_EQ(s.env.refreshes, c.refreshed ? 4 : 0);
    EXPECT_EQ(held_at_a_key, 0) << "held while the user answers";
    EXPECT_EQ(s.env.refreshes_held, 0);
  }
}

// ------------------------------------------------------------ append notes

// The note an add of `rec` at `at` keeps while it writes.
std::string NoteOf(uint64_t at, const std::string& rec) {
  AppendNote n;
  n.at = at;
  std::memcpy(n.record, rec.data(), sizeof n.record);
  return EncodeNote(n);
}

// An add notes its append durably before it writes, and drops the note
// once the record is synced.
TEST(Notes, AnAddNotesItsAppendFirstAndLeavesNoNote) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000));
  s.Type("2\nB\n2\nb\ny\n");
  ac.add();
  ASSERT_NE(s.Shown().find("Account Created"), std::string::npos);
  const auto at = [&](const std::string& what) {
    return std::find(s.env.log.begin(), s.env.log.end(), what) -
           s.env.log.begin();
  };
  EXPECT_LT(at("note atm.txt"), at("sync atm.txt"));
  EXPECT_LT(at("sync atm.txt"), at("write atm.txt"));
  std::string note;
  EXPECT_FALSE(s.env.GetNote(kDataFile, &note));
}

// Where a power cut left the noted append's record unwritten (zeros), the
// next start, add or save cuts it off; anything the note does not prove
// unwritten is kept, whatever the note says.
TEST(Notes, OnlyARecordTheNoteProvesUnwrittenIsCut) {
  const std::string one = Record(1, "pin", "A", 3000);
  const std::string mine = Record(9, "new", "New", 10);
  const std::string theirs = Record(7, "th", "Theirs", 1);
  const std::string zeros(kRecordSize, '\0');
  const struct {
    const char* what;
    std::string data, note, kept;
  } cases[] = {
      {"zeros where the append was noted", one + zeros, NoteOf(50, mine), one},
      {"the record written", one + mine, NoteOf(50, mine), one + mine},
      {"another teller's record", one + theirs, NoteOf(50, mine), one + theirs},
      {"a note of another length", one + zeros, NoteOf(0, mine), one + zeros},
      {"bytes that are no note", one + zeros, "garbage", one + zeros},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Session s;
      s.env.Put(kDataFile, c.data);
      s.env.PutNote(kDataFile, c.note);
      SettleScratch(&s.env);
      EXPECT_EQ(s.Data(), c.kept) << "at start-up";
    }
    {
      Session s;
      s.env.Put(kDataFile, c.data);
      s.env.PutNote(kDataFile, c.note);
      s.Type("2\nB\n2\nb\ny\n");
      ac.add();
      EXPECT_EQ(s.Data(), c.kept + Record(2, "b", "B", 2)) << "by an add";
    }
    {
      Session s;
      s.env.Put(kDataFile, c.data);
      s.env.PutNote(kDataFile, c.note);
      s.Type("pin\n1000\ny\n");
      ac.withdraw();
      std::string after = c.kept;
      after.replace(0, kRecordSize, Record(1, "pin", "A", 2000));
      EXPECT_EQ(s.Data(), after) << "by a save";
    }
  }
}

// A read that finds the data file gone from the file server (ESTALE: on
// NFSv3 another machine's save replaced it) opens the name again, at most
// kStaleReopens times: a lookup reads the new file from its start, a
// withdrawal goes on there at the record it had reached, so that no record
// is offered twice and a script's answers stay at their questions. Past
// the bound the scan fails as on any read error.
TEST(Scans, FileGoneFromTheServerIsOpenedAgain) {
  const std::string old_file = Record(1, "pin", "A", 3000) +
                               Record(2, "x", "B", 3000) +
                               Record(3, "pin", "C", 5000);
  // As another teller's save and adds left it.
  const std::string new_file =
      Record(1, "pin", "A", 3000) + Record(2, "x", "B", 3000) +
      Record(3, "pin", "C", 4000) + Record(4, "pin", "D", 6000) +
      Record(5, "new", "E", 7000);
  const struct {
    const char* why;
    int stale_reads;
    bool read_on;
  } cases[] = {
      {"once", 1, true},
      {"at every open again", RecordScanner::kStaleReopens, true},
      {"once too often", RecordScanner::kStaleReopens + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto replaced_at_second_read = [&](Session* s) {
      SetBufferSize(2 * kRecordSize + 7);  // two records and a part a read
      s->env.Put(kDataFile, old_file);
      s->env.read_error_at = 1;
      s->env.read_errors = c.stale_reads;
      s->env.read_error = ESTALE;
      s->env.before_read_error = [s, &new_file] {
        s->env.Put(kDataFile, new_file);
      };
    };
    Session s;
    replaced_at_second_read(&s);
    s.io.input_terminal = false;
    s.Type("pin\n10\nn\n10\nn\n10\nn\n");
    ac.withdraw();
    const std::string shown = s.Shown();
    const size_t first = shown.find("Current Balance is : 3000");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(shown.find("Current Balance is : 3000", first + 1),
              std::string::npos)
        << "offered twice";
    EXPECT_EQ(shown.find("5000"), std::string::npos) << "the stale record";
    EXPECT_EQ(shown.find("Current Balance is : 4000") != std::string::npos,
              c.read_on);
    EXPECT_EQ(shown.find("Current Balance is : 6000") != std::string::npos,
              c.read_on);
    EXPECT_EQ(shown.find("Data File Cannot Be Read") != std::string::npos,
              !c.read_on);
    EXPECT_EQ(s.io.reads.empty(), c.read_on) << "answers read elsewhere";

    Session lookup;
    replaced_at_second_read(&lookup);
    lookup.Type("new\n");
    ac.read();
    EXPECT_EQ(lookup.Shown().find("Account Number : 5") != std::string::npos,
              c.read_on);
  }
}

// At a terminal, a withdrawal on a file system that shares no locks is
// refused right after the PIN, before an amount is asked for; a script
// gets the whole dialogue and "Change Not Saved" (see above), so that its
// amount and answer are never read as menu choices.
TEST(Changes, RefusedAtOnceAtATerminal) {
  Session s;
  const std::string before = Record(1, "pin", "A", 3000);
  s.env.Put(kDataFile, before);
  s.env.shares_locks = false;
  s.Type("pin\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown(),
            "Enter Pin No.: \nCannot Withdraw Now: Locks Not Shared On This "
            "File System<KEY>");
  EXPECT_EQ(s.Data(), before);
  EXPECT_TRUE(s.env.log.empty());
}

// Adds and saves wait for a teller holding the lock, for a bounded time;
// start-up settling never waits (a lock in use means a save under way).
TEST(Changes, OnlyStartUpSettlingDoesNotWaitForTheLock) {
  Session s;
  s.Type("1\nA\n1\np\ny\n");
  ac.add();
  s.Reset();
  s.Type("p\n100\ny\n");
  ac.withdraw();
  for (int wait : s.env.lock_waits) EXPECT_EQ(wait, kLockWaitSeconds);
  EXPECT_FALSE(s.env.lock_waits.empty());
  s.env.lock_waits.clear();
  s.env.Put(kScratchFile, Record(1, "p", "A", 1) + Record(2, "q", "B", 2));
  SettleScratch(&s.env);
  EXPECT_EQ(s.env.lock_waits, std::vector<int>{0});
}

// ------------------------------------------------------------------- add

TEST(Add, ConfirmedAccountIsAppendedWithExactDialogue) {
  Session s;
  s.Type("123\nJohn Smith\n5000\nsecret\ny\n");
  ac.add();
  EXPECT_EQ(s.Shown(), std::string(kAddDialogue) + "Account Created<KEY>");
  EXPECT_EQ(s.Data(), Record(123, "secret", "John Smith", 5000));
  EXPECT_EQ(s.io.secret_reads, 1);  // only the password line
  EXPECT_EQ(s.io.key_waits, 1);
}

TEST(Add, OnlyALowerCaseYStoresAndAnythingElseReturnsAtOnce) {
  const struct {
    const char* answer;
    const char* told;
    size_t stored;  // bytes in the data file, which exists either way
  } cases[] = {
      {"n", "", 0},
      {"Y", "", 0},
      {"x", "", 0},
      {"yes-no", "Account Created<KEY>", kRecordSize},  // its first letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Session s;
    s.Type(std::string("1\nA\n1\np\n") + c.answer + "\n");
    ac.add();
    EXPECT_EQ(s.Shown(), std::string(kAddDialogue) + c.told);
    EXPECT_EQ(s.Data().size(), c.stored);
  }
}

TEST(Add, RecordsAreAppendedInOrderDuplicatesIncluded) {
  Session s;
  const std::string first = Record(7, "pin", "First", 100);
  s.env.Put(kDataFile, first);
  s.Type("7\nSecond\n200\npin\ny\n");
  ac.add();
  EXPECT_EQ(s.Data(), first + Record(7, "pin", "Second", 200));
}

TEST(Add, TrailingPartOfARecordIsCutBeforeAppending) {
  Session s;
  const std::string whole = Record(1, "a", "A", 1);
  s.env.Put(kDataFile, whole + "junk!!");
  s.Type("2\nB\n2\nb\ny\n");
  ac.add();
  EXPECT_EQ(s.Data(), whole + Record(2, "b", "B", 2));
}

TEST(Add, FailedEntriesAreAskedAgainAndLongOnesHandled) {
  Session s;
  s.Type("abc\n0x1F\n" + std::string(40, 'n') +
         "\n12e\n2.5e-2\nlongerthannine\nninechars\ny\n");
  ac.add();
  EXPECT_EQ(s.Shown(),
            "<CLS>Enter Ac/no. :Enter Ac/no. :Enter Name :Enter Balance: "
            "Enter Balance: Enter PassWord : Enter PassWord : "
            "\n\n Do You Want To create ? (y/n)Account Created<KEY>");
  EXPECT_EQ(s.Data(),
            Record(31, "ninechars", std::string(29, 'n').c_str(), 0.025));
}

TEST(Add, BalanceTooLargeToHoldIsAskedAgain) {
  Session s;
  s.env.Put(kDataFile, Record(1, "a", "Shown Before", 2500));
  s.Type("a\n", 1);
  ac.read();  // leaves its balance in the working record
  s.Type("2\nB\n" + std::string(400, '9') + " 1\n7000\nb\ny\n");
  ac.add();
  EXPECT_NE(s.Shown().find("Enter Balance: Enter Balance: Enter PassWord"),
            std::string::npos);
  ASSERT_EQ(s.Data().size(), 2 * kRecordSize);
  EXPECT_EQ(BalanceOf(s.Data(), 1), 7000);
}

TEST(Add, NameWithBlanksAndPasswordOfTwoWords) {
  Session s;
  // The second word answers the question at once: "yes" creates.
  s.Type("5\n  Ann Lee \n10\npass yes\n");
  ac.add();
  EXPECT_EQ(s.Data(), Record(5, "pass", "  Ann Lee ", 10));
}

TEST(Add, BytesBehindTheTextsComeFromTheRecordBefore) {
  Session s;
  s.env.Put(kDataFile, Record(1, "longpass9", "A Rather Long Name", 1));
  s.Type("longpass9\n", 0);
  ac.read();
  s.Type("2\nBo\n5\nab\ny\n");
  ac.add();
  std::string data = s.Data();
  ASSERT_EQ(data.size(), 2 * kRecordSize);
  std::string rec = data.substr(kRecordSize);
  EXPECT_EQ(rec.substr(2, 10), std::string("ab\0gpass9\0", 10));
  EXPECT_EQ(rec.substr(12, 18), std::string("Bo\0ather Long Name", 18));
}

TEST(Add, FileThatCannotBeOpenedNeverReportsSuccess) {
  Session s;
  s.env.Arm(0, MemEnv::Fault::kError, EACCES);  // creating the data file
  s.Type("1\nA\n1\np\ny\n");
  ac.add();
  EXPECT_EQ(s.Shown(),
            "<CLS>Enter Ac/no. :Enter Name :Enter Balance: Enter PassWord : "
            "File Does Not Exist\n\n Do You Want To create ? (y/n)"
            "Account Not Created<KEY>");
  EXPECT_FALSE(s.env.Has(kDataFile));
}

TEST(Add, FailedAppendLeavesTheFileAsItWas) {
  for (int error : {ENOSPC, EIO}) {
    for (const char* at : {"write", "sync"}) {
      Session s;
      const std::string before = Record(1, "a", "A", 1) + "xy";
      s.env.Put(kDataFile, before);
      s.env.Arm(at, MemEnv::Fault::kError, error);  // after the cut
      s.Type("2\nB\n2\nb\ny\n");
      ac.add();
      EXPECT_NE(s.Shown().find("Account Not Created<KEY>"), std::string::npos);
      EXPECT_EQ(s.Data(), before.substr(0, kRecordSize));
    }
  }
}

TEST(Add, FolderSyncThatFailsAfterTheRecordIsNotDenied) {
  // The record is written and synced, but the folder sync that makes a
  // save's rename (and so the record) last a power cut failed.
  Session s;
  const std::string before = Record(1, "a", "A", 1);
  s.env.Put(kDataFile, before);
  s.env.Arm("syncdir", MemEnv::Fault::kError, EIO);
  s.Type("2\nB\n2\nb\ny\n");
  ac.add();
  EXPECT_NE(s.Shown().find("Account May Have Been Created: Check Before "
                           "Adding It Again<KEY>"),
            std::string::npos)
      << s.Shown();
  EXPECT_EQ(s.Data(), before + Record(2, "b", "B", 2));
}

TEST(Add, EndedInputStoresNothingAndWaitsForNoKey) {
  for (const char* script : {"1\nName\n", "1\n", "1\nN\n5\npw\n", ""}) {
    SCOPED_TRACE(script);
    Session s;
    s.Type(script);
    ac.add();
    EXPECT_EQ(s.Data(), "");
    EXPECT_EQ(s.io.key_waits, 0);
  }
}

// ------------------------------------------------------------------ read

TEST(Read, ShowsTheFirstMatchingRecord) {
  Session s;
  s.env.Put(kDataFile, Record(13, "other", "X", 1) +
                           Record(-5, "pin", "Jane Roe", 1234.5678) +
                           Record(26, "pin", "Second", 7));
  s.Type("pin\n");
  ac.read();
  EXPECT_EQ(s.Shown(),
            "Enter Your PassWord : \n\n\t\tAccount Number : -5"
            "\n\n\t\tYour Name Is : Jane Roe"
            "\n\n\t\tYour Current Balance: 1234.5678<KEY>");
  EXPECT_EQ(s.io.secret_reads, 1);
  EXPECT_EQ(int{ac.acno}, -5);
}

TEST(Read, PasswordMustMatchExactly) {
  const struct {
    const char* stored;
    const char* typed;
    bool found;
  } cases[] = {
      {"Secret", "secret", false},        {"secret", "secret", true},
      {"secret1", "secret", false},       {"secret", "secret1", false},
      {"abcdefghi", "abcdefghij", false},  // too long to be stored: no match
      {"abcdefghi", "abcdefghi", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.typed);
    Session s;
    s.env.Put(kDataFile, Record(1, c.stored, "N", 1));
    s.Type(std::string(c.typed) + "\n");
    ac.read();
    EXPECT_EQ(s.Shown().find("Record Not Found") == std::string::npos, c.found);
  }
}

TEST(Read, NotFoundTakesTwoKeys) {
  Session s;
  s.env.Put(kDataFile, "");
  s.Type("nobody\n");
  ac.read();
  EXPECT_EQ(s.Shown(), "Enter Your PassWord : Record Not Found<KEY><KEY>");

  Session none;
  none.Type("nobody\n");
  ac.read();
  EXPECT_EQ(none.Shown(),
            "Enter Your PassWord : File Does Not ExistRecord Not Found"
            "<KEY><KEY>");
  EXPECT_FALSE(none.env.Has(kDataFile));
}

TEST(Read, ControlBytesOfANameAreNotSentToTheTerminal) {
  Session s;
  const std::string stored = Record(1, "pin", "\x1b]0;x\x07\ta\x7f\xc3\xa9", 1);
  s.env.Put(kDataFile, stored);
  s.Type("pin\n", 1);
  ac.read();
  EXPECT_NE(s.Shown().find("Your Name Is : ?]0;x?\ta?\xc3\xa9\n"),
            std::string::npos);
  EXPECT_EQ(0, std::memcmp(&ac, stored.data(), kRecordSize));
}

TEST(Read, TrailingPartOfARecordIsNeverShownButLandsInTheRecord) {
  Session s;
  s.env.Put(kDataFile,
            Record(10, "a", "A", 4106) + std::string("\x07\x00zz", 4));
  s.Type("zz\n");
  ac.read();
  EXPECT_NE(s.Shown().find("Record Not Found"), std::string::npos);
  EXPECT_EQ(int{ac.acno}, 7);
  EXPECT_STREQ(ac.pw, "zz");
  EXPECT_STREQ(ac.name, "A");  // only the first bytes were overwritten
}

// -------------------------------------------------------------- withdraw

// What a withdrawal of `amount` shows after its amount prompt when it is
// allowed and confirmed.
std::string Deducted(const char* amount) {
  return std::string("Are You Sure To withdraw .... (y/n) :<KEY>Amount Rs. ") +
         amount + " is Deducted from acc.<KEY>";
}

TEST(Withdraw, BalanceRuleAndConfirmation) {
  constexpr char kAsk[] = "Are You Sure To withdraw .... (y/n) :<KEY>";
  constexpr char kRefused[] = "sorry Balance is less than yout amount...<KEY>";
  constexpr char kUnchanged[] =
      "Are You Sure To withdraw .... (y/n) :<KEY>\nChange Not Saved: Accounts "
      "Kept As Before<KEY>";
  const struct {
    double bal;
    const char* shown_bal;
    const char* amount;
    const char* answer;
    double after;
    std::string told;  // after the balance and the amount prompt
  } cases[] = {
      {5000, "5000", "1500", "y", 3500, Deducted("1500")},
      {1000, "1000", "1", "y", 1000, kRefused},
      {800, "800", "100", "y", 800, kRefused},
      {5000, "5000", "5000", "y", 5000, kRefused},
      {1000.5, "1000.5", "1000", "y", 0.5, Deducted("1000")},
      {2000, "2000", "1500", "n", 2000, kAsk},
      {2000, "2000", "0", "y", 2000, Deducted("0")},
      {2000, "2000", "-50", "y", 2050, Deducted("-50")},
      // A deduction that leaves every bit of the balance as it was is not
      // announced: below the balance's precision, or held at the largest
      // double.
      {1e17, "1e+17", "5", "y", 1e17, kUnchanged},
      {DBL_MAX, "1.797693e+308", "-1e308", "y", DBL_MAX, kUnchanged},
      {HUGE_VAL, "inf", "5", "y", HUGE_VAL, kUnchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.amount) + " from " + c.shown_bal);
    Session s;
    s.env.Put(kDataFile, Record(1, "pin", "A", c.bal));
    s.Type(std::string("pin\n") + c.amount + "\n" + c.answer + "\n");
    ac.withdraw();
    EXPECT_EQ(s.Shown(),
              std::string("Enter Pin No.: \n\tCurrent Balance is : ") +
                  c.shown_bal + "\n\nEnter the withdraw amount " + c.told);
    EXPECT_EQ(s.Data(), Record(1, "pin", "A", c.after));
    EXPECT_FALSE(s.env.Has(kScratchFile));
  }
}

TEST(Withdraw, EveryRecordWithThePinIsOfferedInTurnAndOrderIsKept) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000) + Record(2, "x", "B", 9) +
                           Record(3, "pin", "C", 4000));
  s.Type("pin\n500\ny\n700\nn\n");
  ac.withdraw();
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 2500) + Record(2, "x", "B", 9) +
                          Record(3, "pin", "C", 4000));
  EXPECT_EQ(s.io.key_waits, 3);
  EXPECT_EQ(s.Shown().find("Deducted"), s.Shown().rfind("Deducted"));
  EXPECT_EQ(0, std::memcmp(&ac, Record(3, "pin", "C", 4000).data(), 50));
}

TEST(Withdraw, PinThatNoAccountHasReturnsWithoutAWord) {
  Session s;
  const std::string before = Record(1, "pin", "A", 3000);
  s.env.Put(kDataFile, before);
  s.Type("other\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown(), "Enter Pin No.: ");
  EXPECT_EQ(s.io.key_waits, 0);
  EXPECT_EQ(s.Data(), before);
}

TEST(Withdraw, FailedAmountIsAskedAgain) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000));
  s.Type("pin\nabc\n100\ny\n");
  ac.withdraw();
  EXPECT_NE(s.Shown().find("amount \n\nEnter the withdraw amount Are"),
            std::string::npos);
  EXPECT_EQ(BalanceOf(s.Data(), 0), 2900);
}

TEST(Withdraw, ChangingNoBalanceChangesNothingOnDisk) {
  for (const char* script : {"zzz\n", "a\n0\ny\n", "a\n5\nn\n"}) {
    SCOPED_TRACE(script);
    Session s;
    const std::string records =
        Record(1, "a", "A", 3000) + Record(2, "b", "B", 1) + "partial";
    s.env.Put(kDataFile, records);
    s.Type(script);
    ac.withdraw();
    EXPECT_EQ(s.Data(), records);
    EXPECT_TRUE(s.env.log.empty());
  }
}

TEST(Withdraw, DeductionThatCannotBeSavedIsNeverAnnounced) {
  const std::string before = Record(1, "pin", "A", 3000);
  const std::string asked =
      "Enter Pin No.: \n\tCurrent Balance is : 3000\n\nEnter the withdraw "
      "amount Are You Sure To withdraw .... (y/n) :<KEY>";
  // Each change of the save up to the rename, in turn, fails.
  for (const char* fault :
       {"lock", "create", "write", "chmod", "sync", "rename"}) {
    SCOPED_TRACE(fault);
    Session s;
    s.env.Put(kDataFile, before);
    s.env.Arm(fault, MemEnv::Fault::kError, EIO);
    s.Type("pin\n100\ny\n");
    ac.withdraw();
    EXPECT_EQ(s.Shown(),
              asked + "\nChange Not Saved: Accounts Kept As Before<KEY>");
    EXPECT_EQ(s.Data(), before);
    EXPECT_EQ(double{ac.bal}, 3000);
    EXPECT_FALSE(s.env.Has(kScratchFile));
    EXPECT_EQ(s.env.unlocked_changes, 0);
  }
}

TEST(Withdraw, DeductionInPlaceButNotFolderSyncedIsAnnouncedAndWarned) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000));
  s.env.Arm("syncdir", MemEnv::Fault::kError, EIO);
  s.Type("pin\n100\ny\n");
  ac.withdraw();
  EXPECT_NE(s.Shown().find(":<KEY>Amount Rs. 100 is Deducted from acc.\n"
                           "Change May Not Be Saved<KEY>"),
            std::string::npos);
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 2900));  // for every teller
}

// The amount typed for the record before is never used for this one.
TEST(Withdraw, AmountTooLargeToHoldIsAskedAgainForItsRecord) {
  Session s;
  s.env.Put(kDataFile,
            Record(1, "pin", "A", 3000) + Record(2, "pin", "B", 3000));
  s.Type("pin\n100\ny\n" + std::string(400, '9') + "\n200\ny\n");
  ac.withdraw();
  EXPECT_EQ(BalanceOf(s.Data(), 0), 2900);
  EXPECT_EQ(BalanceOf(s.Data(), 1), 2800);
  EXPECT_NE(s.Shown().find("amount \n\nEnter the withdraw amount Are"),
            std::string::npos);
}

// After the name line has met the end, the entries typed ahead on the
// account-number line still drive a withdrawal.
TEST(Withdraw, GoesOnWithEntriesTakenInBeforeTheEnd) {
  Session s;
  s.Type("7 5000 pw y pw 100 y\n");
  ac.add();
  ac.withdraw();
  EXPECT_EQ(s.Data(), Record(7, "pw", "", 4900));
  EXPECT_NE(s.Shown().find("Amount Rs. 100 is Deducted from acc."),
            std::string::npos);
  EXPECT_EQ(s.io.key_waits, 0);  // input has ended: no key can come
}

TEST(Withdraw, RecordChangedByAnotherTellerMeanwhileIsNotPaidTwice) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 5000) + Record(2, "x", "B", 9));
  // While this teller waits for the key after "y", another one takes 4500
  // from the same account and adds an account.
  s.io.on_key = [&] {
    if (s.io.key_waits != 1) return;
    s.env.Put(kDataFile, Record(1, "pin", "A", 500) + Record(2, "x", "B", 9) +
                             Record(3, "z", "C", 7));
  };
  s.Type("pin\n4500\ny\n");
  ac.withdraw();
  EXPECT_NE(s.Shown().find("y/n) :<KEY>\nChange Not Saved: Accounts Kept "
                           "As Before<KEY>"),
            std::string::npos);
  EXPECT_EQ(s.Shown().find("Deducted"), std::string::npos);
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 500) + Record(2, "x", "B", 9) +
                          Record(3, "z", "C", 7));
}

TEST(Withdraw, SaveKeepsRecordsOthersAppendedMeanwhile) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 5000) + Record(2, "x", "B", 9));
  s.io.on_key = [&] {
    if (s.io.key_waits == 1) {
      s.env.Put(kDataFile, Record(1, "pin", "A", 5000) +
                               Record(2, "x", "B", 8) + Record(3, "z", "C", 7));
    }
  };
  s.Type("pin\n1000\ny\n");
  ac.withdraw();
  EXPECT_NE(s.Shown().find("Deducted"), std::string::npos);
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 4000) + Record(2, "x", "B", 8) +
                          Record(3, "z", "C", 7));
}

TEST(Withdraw, LeavesTheLastWholeRecordAsSaved) {
  const std::string a = Record(1, "pin", "A", 3000);
  const std::string b = Record(2, "x", "B", 9);
  const struct {
    const char* name;
    std::string data;
    const char* fault;  // a change that fails, or "" for none
    std::string left;   // the working record afterwards
  } cases[] = {
      {"last one not offered, a part behind it", a + b + "tail", "", b},
      {"last one changed", b + a, "", Record(1, "pin", "A", 2900)},
      {"last one's change not saved", b + a, "rename", a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.env.Put(kDataFile, c.data);
    s.env.Arm(c.fault, MemEnv::Fault::kError, EIO);
    s.Type("pin\n100\ny\n");
    ac.withdraw();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ac), kRecordSize),
              c.left);
  }
}

// What the working record is left holding shows in the next account added:
// the bytes behind the NULs of its password and name are the record's. When
// the last whole record was the one changed, a trailing part of a record
// behind it never reaches them.
TEST(Withdraw, NextAddKeepsTheBytesOfTheLastRecordAsSaved) {
  Session s;
  s.env.Put(kDataFile, Record(2, "x", "B", 9) + Record(1, "pin", "A", 3000) +
                           std::string(20, 'T'));
  s.Type("pin\n100\ny\n");
  ac.withdraw();
  s.Reset();
  s.Type("5\nN\n100\np\ny\n");
  ac.add();
  std::string added = Record(5, "p", "N", 100);
  added[4] = 'n';  // behind "p": "pin" was the last record's password
  EXPECT_EQ(s.Data(),
            Record(2, "x", "B", 9) + Record(1, "pin", "A", 2900) + added);
}

TEST(Withdraw, MissingDataFileLeavesAnEmptyOne) {
  Session s;
  s.Type("pin\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown(), "Enter Pin No.: File Does Not Exist");
  EXPECT_EQ(s.Data(), "");
  EXPECT_FALSE(s.env.Has(kScratchFile));
  EXPECT_EQ(s.io.key_waits, 0);
}

// A scratch file with every account and no data file (a save's rename cut
// in two, as NFS makes one), and the scan's settling of it fails: the
// empty data file the withdrawal leaves is never made beside it. The
// scratch file's accounts are adopted first, and a later add appends to
// them.
TEST(Withdraw, NoEmptyDataFileBesideAScratchFileItCouldNotSettle) {
  const std::string saved = Record(1, "pin", "A", 4000);
  Session s;
  s.env.Put(kScratchFile, saved);
  s.env.Arm("lock", MemEnv::Fault::kError, EIO);  // the scan's settling
  s.Type("pin\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown(), "Enter Pin No.: File Does Not Exist");
  EXPECT_EQ(s.Data(), saved);
  s.io.transcript.clear();
  s.Reset();
  s.Type("2\nB\n2\nb\ny\n");
  ac.add();
  EXPECT_EQ(s.Data(), saved + Record(2, "b", "B", 2));
  EXPECT_FALSE(s.env.Has(kScratchFile));
}

TEST(Withdraw, InputEndingMidwayKeepsWhatWasConfirmed) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000) +
                           Record(2, "pin", "B", 3000) +
                           Record(3, "pin", "C", 3000));
  s.Type("pin\n1000\ny\n", 2);
  ac.withdraw();
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 2000) +
                          Record(2, "pin", "B", 3000) +
                          Record(3, "pin", "C", 3000));
  EXPECT_EQ(s.io.key_waits, 2);  // none after the input ended
}

TEST(Withdraw, FilesThatCannotBeChangedOfferNothing) {
  const struct {
    const char* read_only;
    const char* shown;
  } cases[] = {
      {".", "\nCannot Withdraw Now: atm1.txt Cannot Be Created<KEY>"},
      {"atm.txt", "\nCannot Withdraw Now: atm.txt Cannot Be Changed<KEY>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read_only);
    Session s;
    const std::string before = Record(1, "pin", "A", 3000);
    s.env.Put(kDataFile, before);
    s.env.read_only.insert(c.read_only);
    s.Type("pin\n");
    ac.withdraw();
    EXPECT_EQ(s.Shown(), std::string("Enter Pin No.: ") + c.shown);
    EXPECT_EQ(s.Data(), before);
    EXPECT_TRUE(s.env.log.empty());
  }
}

// On NFS the data file's name leads nowhere for a moment while another
// machine's save is between its two renames: asked by name then, the file
// cannot be written. Asked again once the name is looked up afresh, it can,
// and the withdrawal is offered and saved.
TEST(Withdraw, DataFileUnwritableOnlyUntilLookedUpAfreshIsOffered) {
  Session s;
  s.env.Put(kDataFile, Record(1, "pin", "A", 3000));
  s.env.read_only.insert(kDataFile);
  s.env.on_fresh_stat = [&](const std::string& name) {
    if (name == kDataFile) s.env.read_only.clear();
  };
  s.io.input_terminal = false;
  s.Type("pin\n100\ny\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown().find("Cannot Withdraw Now"), std::string::npos);
  EXPECT_NE(s.Shown().find("Amount Rs. 100 is Deducted"), std::string::npos);
  EXPECT_EQ(s.Data(), Record(1, "pin", "A", 2900));
}

TEST(Withdraw, ReadErrorMidScanStopsAndSavesNothingMore) {
  Session s;
  const std::string before = Record(1, "pin", "A", 3000);
  s.env.Put(kDataFile, before);
  s.env.read_error_at = 1;  // the read after the first block
  s.Type("nobody\n");
  ac.withdraw();
  EXPECT_EQ(s.Shown(),
            "Enter Pin No.: \nData File Cannot Be Read: Withdrawal "
            "Stopped<KEY>");
  EXPECT_EQ(s.Data(), before);
  EXPECT_FALSE(s.env.Has(kScratchFile));
}

TEST(Deposite, DoesNothing) {
  Session s;
  s.Type("1\n");
  ac.deposite();
  EXPECT_EQ(s.Shown(), "");
  EXPECT_TRUE(s.env.List().empty());
  EXPECT_EQ(s.io.reads.size(), 1u);
}

}  // namespace
}  // namespace teller
