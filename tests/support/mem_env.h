// SPDX-License-Identifier: MIT
// An in-memory file system for tests, with fault injection and a model of
// what survives a crash.
//
// Every call that changes the file system (a create, write, sync, truncate,
// rename, remove or folder sync) is counted, and so is each look the store
// takes under the lock at what the names lead to (a held lock's Check, a
// fresh stat), since each may fail. The one numbered `fault_at` can
// be made to fail with an errno value, or to be the moment the process is
// killed or the power goes: from then on nothing changes any more and every
// call fails, and AfterCrash() gives the file system the next run finds.
//
// Power loss follows the usual model: a file keeps only what it held at its
// last Sync, and the folder only the names it held at its last SyncDir.
#ifndef TELLER_TESTS_MEM_ENV_H_
#define TELLER_TESTS_MEM_ENV_H_

#include <errno.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "env.h"

namespace teller {

class MemEnv : public Env {
 public:
  enum class Fault { kNone, kError, kKill, kPowerLoss };

  struct Node {
    std::string data;
    std::string synced;
    int writers = 0;  // files made by Create, open now
    int shared = 0;   // data locks held on it (Lock::HoldData)
    int exclusive = 0;
    std::string note;  // the append note, and whether there is one
    bool noted = false;
    std::string synced_note;
    bool synced_noted = false;
  };
  using Names = std::map<std::string, std::shared_ptr<Node>>;

  // Puts a file in place as if it had been there, durable, for long.
  void Put(const std::string& name, const std::string& data);
  // The file is being written by another teller from now on (InUse).
  void MarkInUse(const std::string& name) { ++names_.at(name)->writers; }
  // Gives the file an append note, durable.
  void PutNote(const std::string& name, const std::string& bytes);
  // The file's note; false when it has none.
  bool GetNote(const std::string& name, std::string* bytes) const;
  // Appends to the file in place, durable, as another program would.
  void Append(const std::string& name, const std::string& data);
  // The file's bytes; false when it does not exist.
  bool Get(const std::string& name, std::string* data) const;
  bool Has(const std::string& name) const { return names_.count(name) > 0; }
  std::vector<std::string> List() const;

  // Arms a fault at the change numbered `index` (0 first).
  void Arm(int index, Fault fault, int error = 0);
  // Arms it at the first change whose description starts with `what`
  // ("write atm.txt", "create atm1.txt", "lock", ...).
  void Arm(const std::string& what, Fault fault, int error = 0);
  // Once the armed fault has struck, the first later change whose
  // description starts with `what` fails with `error` too (a failure and
  // the failure of its undo).
  void ArmThen(const std::string& what, int error) {
    then_what_ = what;
    then_error_ = error;
  }
  int changes() const { return changes_; }
  bool crashed() const { return crashed_; }
  std::vector<std::string> log;  // every change, in order
  std::function<void()> on_crash;
  // Fail this read (counted separately) and the read_errors - 1 after it
  // with read_error, each once before_read_error (if set) has run.
  int read_error_at = -1;
  int read_errors = 1;
  int read_error = EIO;
  std::function<void()> before_read_error;

  // The process is killed, or the power goes, now.
  void CrashNow(Fault fault);

  // The file system as the next run finds it.
  MemEnv AfterCrash() const;

  // Names this user may not write to (Writable() is false for them).
  std::set<std::string> read_only;
  // Called with the name of each StatFresh, before it looks.
  std::function<void(const std::string&)> on_fresh_stat;
  // Changes of a file made while no lock was held; always 0 when every
  // change is guarded.
  int unlocked_changes = 0;
  int locks_taken = 0;
  // Writes, cuts and syncs of the data file made without an exclusive
  // data lock on it, and renames over it without any: 0 when every change
  // holds the data file it changes.
  int unheld_data_changes = 0;
  // Data locks still held when the lock file's lock was let go, or taken
  // without it.
  int data_locks_outside = 0;
  // Refresh fails with this errno when set.
  int refresh_error = 0;
  int refreshes = 0;       // taken, in all
  int refreshes_held = 0;  // held now
  // The data file is locked by another teller: HoldData of it waits (the
  // model does not: EAGAIN) while this is set.
  bool data_held_elsewhere = false;
  // What File::LengthMayOutrunData tells of every file.
  bool length_may_outrun_data = true;
  // A power cut keeps each file's length and note as they are at the cut
  // (a journal commit came just before it), but its bytes only as far as
  // they were synced: zeros beyond, as ext4 can leave an append.
  bool length_outruns_data = false;
  // Whether a data lock is held on the data file now.
  bool DataHeld() const;

