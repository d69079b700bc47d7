// The teller operations behind menu choices 1 to 4.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "console.h"
#include "store.h"

namespace teller {
namespace {

constexpr char kNoFile[] = "File Does Not Exist";
constexpr char kNotCreated[] = "Account Not Created";
constexpr char kNoScratch[] =
    "\nCannot Withdraw Now: atm1.txt Cannot Be Created";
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

// The values the copy back of a withdrawal starts from.
void ClearForCopyBack() {
  ac.acno = 0;
  ac.name[0] = '\0';
  ac.bal = 0.0;
}

// bal - wamt; a result beyond the largest double is held at it.
double Deduct(double bal, double wamt) {
  double left = bal - wamt;
  if (std::isinf(left) && std::isfinite(bal) && std::isfinite(wamt)) {
    left = std::copysign(DBL_MAX, left);
  }
  return left;
}

// Offers a withdrawal on the record in `ac`. `wamt` and `c` carry over from
// record to record; nothing changes on an entry that was not given.
void OfferWithdrawal(double* wamt, char* c) {
  ShowText("\n\tCurrent Balance is : ");
  ShowAmount(ac.bal);
  double amount = *wamt;
  if (Ask("\n\nEnter the withdraw amount ", &amount, ReadAmount) !=
      Entry::kOk) {
    return;
  }
  *wamt = amount;
  const double bal = ac.bal;
  bool fl = false;
  if (bal > 1000 && bal > *wamt) {
    ShowText("Are You Sure To withdraw .... (y/n) :");
    if (ReadChar(*c) != Entry::kOk) return;
    if (*c == 'y') ac.bal = Deduct(bal, *wamt);
    fl = true;
  } else {
    ShowText("sorry Balance is less than yout amount...");
  }
  WaitKey();
  if (fl && *c == 'y') {
    ShowText("Amount Rs. ");
    ShowAmount(*wamt);
    ShowText(" is Deducted from acc.");
    WaitKey();
  }
}

}  // namespace

void account::add() {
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

  RecordAppender file;
  const bool opened = file.Open() == 0;
  if (!opened) ShowText(kNoFile);
  ShowText("\n\n Do You Want To create ? (y/n)");
  char ch;
  if (ReadChar(ch) != Entry::kOk || ch != 'y') return;
  ShowText(opened && file.Append() == 0 ? "Account Created" : kNotCreated);
  WaitKey();
}

void account::read() {
  bool fl = false;
  ShowText("Enter Your PassWord : ");
  char no[10];
  // A password too long to be stored, or none at all, matches no record.
  const bool typed = ReadSecret(no) == Entry::kOk;
  const PasswordKey key(no);
  RecordScanner file;
  if (file.Open() != 0) ShowText(kNoFile);
  while (file.Read() == RecordScanner::kRecord) {
    if (!typed || !key.Matches()) continue;
    ShowText("\n\n\t\tAccount Number : ");
    ShowNumber(acno);
    ShowText("\n\n\t\tYour Name Is : ");
    ShowStoredText(std::string_view(name, strnlen(name, sizeof name)));
    ShowText("\n\n\t\tYour Current Balance: ");
    ShowAmount(bal);
    fl = true;
    break;
  }
  if (!fl) {
    ShowText("Record Not Found");
    WaitKey();
  }
  WaitKey();
}

void account::withdraw() {
  double wamt = 0;
  char c = '\0';
  ShowText("Enter Pin No.: ");
  char no[10];
  const bool typed = ReadSecret(no) == Entry::kOk;
  const PasswordKey key(no);

  RecordScanner file;
  const int err = file.Open();
  if (err != 0) {
    ShowText(kNoFile);
    // No data file means no accounts yet: leave an empty one. One that is
    // there but cannot be read is left exactly as it is.
    if (err == ENOENT) {
      EnsureDataFile();
      ClearForCopyBack();
    }
    return;
  }
  Rewriter saved;
  if (saved.Begin() != 0) {
    ShowText(kNoScratch);
    WaitKey();
    return;
  }
  account last;
  bool any = false;
  bool ok = true;
  for (;;) {
    RecordScanner::Next next = file.Read();
    if (next == RecordScanner::kEnd) break;
    if (next == RecordScanner::kError) {
      ok = false;
      break;
    }
    if (typed && !EntriesEnded() && key.Matches()) {
      OfferWithdrawal(&wamt, &c);
    }
    if (saved.Put() != 0) {
      ok = false;
      break;
    }
    last = ac;
    any = true;
  }
  bool replaced = false;
  if (!ok) saved.Abandon();
  if (!ok || saved.Commit(&replaced) != 0) {
    ShowText(replaced ? kUnsure : kNotSaved);
    WaitKey();
    return;
  }
  if (any) {
    ac = last;
  } else {
    ClearForCopyBack();
  }
}

void account::deposite() {}

}  // namespace teller
