// SPDX-License-Identifier: MIT
#include "store.h"

#include <errno.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "access_rules.h"
#include "append_note.h"
#include "store_testing.h"

namespace teller {

account ac;

namespace {

// Whether `name` is `fixed` with any letters in either case: on file systems
// that compare names without case (vfat, exfat, ntfs3), "ATM1.TXT" is the
// scratch file.
bool SameNameAnyCase(std::string_view name, std::string_view fixed) {
  if (name.size() != fixed.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != fixed[i]) return false;
  }
  return true;
}

}  // namespace

int LocateData(Env* env, DataPlace* place) {
  *place = DataPlace();
  std::string path;
  std::unique_ptr<Folder> folder;
  if (int err = env->Resolve(kDataFile, &path, &folder)) return err;
  place->folder = std::move(folder);
  if (path == kDataFile) return 0;
  const size_t slash = path.rfind('/');
  // The scratch and lock files beside it would be the data file itself.
  // Names are compared without case wherever the file system is: a folder
  // that compares them so may be reached through one that does not.
  const std::string_view leaf =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (SameNameAnyCase(leaf, kScratchFile) || SameNameAnyCase(leaf, kLockFile)) {
    return ELOOP;
  }
  place->dir = slash == 0 ? "/" : path.substr(0, slash);
  place->data = path;
  place->scratch = place->dir + "/" + kScratchFile;
  place->lock = place->dir + "/" + kLockFile;
  return 0;
}

// ----------------------------------------------------------------- locking

namespace {

// The data file as the file server has it now, under the lock: it must be
// a regular file with this one name.
int FreshData(Env* env, const DataPlace& place, FileInfo* info) {
  if (int err = env->StatFresh(place.data, info)) return err;
  return NotOneDataFile(*info);
}

}  // namespace

namespace {

// How often a change locks the data file again because, once its lock was
// granted, the name led to another file (a save renamed one over it).
constexpr int kDataRelocks = 8;

// Whether `file`, locked, is the data file its name leads to now as the
// file server has it (*fresh): 0, ESTALE when the name leads to another
// file, or the fresh look's error (ENOENT: to none).
int NamedNow(Env* env, const DataPlace& place, File* file, FileInfo* fresh) {
  FileInfo opened;
  if (int err = FreshData(env, place, fresh)) return err;
  if (int err = file->Stat(&opened)) return err;
  return opened.SameFile(*fresh) ? 0 : ESTALE;
}

// Under the lock: opens the data file for reading as *file and holds its
// shared lock (a save's copy and rename, a settling's comparison and
// rename: every add is kept out), looked up again once it is held. 0 with
// *fresh the file as locked, or errno (ENOENT: no data file), *file closed.
int HoldToRead(Env* env, const DataPlace& place, Lock* lock,
               std::unique_ptr<File>* file, FileInfo* fresh) {
  for (int tries = 0; tries < kDataRelocks; ++tries) {
    int err = env->OpenRead(place.data, file, true);
    if (err) return err;
    err = lock->HoldData(file->get(), false);
    if (!err) err = NamedNow(env, place, file->get(), fresh);
    if (!err) return 0;
    file->reset();  // and its lock with it
    if (err != ESTALE) return err;
  }
  return EAGAIN;
}

}  // namespace

int LockForChange(Env* env, const DataPlace& place, int wait_seconds,
                  std::unique_ptr<Lock>* lock) {
  lock->reset();
  if (int err = env->SharesLocks(place.dir)) return err;
  // A change that could not be made leaves no lock file behind.
  FileInfo data;
  if (int err = env->Stat(place.data, &data); err && err != ENOENT) return err;
  if (data.kind == FileInfo::kMissing) {
    if (!env->Writable(place.dir)) return EACCES;
  } else if (data.kind != FileInfo::kRegular) {
    return EISDIR;
  } else if (!env->Writable(place.data)) {
    return EACCES;
  }
  std::unique_ptr<Lock> held;
  if (int err = env->LockFile(place.lock, data, wait_seconds, &held)) {
    return err;
  }
  // A link may have been put in place, or moved, while we waited, or a
  // folder on the way moved and another put in its place.
  DataPlace now;
  if (LocateData(env, &now) != 0 || now.data != place.data ||
      (place.folder && !now.folder->Same(*place.folder))) {
    return ESTALE;
  }
  *lock = std::move(held);
  return 0;
}

