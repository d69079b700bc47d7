// SPDX-License-Identifier: MIT
// The teller operations behind menu choices 1 to 4.
#include "operations.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "console.h"

namespace teller {
namespace {

constexpr char kNoFile[] = "File Does Not Exist";
constexpr char kNotCreated[] = "Account Not Created";
constexpr char kMayBeCreated[] =
    "Account May Have Been Created: Check Before Adding It Again";
constexpr char kNoScratch[] =
    "\nCannot Withdraw Now: atm1.txt Cannot Be Created";
constexpr char kReadOnly[] = "\nCannot Withdraw Now: atm.txt Cannot Be Changed";
constexpr char kNoSharedLocks[] =
    "\nCannot Withdraw Now: Locks Not Shared On This File System";
constexpr char kSecondName[] =
    "\nCannot Withdraw Now: atm.txt Has Another Name";
constexpr char kMountedOver[] =
    "\nCannot Withdraw Now: atm.txt Is Mounted Over Its Name";
constexpr char kUnreadable[] = "\nData File Cannot Be Read: Withdrawal Stopped";
constexpr char kNotSaved[] = "\nChange Not Saved: Accounts Kept As Before";
constexpr char kUnsure[] = "\nChange May Not Be Saved";

// Shows `prompt` and reads with `read` until an entry is made or input
// ends; a failed entry is asked again.
template <class T>
Entry Ask(const char* prompt, T* value, Entry (*read)(T&)) {
  for (;;) {
    ShowText(prompt);
    DiscardLine();
    Entry e = read(*value);
    if (e != Entry::kFailed) return e;
    RecoverEntry();
  }
}

// What a withdrawal leaves in the record when the data file holds no whole
// record: number 0, an empty name (its first byte only) and balance 0; the
// password and the rest of the name keep their bytes.
void ClearAfterNoRecord(account& rec) {
  rec.acno = 0;
  rec.name[0] = '\0';
  rec.bal = 0.0;
}

// bal - wamt; a result beyond the largest double is held at it.
double Deduct(double bal, double wamt) {
  double left = bal - wamt;
  if (std::isinf(left) && std::isfinite(bal) && std::isfinite(wamt)) {
    left = std::copysign(DBL_MAX, left);
  }
  return left;
}

// Whether the user may write the data file, asked by its name. On NFS the
// name can lead nowhere for a moment, between the two renames of another
// machine's save (see OpenToScan), while the scan has the file open: then
// the name is looked up afresh and asked again, and where it is missing
// still, the save will tell.
bool DataWritable(Env* env, const DataPlace& place) {
  if (env->Writable(place.data)) return true;
  FileInfo now;
  const int err = env->StatFresh(place.data, &now);
  return err == ENOENT || (err == 0 && env->Writable(place.data));
}

// Why no withdrawal can be saved on this data file, or nullptr. At a
// terminal every cause is told here, before any amount is asked for. With
// piped input only the files' own permissions are: a refusal here ends the
// withdrawal, and the amount and answer a script sends after the PIN would
// then be read as menu choices; the other causes end the save as "Change
// Not Saved" instead.
const char* WithdrawalRefused(Env* env, const DataPlace& place) {
  if (!DataWritable(env, place)) return kReadOnly;
  if (!env->Writable(place.dir)) return kNoScratch;
  if (!InputIsTerminal()) return nullptr;
  switch (ChangesRefused(env, place)) {
    case ENOLCK:
      return kNoSharedLocks;
    case EMLINK:
      return kSecondName;
    case EBUSY:
      return kMountedOver;
    default:
      return nullptr;  // anything else is told when the save fails
  }
}

// The change of record `index` of the data file from `before` (as it was
// read) to `after`: `before` less the deduction.
RecordChange MakeChange(uint64_t index, const account& before, double wamt) {
  RecordChange change;
  change.index = index;
  std::memcpy(change.before, static_cast<const void*>(&before), kRecordSize);
  account after = before;
  after.bal = Deduct(before.bal, wamt);
  std::memcpy(change.after, static_cast<const void*>(&after), kRecordSize);
  return change;
}

// Saves the confirmed `change` of the record in `rec` and tells the user
// how it went; `rec` is left as the data file now holds it.
void SaveAndTell(Env* env, const DataPlace& place, const RecordChange& change,
                 account& rec, double wamt) {
  // An amount of 0 changes nothing and is told as done; any other amount
  // that leaves every bit of the balance as it was (one below its
  // precision, a balance held at the largest double or infinite) was not
  // deducted, and is not told as deducted.
  SaveResult r = wamt == 0 ? SaveResult::kSaved : SaveResult::kConflict;
  if (std::memcmp(change.before, change.after, kRecordSize) != 0) {
    r = SaveChange(env, place, change);
  }
  switch (r) {
    case SaveResult::kSaved:
    case SaveResult::kUnsure:
      // In place for every teller: told as done, so that nobody withdraws it
      // again, and warned when a power cut could still undo it.
      std::memcpy(static_cast<void*>(&rec), change.after, kRecordSize);
      ShowText("Amount Rs. ");
      ShowAmount(wamt);
      ShowText(" is Deducted from acc.");
      if (r == SaveResult::kUnsure) ShowText(kUnsure);
      break;
    case SaveResult::kConflict:
    case SaveResult::kFailed:
      ShowText(kNotSaved);
      break;
  }
  WaitKey();
}

// Offers a withdrawal on `rec`, record `index` of the data file. `wamt` and
// `c` carry over from record to record; nothing changes on an entry that
// was not given, and a deduction is announced only once it is saved.
void OfferWithdrawal(Env* env, const DataPlace& place, uint64_t index,
                     account& rec, double* wamt, char* c) {
  ShowText("\n\tCurrent Balance is : ");
  ShowAmount(rec.bal);
  double amount = *wamt;
  if (Ask("\n\nEnter the withdraw amount ", &amount, ReadAmount) !=
      Entry::kOk) {
    return;
  }
  *wamt = amount;
  const double bal = rec.bal;
  bool fl = false;
  if (bal > 1000 && bal > *wamt) {
    ShowText("Are You Sure To withdraw .... (y/n) :");
    if (ReadChar(*c) != Entry::kOk) return;
    fl = true;
  } else {
    ShowText("sorry Balance is less than yout amount...");
  }
  WaitKey();
  if (fl && *c == 'y') {
    SaveAndTell(env, place, MakeChange(index, rec, *wamt), rec, *wamt);
  }
}

// Shows `prompt` and reads the password or PIN that finds an account. One
// too long to be stored, or none at all, matches no record.
PasswordKey AskKey(const char* prompt) {
  ShowText(prompt);
  char no[10];
  return PasswordKey(ReadSecret(no) == Entry::kOk ? no : nullptr);
}

// Opens the data file to scan it: 0, ENOENT for no data file, another
// errno value. "File Does Not Exist" is the caller's to show; a scanner
// left unopened reads as an empty file. A data file missing may be a save
// between the two renames NFS makes of its one rename (the old file to a
// hidden name first), on this machine or another, or one cut off there:
// looked for afresh (this machine's client may trust a name it remembers
// missing), a scratch file found is settled, waiting for its writer's
// lock, and the data file looked for again; so is a data file found again
// (the save's second rename done meanwhile). `on_stale`: how the scan goes
// on in a file that another machine's save replaced while it read.
int OpenToScan(Env* env, DataPlace* place, RecordScanner* file,
               RecordScanner::OnStale on_stale) {
  int err = LocateData(env, place);
  if (!err) err = file->Open(env, *place, on_stale);
  FileInfo left;
  if (err != ENOENT) return err;
  if (env->StatFresh(place->scratch, &left) == 0) {
    SettleScratch(env, kLockWaitSeconds);
  } else if (env->StatFresh(place->data, &left) != 0) {
    return err;
  }
  err = LocateData(env, place);
  return err ? err : file->Open(env, *place, on_stale);
}

// What the working record holds once a withdrawal has scanned the whole
// data file: the last whole record as the file now holds it (`last`, when
// that was the last one offered, since its change may have been saved; else
// the scanner's copy, never with a trailing part of a record over its
// front), or, when there was none, the record cleared.
void LeaveLastRecord(const RecordScanner& file, const account& last,
                     uint64_t last_count, account& rec) {
  if (file.count() == 0) {
    ClearAfterNoRecord(rec);
  } else if (file.count() == last_count) {
    rec = last;
  } else {
    file.CopyLast(rec);
  }
}

}  // namespace

void account::add() {
  Env* env = TheEnv();
  ClearScreen();
  int16_t number = acno;
  if (Ask("Enter Ac/no. :", &number, ReadNumber) == Entry::kOk) acno = number;
  ShowText("Enter Name :");
  DiscardLine();
  ReadLine(name);  // a longer name is cut to the field
  double balance = bal;
  if (Ask("Enter Balance: ", &balance, ReadAmount) == Entry::kOk) bal = balance;
  // A password must be stored exactly as typed: a longer one is asked again.
  do {
    ShowText("Enter PassWord : ");
  } while (ReadSecret(pw) == Entry::kTooLong);

  RecordAppender file(env);
  const bool opened = file.Open() == 0;
  if (!opened) ShowText(kNoFile);
  ShowText("\n\n Do You Want To create ? (y/n)");
  char ch;
  if (ReadChar(ch) != Entry::kOk || ch != 'y') return;
  const int err = opened ? file.Append(*this) : EBADF;
  ShowText(err == 0             ? "Account Created"
           : file.MayBeInFile() ? kMayBeCreated
                                : kNotCreated);
  WaitKey();
}

void account::read() {
  Env* env = TheEnv();
  bool fl = false;
  const PasswordKey key = AskKey("Enter Your PassWord : ");
  DataPlace place;
  RecordScanner file;
  if (OpenToScan(env, &place, &file, RecordScanner::OnStale::kRestart) != 0) {
    ShowText(kNoFile);
  }
  const RecordScanner::Next found = file.Find(key, *this);
  file.Release();  // before the key waits
  if (found == RecordScanner::kRecord) {
    ShowText("\n\n\t\tAccount Number : ");
    ShowNumber(acno);
    ShowText("\n\n\t\tYour Name Is : ");
    ShowStoredText(std::string_view(name, strnlen(name, sizeof name)));
    ShowText("\n\n\t\tYour Current Balance: ");
    ShowAmount(bal);
    fl = true;
  }
  if (!fl) {
    ShowText("Record Not Found");
    WaitKey();
  }
  WaitKey();
}

// The scan and the dialogue run over the data file as it was opened; each
// confirmed change is saved on its own, into the data file as it is then.
void account::withdraw() {
  Env* env = TheEnv();
  double wamt = 0;
  char c = '\0';
  const PasswordKey key = AskKey("Enter Pin No.: ");
  DataPlace place;
  RecordScanner file;
  const int err = OpenToScan(env, &place, &file, RecordScanner::OnStale::kGoOn);
  if (err != 0) {
    ShowText(kNoFile);
    // No data file means no accounts yet: leave an empty one. One that is
    // there but cannot be read is left exactly as it is.
    if (err == ENOENT) {
      static_cast<void>(EnsureDataFile(env, place));  // nothing to report
      ClearAfterNoRecord(*this);
    }
    return;
  }
  if (const char* refusal = WithdrawalRefused(env, place)) {
    ShowText(refusal);
    WaitKey();
    return;
  }
  account last;
  uint64_t last_count = 0;  // count() when `last` was taken
  for (;;) {
    RecordScanner::Next next = file.Find(key, *this);
    if (next == RecordScanner::kEnd) break;
    if (next == RecordScanner::kError) {
      ShowText(kUnreadable);
      WaitKey();
      return;
    }
    if (!EntriesEnded()) {
      file.Release();  // before the user is asked, and before the save
      OfferWithdrawal(env, place, file.count() - 1, *this, &wamt, &c);
      file.Refresh();
    }
    last = *this;
    last_count = file.count();
  }
  LeaveLastRecord(file, last, last_count, *this);
}

void account::deposite() {}

}  // namespace teller
