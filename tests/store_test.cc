// SPDX-License-Identifier: MIT
// The store on the real file system, in a folder of its own.
#include "store.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "octal.h"
#include "rig.h"
#include "store_testing.h"

namespace teller {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teller-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(getcwd(old_, sizeof old_), old_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::memset(static_cast<void*>(&ac), 0, sizeof ac);
  }
  void TearDown() override {
    SetBufferSize(0);
    ASSERT_EQ(chdir(old_), 0);
    EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }
  static void Write(const char* name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  // Writes the file, or removes it for nullopt.
  static void Replace(const char* name,
                      const std::optional<std::string>& bytes) {
    unlink(name);
    if (bytes) Write(name, *bytes);
  }
  static std::string ReadFile(const char* name) {
    std::ifstream f(name, std::ios::binary);
    if (!f) return "<none>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool Exists(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
  }

  std::string dir_;
  char old_[4096];
  Env* const env_ = ThePosixEnv();  // the real file system
};

TEST_F(StoreTest, RecordsWithLineEndAndEndOfFileBytesRoundTrip) {
  // 10, 13 and 26 put LF, CR and Ctrl-Z bytes into the record; 4106 gives
  // the balance bytes 00 00 00 00 00 0A B0 40.
  const std::string records = Record(10, "p", "A", 4106) +
                              Record(13, "q", "B", 1) + Record(26, "r", "C", 2);
  EXPECT_EQ(records.substr(42, 8), std::string("\0\0\0\0\0\x0a\xb0\x40", 8));
  const mode_t old_umask = umask(0277);  // new files are 0600 all the same
  for (size_t i = 0; i < 3; ++i) {
    std::memcpy(static_cast<void*>(&ac), records.data() + 50 * i, 50);
    RecordAppender file(env_);
    ASSERT_EQ(file.Open(), 0);
    ASSERT_EQ(file.Append(ac), 0);
  }
  umask(old_umask);
  EXPECT_EQ(ReadFile(kDataFile), records);
  struct stat st;
  ASSERT_EQ(stat(kDataFile, &st), 0);
  EXPECT_EQ(Octal(st.st_mode), "0600");

  RecordScanner scan;
  ASSERT_EQ(scan.Open(env_, DataPlace()), 0);
  std::string seen;
  while (scan.Read(ac) == RecordScanner::kRecord) {
    seen.append(reinterpret_cast<const char*>(&ac), 50);
  }
  EXPECT_EQ(seen, records);
}

TEST_F(StoreTest, ScanHandsOnWholeRecordsAcrossBufferRefills) {
  std::string records;
  for (int i = 0; i < 40; ++i)
    records += Record(static_cast<int16_t>(i), "p", "N", i);
  Write(kDataFile, records + "tail");
  // Three records and a bit: every refill leaves a record cut in two.
  SetBufferSize(3 * kRecordSize + 7);
  RecordScanner scan;
  ASSERT_EQ(scan.Open(env_, DataPlace()), 0);
  int n = 0;
  while (scan.Read(ac) == RecordScanner::kRecord) {
    ASSERT_EQ(int{ac.acno}, n) << "record " << n;
    ASSERT_EQ(double{ac.bal}, n) << "record " << n;
    ++n;
  }
  EXPECT_EQ(n, 40);
  EXPECT_EQ(scan.count(), 40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ac), 4), "tail");
}

// How a scan went: the position of each match and the record then, how it
// stopped, the record at the end and how many records it passed.
struct ScanResult {
  std::vector<uint64_t> hits;
  std::vector<std::string> at_hits;
  RecordScanner::Next stop = RecordScanner::kEnd;
  std::string end;
  uint64_t count = 0;
  std::string last;  // CopyLast at the end, when count is not 0
};

std::string Bytes(const account& rec) {
  return std::string(reinterpret_cast<const char*>(&rec), kRecordSize);
}

