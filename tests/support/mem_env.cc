// SPDX-License-Identifier: MIT
#include "mem_env.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

#include "store.h"

namespace teller {
namespace {

// Keeps a folder of files in memory as shared nodes, and plays out errors, kills and power cuts on
// them. An open file holds its node directly, so it keeps working on that node after the name is
// removed or renamed over. Creates, writes, syncs, renames and removals first pass through Change,
// which logs and numbers them and may strike; reads through an open file pass through NextRead.
// Sync copies a node's contents to its synced fields, and SyncDir copies names_ to durable_.
// CrashNow snapshots both, and AfterCrash builds the next run's files from that snapshot.
class MemFile : public File {
 public:
  // `writing`: made by Create, and in use until closed.
  MemFile(MemEnv* env, std::string name, std::shared_ptr<MemEnv::Node> node,
          bool writing = false)
      : env_(env),
        name_(std::move(name)),
        node_(std::move(node)),
        writing_(writing) {
    if (writing_) ++node_->writers;
  }
  // Closing also gives back a data lock or refresh still held, so an Unlock beforehand is
  // optional.
  ~MemFile() override {
    if (writing_) --node_->writers;
    LetGo();
  }

  int Read(char* buf, size_t n, size_t* got) override {
    if (int err = env_->NextRead()) return err;
    // After a Seek or a Truncate pos_ may lie past the end, where the unsigned subtraction would
    // wrap. With 10 bytes and pos_ 12, left is 0 and the read reports end of file as 0 bytes.
    size_t left = pos_ < node_->data.size() ? node_->data.size() - pos_ : 0;
    *got = n < left ? n : left;
    std::memcpy(buf, node_->data.data() + pos_, *got);
    pos_ += *got;
    return 0;
  }

  int Write(const char* buf, size_t n) override {
    if (int err = env_->Change("write " + name_)) return err;
    // A write past the end fills the gap with zeros first, because replace throws when its
    // position is beyond the size.
    if (node_->data.size() < pos_) node_->data.resize(pos_, '\0');
    // replace clips the bytes it removes at the end of the string, so this both overwrites and
    // extends: 4 bytes written at 8 of a 10-byte file replace the last 2 and leave 12.
    node_->data.replace(pos_, n, buf, n);
    pos_ += n;
    return 0;
  }

  int WriteAt(uint64_t offset, const char* buf, size_t n) override {
    if (int err = env_->Change("write " + name_)) return err;
    // This only adds to a counter for the test to inspect; the write goes ahead either way.
    env_->CheckDataHeld(*node_, false);
    if (node_->data.size() < offset) node_->data.resize(offset, '\0');
    node_->data.replace(offset, n, buf, n);
    return 0;
  }

  int Seek(uint64_t offset) override {
    pos_ = static_cast<size_t>(offset);
    return 0;
  }

  int ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (int err = env_->NextRead()) return err;
    // Unlike Read, a range that is not wholly there is an error: 20 bytes at 90 of a 100-byte file
    // give EIO. The offset is tested first so that the subtraction cannot wrap.
    if (offset > node_->data.size() || node_->data.size() - offset < n) {
      return EIO;
    }
    std::memcpy(buf, node_->data.data() + offset, n);
    return 0;
  }

  int CopyTo(File* to, uint64_t offset, uint64_t n, uint64_t* copied) override;

  int Sync() override {
    if (int err = env_->Change("sync " + name_)) return err;
    // Making a file it has just created durable changes no one's data.
    if (!made_) env_->CheckDataHeld(*node_, false);
    // Makes contents and note durable together, but not the name: a new file is lost in a power
    // cut until SyncDir has run as well.
    node_->synced = node_->data;
    node_->synced_note = node_->note;
    node_->synced_noted = node_->noted;
    return 0;
  }

  bool LengthMayOutrunData() override { return env_->length_may_outrun_data; }

  int SetNote(const std::string& bytes) override {
    if (int err = env_->Change("note " + name_)) return err;
    env_->CheckDataHeld(*node_, false);
    node_->note = bytes;
    node_->noted = true;
    return 0;
  }