int ChangesRefused(Env* env, const DataPlace& place) {
  if (int err = env->SharesLocks(place.dir)) return err;
  FileInfo data;
  if (int err = env->StatFresh(place.data, &data)) return err;
  if (data.kind != FileInfo::kRegular) return 0;
  if (data.mount_root) return EBUSY;
  // Looked at without the lock: a file that another teller's save has just
  // replaced may show no name at all (0 links). That is no second name.
  return data.links > 1 ? EMLINK : 0;
}

PasswordKey::PasswordKey(const char* typed) {
  if (typed == nullptr) return;
  size_ = strnlen(typed, sizeof key_ - 1);
  std::memcpy(key_, typed, size_);
  key_[size_++] = '\0';
  std::memcpy(&head_, key_, sizeof head_);
  mask_ = size_ >= sizeof mask_ ? ~uint64_t{0} : (uint64_t{1} << 8 * size_) - 1;
  head_ &= mask_;
}

size_t PasswordKey::FindIn(const char* records, size_t n) const {
  if (size_ == 0) return n;
  constexpr size_t kHead = sizeof head_;
  const char* pw = records + offsetof(account, pw);
  // The first eight bytes of the field settle almost every record, even
  // where many passwords share their first letters.
  auto head_matches = [this](const char* field) -> int {
    uint64_t head;
    std::memcpy(&head, field, kHead);
    return (head & mask_) == head_;
  };
  size_t i = 0;
  // Four records to a branch, while none of them could match.
  for (; i + 4 <= n; i += 4, pw += 4 * kRecordSize) {
    if (head_matches(pw) | head_matches(pw + kRecordSize) |
        head_matches(pw + 2 * kRecordSize) |
        head_matches(pw + 3 * kRecordSize)) {
      break;
    }
  }
  for (; i < n; ++i, pw += kRecordSize) {
    if (head_matches(pw) &&
        (size_ <= kHead ||
         std::memcmp(pw + kHead, key_ + kHead, size_ - kHead) == 0)) {
      return i;
    }
  }
  return n;
}

// ---------------------------------------------------------------- scanning

namespace {

constexpr size_t kDefaultBufferSize = 256 * 1024;
size_t g_buffer_size = kDefaultBufferSize;

}  // namespace

size_t BufferSize() { return g_buffer_size; }

void SetBufferSize(size_t bytes) {
  g_buffer_size = bytes == 0            ? kDefaultBufferSize
                  : bytes < kRecordSize ? kRecordSize
                                        : bytes;
}

RecordScanner::RecordScanner() : cap_(BufferSize()) {}

int RecordScanner::Open(Env* env, const DataPlace& place, OnStale on_stale) {
  if (!buf_) buf_.reset(new char[cap_]);
  pos_ = len_ = 0;
  count_ = 0;
  at_end_ = false;
  refresh_ = false;
  env_ = env;
  place_ = place;
  on_stale_ = on_stale;
  reopens_ = 0;
  if (int err = env->OpenRead(place.data, &file_, true)) return err;
  // Only where changes are made: elsewhere a lock may wait on the server
  // (an NFS server's grace period) or mean nothing.
  refresh_ = env->SharesLocks(place.dir) == 0;
  Refresh();
  return 0;
}

void RecordScanner::Refresh() {
  // Best-effort. A file the server no longer has is opened again at once;
  // a try cut short (a server in its grace period holds every lock call)
  // is not made again in this scan, which reads the file as it is.
  while (refresh_ && file_) {
    const int err = file_->Refresh();
    if (err == EAGAIN) refresh_ = false;
    if (err != ESTALE || !Reopen()) break;
  }
}