// Scans the data file from `start` with Find, or, when `by_read`, with a
// loop of Read and Matches. The caller changes the balance of each match,
// as a withdrawal does.
ScanResult Scan(Env* env, const PasswordKey& key, const std::string& start,
                bool by_read) {
  ScanResult r;
  account rec;
  std::memcpy(static_cast<void*>(&rec), start.data(), kRecordSize);
  RecordScanner scan;
  if (scan.Open(env, DataPlace()) != 0) {
    r.stop = RecordScanner::kError;
    return r;
  }
  // A scan that stopped on a record again and again would never end.
  for (int steps = 0; steps < 100; ++steps) {
    r.stop = by_read ? scan.Read(rec) : scan.Find(key, rec);
    if (r.stop != RecordScanner::kRecord) break;
    if (by_read && !key.Matches(rec)) continue;
    r.hits.push_back(scan.count() - 1);
    r.at_hits.push_back(Bytes(rec));
    rec.bal = -1.0 - static_cast<double>(r.hits.size());
  }
  r.end = Bytes(rec);
  r.count = scan.count();
  if (r.count) {
    scan.CopyLast(rec);
    r.last = Bytes(rec);
  }
  return r;
}

// Twenty records, "p0" to "p19", with `pw` for the ones at `at`.
std::string Twenty(const std::vector<int>& at = {}, const char* pw = "") {
  std::string records;
  for (int i = 0; i < 20; ++i) {
    const std::string own = "p" + std::to_string(i);
    bool given = false;
    for (int a : at) given = given || a == i;
    records +=
        Record(static_cast<int16_t>(i), given ? pw : own.c_str(), "Name", i);
  }
  return records;
}

TEST_F(StoreTest, FindStopsWhereTheRecordByRecordScanMatchesAndEndsAlike) {
  std::string behind_nul = Record(1, "pin", "A", 1);
  behind_nul.replace(6, 6, "junk!!");  // bytes behind the password's NUL
  const std::string near =
      Record(1, "abcdefgh1", "A", 1) + Record(2, "abcdefgh", "B", 2) +
      Record(3, "abcdefg", "C", 3) + Record(4, "abcdefgh2", "D", 4);
  const struct {
    const char* name;
    std::string file;
    const char* key;  // nullptr: the key that matches nothing
    std::vector<uint64_t> hits;
  } cases[] = {
      {"first", Twenty(), "p0", {0}},
      {"straddling a refill of 157 bytes", Twenty(), "p6", {6}},
      {"middle", Twenty(), "p10", {10}},
      {"straddling a refill of 407 bytes", Twenty(), "p16", {16}},
      {"last", Twenty(), "p19", {19}},
      {"no match", Twenty(), "p20", {}},
      {"duplicates, in order", Twenty({2, 7, 8}, "twin"), "twin", {2, 7, 8}},
      {"a prefix of stored ones", Twenty(), "p1", {1}},
      {"no match, trailing part", Twenty() + "tail", "none", {}},
      {"last, trailing part", Twenty() + "tail", "p19", {19}},
      {"key matching nothing", Twenty() + "tail", nullptr, {}},
      {"empty file", "", "p0", {}},
      {"only a trailing part", "tai", "p0", {}},
      {"first eight bytes shared", near, "abcdefgh2", {3}},
      {"eight characters", near, "abcdefgh", {1}},
      {"seven characters", near, "abcdefg", {2}},
      {"bytes behind the NUL", behind_nul + behind_nul, "pin", {0, 1}},
      {"empty password", Twenty({5}, ""), "", {5}},
  };
  const std::string start(kRecordSize, '\x5a');
  for (size_t buffer :
       {kRecordSize, 3 * kRecordSize + 7, 8 * kRecordSize + 7, size_t{0}}) {
    SetBufferSize(buffer);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer));
      Write(kDataFile, c.file);
      const PasswordKey key(c.key);
      const ScanResult want = Scan(env_, key, start, true);
      const ScanResult got = Scan(env_, key, start, false);
      EXPECT_EQ(want.hits, c.hits);  // the table itself is right
      EXPECT_EQ(got.hits, c.hits);
      EXPECT_EQ(got.at_hits, want.at_hits);
      EXPECT_EQ(got.stop, RecordScanner::kEnd);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(got.count, c.file.size() / kRecordSize);
      const size_t whole = c.file.size() - c.file.size() % kRecordSize;
      if (whole) {
        EXPECT_EQ(got.last, c.file.substr(whole - kRecordSize, kRecordSize));
      }
    }
  }
  // Nothing read: the record is as it was, or has a trailing part over its
  // front.
  Write(kDataFile, "");
  EXPECT_EQ(Scan(env_, PasswordKey("p0"), start, false).end, start);
  Write(kDataFile, "tai");
  EXPECT_EQ(Scan(env_, PasswordKey("p0"), start, false).end,
            "tai" + start.substr(3));
}