  int GetNote(std::string* bytes) override {
    if (int err = env_->NextRead()) return err;
    if (!node_->noted) return ENODATA;
    *bytes = node_->note;
    return 0;
  }

  int DropNote() override {
    if (int err = env_->Change("drop note " + name_)) return err;
    env_->CheckDataHeld(*node_, false);
    // Tested after Change, so dropping a note that does not exist still takes a change number and
    // a log entry.
    if (!node_->noted) return ENODATA;
    node_->noted = false;
    node_->note.clear();
    return 0;
  }

  int Truncate(uint64_t size) override {
    if (int err = env_->Change("truncate " + name_)) return err;
    env_->CheckDataHeld(*node_, false);
    node_->data.resize(size, '\0');
    return 0;
  }

  int Stat(FileInfo* info) override {
    MemEnv::Describe(*node_, info);
    return 0;
  }

  int SetOwnerAndMode(const FileInfo&) override {
    // The owner and mode are not stored; Describe reports 0600 whatever was set here.
    return env_->Change("chmod " + name_);
  }

  int Refresh() override {
    if (env_->refresh_error) return env_->refresh_error;
    ++env_->refreshes;
    // A repeated Refresh counts again in refreshes but once in refreshes_held, which matches the
    // single decrement in LetGo.
    if (!refreshed_) ++env_->refreshes_held;
    refreshed_ = true;
    return 0;
  }

  void Unlock() override { LetGo(); }

  // Lock::HoldData of this file.
  int Hold(bool exclusive) {
    if (held_ != kNone) return EDEADLK;  // the store never locks twice
    if (env_->data_held_elsewhere && env_->IsData(*node_)) return EAGAIN;
    if (exclusive) {
      // The counts sit on the node, not on this handle, so CheckDataHeld accepts a change made
      // through another handle of the same file.
      ++node_->exclusive;
      held_ = kExclusive;
    } else {
      ++node_->shared;
      held_ = kShared;
    }
    return 0;
  }
  // The file was made empty by this open (OpenOrCreate).
  void SetMade() { made_ = true; }

 private:
  // Unlock, and what the destructor calls.
  void LetGo() {
    // Each flag is cleared once its count is given back, so Unlock followed by the destructor does
    // not count down twice.
    if (refreshed_) --env_->refreshes_held;
    refreshed_ = false;
    if (held_ == kShared) --node_->shared;
    if (held_ == kExclusive) --node_->exclusive;
    held_ = kNone;
  }
  enum Held { kNone, kShared, kExclusive };
  Held held_ = kNone;
  bool made_ = false;
  bool refreshed_ = false;
  MemEnv* env_;
  std::string name_;
  std::shared_ptr<MemEnv::Node> node_;
  bool writing_;
  // Shared by Read and Write; ReadAt, WriteAt and CopyTo leave it alone.
  size_t pos_ = 0;
};

// Copies to the same offset in the target, and may return 0 with less than n done, so the caller
// has to go on from *copied. With 100 bytes, offset 90, n 50 and a copy_chunk of 4, len goes from
// 10 to 4. At or past the end it copies nothing.
int MemFile::CopyTo(File* to, uint64_t offset, uint64_t n, uint64_t* copied) {
  *copied = 0;
  auto* out = dynamic_cast<MemFile*>(to);
  if (out == nullptr) return EXDEV;
  // Comes before Change, so a refused copy takes no change number and leaves no log entry.
  if (env_->copy_error) return env_->copy_error;
  if (int err = env_->Change("copy " + out->name_)) return err;
  const std::string& from = node_->data;
  if (offset >= from.size()) return 0;
  uint64_t len = from.size() - offset;
  if (len > n) len = n;
  if (len > env_->copy_chunk) len = env_->copy_chunk;
  std::string& dest = out->node_->data;
  if (dest.size() < offset) dest.resize(offset, '\0');
  dest.replace(offset, len, from, offset, len);
  *copied = len;
  return 0;
}

}  // namespace