  int OpenRead(const std::string& name, std::unique_ptr<File>* file,
               bool follow) override;
  int OpenOrCreate(const std::string& name, std::unique_ptr<File>* file,
                   bool* created) override;
  int OpenWrite(const std::string& name, std::unique_ptr<File>* file) override;
  int Create(const std::string& name, std::unique_ptr<File>* file) override;
  bool InUse(const std::string& name) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Remove(const std::string& name) override;
  int Stat(const std::string& name, FileInfo* info) override;
  int StatFresh(const std::string& name, FileInfo* info) override;
  int Resolve(const std::string& name, std::string* path,
              std::unique_ptr<Folder>* folder) override;
  // The folder is moved away and made anew: a folder held from before is
  // not the Same as one Resolve gives from now on.
  void RemakeFolder() { ++folder_; }
  bool Writable(const std::string& name) override;
  uint32_t UserId() override { return 0; }  // the owner of every file
  int SyncDir(const std::string& dir) override;
  int SharesLocks(const std::string&) override {
    return shares_locks ? 0 : ENOLCK;
  }
  int LockFile(const std::string& name, const FileInfo& data, int wait_seconds,
               std::unique_ptr<Lock>* lock) override;
  // The lock file is removed or replaced now: every lock held from before
  // fails its Check() from then on.
  void ReplaceLockFile() { ++lock_file_; }
  // Called with each change's description just before it is made (after
  // its fault, if armed, has failed it), as another teller would act then.
  std::function<void(const std::string&)> before_change;
  bool shares_locks = true;
  // The kernel copy: refused with this errno when set (the caller falls
  // back to its buffer), else at most `copy_chunk` bytes a call (0: it
  // makes no progress).
  int copy_error = 0;
  uint64_t copy_chunk = ~uint64_t{0};
  // The wait each lock was taken with, in order.
  std::vector<int> lock_waits;

  // For files: counts a change and applies the armed fault. Returns 0 when
  // the change may go ahead.
  int Change(const std::string& what);
  int NextRead();
  // Counts a change of `node` made without the data lock it needs, when it
  // is the data file's: an exclusive one, or with `shared_will_do` any.
  void CheckDataHeld(const Node& node, bool shared_will_do);
  // Whether the node is the data file now.
  bool IsData(const Node& node) const;
  int held() const { return held_; }
  // What a file's Stat reports: its size, and the node as its identity.
  static void Describe(const Node& node, FileInfo* info);

 private:
  friend class MemLock;
  int held_ = 0;
  int lock_file_ = 0;  // which lock file the name leads to
  int folder_ = 0;     // which folder the names are in (RemakeFolder)
  Names names_;
  Names durable_;
  int changes_ = 0;
  int reads_ = 0;
  int fault_at_ = -1;
  std::string fault_what_;
  std::string then_what_;
  int then_error_ = 0;
  bool struck_ = false;  // the armed fault has struck
  Fault fault_ = Fault::kNone;
  int error_ = 0;
  bool crashed_ = false;
  Names crash_names_;
  Names crash_durable_;
  std::map<const Node*, std::string> crash_data_;
  std::map<const Node*, std::string> crash_synced_;
  std::map<const Node*, Node> crash_notes_;  // the note fields only
};

}  // namespace teller

#endif  // TELLER_TESTS_MEM_ENV_H_