void RecordScanner::Release() {
  // Only a lock Refresh may have taken: where none was, an unlock is not
  // free. On NFSv3 the client sends it to the server all the same, and a
  // server in its grace period refuses it, again every 5 s, until the
  // grace is over, with no signal cutting it short.
  if (refresh_ && file_) file_->Unlock();
}

int RecordScanner::Refill() {
  assert(file_ && len_ - pos_ < kRecordSize && "a whole record is left");
  if (pos_ >= kRecordSize) {
    std::memcpy(last_, buf_.get() + pos_ - kRecordSize, kRecordSize);
  }
  const size_t left = len_ - pos_;
  std::memmove(buf_.get(), buf_.get() + pos_, left);
  len_ = left;
  pos_ = 0;
  size_t got = 0;
  if (int err = file_->Read(buf_.get() + len_, cap_ - len_, &got)) return err;
  if (got == 0) at_end_ = true;
  len_ += got;
  return 0;
}

bool RecordScanner::Reopen() {
  if (reopens_ == kStaleReopens) return false;
  ++reopens_;
  std::unique_ptr<File> file;
  if (env_->OpenRead(place_.data, &file, true)) return false;
  // The last whole record read is kept for CopyLast, as by Refill.
  if (pos_ >= kRecordSize) {
    std::memcpy(last_, buf_.get() + pos_ - kRecordSize, kRecordSize);
  }
  const uint64_t from = on_stale_ == OnStale::kGoOn ? count_ * kRecordSize : 0;
  if (from != 0 && file->Seek(from)) return false;
  if (on_stale_ == OnStale::kRestart) count_ = 0;
  file_ = std::move(file);  // the stale one, and its lock, let go
  pos_ = len_ = 0;
  at_end_ = false;
  return true;
}

void RecordScanner::CopyLast(account& rec) const {
  assert(count_ != 0 && "no record has been read");
  const char* last =
      pos_ >= kRecordSize ? buf_.get() + pos_ - kRecordSize : last_;
  std::memcpy(static_cast<void*>(&rec), last, kRecordSize);
}

RecordScanner::Next RecordScanner::ReadSlow(account& rec) {
  if (!file_) return kEnd;
  for (;;) {
    size_t left = len_ - pos_;
    if (left >= kRecordSize) {
      std::memcpy(static_cast<void*>(&rec), buf_.get() + pos_, kRecordSize);
      pos_ += kRecordSize;
      ++count_;
      return kRecord;
    }
    if (at_end_) {
      std::memcpy(static_cast<void*>(&rec), buf_.get() + pos_, left);
      pos_ = len_;
      return kEnd;
    }
    if (const int err = Refill()) {
      if (err == ESTALE && Reopen()) {
        Refresh();
        continue;
      }
      return kError;
    }
  }
}

RecordScanner::Next RecordScanner::Find(const PasswordKey& key, account& rec) {
  if (!file_) return kEnd;
  uint64_t start = count_;
  for (;;) {
    const char* from = buf_.get() + pos_;
    const size_t whole = (len_ - pos_) / kRecordSize;
    const size_t hit = key.FindIn(from, whole);
    const size_t passed = hit < whole ? hit + 1 : whole;
    pos_ += passed * kRecordSize;
    count_ += passed;
    if (hit < whole) {
      std::memcpy(static_cast<void*>(&rec), from + hit * kRecordSize,
                  kRecordSize);
      return kRecord;
    }
    if (at_end_) {
      if (count_ > start) CopyLast(rec);
      std::memcpy(static_cast<void*>(&rec), buf_.get() + pos_, len_ - pos_);
      pos_ = len_;
      return kEnd;
    }
    if (const int err = Refill()) {
      if (err == ESTALE && Reopen()) {
        Refresh();
        if (start > count_) start = count_;  // read again from the start
        continue;
      }
      if (count_ > start) CopyLast(rec);
      return kError;
    }
  }
}

