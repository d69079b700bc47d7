// SPDX-License-Identifier: MIT
// Every change an add, a withdrawal or a start-up settling makes to the
// files is, in turn, the moment the process is killed, the moment the power
// goes, or a call that fails; a save's kernel copy is tried whole, cut
// short, making no progress and refused (copied through the buffer). After
// each, the program starts again (settling what it finds) and the data file
// must hold exactly the records from before or exactly those from after: none
// lost, none doubled, no partial record, no scratch file left, nothing
// reported as done that did not last, and nothing reported as not done that
// was done. An add's failure is also tried with its undo failing too.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "rig.h"
#include "store_testing.h"

namespace teller {
namespace {

enum class Op { kAdd, kWithdraw, kSettle };

struct Scenario {
  const char* name;
  Op op;
  bool has_data;
  std::string data;
  bool has_scratch;
  std::string scratch;
  std::string script;
  std::string after;  // the data file once the operation has gone through
  bool before_allowed = true;
  // The data file after one of the two saves of an operation that saves
  // twice, either one.
  std::vector<std::string> middle = {};
};

std::string Records(int n, double bal) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += Record(static_cast<int16_t>(i), "o", "N", bal);
  return out;
}

// Three records and a bit at a time: a record straddles every refill, and a
// save of a few records takes several writes, each of them a fault point.
constexpr size_t kSmallBuffer = 3 * kRecordSize + 7;

// How the kernel copies a save's records.
struct CopyMode {
  const char* name;
  int error;
  uint64_t chunk;
};
const CopyMode kCopyModes[] = {
    {"kernel copy whole", 0, ~uint64_t{0}},
    {"kernel copy cut short", 0, kRecordSize + 20},
    {"kernel copy making no progress", 0, 0},
    {"kernel copy refused", EXDEV, 0},
};
const CopyMode* g_copy = &kCopyModes[0];
// A power cut comes just after a journal commit, which made every file's
// length durable, but not its bytes (as ext4 can an append's).
bool g_commit_at_cut = false;

void Prepare(Session& s, const Scenario& sc) {
  SetBufferSize(kSmallBuffer);
  s.env.copy_error = g_copy->error;
  s.env.copy_chunk = g_copy->chunk;
  s.env.length_outruns_data = g_commit_at_cut;
  if (sc.has_data) s.env.Put(kDataFile, sc.data);
  if (sc.has_scratch) s.env.Put(kScratchFile, sc.scratch);
  s.Type(sc.script);
}

void RunOp(Session& s, Op op) {
  switch (op) {
    case Op::kAdd:
      ac.add();
      break;
    case Op::kWithdraw:
      ac.withdraw();
      break;
    case Op::kSettle:
      SettleScratch(&s.env);
      break;
  }
}

// How many steps the user was told had been done: an account created, or
// each deduction announced (announced only once saved). Everything shown
// before a crash counts.
int Count(const char* marker, const std::string& shown) {
  int n = 0;
  for (size_t at = 0;
       marker && (at = shown.find(marker, at)) != std::string::npos; ++at) {
    ++n;
  }
  return n;
}

int Reported(const Scenario& sc, const std::string& shown) {
  return Count(sc.op == Op::kAdd        ? "Account Created"
               : sc.op == Op::kWithdraw ? "Deducted"
                                        : nullptr,
               shown);
}

// How many steps the user was told had not been done.
int Denied(const Scenario& sc, const std::string& shown) {
  return Count(sc.op == Op::kAdd        ? "Account Not Created"
               : sc.op == Op::kWithdraw ? "Change Not Saved"
                                        : nullptr,
               shown);
}

std::vector<Scenario> Scenarios() {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  const std::string two_after =
      Record(1, "pin", "A", 2000) + Record(2, "b", "B", 50);
  const std::string added = Record(9, "new", "New", 10);
  std::string many = Records(20, 7);  // many buffers of kSmallBuffer
  many += Record(42, "pin", "Last", 5000);
  std::string many_after = Records(20, 7) + Record(42, "pin", "Last", 4000);
  return {
      {"add to a file", Op::kAdd, true, two, false, "", "9\nNew\n10\nnew\ny\n",
       two + added},
      {"add creating the file", Op::kAdd, false, "", false, "",
       "9\nNew\n10\nnew\ny\n", added},
      {"add behind a partial record", Op::kAdd, true, two + "part", false, "",
       "9\nNew\n10\nnew\ny\n", two + added},
      {"withdraw", Op::kWithdraw, true, two, false, "", "pin\n1000\ny\n",
       two_after},
      {"withdraw over many buffers", Op::kWithdraw, true, many, false, "",
       "pin\n1000\ny\n", many_after},
      {"withdraw without a data file", Op::kWithdraw, false, "", false, "",
       "pin\n", ""},
      {"withdraw on two records, behind a partial one",
       Op::kWithdraw,
       true,
       two + Record(3, "pin", "C", 5000) + "par",
       false,
       "",
       "pin\n1000\ny\n1000\ny\n",
       two_after + Record(3, "pin", "C", 4000),
       true,
       {two_after + Record(3, "pin", "C", 5000),
        two + Record(3, "pin", "C", 4000)}},
      {"settle: no data file", Op::kSettle, false, "", true, two + "par", "",
       two, false},
      {"settle: data file cut short", Op::kSettle, true, two.substr(0, 60),
       true, two, "", two, false},
      {"settle: data file whole", Op::kSettle, true, two, true,
       two.substr(0, 50), "", two, false},
  };
}

// Checks one restart; returns a description of what is wrong, or "".
std::string Check(const Scenario& sc, MemEnv found, int reported,
                  int denied = 0) {
  SettleScratch(&found);
  std::string data;
  if (!found.Get(kDataFile, &data)) data = "";
  if (found.Has(kScratchFile)) return "scratch file left";
  // Before: as found, or without a trailing part of a record that was
  // there already (never one of the program's making).
  const std::string found_data = sc.has_data ? sc.data : "";
  const std::string whole =
      found_data.substr(0, found_data.size() - found_data.size() % kRecordSize);
  int steps;
  if (data == sc.after) {
    steps = sc.middle.empty() ? 1 : 2;
  } else if (std::count(sc.middle.begin(), sc.middle.end(), data)) {
    steps = 1;
  } else if (sc.before_allowed && (data == found_data || data == whole)) {
    steps = 0;
  } else if (data.size() % kRecordSize) {
    return "partial record";
  } else {
    return "neither before nor after (" + std::to_string(data.size()) +
           " bytes)";
  }
  if (steps < reported) return "reported done, then lost";
  const int tried = sc.middle.empty() ? 1 : 2;
  return steps > tried - denied ? "reported not done, yet done" : "";
}

TEST(Faults, EveryChangeIsSafeToLose) {
  int points = 0;
  for (const auto& [mode, commit] : {std::pair{&kCopyModes[0], false},
                                     {&kCopyModes[1], false},
                                     {&kCopyModes[2], false},
                                     {&kCopyModes[3], false},
                                     {&kCopyModes[0], true}}) {
    g_copy = mode;
    g_commit_at_cut = commit;
    SCOPED_TRACE(std::string(mode->name) +
                 (commit ? ", a journal commit just before a power cut" : ""));
    for (const Scenario& sc : Scenarios()) {
      SCOPED_TRACE(sc.name);
      int changes = 0;
      std::vector<std::string> log;
      {
        Session s;
        Prepare(s, sc);
        RunOp(s, sc.op);
        std::string data;
        s.env.Get(kDataFile, &data);
        ASSERT_EQ(data, sc.after) << "without faults";
        EXPECT_EQ(s.env.unlocked_changes, 0) << "a change outside the lock";
        EXPECT_EQ(s.env.unheld_data_changes, 0)
            << "a change of the data file without its lock";
        EXPECT_EQ(s.env.data_locks_outside, 0)
            << "the data file held past the lock file's lock";
        changes = s.env.changes();
        log = s.env.log;
      }
      ASSERT_GT(changes, 0);
      {
        // The power goes right after the operation: what it reported stays.
        Session s;
        Prepare(s, sc);
        RunOp(s, sc.op);
        const int reported = Reported(sc, s.Shown());
        s.env.CrashNow(MemEnv::Fault::kPowerLoss);
        EXPECT_EQ(Check(sc, s.env.AfterCrash(), reported), "")
            << "power cut after";
        ++points;
      }
      for (int i = 0; i < changes; ++i) {
        std::vector<std::pair<MemEnv::Fault, int>> faults = {
            {MemEnv::Fault::kKill, 0},
            {MemEnv::Fault::kPowerLoss, 0},
            {MemEnv::Fault::kError, EIO}};
        const std::string& what = log[static_cast<size_t>(i)];
        if (what.rfind("write", 0) == 0 || what.rfind("copy", 0) == 0) {
          faults.push_back({MemEnv::Fault::kError, ENOSPC});
        }
        for (auto [fault, error] : faults) {
          SCOPED_TRACE(what + " fault " +
                       std::to_string(static_cast<int>(fault)) + " errno " +
                       std::to_string(error));
          Session s;
          Prepare(s, sc);
          s.env.Arm(i, fault, error);
          std::string shown_at_crash;
          s.env.on_crash = [&] { shown_at_crash = s.Shown(); };
          RunOp(s, sc.op);
          const std::string shown =
              s.env.crashed() ? shown_at_crash : s.Shown();
          EXPECT_EQ(Check(sc, s.env.AfterCrash(), Reported(sc, shown),
                          Denied(sc, shown)),
                    "");
          ++points;
        }
      }
    }
  }
  g_copy = &kCopyModes[0];
  g_commit_at_cut = false;
  std::printf("fault points tried: %d\n", points);
}

// What another teller does while this one holds the lock: one whose lock
// file was made after this one's was removed, so that both hold "the lock".
struct Intrusion {
  const char* name;
  bool saves_only;  // meets a scratch file, which only a save makes
  std::function<void(MemEnv&)> act;
  // What must hold afterwards, whatever this teller was told.
  std::function<std::string(MemEnv&)> check;
};

std::string Theirs() { return Record(77, "th", "Theirs", 1); }

std::vector<Intrusion> Intrusions() {
  return {
      {"the lock file replaced, an account added", false,
       [](MemEnv& env) {
         env.ReplaceLockFile();
         env.Append(kDataFile, Theirs());
       },
       [](MemEnv& env) {
         std::string data;
         env.Get(kDataFile, &data);
         return data.find(Theirs()) == std::string::npos ? "their account lost"
                                                         : "";
       }},
      {"the lock file replaced, a scratch file of theirs in place", true,
       [](MemEnv& env) {
         env.ReplaceLockFile();
         env.Put(kScratchFile, "being written");
         env.MarkInUse(kScratchFile);
       },
       [](MemEnv& env) {
         std::string scratch;
         if (!env.Get(kScratchFile, &scratch)) return "their scratch removed";
         return scratch == "being written" ? "" : "their scratch changed";
       }},
      // A program that takes no lock at all (an older teller, an editor):
      // the save sees the files change all the same.
      {"an account appended, the lock kept", true,
       [](MemEnv& env) { env.Append(kDataFile, Theirs()); },
       [](MemEnv& env) {
         std::string data;
         env.Get(kDataFile, &data);
         return data.find(Theirs()) == std::string::npos ? "their account lost"
                                                         : "";
       }},
      {"a scratch file put in place of ours, the lock kept", true,
       [](MemEnv& env) {
         if (env.Has(kScratchFile)) env.Put(kScratchFile, "being written");
       },
       [](MemEnv& env) {
         std::string data;
         env.Get(kDataFile, &data);
         return data == "being written" ? "their scratch renamed" : "";
       }},
  };
}

// An add and a withdrawal on the two records of `two` in the tests below.
struct ChangeOp {
  Op op;
  const char* script;
  std::string mine;  // the record this teller's change leaves
  const char* told;  // what it shows once done
};
std::vector<ChangeOp> ChangeOps() {
  return {
      {Op::kAdd, "9\nNew\n10\nnew\ny\n", Record(9, "new", "New", 10),
       "Account Created"},
      {Op::kWithdraw, "pin\n1000\ny\n", Record(1, "pin", "A", 2000),
       "Deducted"},
  };
}

// From the lock to its last check before the first write of the data file
// or the rename over it, whatever another teller does at any of these
// points (they are the changes of the run, numbered as in the log), this
// one's report matches the file and the other's work is kept. After that
// last check is the window the checks leave.
TEST(Faults, AnotherHolderAtEveryPointBeforeTheLastCheck) {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  for (const ChangeOp& o : ChangeOps()) {
    std::vector<std::string> log;
    {
      Session s;
      s.env.Put(kDataFile, two);
      s.Type(o.script);
      RunOp(s, o.op);
      log = s.env.log;
    }
    const auto first = std::find(log.begin(), log.end(), "lock");
    const auto last = std::find(log.rbegin(), log.rend(), "check lock");
    ASSERT_NE(first, log.end());
    ASSERT_NE(last, log.rend());
    const size_t from = static_cast<size_t>(first - log.begin());
    const size_t to = static_cast<size_t>(log.rend() - last);
    for (const Intrusion& in : Intrusions()) {
      if (in.saves_only && o.op != Op::kWithdraw) continue;
      for (size_t at = from; at < to; ++at) {
        SCOPED_TRACE(std::string(in.name) + " before " + log[at]);
        Session s;
        s.env.Put(kDataFile, two);
        s.Type(o.script);
        int changes = 0;
        s.env.before_change = [&](const std::string&) {
          if (changes++ == static_cast<int>(at)) in.act(s.env);
        };
        RunOp(s, o.op);
        s.env.before_change = nullptr;
        EXPECT_EQ(in.check(s.env), "");
        std::string data;
        s.env.Get(kDataFile, &data);
        const bool done = s.Shown().find(o.told) != std::string::npos;
        EXPECT_EQ(done, data.find(o.mine) != std::string::npos)
            << "told " << (done ? "done" : "not done");
      }
    }
  }
}

// Another teller of this version whose lock file was made after this
// one's was removed, adding at any point from this one's lock to its end:
// it waits while this one holds the data file, as the real lock makes it
// (here: its append is made at the first change after, or at the end).
// Whatever the point, both accounts or deductions told done are kept.
TEST(Faults, AnotherHolderAnywhereWaitsForTheDataFile) {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  for (const ChangeOp& o : ChangeOps()) {
    int changes = 0;
    {
      Session s;
      s.env.Put(kDataFile, two);
      s.Type(o.script);
      RunOp(s, o.op);
      changes = s.env.changes();
    }
    for (int at = 0; at < changes; ++at) {
      SCOPED_TRACE(std::string(o.script) + " before change " +
                   std::to_string(at));
      Session s;
      s.env.Put(kDataFile, two);
      s.Type(o.script);
      int seen = 0;
      bool pending = false;
      auto act = [&] {
        if (!pending || s.env.DataHeld()) return;
        pending = false;
        s.env.Append(kDataFile, Theirs());
      };
      s.env.before_change = [&](const std::string&) {
        if (seen++ == at) {
          s.env.ReplaceLockFile();
          pending = true;
        }
        act();
      };
      RunOp(s, o.op);
      s.env.before_change = nullptr;
      act();
      ASSERT_FALSE(pending);
      std::string data;
      s.env.Get(kDataFile, &data);
      EXPECT_NE(data.find(Theirs()), std::string::npos) << "their account lost";
      const bool done = s.Shown().find(o.told) != std::string::npos;
      EXPECT_EQ(done, data.find(o.mine) != std::string::npos)
          << "told " << (done ? "done" : "not done");
      EXPECT_EQ(data.size() % kRecordSize, 0u);
    }
  }
}

// The data file's folder moved away and another put in its place while a
// change waits for the lock: the change is refused, nothing written, since
// the folder that was checked is no longer the one its path leads to.
TEST(Faults, FolderRemadeWhileTheLockIsWaitedForRefusesTheChange) {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  const struct {
    Op op;
    const char* script;
    const char* refused;
  } ops[] = {
      {Op::kAdd, "9\nNew\n10\nnew\ny\n", "Account Not Created"},
      {Op::kWithdraw, "pin\n1000\ny\n", "Change Not Saved"},
  };
  for (const auto& o : ops) {
    SCOPED_TRACE(o.script);
    Session s;
    s.env.Put(kDataFile, two);
    s.Type(o.script);
    s.env.before_change = [&](const std::string& what) {
      if (what == "lock") s.env.RemakeFolder();
    };
    RunOp(s, o.op);
    s.env.before_change = nullptr;
    EXPECT_NE(s.Shown().find(o.refused), std::string::npos) << s.Shown();
    std::string data;
    s.env.Get(kDataFile, &data);
    EXPECT_EQ(data, two);
  }
}

// A save lets the lock go before it syncs the folder: another teller's add
// may then append to the renamed file before the rename is durable. At
// every change of that add, and right after it, the power goes (or the
// process dies): an account told created lasts, and the data file is whole.
struct Window {
  bool told = false;  // the add said "Account Created"
  int changes = 0;    // the add's
  std::string data;   // the data file the next start finds, settled
};

// The withdrawal below, with the add made at its folder sync; `crash_at`:
// the add's change that is the crash (-1: none until the add is over).
Window AddInASaveWindow(int crash_at, MemEnv::Fault fault) {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  Window w;
  Session s;
  s.env.Put(kDataFile, two);
  s.Type("pin\n1000\ny\n");
  bool entered = false;
  s.env.before_change = [&](const std::string& what) {
    if (entered || what != "syncdir") return;
    entered = true;  // the save's folder sync is next
    const int from = s.env.changes();
    if (crash_at >= 0) s.env.Arm(from + crash_at, fault);
    std::memcpy(static_cast<void*>(&ac), Record(9, "new", "New", 10).data(),
                kRecordSize);
    RecordAppender other(&s.env);
    const bool created = other.Open() == 0 && other.Append(ac) == 0;
    w.told = created && !s.env.crashed();  // else it died before it told
    w.changes = s.env.changes() - from;
    if (!s.env.crashed()) s.env.CrashNow(fault);
  };
  ac.withdraw();
  EXPECT_TRUE(entered);
  MemEnv after = s.env.AfterCrash();
  SettleScratch(&after);
  after.Get(kDataFile, &w.data);
  return w;
}

TEST(Faults, AddBetweenASaveRenameAndItsFolderSync) {
  const std::string two = Record(1, "pin", "A", 3000) + Record(2, "b", "B", 50);
  const std::string deducted = Record(1, "pin", "A", 2000) + two.substr(50);
  const std::string added = Record(9, "new", "New", 10);
  const int changes = AddInASaveWindow(-1, MemEnv::Fault::kKill).changes;
  ASSERT_GT(changes, 0);
  for (int at = -1; at < changes; ++at) {
    for (MemEnv::Fault fault :
         {MemEnv::Fault::kPowerLoss, MemEnv::Fault::kKill}) {
      SCOPED_TRACE("crash at the add's change " + std::to_string(at) +
                   (fault == MemEnv::Fault::kKill ? " (kill)" : " (power)"));
      const Window w = AddInASaveWindow(at, fault);
      EXPECT_EQ(w.data.size() % kRecordSize, 0u);
      EXPECT_TRUE(w.data.rfind(two, 0) == 0 || w.data.rfind(deducted, 0) == 0)
          << "the accounts from before, or with the deduction";
      if (w.told) {
        EXPECT_NE(w.data.find(added), std::string::npos) << "told, then lost";
      }
      if (at == -1) {
        EXPECT_TRUE(w.told) << "an add with nothing in its way";
      }
    }
  }
}

// An add's failure whose undo (cutting the file back) fails as well: what
// the user is told must fit what the file holds, then and after a restart.
// Where the record was written whole and stays, the answer is that it may
// have been created.
TEST(Faults, AnAddWhoseUndoFailsIsNeverDenied) {
  int unsure = 0;
  for (const Scenario& sc : Scenarios()) {
    if (sc.op != Op::kAdd) continue;
    SCOPED_TRACE(sc.name);
    int changes = 0;
    {
      Session s;
      Prepare(s, sc);
      RunOp(s, sc.op);
      changes = s.env.changes();
    }
    for (int i = 0; i < changes; ++i) {
      SCOPED_TRACE(i);
      Session s;
      Prepare(s, sc);
      s.env.Arm(i, MemEnv::Fault::kError, EIO);
      s.env.ArmThen("truncate", EIO);
      RunOp(s, sc.op);
      const std::string shown = s.Shown();
      const bool maybe =
          shown.find(
              "Account May Have Been Created: Check "
              "Before Adding It Again<KEY>") != std::string::npos;
      unsure += maybe;
      EXPECT_EQ(
          Check(sc, s.env.AfterCrash(), Reported(sc, shown), Denied(sc, shown)),
          "")
          << shown;
      std::string data;
      s.env.Get(kDataFile, &data);
      if (maybe) {
        EXPECT_EQ(data, sc.after) << "unsure, with nothing there";
      }
    }
  }
  EXPECT_GT(unsure, 0) << "no undo failed with the record in place";
}

}  // namespace
}  // namespace teller
