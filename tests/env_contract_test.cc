// SPDX-License-Identifier: MIT
// The file system's contract (env.h), run against both file systems the
// program knows: the POSIX one, in a folder of its own, and the in-memory
// one the other unit tests run the store on. A difference between them is
// a test elsewhere that passes on the double and would fail on the disk.
//
// The lock file's trust and mode, and the links on the way, are the POSIX
// file system's alone; they are tested on it directly.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "env.h"
#include "mem_env.h"
#include "octal.h"

namespace teller {
namespace {

// What a file holds from its first byte, read through `env`.
std::string Contents(Env* env, const std::string& name) {
  std::unique_ptr<File> f;
  if (env->OpenRead(name, &f, false) != 0) return "<none>";
  std::string out;
  char buf[64];
  size_t got = 0;
  while (f->Read(buf, sizeof buf, &got) == 0 && got != 0) out.append(buf, got);
  return out;
}

void Make(Env* env, const std::string& name, const std::string& bytes) {
  std::unique_ptr<File> f;
  ASSERT_EQ(env->Create(name, &f), 0) << name;
  ASSERT_EQ(f->Write(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(f->Sync(), 0);
}

struct Case {
  const char* what;
  std::function<void(Env*)> run;
};

// Built on each call: a table of std::function at namespace scope would be
// built before main, where a throw could not be caught.
std::vector<Case> Cases() {
  return {
      {"a missing name",
       [](Env* env) {
         Make(env, "b", "kept");
         std::unique_ptr<File> f;
         ASSERT_EQ(env->OpenRead("b", &f, false), 0);
         File* before = f.get();
         // Every open that fails leaves the file the caller had.
         EXPECT_EQ(env->OpenRead("a", &f, false), ENOENT);
         EXPECT_EQ(env->OpenWrite("a", &f), ENOENT);
         EXPECT_EQ(f.get(), before);
         FileInfo info;
         info.kind = FileInfo::kRegular;
         EXPECT_EQ(env->Stat("a", &info), ENOENT);
         EXPECT_EQ(info.kind, FileInfo::kMissing);
         EXPECT_EQ(env->Remove("a"), ENOENT);
         EXPECT_EQ(env->Rename("a", "b"), ENOENT);
         EXPECT_EQ(Contents(env, "b"), "kept");
       }},
      {"create refuses any existing name",
       [](Env* env) {
         Make(env, "a", "first");
         std::unique_ptr<File> f;
         ASSERT_EQ(env->OpenRead("a", &f, false), 0);
         File* before = f.get();
         EXPECT_EQ(env->Create("a", &f), EEXIST);
         EXPECT_EQ(f.get(), before);
         EXPECT_EQ(Contents(env, "a"), "first");
       }},
      {"a new file is empty and private",
       [](Env* env) {
         std::unique_ptr<File> f;
         ASSERT_EQ(env->Create("a", &f), 0);
         FileInfo info;
         ASSERT_EQ(f->Stat(&info), 0);
         EXPECT_EQ(info.kind, FileInfo::kRegular);
         EXPECT_EQ(info.size, 0u);
         EXPECT_EQ(Octal(info.mode), "0600");
         EXPECT_EQ(info.links, 1u);
         FileInfo by_name;
         ASSERT_EQ(env->Stat("a", &by_name), 0);
         EXPECT_TRUE(by_name.SameFile(info));
       }},
      {"open or create makes a file only once",
       [](Env* env) {
         std::unique_ptr<File> f;
         bool created = false;
         ASSERT_EQ(env->OpenOrCreate("a", &f, &created), 0);
         EXPECT_TRUE(created);
         ASSERT_EQ(f->Write("xy", 2), 0);
         ASSERT_EQ(env->OpenOrCreate("a", &f, &created), 0);
         EXPECT_FALSE(created);
         EXPECT_EQ(Contents(env, "a"), "xy");
       }},
      {"a rename replaces the name, not what is open",
       [](Env* env) {
         Make(env, "new", "1");
         Make(env, "old", "2");
         std::unique_ptr<File> held;
         ASSERT_EQ(env->OpenRead("old", &held, false), 0);
         FileInfo was;
         ASSERT_EQ(env->Stat("new", &was), 0);
         ASSERT_EQ(env->Rename("new", "old"), 0);
         EXPECT_EQ(Contents(env, "old"), "1");
         EXPECT_EQ(Contents(env, "new"), "<none>");
         FileInfo now;
         ASSERT_EQ(env->Stat("old", &now), 0);
         EXPECT_TRUE(now.SameFile(was));
         char c = 0;
         size_t got = 0;
         ASSERT_EQ(held->Read(&c, 1, &got), 0);
         EXPECT_EQ(std::string(&c, got), "2");  // still the file it opened
       }},
      {"reads and writes at an offset",
       [](Env* env) {
         Make(env, "a", "hello");
         std::unique_ptr<File> f;
         ASSERT_EQ(env->OpenWrite("a", &f), 0);
         char buf[8] = {};
         ASSERT_EQ(f->ReadAt(1, buf, 3), 0);
         EXPECT_EQ(std::string(buf, 3), "ell");
         EXPECT_EQ(f->ReadAt(3, buf, 5), EIO);  // the file ends before
         ASSERT_EQ(f->WriteAt(5, "!", 1), 0);   // the position stays at 0
         size_t got = 0;
         ASSERT_EQ(f->Read(buf, 2, &got), 0);
         EXPECT_EQ(std::string(buf, got), "he");
         ASSERT_EQ(f->Truncate(4), 0);
         FileInfo info;
         ASSERT_EQ(f->Stat(&info), 0);
         EXPECT_EQ(info.size, 4u);
         EXPECT_EQ(Contents(env, "a"), "hell");
       }},
      {"a removed name is gone, its open file stays readable",
       [](Env* env) {
         Make(env, "a", "x");
         std::unique_ptr<File> f;
         ASSERT_EQ(env->OpenRead("a", &f, false), 0);
         ASSERT_EQ(env->Remove("a"), 0);
         FileInfo info;
         EXPECT_EQ(env->Stat("a", &info), ENOENT);
         char c = 0;
         size_t got = 0;
         ASSERT_EQ(f->Read(&c, 1, &got), 0);
         EXPECT_EQ(got, 1u);
         EXPECT_EQ(env->SyncDir("."), 0);
       }},
      {"a file's note is kept, given back and dropped",
       [](Env* env) {
         Make(env, "a", "kept");
         std::unique_ptr<File> f;
         ASSERT_EQ(env->OpenWrite("a", &f), 0);
         std::string bytes;
         EXPECT_EQ(f->GetNote(&bytes), ENODATA);
         EXPECT_EQ(f->DropNote(), ENODATA);
         const std::string note("note\0bytes", 10);
         const int set = f->SetNote(note);
         if (set == ENOTSUP) return;  // a file system that keeps none
         ASSERT_EQ(set, 0);
         ASSERT_EQ(f->Sync(), 0);
         std::unique_ptr<File> again;
         ASSERT_EQ(env->OpenRead("a", &again, false), 0);
         ASSERT_EQ(again->GetNote(&bytes), 0);
         EXPECT_EQ(bytes, note);
         EXPECT_EQ(f->DropNote(), 0);
         EXPECT_EQ(again->GetNote(&bytes), ENODATA);
         EXPECT_EQ(Contents(env, "a"), "kept");
       }},
  };
}

// Each case in a folder of its own on the disk.
void OnDisk(const Case& c) {
  char tmpl[] = "/tmp/teller-contract-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  char old[4096];
  ASSERT_EQ(getcwd(old, sizeof old), old);
  ASSERT_EQ(chdir(tmpl), 0);
  c.run(ThePosixEnv());
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(std::system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

TEST(EnvContract, PosixFileSystem) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    OnDisk(c);
  }
}

TEST(EnvContract, InMemoryFileSystem) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    MemEnv env;
    c.run(&env);
  }
}

}  // namespace
}  // namespace teller