// --------------------------------------------------------------- appending

namespace {

void SettleLocked(Env* env, const DataPlace& place, Lock* lock);

// Under the lock, with no data file: a scratch file beside it is a save's
// rename cut off half way, and is settled (adopted) before a data file is
// made. On NFS a rename over a file that the renaming machine has open is
// two renames, the old file to a hidden name first; a teller killed between
// them leaves no data file, only its synced scratch file with every account.
// An empty data file made there instead would be appended to, and the next
// settling would then remove the scratch file as not the newer one.
void SettleCutRename(Env* env, const DataPlace& place, Lock* lock) {
  FileInfo left;
  if (env->StatFresh(place.scratch, &left) == 0) {
    SettleLocked(env, place, lock);
  }
}

// Whether the data file open as `file` (of `info`, as locked) ends in the
// record of an append that its note (append_note.h) proves lost to a power
// cut: then *at is the length noted.
bool LostAppend(File* file, const FileInfo& info, uint64_t* at) {
  std::string bytes;
  AppendNote note;
  if (info.size < kRecordSize || file->GetNote(&bytes) != 0 ||
      !DecodeNote(bytes, &note) || note.at != info.size - kRecordSize) {
    return false;
  }
  char found[kRecordSize];
  if (file->ReadAt(note.at, found, kRecordSize) != 0 ||
      !NotedRecordLost(note, info.size, std::string_view(found, kRecordSize),
                       info.block)) {
    return false;
  }
  *at = note.at;
  return true;
}

// Under the data file's exclusive lock: cuts off a record that an append's
// note proves lost, durably (*info's size follows), and drops the note.
int CutLostAppend(File* file, FileInfo* info) {
  uint64_t at = 0;
  if (!LostAppend(file, *info, &at)) return 0;
  if (int err = file->Truncate(at)) return err;
  if (int err = file->Sync()) return err;
  static_cast<void>(file->DropNote());  // now of a file of another length
  info->size = at;
  return 0;
}

// Before an add writes `record` at `at`: where a power cut could make the
// file's new length durable before the record, notes both, durably.
// *noted: a note was kept. 0, or why the add cannot go on (nothing
// written).
int NoteAppend(File* file, uint64_t at, const char* record, bool* noted) {
  *noted = false;
  if (!file->LengthMayOutrunData()) return 0;
  AppendNote note;
  note.at = at;
  std::memcpy(note.record, record, sizeof note.record);
  int err = file->SetNote(EncodeNote(note));
  if (err == ENOTSUP) return 0;  // no notes kept here: the add as before
  if (!err) err = file->Sync();
  if (err) {
    static_cast<void>(file->DropNote());
    return err;
  }
  *noted = true;
  return 0;
}

// Opens the data file for writing; one just created is made durable, so
// that it is never lost once an account has been written to it. Under the
// lock.
int OpenOrCreateData(Env* env, const DataPlace& place,
                     std::unique_ptr<File>* file) {
  bool created = false;
  int err = env->OpenOrCreate(place.data, file, &created);
  if (!err && created) {
    err = (*file)->Sync();
    if (!err) err = env->SyncDir(place.dir);
  }
  if (err) file->reset();
  return err;
}

// Opens (or makes) the data file and checks it, under the lock.
int OpenDataLocked(Env* env, const DataPlace& place,
                   std::unique_ptr<File>* file) {
  FileInfo fresh, opened;
  int err = OpenOrCreateData(env, place, file);
  if (!err) err = FreshData(env, place, &fresh);
  if (!err) err = (*file)->Stat(&opened);
  if (!err && !opened.SameFile(fresh)) err = ESTALE;
  if (err) file->reset();
  return err;
}

}  // namespace

