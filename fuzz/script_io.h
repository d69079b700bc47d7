// A console platform for the fuzz targets: scripted reads of standard
// input, no keys, output thrown away.
#ifndef TELLER_FUZZ_SCRIPT_IO_H_
#define TELLER_FUZZ_SCRIPT_IO_H_

#include <cstring>
#include <deque>
#include <string>

#include "console.h"

namespace teller {

class ScriptIo : public ConsoleIo {
 public:
  // Each string is what one read returns; after the last, end of input.
  std::deque<std::string> reads;
  bool terminal = true;

  long ReadInput(char* buf, size_t n) override {
    if (reads.empty()) return 0;
    std::string& r = reads.front();
    size_t k = r.size() < n ? r.size() : n;
    std::memcpy(buf, r.data(), k);
    r.erase(0, k);
    if (r.empty()) reads.pop_front();
    return static_cast<long>(k);
  }
  bool InputIsTerminal() override { return terminal; }
  void SetSecret(bool) override {}
  int ReadKey() override { return -1; }
  bool WriteOutput(const char*, size_t) override { return true; }
  bool OutputIsDevice() override { return true; }
  void ClearScreen() override {}
};

}  // namespace teller

#endif  // TELLER_FUZZ_SCRIPT_IO_H_