// Remembers the lock_file_ number at the time of locking; ReplaceLockFile raises that number,
// after which Check gives ESTALE.
class MemLock : public Lock {
 public:
  explicit MemLock(MemEnv* env) : env_(env), file_(env->lock_file_) {
    ++env_->held_;
  }
  ~MemLock() override {
    // Data locks are looked at when the last lock goes, so files must be unlocked or closed before
    // that or they count as held outside it.
    if (--env_->held_ != 0) return;
    for (const auto& [name, node] : env_->names_) {
      if (node->shared || node->exclusive) ++env_->data_locks_outside;
    }
  }
  int Check() override {
    if (int err = env_->Change("check lock")) return err;
    return file_ == env_->lock_file_ ? 0 : ESTALE;
  }
  int HoldData(File* file, bool exclusive) override {
    auto* mem = dynamic_cast<MemFile*>(file);
    if (mem == nullptr) return EBADF;
    // This description starts with "lock", as LockFile's does, so a fault armed on "lock" while
    // the lock is already held can strike here.
    if (int err = env_->Change("lock data")) return err;
    return mem->Hold(exclusive);
  }

 private:
  MemEnv* env_;
  int file_;
};

// Compares nodes, not names: once another file is renamed over the data file, a handle to the old
// node no longer counts as the data file.
bool MemEnv::IsData(const Node& node) const {
  auto it = names_.find(kDataFile);
  return it != names_.end() && it->second.get() == &node;
}

bool MemEnv::DataHeld() const {
  auto it = names_.find(kDataFile);
  return it != names_.end() && (it->second->shared || it->second->exclusive);
}

void MemEnv::CheckDataHeld(const Node& node, bool shared_will_do) {
  if (!IsData(node)) return;
  if (node.exclusive == 0 && (!shared_will_do || node.shared == 0)) {
    ++unheld_data_changes;
  }
}

void MemEnv::Describe(const Node& node, FileInfo* info) {
  *info = FileInfo();
  info->kind = FileInfo::kRegular;
  info->size = node.data.size();
  info->mode = 0600;
  info->links = 1;
  // The address goes with the node through a Rename and stays the same through edits in place,
  // while a replaced file shows a different one.
  info->ino = reinterpret_cast<uintptr_t>(&node);
}

// Makes a new node, so handles opened earlier keep the old contents. It bypasses Change and is
// neither counted nor failed.
void MemEnv::Put(const std::string& name, const std::string& data) {
  auto node = std::make_shared<Node>();
  node->data = node->synced = data;
  names_[name] = node;
  durable_[name] = node;
}

void MemEnv::PutNote(const std::string& name, const std::string& bytes) {
  // at throws for an unknown name, so the file must have been Put or created first.
  Node& node = *names_.at(name);
  node.note = node.synced_note = bytes;
  node.noted = node.synced_noted = true;
}

bool MemEnv::GetNote(const std::string& name, std::string* bytes) const {
  auto it = names_.find(name);
  if (it == names_.end() || !it->second->noted) return false;
  *bytes = it->second->note;
  return true;
}

void MemEnv::Append(const std::string& name, const std::string& data) {
  Node& node = *names_.at(name);
  node.data += data;
  // Takes the whole contents, so bytes written earlier without a Sync become durable too.
  node.synced = node.data;
}

bool MemEnv::Get(const std::string& name, std::string* data) const {
  auto it = names_.find(name);
  if (it == names_.end()) return false;
  *data = it->second->data;
  return true;
}

std::vector<std::string> MemEnv::List() const {
  std::vector<std::string> out;
  for (const auto& [name, node] : names_) out.push_back(name);
  return out;
}

void MemEnv::Arm(const std::string& what, Fault fault, int error) {
  // Must come first, since the other Arm clears fault_what_. The -1 matches no change number, so
  // nothing strikes until the text is found.
  Arm(-1, fault, error);
  fault_what_ = what;
}

void MemEnv::Arm(int index, Fault fault, int error) {
  fault_what_.clear();
  fault_at_ = index;
  fault_ = fault;
  error_ = error;
}