int RecordAppender::Open() {
  if (int err = LocateData(env_, &place_)) return err;
  // A data file that exists is only opened: nothing changes before the
  // append, which takes the lock and looks again.
  int err = env_->OpenWrite(place_.data, &file_);
  if (err != ENOENT) return err;
  std::unique_ptr<Lock> lock;
  err = LockForChange(env_, place_, kLockWaitSeconds, &lock);
  if (err) return err;
  SettleCutRename(env_, place_, lock.get());
  return OpenDataLocked(env_, place_, &file_);
}

int RecordAppender::Append(const account& rec) {
  may_be_in_file_ = false;
  if (!file_) return EBADF;
  std::unique_ptr<Lock> lock;
  int err = LockForChange(env_, place_, kLockWaitSeconds, &lock);
  if (!err) err = AppendLocked(lock.get(), rec);
  if (file_) file_->Unlock();  // the data file's lock before the lock file's
  lock.reset();
  // The data file may be a save's, renamed just before this add took the
  // lock, whose folder sync is still to come (SaveChange): the record lasts
  // a power cut only with the rename. Where this sync fails, the record is
  // in place for every teller but may not last one. A folder that may not
  // be opened to sync it (one this user may not read) is no failure: the
  // save's own sync fails there too, and says so.
  if (err) return err;
  err = env_->SyncDir(place_.dir);
  if (err == EACCES || err == EPERM) return 0;
  if (err) may_be_in_file_ = true;
  return err;
}

int RecordAppender::HoldToAppend(Lock* lock, FileInfo* fresh) {
  for (int tries = 0; tries < kDataRelocks; ++tries) {
    int err = 0;
    if (!file_) {
      // No data file under the name: a save's rename cut in two is settled
      // first, then one is made.
      SettleCutRename(env_, place_, lock);
      if ((err = OpenDataLocked(env_, place_, &file_)) != 0) return err;
    }
    err = lock->HoldData(file_.get(), true);
    if (!err) err = NamedNow(env_, place_, file_.get(), fresh);
    if (!err) return 0;
    file_.reset();  // and its lock with it
    // ESTALE: a file the server no longer has (NFS) is no file to hold.
    if (err != ESTALE && err != ENOENT) return err;
  }
  return EAGAIN;
}

int RecordAppender::AppendLocked(Lock* lock, const account& rec) {
  // A withdrawal may have replaced the file since it was opened: the
  // record belongs in the one under the name now, locked, so that no
  // teller can append to it or replace it meanwhile, even one that holds a
  // lock file made after ours was removed. Its size is the file server's,
  // looked at once the lock is held: another machine may have appended a
  // moment ago, and the lock makes its client read the file afresh.
  FileInfo fresh;
  int err = HoldToAppend(lock, &fresh);
  if (err) return err;
  // Just before the first write: a teller that took a lock file made after
  // ours was removed may hold it; the data lock keeps it out, and the
  // lock file's check keeps out a teller of a version that takes none.
  if ((err = lock->Check()) != 0) return err;
  if ((err = CutLostAppend(file_.get(), &fresh)) != 0) return err;
  // A record behind a trailing part of one could never be read back.
  const uint64_t whole = fresh.size - fresh.size % kRecordSize;
  if (whole != fresh.size && (err = file_->Truncate(whole)) != 0) return err;
  const char* bytes = reinterpret_cast<const char*>(&rec);
  bool noted = false;
  if ((err = NoteAppend(file_.get(), whole, bytes, &noted)) != 0) return err;
  err = file_->WriteAt(whole, bytes, kRecordSize);
  const bool written = err == 0;
  if (!err) err = file_->Sync();
  char back[kRecordSize];
  if (!err && (err = file_->ReadAt(whole, back, kRecordSize)) == 0 &&
      std::memcmp(back, bytes, kRecordSize) != 0) {
    // Not ours to cut: something else wrote there. Nor the note's.
    if (noted) static_cast<void>(file_->DropNote());
    return EIO;
  }
  if (err) {
    // Undoing is all that is left to try; the caller reports the failure.
    // The note goes with the undo, durably: a record appended later by a
    // teller that keeps no notes must never be taken for this one.
    may_be_in_file_ = file_->Truncate(whole) != 0 && written;
    if (noted) static_cast<void>(file_->DropNote());
    static_cast<void>(file_->Sync());
  } else if (noted) {
    // Whole and synced: the note proves nothing any more. Dropped without a
    // sync of its own; one that outlasts a power cut names this record.
    static_cast<void>(file_->DropNote());
  }
  return err;
}

