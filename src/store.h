// The account store: the 50-byte account record, the one working record
// `ac`, and the steps that move records between `ac` and the data file
// "atm.txt" (and, while a withdrawal saves, the scratch file "atm1.txt").
#ifndef TELLER_STORE_H_
#define TELLER_STORE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

  void add();
  void read();
  void withdraw();
  void deposite();
};
#pragma pack(pop)

constexpr size_t kRecordSize = 50;
static_assert(sizeof(account) == kRecordSize, "record is 50 bytes");
static_assert(offsetof(account, pw) == 2 && offsetof(account, name) == 12 &&
                  offsetof(account, bal) == 42,
              "fields lie as in the file");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the memory image is the little-endian file record");

// The working record: every record read or written passes through it.
extern account ac;

constexpr char kDataFile[] = "atm.txt";
constexpr char kScratchFile[] = "atm1.txt";

// A typed password or PIN, compared with the password in `ac` as
// NUL-terminated strings, byte for byte, never looking past the field.
class PasswordKey {
 public:
  // `typed` holds at most 9 characters and a NUL.
  explicit PasswordKey(const char* typed);
  bool Matches() const {
    // The first byte settles most records; the rest is at most 10 bytes.
    return ac.pw[0] == key_[0] && std::memcmp(ac.pw, key_, size_) == 0;
  }

 private:
  char key_[sizeof ac.pw];
  size_t size_;  // the characters and the NUL
};

// Reads the data file from its start, one whole record at a time into `ac`.
class RecordScanner {
 public:
  enum Next { kRecord, kEnd, kError };

  // 0, ENOENT when there is no data file, or another errno value.
  int Open();
  // kRecord: the next record is in `ac`. kEnd: no whole record is left; a
  // trailing part of one has been copied over the front of `ac`. kError: a
  // read failed and the file is not known to end here.
  Next Read() {
    if (len_ - pos_ >= kRecordSize) {
      std::memcpy(static_cast<void*>(&ac), buf_.get() + pos_, kRecordSize);
      pos_ += kRecordSize;
      return kRecord;
    }
    return ReadSlow();
  }

 private:
  Next ReadSlow();
  static constexpr size_t kBufferSize = 256 * 1024;
  std::unique_ptr<File> file_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool at_end_ = false;
};

// Appends `ac` to the data file as one durable record.
class RecordAppender {
 public:
  // Opens the data file for appending, creating it empty if missing.
  int Open();
  // Cuts off a trailing part of a record, writes the 50 bytes of `ac` and
  // syncs (the folder too when the file was just created). On any failure
  // the file is cut back to its length before, and the error returned.
  int Append();

 private:
  std::unique_ptr<File> file_;
  bool created_ = false;
};

// Saves a new data file: every record goes to a fresh scratch file, which
// then replaces the data file in one rename. Until Commit succeeds the data
// file is untouched.
class Rewriter {
 public:
  Rewriter();
  ~Rewriter();
  int Begin();
  // Queues the 50 bytes of `ac`.
  int Put();
  // Writes out, syncs, renames over the data file and syncs the folder. On
  // failure the scratch file is removed; *replaced tells whether the data
  // file was replaced all the same (only the folder sync failed).
  int Commit(bool* replaced);
  // Drops the scratch file.
  void Abandon();

 private:
  static constexpr size_t kBufferSize = 256 * 1024;
  int Drain();
  std::unique_ptr<File> file_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
};

// Creates an empty data file if there is none (durably).
int EnsureDataFile();

// Settles a scratch file left by an interrupted run, before anything else
// touches the files. When the data file is missing, or is a proper prefix of
// the scratch file (a copy back that was cut short), the scratch file's whole
// records become the data file; otherwise the data file is whole and the
// scratch file is removed.
void SettleScratch();

}  // namespace teller

#endif  // TELLER_STORE_H_