int MemEnv::Change(const std::string& what) {
  if (crashed_) return EIO;
  // Numbered and logged before any fault is looked at, so a change that fails still takes its
  // place in the count.
  int index = changes_++;
  log.push_back(what);
  // A folder sync changes no file: it may follow the lock's release.
  if (held_ == 0 && what.rfind("lock", 0) != 0 && what != "syncdir") {
    ++unlocked_changes;
  }
  // The first match turns the text into this change's own number, which the test below then meets.
  // Clearing the text keeps later matches from striking.
  if (!fault_what_.empty() && what.rfind(fault_what_, 0) == 0) {
    fault_what_.clear();
    fault_at_ = index;
  }
  // Looked at before struck_ is set below, so the change that takes the armed fault cannot use up
  // the second one as well.
  if (struck_ && !then_what_.empty() && what.rfind(then_what_, 0) == 0) {
    then_what_.clear();
    return then_error_;
  }
  if (index != fault_at_ || fault_ == Fault::kNone) {
    if (before_change) before_change(what);
    return 0;
  }
  struck_ = true;
  if (fault_ == Fault::kError) return error_;
  CrashNow(fault_);
  return EIO;
}

void MemEnv::CrashNow(Fault fault) {
  fault_ = fault;
  crashed_ = true;
  crash_names_ = names_;
  crash_durable_ = durable_;
  // The saved maps share their nodes with the live ones, so contents are copied here. Both maps
  // are walked because a node may be in just one: created but not yet in a SyncDir, or removed
  // since the last one.
  for (const auto* names : {&names_, &durable_}) {
    for (const auto& [name, node] : *names) {
      crash_data_[node.get()] = node->data;
      crash_synced_[node.get()] = node->synced;
      Node& notes = crash_notes_[node.get()];
      notes.note = node->note;
      notes.noted = node->noted;
      notes.synced_note = node->synced_note;
      notes.synced_noted = node->synced_noted;
    }
  }
  // Runs after the snapshot, so what it does to the files does not show in AfterCrash.
  if (on_crash) on_crash();
}

int MemEnv::NextRead() {
  if (crashed_) return EIO;
  const int at = reads_++;
  // Reads are numbered from 0: read_error_at 2 with read_errors 3 fails reads 2, 3 and 4.
  if (read_error_at < 0 || at < read_error_at ||
      at >= read_error_at + read_errors) {
    return 0;
  }
  if (before_read_error) before_read_error();
  return read_error;
}

MemEnv MemEnv::AfterCrash() const {
  MemEnv next;
  next.length_may_outrun_data = length_may_outrun_data;
  next.length_outruns_data = length_outruns_data;
  // Without a crash the next run finds everything as it is now, synced or not.
  if (!crashed_) {
    for (const auto& [name, node] : names_) {
      next.Put(name, node->data);
      if (node->noted) next.PutNote(name, node->note);
    }
    return next;
  }
  // A kill loses no written bytes or names; a power cut goes back to the names of the last
  // SyncDir.
  const bool power = fault_ == Fault::kPowerLoss;
  for (const auto& [name, node] : power ? crash_durable_ : crash_names_) {
    const Node& notes = crash_notes_.at(node.get());
    std::string data = crash_data_.at(node.get());
    bool noted = notes.noted;
    std::string note = notes.note;
    if (power) {
      const std::string& synced = crash_synced_.at(node.get());
      if (length_outruns_data) {
        // The length as at the cut, the bytes only as synced.
        std::string kept(data.size(), '\0');
        // With 6 bytes synced and 10 at the cut, the result is those 6 and 4 zeros; a file cut to
        // 4 keeps the first 4 synced bytes.
        kept.replace(0, std::min(synced.size(), data.size()), synced, 0,
                     std::min(synced.size(), data.size()));
        data = kept;
      } else {
        data = synced;
        noted = notes.synced_noted;
        note = notes.synced_note;
      }
    }
    // Put comes first because PutNote needs the name to exist.
    next.Put(name, data);
    if (noted) next.PutNote(name, note);
  }
  return next;
}

int MemEnv::OpenRead(const std::string& name, std::unique_ptr<File>* file,
                     bool) {
  if (crashed_) return EIO;
  auto it = names_.find(name);
  if (it == names_.end()) return ENOENT;
  file->reset(new MemFile(this, name, it->second));
  return 0;
}

