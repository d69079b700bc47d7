// SPDX-License-Identifier: MIT
// The account store: the 50-byte account record and the steps that move
// records between a record and the data file "atm.txt" (and, while a
// withdrawal saves, the scratch file "atm1.txt"). Every step takes the record
// it fills or writes from its caller.
//
// Several tellers may work on one folder at once, on one machine or on
// several that share it over a network file system. Every change of either
// file is made while holding the exclusive lock on the lock file "atm.lck"
// beside the data file, and never while waiting for the user; where the
// file system does not pass that lock to every machine, no change is made
// at all. Under it, a change also locks the data file it changes (an add
// exclusively, a save or a settling shared: Lock::HoldData), so that a
// teller that holds a lock file made after another's was removed still
// waits for it. Reading keeps no one out: the data file is only ever
// appended to (at a size read under the locks) or replaced whole by a
// rename, and a scan's lock (File::Refresh) covers a byte no change locks.
#ifndef TELLER_STORE_H_
#define TELLER_STORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "env.h"

namespace teller {

#pragma pack(push, 1)
// The record exactly as it lies in the data file. The struct is packed: bind
// no reference or pointer to `acno` or `bal`; copy through a local.
class account {
 public:
  int16_t acno;   // little-endian two's complement
  char pw[10];    // NUL-terminated, at most 9 characters
  char name[30];  // NUL-terminated, at most 29 characters
  double bal;     // IEEE 754 binary64, little-endian

  // The teller operations (operations.h).
  void add();
  void read();
  void withdraw();
  void deposite();
};
#pragma pack(pop)

// The working record, all zero at start: the menu invokes every operation on
// it, and it is the buffer of every record read or written, so it carries
// from one operation to the next whatever the last one left in it.
extern account ac;

constexpr size_t kRecordSize = 50;
static_assert(sizeof(account) == kRecordSize, "record is 50 bytes");
static_assert(offsetof(account, pw) == 2 && offsetof(account, name) == 12 &&
                  offsetof(account, bal) == 42,
              "fields lie as in the file");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the memory image is the little-endian file record");

constexpr char kDataFile[] = "atm.txt";
constexpr char kScratchFile[] = "atm1.txt";
constexpr char kLockFile[] = "atm.lck";

// How long a change waits for another teller's: far longer than any save
// takes, short enough that a lock held by a stuck or stopped teller is
// reported rather than waited out.
constexpr int kLockWaitSeconds = 20;

// Where the data file is kept. When "atm.txt" is a symbolic link, the file
// it leads to is the data file: it is read, appended to and replaced there,
// and the scratch and lock files are the ones beside it. Its folder is held
// by handle while any copy of the place lasts: one operation's calls all
// reach the folder that LocateData found.
struct DataPlace {
  std::string dir = ".";
  std::string data = kDataFile;
  std::string scratch = kScratchFile;
  std::string lock = kLockFile;
  std::shared_ptr<const Folder> folder;
};
// 0, or ELOOP when "atm.txt" is a link that is not followed: one that leads
// nowhere, one on whose way a link neither this user nor its folder's
// owner made, or one to a file named like the scratch file or the lock file
// (which would then be the data file itself).
[[nodiscard]] int LocateData(Env* env, DataPlace* place);

// A typed password or PIN, compared with a record's password as
// NUL-terminated strings, byte for byte, never looking past the field.
class PasswordKey {
 public:
  // `typed` holds at most 9 characters and a NUL; nullptr makes a key that
  // matches no record.
  explicit PasswordKey(const char* typed);
  bool Matches(const account& rec) const {
    return size_ != 0 && std::memcmp(rec.pw, key_, size_) == 0;
  }
  // The index of the first of the `n` records at `records` that matches,
  // or `n` when none does.
  size_t FindIn(const char* records, size_t n) const;