int EnsureDataFile(Env* env, const DataPlace& place) {
  std::unique_ptr<Lock> lock;
  std::unique_ptr<File> file;
  int err = LockForChange(env, place, kLockWaitSeconds, &lock);
  if (err) return err;
  SettleCutRename(env, place, lock.get());
  return OpenDataLocked(env, place, &file);
}

// ------------------------------------------------------------------ saving

namespace {

// Whether the kernel cannot copy between these files at all, so that a
// buffer must.
bool CopyRefused(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Copies bytes [0, end) of `from` to the same place in `to`: by the kernel
// as far as it goes, the rest through a buffer of `cap` bytes.
int CopyPrefix(File* from, File* to, uint64_t end, size_t cap) {
  uint64_t done = 0;
  while (done < end) {
    uint64_t got = 0;
    const int err = from->CopyTo(to, done, end - done, &got);
    if (CopyRefused(err) || (!err && got == 0)) break;
    if (err) return err;
    done += got;
  }
  if (done == end) return 0;
  std::unique_ptr<char[]> buf(new char[cap]);
  while (done < end) {
    const size_t n = end - done < cap ? static_cast<size_t>(end - done) : cap;
    if (int err = from->ReadAt(done, buf.get(), n)) return err;
    if (int err = to->WriteAt(done, buf.get(), n)) return err;
    done += n;
  }
  return 0;
}

// Whether the save may rename its scratch file, checked just before: the
// lock file's name still leads to the locked file (else another teller may
// be saving too), the data file's to the file copied, at the size copied,
// and the scratch file's to the file this teller made and synced.
bool StillOurs(Env* env, const DataPlace& place, Lock* lock,
               const FileInfo& copied, const FileInfo& made) {
  FileInfo now;
  if (lock->Check() || FreshData(env, place, &now) || !now.SameFile(copied) ||
      now.size != copied.size) {
    return false;
  }
  return env->StatFresh(place.scratch, &now) == 0 &&
         now.kind == FileInfo::kRegular && now.links == 1 && now.SameFile(made);
}

// Removes the scratch file if its name still leads to `made`, the file this
// teller created; best-effort (a scratch file left behind is settled at the
// next start).
void RemoveMade(Env* env, const DataPlace& place, const FileInfo& made) {
  FileInfo now;
  if (made.kind == FileInfo::kRegular && env->Stat(place.scratch, &now) == 0 &&
      now.SameFile(made)) {
    static_cast<void>(env->Remove(place.scratch));
  }
}

// Writes the scratch file `out` (made just now) from the data file `data`
// of `info`: its whole records, with the change. Then syncs it.
bool WriteScratch(File* data, File* out, const FileInfo& info,
                  const RecordChange& change) {
  // Whole records only: a trailing part of one is left behind.
  const uint64_t whole = info.size - info.size % kRecordSize;
  return !CopyPrefix(data, out, whole, BufferSize()) &&
         !out->WriteAt(change.index * kRecordSize, change.after, kRecordSize) &&
         !out->SetOwnerAndMode(info) && !out->Sync();
}

SaveResult SaveLocked(Env* env, const DataPlace& place, Lock* lock,
                      const RecordChange& change) {
  // A scratch file found is settled first, as at a start (one still being
  // written is left, and nothing is saved).
  FileInfo left;
  // Looked up fresh: another machine may have renamed its scratch file
  // over the data file a moment ago.
  if (env->StatFresh(place.scratch, &left) == 0) {
    SettleLocked(env, place, lock);
    if (env->StatFresh(place.scratch, &left) != ENOENT) {
      return SaveResult::kFailed;
    }
  }
  // The data file held (shared) from before its size is taken until the
  // rename: no add can write to it meanwhile, even one that holds a lock
  // file made after ours was removed, and a network client reads it afresh.
  std::unique_ptr<File> data, out;
  FileInfo info, fresh;
  if (HoldToRead(env, place, lock, &data, &fresh) || data->Stat(&info)) {
    return SaveResult::kFailed;
  }
  info.size = fresh.size;
  // A record an append's note proves lost to a power cut is left out of
  // the copy: the rename cuts it off.
  uint64_t lost_at = 0;
  if (LostAppend(data.get(), info, &lost_at)) info.size = lost_at;
  if (info.size / kRecordSize <= change.index) return SaveResult::kConflict;
  // The lock keeps other tellers from changing the file while it is
  // copied: the record checked now is the one the copy holds.
  char now[kRecordSize];
  if (data->ReadAt(change.index * kRecordSize, now, kRecordSize)) {
    return SaveResult::kFailed;
  }
  if (std::memcmp(now, change.before, kRecordSize) != 0) {
    return SaveResult::kConflict;
  }
  if (env->Create(place.scratch, &out)) return SaveResult::kFailed;
  // `out` stays open until the rename is done, so that no other file can
  // be given its identity meanwhile.
  FileInfo made;
  if (out->Stat(&made) || !WriteScratch(data.get(), out.get(), info, change) ||
      !StillOurs(env, place, lock, fresh, made) ||
      env->Rename(place.scratch, place.data)) {
    RemoveMade(env, place, made);
    return SaveResult::kFailed;
  }
  return SaveResult::kSaved;  // renamed; the folder is synced by the caller
}

}  // namespace

SaveResult SaveChange(Env* env, const DataPlace& place,
                      const RecordChange& change) {
  std::unique_ptr<Lock> lock;
  if (LockForChange(env, place, kLockWaitSeconds, &lock)) {
    return SaveResult::kFailed;
  }
  const SaveResult r = SaveLocked(env, place, lock.get(), change);
  // Once renamed, the new file is the one every later teller builds on,
  // durable or not: the folder sync need not keep them waiting. A power cut
  // before it may undo the rename, and with it any change made on the new
  // file meanwhile: so every change, an add's too, syncs the folder before
  // it is told done.
  lock.reset();
  if (r != SaveResult::kSaved) return r;
  return env->SyncDir(place.dir) ? SaveResult::kUnsure : SaveResult::kSaved;
}

// ---------------------------------------------------------------- settling

namespace {

enum class Prefix { kProper, kNot, kUnknown };

// Whether `data` holds fewer bytes than `scratch` and they are its first.
Prefix IsProperPrefix(File* data, File* scratch) {
  FileInfo d, s;
  if (data->Stat(&d) || scratch->Stat(&s)) return Prefix::kUnknown;
  if (d.size >= s.size) return Prefix::kNot;
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  for (uint64_t done = 0; done < d.size;) {
    size_t want =
        static_cast<size_t>(d.size - done < kChunk ? d.size - done : kChunk);
    for (size_t have = 0, got = 0; have < want; have += got) {
      if (data->Read(a.get() + have, want - have, &got) || got == 0) {
        return Prefix::kUnknown;
      }
    }
    for (size_t have = 0, got = 0; have < want; have += got) {
      if (scratch->Read(b.get() + have, want - have, &got) || got == 0) {
        return Prefix::kUnknown;
      }
    }
    if (std::memcmp(a.get(), b.get(), want) != 0) return Prefix::kNot;
    done += want;
  }
  return Prefix::kProper;
}

// Makes the scratch file's whole records the data file.
void AdoptScratch(Env* env, const DataPlace& place) {
  std::unique_ptr<File> file;
  FileInfo info;
  if (env->OpenWrite(place.scratch, &file) || file->Stat(&info)) return;
  const uint64_t part = info.size % kRecordSize;
  if (part && file->Truncate(info.size - part)) return;
  if (file->Sync()) return;
  file.reset();
  if (env->Rename(place.scratch, place.data) == 0) {
    static_cast<void>(env->SyncDir(place.dir));  // best-effort
  }
}

void RemoveScratch(Env* env, const DataPlace& place) {
  if (env->Remove(place.scratch) == 0) {
    static_cast<void>(env->SyncDir(place.dir));  // best-effort
  }
}

void SettleLocked(Env* env, const DataPlace& place, Lock* lock) {
  FileInfo info;
  if (env->StatFresh(place.scratch, &info)) return;
  if (info.kind != FileInfo::kRegular || info.links != 1) {
    RemoveScratch(env, place);  // not one of ours, and never followed
    return;
  }
  // One still being written is a save under way by a teller that lost the
  // lock (its lock file removed meanwhile): it cannot rename it now, but the
  // file is not ours to remove.
  if (env->InUse(place.scratch)) return;
  // A data file that may not be changed (a second name, say) is never
  // replaced: its names would part. One that is is held (shared) through
  // the comparison and the rename, so that no add writes to it meanwhile.
  FileInfo fresh;
  std::unique_ptr<File> scratch, data;
  const int state = HoldToRead(env, place, lock, &data, &fresh);
  if (state != 0 && state != ENOENT) return;
  if (env->OpenRead(place.scratch, &scratch, false)) return;
  Prefix p = state == ENOENT ? Prefix::kProper
                             : IsProperPrefix(data.get(), scratch.get());
  scratch.reset();
  if (p == Prefix::kProper && info.uid != env->UserId()) p = Prefix::kUnknown;
  if (p == Prefix::kProper) {
    AdoptScratch(env, place);
  } else if (p == Prefix::kNot) {
    RemoveScratch(env, place);
  }
}

}  // namespace

namespace {

// Whether the data file seems to end in a lost append, looked at without
// the locks (the cut looks again under them).
bool SeemsToHoldLostAppend(Env* env, const DataPlace& place) {
  std::unique_ptr<File> data;
  FileInfo info;
  uint64_t at = 0;
  return env->OpenRead(place.data, &data, true) == 0 &&
         data->Stat(&info) == 0 && LostAppend(data.get(), info, &at);
}

// Under the lock: cuts off a lost append, best-effort.
void CutLostAppendLocked(Env* env, const DataPlace& place, Lock* lock) {
  std::unique_ptr<File> data;
  FileInfo fresh;
  for (int tries = 0; tries < kDataRelocks; ++tries) {
    if (env->OpenWrite(place.data, &data)) return;
    int err = lock->HoldData(data.get(), true);
    if (!err) err = NamedNow(env, place, data.get(), &fresh);
    if (!err) {
      static_cast<void>(CutLostAppend(data.get(), &fresh));
      return;
    }
    data.reset();
    if (err != ESTALE) return;
  }
}

}  // namespace

void SettleScratch(Env* env, int wait_seconds) {
  DataPlace place;
  FileInfo info;
  if (LocateData(env, &place)) return;
  const bool lost = SeemsToHoldLostAppend(env, place);
  // A scratch file exists only while its writer holds the lock: one seen
  // missing without the lock is no leftover.
  const bool scratch = env->Stat(place.scratch, &info) == 0;
  if (!lost && !scratch) return;
  std::unique_ptr<Lock> lock;
  if (LockForChange(env, place, wait_seconds, &lock)) return;
  if (lost) CutLostAppendLocked(env, place, lock.get());
  if (scratch) SettleLocked(env, place, lock.get());
}

}  // namespace teller
