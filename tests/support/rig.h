// SPDX-License-Identifier: MIT
// A teller session in memory: scripted console, in-memory files, and the
// working record reset to zero.
#ifndef TELLER_TESTS_RIG_H_
#define TELLER_TESTS_RIG_H_

#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "fake_io.h"
#include "mem_env.h"
#include "operations.h"
#include "store.h"
#include "store_testing.h"

namespace teller {

// The 50 bytes of one record, zero behind each text.
inline std::string Record(int16_t acno, const char* pw, const char* name,
                          double bal) {
  account r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  r.acno = acno;
  std::strncpy(r.pw, pw, sizeof r.pw - 1);
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.bal = bal;
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

inline double BalanceOf(const std::string& file, size_t index) {
  double bal;
  std::memcpy(&bal, file.data() + index * kRecordSize + 42, sizeof bal);
  return bal;
}

struct Session {
  FakeIo io;
  MemEnv env;
  std::unique_ptr<Console> console;

  Session() {
    std::memset(static_cast<void*>(&ac), 0, sizeof ac);
    InstallEnv(&env);
    Reset();
  }
  ~Session() {
    InstallEnv(nullptr);
    SetBufferSize(0);
  }

  // A fresh console (as at start-up) over `lines`, one read per line.
  void Type(const std::string& lines, int keys = 8) {
    io.TypeLines(lines);
    for (int i = 0; i < keys; ++i) io.keys.push_back('k');
  }
  void Reset() {
    console.reset(new Console(&io));
    InstallConsole(console.get());
  }
  std::string Shown() const { return Plain(io.transcript); }
  std::string Data() const {
    std::string d;
    return env.Get(kDataFile, &d) ? d : "<none>";
  }
};

}  // namespace teller

#endif  // TELLER_TESTS_RIG_H_