TEST_F(StoreTest, FindThatCannotReadOnLeavesTheLastRecordItPassed) {
  SetBufferSize(3 * kRecordSize + 7);
  const std::string start(kRecordSize, '\x5a');
  for (const char* pw : {"p1", "p4", "none"}) {
    for (int at : {0, 1, 3, 7}) {
      SCOPED_TRACE(std::string(pw) + ", read " + std::to_string(at));
      const PasswordKey key(pw);
      ScanResult result[2];
      for (bool by_read : {true, false}) {
        MemEnv env;
        env.Put(kDataFile, Twenty() + "tail");
        env.read_error_at = at;
        result[by_read] = Scan(&env, key, start, by_read);
      }
      const ScanResult& want = result[true];
      const ScanResult& got = result[false];
      EXPECT_EQ(want.stop, RecordScanner::kError);
      EXPECT_EQ(got.stop, RecordScanner::kError);
      EXPECT_EQ(got.hits, want.hits);
      EXPECT_EQ(got.end, want.end);
      EXPECT_EQ(got.count, want.count);
    }
  }
}

TEST_F(StoreTest, OnlyRegularFilesAreData) {
  ASSERT_EQ(mkdir(kDataFile, 0700), 0);
  RecordScanner scan;
  EXPECT_EQ(scan.Open(env_, DataPlace()), EISDIR);
  RecordAppender file(env_);
  EXPECT_NE(file.Open(), 0);
  ASSERT_EQ(rmdir(kDataFile), 0);
  ASSERT_EQ(mkfifo(kDataFile, 0600), 0);  // opening must not wait for a peer
  EXPECT_EQ(scan.Open(env_, DataPlace()), EISDIR);
  EXPECT_NE(file.Open(), 0);
  ASSERT_EQ(unlink(kDataFile), 0);
  ASSERT_EQ(symlink("nowhere/atm.txt", kDataFile), 0);
  DataPlace place;
  EXPECT_EQ(LocateData(env_, &place), ELOOP);
  EXPECT_NE(file.Open(), 0);  // and nothing is created through the link
  EXPECT_FALSE(Exists("nowhere"));
}

// A data file named like the scratch or lock file beside it would be
// replaced or locked as that file: refused in any case of its letters,
// since a folder that compares names without case may be behind the link.
TEST_F(StoreTest, DataFileNamedLikeItsNeighboursIsRefused) {
  ASSERT_EQ(mkdir("sub", 0700), 0);
  for (const char* name : {"atm1.txt", "ATM1.TXT", "Atm.Lck", "atm.lck"}) {
    SCOPED_TRACE(name);
    Write((std::string("sub/") + name).c_str(), Record(1, "a", "A", 1));
    ASSERT_EQ(symlink((std::string("sub/") + name).c_str(), kDataFile), 0);
    DataPlace place;
    EXPECT_EQ(LocateData(env_, &place), ELOOP);
    ASSERT_EQ(unlink(kDataFile), 0);
  }
  Write("sub/ATM.TXT", Record(1, "a", "A", 1));
  ASSERT_EQ(symlink("sub/ATM.TXT", kDataFile), 0);
  DataPlace place;
  EXPECT_EQ(LocateData(env_, &place), 0);
  EXPECT_EQ(place.scratch.substr(place.scratch.size() - 12), "sub/atm1.txt");
}

TEST_F(StoreTest, AppendThatRunsOutOfSpaceLeavesTheFileAsItWas) {
  const std::string before = Record(1, "a", "A", 1) + Record(2, "b", "B", 2);
  Write(kDataFile, before);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 120;  // room for 20 of the record's 50 bytes
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::memcpy(static_cast<void*>(&ac), Record(3, "c", "C", 3).data(), 50);
  RecordAppender file(env_);
  ASSERT_EQ(file.Open(), 0);
  int err = file.Append(ac);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(ReadFile(kDataFile), before);
}

TEST_F(StoreTest, AppendGoesToTheDataFileAsItIsNow) {
  Write(kDataFile, Record(1, "a", "A", 1));
  RecordAppender file(env_);
  ASSERT_EQ(file.Open(), 0);
  // Meanwhile another teller replaces the file, as a withdrawal does.
  Write("other", Record(1, "a", "A", 0.5) + Record(2, "b", "B", 2) + "par");
  ASSERT_EQ(rename("other", kDataFile), 0);
  const std::string added = Record(3, "c", "C", 3);
  ASSERT_EQ(file.Append(*reinterpret_cast<const account*>(added.data())), 0);
  EXPECT_EQ(ReadFile(kDataFile),
            Record(1, "a", "A", 0.5) + Record(2, "b", "B", 2) + added);
}