 private:
  char key_[sizeof account::pw] = {};
  size_t size_ = 0;    // the characters and the NUL; 0 matches nothing
  uint64_t head_ = 0;  // the first 8 bytes of the password field, masked
  uint64_t mask_ = 0;  // the bytes of those 8 that belong to the key
};

// Reads the data file from its start, one whole record at a time.
class RecordScanner {
 public:
  enum Next { kRecord, kEnd, kError };
  // What a scan does when a read finds that the file server no longer has
  // the file it opened (ESTALE: on NFSv3 another machine's save replaced
  // it): it opens the name again, at most kStaleReopens times in all, and
  // either reads that file from its start, every record counted afresh
  // (kRestart: a lookup), or goes on there at the record it had reached
  // (kGoOn: a withdrawal, whose records offered are not offered again; a
  // save keeps every record at its place).
  enum class OnStale { kRestart, kGoOn };
  static constexpr int kStaleReopens = 8;
  // Reads 256 KiB at a time (see store_testing.h).
  RecordScanner();
  // 0, ENOENT when there is no data file, or another errno value. A
  // scanner that is not open, or whose open failed, reads as an empty file.
  [[nodiscard]] int Open(Env* env, const DataPlace& place,
                         OnStale on_stale = OnStale::kRestart);
  // kRecord: the next record is in `rec`. kEnd: no whole record is left; a
  // trailing part of one has been copied over the front of `rec`. kError: a
  // read failed and the file is not known to end here.
  Next Read(account& rec) {
    if (len_ - pos_ >= kRecordSize) {
      std::memcpy(static_cast<void*>(&rec), buf_.get() + pos_, kRecordSize);
      pos_ += kRecordSize;
      ++count_;
      return kRecord;
    }
    return ReadSlow(rec);
  }
  // Reads on to the next record that matches `key`, comparing in the read
  // buffer, and leaves `rec` as a loop of Read would leave it when it stops
  // there. kRecord: that record is in `rec`. kEnd: no match is left; the
  // last whole record passed over (if any) is in `rec`, with a trailing
  // part of one copied over its front. kError: a read failed; the last
  // whole record passed over (if any) is in `rec`.
  Next Find(const PasswordKey& key, account& rec);
  // A scan reads the file afresh from the moment it is opened (or from a
  // Refresh), never from what a network client cached before: it holds a
  // lock no change conflicts with (File::Refresh), where changes are made.
  // Release lets it go, before the user is asked anything; Refresh takes
  // it again, for the records read from then on. A file that the server no
  // longer has is opened again there too (OnStale); a lock call that the
  // server holds past its bound (its grace period) is not made again in
  // the scan, which then reads the file as it is.
  void Release();
  void Refresh();
  // How many records have been read or passed over: the last one's
  // position is one less.
  uint64_t count() const { return count_; }
  // Copies the last of them into `rec`, as it lies in the file. Only when
  // count() is not 0.
  void CopyLast(account& rec) const;

 private:
  Next ReadSlow(account& rec);
  // Keeps the trailing part of a record and reads on behind it; at_end_
  // once a read gives nothing. 0, or the read's error.
  int Refill();
  // After a read failed with ESTALE: the name opened again (OnStale), the
  // trailing part dropped. False when it cannot be, or has been too often.
  bool Reopen();
  size_t cap_;
  Env* env_ = nullptr;
  DataPlace place_;
  OnStale on_stale_ = OnStale::kRestart;
  int reopens_ = 0;
  std::unique_ptr<File> file_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t count_ = 0;
  bool at_end_ = false;
  bool refresh_ = false;    // the file system's changes are made, and seen
  char last_[kRecordSize];  // the last record, once a refill drops it
};

// Appends records to the data file as durable records.
class RecordAppender {
 public:
  explicit RecordAppender(Env* env) : env_(env) {}
  // Opens the data file for appending; only when it is missing does it
  // take the lock (see LockForChange) to create it empty and durable, and
  // fail, changing nothing, where that may not be done.
  [[nodiscard]] int Open();
  // Appends to the data file as it is now (if it was replaced since Open,
  // to the new one) at the size the file server gives under the lock: cuts
  // off a trailing part of a record, writes the 50 bytes of `rec`, syncs
  // and reads them back. ESTALE when the data file is no longer where Open
  // found it. On a failure after the write began the file is cut back to
  // its length before, and the error returned. Once the lock is let go the
  // folder is synced: the data file may be one a save renamed and has yet
  // to sync. Where that sync fails the error is returned with MayBeInFile.
  [[nodiscard]] int Append(const account& rec);
  // After a failed Append: the record was written whole and the cut that
  // was to take it back failed, so readers may find it (and, once synced,
  // it may stay), or it was synced but the folder sync after it failed. An
  // add told "not created" would be made again.
  bool MayBeInFile() const { return may_be_in_file_; }

