// SPDX-License-Identifier: MIT
// teller: a cash-machine console over the accounts in atm.txt.
#include <signal.h>

#include "console.h"
#include "env.h"
#include "operations.h"
#include "store.h"
#include "terminal.h"

namespace teller {
namespace {

// What a teller is shown while another teller's change keeps it waiting.
class WaitShown : public WaitNotice {
 public:
  void Begin() override { ShowNotice("Waiting For Another Teller..."); }
  void End() override { EraseNotice(); }
};

void ShowMenu() {
  ClearScreen();
  ShowText("1.For Add record");
  ShowText("\n2.For Read record");
  ShowText("\n3.For Withdraw");
  ShowText("\n4.For Deposite");
  ShowText("\n5.For Exit");
  ShowText("\nEnter Your Choice ");
}

// Runs the menu until choice 5 or the end of input.
void MenuLoop() {
  for (;;) {
    ShowMenu();
    int16_t ch;
    Entry e = ReadNumber(ch);
    if (e == Entry::kEnded) return;
    if (e == Entry::kFailed) {
      RecoverEntry();
      ShowText("\n\nEnter Valid Choice");
      continue;
    }
    switch (ch) {
      case 1:
        ac.add();
        break;
      case 2:
        ac.read();
        break;
      case 3:
        ac.withdraw();
        break;
      case 4:
        ac.deposite();
        break;
      case 5:
        return;
      default:
        ShowText("\n\nEnter Valid Choice");
    }
  }
}

}  // namespace
}  // namespace teller

int main() {
  // Before any file is opened: none may take the number of a closed
  // standard stream. Output written to a closed one is lost, as is output
  // whose write failed: either ends the program with status 1.
  bool output_lost = false;
  if (!teller::HoldStandardFiles(&output_lost)) return 1;
  // A file grown past its size limit is a failed write, which the store
  // undoes, not the end of the program.
  signal(SIGXFSZ, SIG_IGN);
  teller::PosixIo io;
  teller::Console console(&io);
  teller::InstallConsole(&console);
  teller::WaitShown shown;
  teller::InstallWaitNotice(&shown);
  teller::SettleScratch(teller::TheEnv());
  teller::MenuLoop();
  teller::FinishScreen();
  // ~PosixIo puts the terminal back.
  return output_lost || io.OutputFailed() ? 1 : 0;
}