RecordChange ChangeOf(uint64_t index, const std::string& before,
                      const std::string& after) {
  RecordChange c;
  c.index = index;
  std::memcpy(c.before, before.data(), kRecordSize);
  std::memcpy(c.after, after.data(), kRecordSize);
  return c;
}

TEST_F(StoreTest, SaveReplacesTheDataFileInOneStepKeepingItsMode) {
  std::string records;
  for (int i = 0; i < 20; ++i)
    records += Record(static_cast<int16_t>(i), "p", "N", i);
  const std::string old13 = records.substr(13 * kRecordSize, kRecordSize);
  const std::string new13 = Record(13, "p", "N", -1);
  Write(kDataFile, records + "par");
  ASSERT_EQ(chmod(kDataFile, 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(kDataFile, &before), 0);
  // A buffer of two records and a bit, so the changed one straddles a read.
  SetBufferSize(107);
  EXPECT_EQ(SaveChange(env_, DataPlace(), ChangeOf(13, old13, new13)),
            SaveResult::kSaved);
  std::string expected = records;
  expected.replace(13 * kRecordSize, kRecordSize, new13);
  EXPECT_EQ(ReadFile(kDataFile), expected);  // whole records only
  struct stat after;
  ASSERT_EQ(stat(kDataFile, &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Octal(after.st_mode), "0640");
  EXPECT_FALSE(Exists(kScratchFile));

  // The record was changed meanwhile, or is not there: nothing is saved.
  for (uint64_t index : {uint64_t{13}, uint64_t{20}}) {
    EXPECT_EQ(SaveChange(env_, DataPlace(), ChangeOf(index, old13, new13)),
              SaveResult::kConflict);
    EXPECT_EQ(ReadFile(kDataFile), expected);
    EXPECT_FALSE(Exists(kScratchFile));
  }
}

TEST_F(StoreTest, LeftoverScratchFileIsSettledWithoutLosingAnAccount) {
  const std::string two = Record(1, "a", "A", 1) + Record(2, "b", "B", 2);
  const struct {
    const char* name;
    std::optional<std::string> data;  // nullopt: no data file
    std::string scratch;
    std::string result;
  } cases[] = {
      {"data file missing", std::nullopt, two + "xx", two},
      {"data file a proper prefix", two.substr(0, 73), two, two},
      {"empty data file", "", two, two},
      {"data file whole, scratch shorter", two, two.substr(0, 50), two},
      {"data file whole, scratch equal", two, two, two},
      {"data file differs", Record(9, "z", "Z", 9), two,
       Record(9, "z", "Z", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replace(kDataFile, c.data);
    Write(kScratchFile, c.scratch);
    SettleScratch(env_);
    EXPECT_EQ(ReadFile(kDataFile), c.result);
    EXPECT_FALSE(Exists(kScratchFile));
  }
}

TEST_F(StoreTest, ScratchNameThatIsNotOursIsRemovedNeverFollowed) {
  const std::string outside = dir_ + "-outside";
  Write(outside.c_str(), "precious");
  const struct {
    const char* name;
    std::function<int()> make;
    bool removed;
  } cases[] = {
      {"link to a file elsewhere",
       [&] { return symlink(outside.c_str(), kScratchFile); }, true},
      {"dangling link", [] { return symlink("gone", kScratchFile); }, true},
      {"second name of a file",
       [&] { return link(outside.c_str(), kScratchFile); }, true},
      {"FIFO", [] { return mkfifo(kScratchFile, 0600); }, true},
      {"empty folder", [] { return mkdir(kScratchFile, 0700); }, true},
      {"folder with a file in it",
       [] {
         return mkdir(kScratchFile, 0700) ||
                symlink("x", (std::string(kScratchFile) + "/x").c_str());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kDataFile);  // a missing data file would adopt a regular one
    ASSERT_EQ(c.make(), 0);
    SettleScratch(env_);
    EXPECT_EQ(Exists(kScratchFile), !c.removed);
    EXPECT_FALSE(Exists(kDataFile));
    EXPECT_EQ(ReadFile(outside.c_str()), "precious");
    EXPECT_EQ(std::system("rm -rf atm1.txt"), 0);
  }
  unlink(outside.c_str());
  EXPECT_FALSE(Exists("gone"));
}

}  // namespace
}  // namespace teller