int MemEnv::OpenOrCreate(const std::string& name, std::unique_ptr<File>* file,
                         bool* created) {
  if (crashed_) return EIO;
  auto it = names_.find(name);
  *created = it == names_.end();
  if (*created) {
    // Opening a file that exists is no change; only the creation is counted and can be struck.
    if (int err = Change("create " + name)) return err;
    it = names_.emplace(name, std::make_shared<Node>()).first;
  }
  auto* opened = new MemFile(this, name, it->second);
  if (*created) opened->SetMade();
  file->reset(opened);
  return 0;
}

int MemEnv::OpenWrite(const std::string& name, std::unique_ptr<File>* file) {
  if (crashed_) return EIO;
  auto it = names_.find(name);
  if (it == names_.end()) return ENOENT;
  file->reset(new MemFile(this, name, it->second));
  return 0;
}

int MemEnv::Create(const std::string& name, std::unique_ptr<File>* file) {
  if (int err = Change("create " + name)) return err;
  // Tested after Change, so a create refused with EEXIST is counted and logged too.
  if (names_.count(name)) return EEXIST;
  auto node = std::make_shared<Node>();
  names_[name] = node;
  file->reset(new MemFile(this, name, node, true));
  return 0;
}

bool MemEnv::InUse(const std::string& name) {
  auto it = names_.find(name);
  return it != names_.end() && it->second->writers > 0;
}

int MemEnv::Rename(const std::string& from, const std::string& to) {
  if (int err = Change("rename " + from + " " + to)) return err;
  auto it = names_.find(from);
  if (it == names_.end()) return ENOENT;
  if (auto over = names_.find(to); over != names_.end()) {
    CheckDataHeld(*over->second, true);
  }
  // The replaced node may live on in durable_, so a power cut before the next SyncDir brings the
  // old file back under this name.
  names_[to] = it->second;
  names_.erase(from);
  return 0;
}

int MemEnv::Remove(const std::string& name) {
  if (int err = Change("remove " + name)) return err;
  return names_.erase(name) ? 0 : ENOENT;
}

// A fault point only under the lock, where the store relies on what it
// tells.
int MemEnv::StatFresh(const std::string& name, FileInfo* info) {
  if (on_fresh_stat) on_fresh_stat(name);
  if (int err = held_ ? Change("stat " + name) : 0) {
    *info = FileInfo();
    return err;
  }
  return Stat(name, info);
}

int MemEnv::Stat(const std::string& name, FileInfo* info) {
  if (crashed_) return EIO;
  auto it = names_.find(name);
  if (it == names_.end()) {
    *info = FileInfo();
    return ENOENT;
  }
  Describe(*it->second, info);
  return 0;
}

namespace {

// The folder names are in: which one, as RemakeFolder counts them.
class MemFolder : public Folder {
 public:
  explicit MemFolder(int which) : which_(which) {}
  bool Same(const Folder& other) const override {
    const auto* mem = dynamic_cast<const MemFolder*>(&other);
    return mem != nullptr && mem->which_ == which_;
  }

 private:
  int which_;
};

}  // namespace

int MemEnv::Resolve(const std::string& name, std::string* path,
                    std::unique_ptr<Folder>* folder) {
  *path = name;
  folder->reset(new MemFolder(folder_));
  return 0;
}

bool MemEnv::Writable(const std::string& name) {
  return read_only.count(name) == 0;
}

int MemEnv::SyncDir(const std::string&) {
  if (int err = Change("syncdir")) return err;
  // Copies names and node pointers, not contents: a file created and written but never synced is
  // there after a power cut, yet empty.
  durable_ = names_;
  return 0;
}

// The lock file itself is not modelled: taking the lock is one change.
int MemEnv::LockFile(const std::string&, const FileInfo&, int wait_seconds,
                     std::unique_ptr<Lock>* lock) {
  // Recorded before the fault point, so a failed attempt shows in lock_waits but not in
  // locks_taken.
  lock_waits.push_back(wait_seconds);
  if (int err = Change("lock")) return err;
  ++locks_taken;
  // Nothing waits or excludes here: a second lock is granted while the first is held, and held_
  // counts both.
  lock->reset(new MemLock(this));
  return 0;
}

}  // namespace teller
