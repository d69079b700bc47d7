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
#include <sstream>

#include "rig.h"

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
    InstallEnv(nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    std::system(("rm -rf " + dir_).c_str());
  }
  static void Write(const char* name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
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
};

TEST_F(StoreTest, RecordsWithLineEndAndEndOfFileBytesRoundTrip) {
  // 10, 13 and 26 put LF, CR and Ctrl-Z bytes into the record; 4106 gives
  // the balance bytes 00 00 00 00 00 0A B0 40.
  const std::string records = Record(10, "p", "A", 4106) +
                              Record(13, "q", "B", 1) + Record(26, "r", "C", 2);
  EXPECT_EQ(records.substr(42, 8), std::string("\0\0\0\0\0\x0a\xb0\x40", 8));
  for (size_t i = 0; i < 3; ++i) {
    std::memcpy(static_cast<void*>(&ac), records.data() + 50 * i, 50);
    RecordAppender file;
    ASSERT_EQ(file.Open(), 0);
    ASSERT_EQ(file.Append(), 0);
  }
  EXPECT_EQ(ReadFile(kDataFile), records);
  struct stat st;
  ASSERT_EQ(stat(kDataFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RecordScanner scan;
  ASSERT_EQ(scan.Open(), 0);
  std::string seen;
  while (scan.Read() == RecordScanner::kRecord) {
    seen.append(reinterpret_cast<const char*>(&ac), 50);
  }
  EXPECT_EQ(seen, records);
}

TEST_F(StoreTest, ScanHandsOnWholeRecordsAcrossBufferRefills) {
  std::string records;
  for (int i = 0; i < 3000; ++i)
    records += Record(static_cast<int16_t>(i), "p", "N", i);
  Write(kDataFile, records + "tail");
  RecordScanner scan;
  ASSERT_EQ(scan.Open(), 0);
  int n = 0;
  while (scan.Read() == RecordScanner::kRecord) {
    ASSERT_EQ(ac.acno, n) << "record " << n;
    ++n;
  }
  EXPECT_EQ(n, 3000);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ac), 4), "tail");
}

TEST_F(StoreTest, DataFileThatIsAFolderCannotBeOpened) {
  ASSERT_EQ(mkdir(kDataFile, 0700), 0);
  RecordScanner scan;
  EXPECT_EQ(scan.Open(), EISDIR);
  RecordAppender file;
  EXPECT_NE(file.Open(), 0);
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
  RecordAppender file;
  ASSERT_EQ(file.Open(), 0);
  int err = file.Append();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(ReadFile(kDataFile), before);
}

TEST_F(StoreTest, RewriteReplacesTheDataFileInOneStep) {
  Write(kDataFile, Record(1, "a", "A", 1));
  Rewriter w;
  ASSERT_EQ(w.Begin(), 0);
  std::memcpy(static_cast<void*>(&ac), Record(2, "b", "B", 2).data(), 50);
  ASSERT_EQ(w.Put(), 0);
  EXPECT_EQ(ReadFile(kDataFile), Record(1, "a", "A", 1));  // untouched so far
  bool replaced = false;
  ASSERT_EQ(w.Commit(&replaced), 0);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(ReadFile(kDataFile), Record(2, "b", "B", 2));
  EXPECT_FALSE(Exists(kScratchFile));
}

TEST_F(StoreTest, LeftoverScratchFileIsSettledWithoutLosingAnAccount) {
  const std::string two = Record(1, "a", "A", 1) + Record(2, "b", "B", 2);
  const struct {
    const char* name;
    const char* data;  // nullptr: no data file
    std::string data_bytes;
    std::string scratch;
    std::string result;
  } cases[] = {
      {"data file missing", nullptr, "", two + "xx", two},
      {"data file a proper prefix", "", two.substr(0, 73), two, two},
      {"empty data file", "", "", two, two},
      {"data file whole, scratch shorter", "", two, two.substr(0, 50), two},
      {"data file whole, scratch equal", "", two, two, two},
      {"data file differs", "", Record(9, "z", "Z", 9), two,
       Record(9, "z", "Z", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kDataFile);
    if (c.data) Write(kDataFile, c.data_bytes);
    Write(kScratchFile, c.scratch);
    SettleScratch();
    EXPECT_EQ(ReadFile(kDataFile), c.result);
    EXPECT_FALSE(Exists(kScratchFile));
  }
}

TEST_F(StoreTest, ScratchFolderIsLeftAlone) {
  Write(kDataFile, Record(1, "a", "A", 1));
  ASSERT_EQ(mkdir(kScratchFile, 0700), 0);
  SettleScratch();
  EXPECT_TRUE(Exists(kScratchFile));
  EXPECT_EQ(ReadFile(kDataFile), Record(1, "a", "A", 1));
}

}  // namespace
}  // namespace teller
