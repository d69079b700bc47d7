#include "store.h"

#include <errno.h>

#include <cstring>

namespace teller {

account ac;

PasswordKey::PasswordKey(const char* typed) {
  size_ = strnlen(typed, sizeof key_ - 1);
  std::memcpy(key_, typed, size_);
  key_[size_++] = '\0';
}

// ---------------------------------------------------------------- scanning

int RecordScanner::Open() {
  if (!buf_) buf_.reset(new char[kBufferSize]);
  pos_ = len_ = 0;
  at_end_ = false;
  return TheEnv()->OpenRead(kDataFile, &file_);
}

RecordScanner::Next RecordScanner::ReadSlow() {
  if (!file_) return kEnd;
  for (;;) {
    size_t left = len_ - pos_;
    if (left >= kRecordSize) {
      std::memcpy(static_cast<void*>(&ac), buf_.get() + pos_, kRecordSize);
      pos_ += kRecordSize;
      return kRecord;
    }
    if (at_end_) {
      std::memcpy(static_cast<void*>(&ac), buf_.get() + pos_, left);
      pos_ = len_;
      return kEnd;
    }
    std::memmove(buf_.get(), buf_.get() + pos_, left);
    len_ = left;
    pos_ = 0;
    size_t got = 0;
    if (file_->Read(buf_.get() + len_, kBufferSize - len_, &got) != 0) {
      return kError;
    }
    if (got == 0) at_end_ = true;
    len_ += got;
  }
}

// --------------------------------------------------------------- appending

int RecordAppender::Open() {
  return TheEnv()->OpenAppend(kDataFile, &file_, &created_);
}

int RecordAppender::Append() {
  if (!file_) return EBADF;
  uint64_t size = 0;
  int err = file_->Size(&size);
  if (err) return err;
  // A record behind a trailing part of one could never be read back.
  const uint64_t whole = size - size % kRecordSize;
  if (whole != size && (err = file_->Truncate(whole)) != 0) return err;
  err = file_->Write(reinterpret_cast<const char*>(&ac), kRecordSize);
  if (!err) err = file_->Sync();
  if (!err && created_) err = TheEnv()->SyncDir();
  if (err) {
    file_->Truncate(whole);
    file_->Sync();
  }
  return err;
}

int EnsureDataFile() {
  std::unique_ptr<File> file;
  bool created = false;
  int err = TheEnv()->OpenAppend(kDataFile, &file, &created);
  if (err || !created) return err;
  err = file->Sync();
  return err ? err : TheEnv()->SyncDir();
}

// --------------------------------------------------------------- rewriting

Rewriter::Rewriter() : buf_(new char[kBufferSize]) {}

Rewriter::~Rewriter() {
  if (file_) Abandon();
}

int Rewriter::Begin() {
  len_ = 0;
  return TheEnv()->Create(kScratchFile, &file_);
}

int Rewriter::Drain() {
  int err = len_ ? file_->Write(buf_.get(), len_) : 0;
  len_ = 0;
  return err;
}

int Rewriter::Put() {
  if (!file_) return EBADF;
  if (len_ + kRecordSize > kBufferSize) {
    int err = Drain();
    if (err) return err;
  }
  std::memcpy(buf_.get() + len_, static_cast<const void*>(&ac), kRecordSize);
  len_ += kRecordSize;
  return 0;
}

int Rewriter::Commit(bool* replaced) {
  *replaced = false;
  if (!file_) return EBADF;
  int err = Drain();
  if (!err) err = file_->Sync();
  if (err) {
    Abandon();
    return err;
  }
  file_.reset();
  Env* env = TheEnv();
  if ((err = env->Rename(kScratchFile, kDataFile)) != 0) {
    env->Remove(kScratchFile);
    return err;
  }
  *replaced = true;
  return env->SyncDir();
}

void Rewriter::Abandon() {
  file_.reset();
  TheEnv()->Remove(kScratchFile);
}

// ---------------------------------------------------------------- settling

namespace {

// 1 when `data` holds fewer bytes than `scratch` and they are its first ones,
// 0 when not, -1 when that cannot be told.
int IsProperPrefix(File* data, File* scratch) {
  uint64_t data_size = 0, scratch_size = 0;
  if (data->Size(&data_size) || scratch->Size(&scratch_size)) return -1;
  if (data_size >= scratch_size) return 0;
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  for (uint64_t done = 0; done < data_size;) {
    size_t want = static_cast<size_t>(
        data_size - done < kChunk ? data_size - done : kChunk);
    for (size_t have = 0, got = 0; have < want; have += got) {
      if (data->Read(a.get() + have, want - have, &got) || got == 0) return -1;
    }
    for (size_t have = 0, got = 0; have < want; have += got) {
      if (scratch->Read(b.get() + have, want - have, &got) || got == 0) {
        return -1;
      }
    }
    if (std::memcmp(a.get(), b.get(), want) != 0) return 0;
    done += want;
  }
  return 1;
}

// Makes the scratch file's whole records the data file.
void AdoptScratch(Env* env) {
  std::unique_ptr<File> file;
  bool created = false;
  if (env->OpenAppend(kScratchFile, &file, &created)) return;
  uint64_t size = 0;
  if (file->Size(&size)) return;
  if (size % kRecordSize && file->Truncate(size - size % kRecordSize)) return;
  if (file->Sync()) return;
  file.reset();
  if (env->Rename(kScratchFile, kDataFile) == 0) env->SyncDir();
}

}  // namespace

void SettleScratch() {
  Env* env = TheEnv();
  std::unique_ptr<File> scratch, data;
  // Missing (the usual case), or not an ordinary file and so not ours.
  if (env->OpenRead(kScratchFile, &scratch)) return;
  int err = env->OpenRead(kDataFile, &data);
  int adopt = err == ENOENT ? 1
              : err         ? -1
                            : IsProperPrefix(data.get(), scratch.get());
  scratch.reset();
  data.reset();
  if (adopt < 0) return;
  if (adopt) {
    AdoptScratch(env);
  } else if (env->Remove(kScratchFile) == 0) {
    env->SyncDir();
  }
}

}  // namespace teller
