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

void Prepare(Session& s, const Scenario& sc) {
  SetBufferSize(kSmallBuffer);
  s.env.copy_error = g_copy->error;
  s.env.copy_chunk = g_copy->chunk;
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
  for (const CopyMode& mode : kCopyModes) {
    g_copy = &mode;
    SCOPED_TRACE(mode.name);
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
  std::printf("fault points tried: %d\n", points);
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