 private:
  int AppendLocked(Lock* lock, const account& rec);
  // Under `lock`: holds the exclusive lock of the data file under the name
  // now, open as file_ (opened or made anew when the name leads elsewhere
  // or nowhere). *fresh: the file as locked.
  int HoldToAppend(Lock* lock, FileInfo* fresh);
  Env* env_;
  bool may_be_in_file_ = false;
  DataPlace place_;
  std::unique_ptr<File> file_;
};

// Takes the lock for a change of the files at `place`, waiting at most
// `wait_seconds`. Fails (and holds nothing) where the folder's file system
// does not pass locks between machines (ENOLCK), where the lock file cannot
// be had or is not a plain file (see Env::LockFile), when another teller
// holds it past the wait (EAGAIN), or when, once it is held, "atm.txt" no
// longer leads to `place` (ESTALE). The lock file is made, when missing,
// with the data file's write permission as its read and write permission:
// only those who may change the data file may lock it (see lock_rules.h for
// which lock file found in place is used). Once held, the lock keeps other
// tellers out only while Lock::Check passes: each change checks it just
// before it writes the data file or renames over it. A data file with
// more than one name (a hard link: its other names have lock files of
// their own) or bind-mounted over its name is never changed (EMLINK).
// While it is held, job-control stops (Ctrl-Z) are held back.
[[nodiscard]] int LockForChange(Env* env, const DataPlace& place,
                                int wait_seconds, std::unique_ptr<Lock>* lock);

// Whether changes of the data file at `place` are refused before any lock
// is sought, for a cause that waiting cannot remove: 0; ENOLCK where the
// folder's file system does not pass locks between machines; EMLINK for a
// data file with a second name; EBUSY for one mounted over its name (a bind
// mount). Another error
// when the data file cannot be looked at (LockForChange then tells).
// LockForChange checks the same again under the lock.
[[nodiscard]] int ChangesRefused(Env* env, const DataPlace& place);

// One record changed by a withdrawal: its position, its bytes as the
// dialogue read them and as changed.
struct RecordChange {
  uint64_t index = 0;
  char before[kRecordSize];
  char after[kRecordSize];
};

enum class SaveResult {
  kSaved,
  kUnsure,    // in place, but the folder sync failed: a power cut may undo it
  kConflict,  // the record no longer holds `before`: nothing saved
  kFailed,    // nothing saved
};

// Saves one change, under the lock: a fresh scratch file is written from
// the data file as it is now, with `after` in place of the record at
// `index`, provided that record still holds `before`; then it is synced and
// renamed over the data file, the lock let go, and the folder synced (later
// tellers build on the renamed file either way). Only whole records are
// written. The data file is either replaced whole or left untouched.
[[nodiscard]] SaveResult SaveChange(Env* env, const DataPlace& place,
                                    const RecordChange& change);

// Creates an empty data file if there is none (durably), under the lock.
[[nodiscard]] int EnsureDataFile(Env* env, const DataPlace& place);

// Settles a scratch file left by a teller that was cut off, best-effort
// (what cannot be told is left as found), waiting at most `wait_seconds`
// for a teller that holds the lock (0, at start-up: not at all; while
// another teller holds the lock its scratch file is no leftover). A scratch
// file that is not a regular file with one link is removed, never followed.
// When the data file is missing, or is a proper prefix of the scratch file
// (left by a teller of an older kind, which deleted the data file and copied it
// back), the scratch file's whole records become the data file; otherwise the
// data file is whole and the scratch file is removed. Only a scratch file of
// this user's is ever adopted: one that another user left in a shared folder is
// not made the data file.
void SettleScratch(Env* env, int wait_seconds = 0);

}  // namespace teller

#endif  // TELLER_STORE_H_
