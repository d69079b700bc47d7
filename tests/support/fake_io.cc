// SPDX-License-Identifier: MIT
#include "fake_io.h"

#include <cstring>

namespace teller {

long FakeIo::ReadInput(char* buf, size_t n) {
  // Erasing the entry makes the stop happen once. The read is not counted yet, so the retry has
  // the same number: with 0 in the set, the first call returns kContinued and the second delivers
  // the first string.
  if (continued_before.erase(read_count_) != 0) return kContinued;
  ++read_count_;
  if (reads.empty()) return 0;
  std::string& next = reads.front();
  size_t k = next.size() < n ? next.size() : n;
  std::memcpy(buf, next.data(), k);
  if (secret_) ++secret_reads;
  if (k == next.size()) {
    // An empty string in the script also ends here, giving a read of 0 bytes.
    reads.pop_front();
  } else {
    next.erase(0, k);
  }
  return static_cast<long>(k);
}

int FakeIo::ReadKey() {
  ++key_waits;
  if (on_key) on_key();
  transcript += "<KEY>";
  if (keys.empty()) return -1;
  int k = keys.front();
  keys.pop_front();
  return k;
}

bool FakeIo::WriteOutput(const char* buf, size_t n) {
  ++writes;
  if (fail_writes) return false;
  transcript.append(buf, n);
  wire.append(buf, n);
  return true;
}

void FakeIo::TypeLines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The newline stays with its line, and a last line without one is still queued: "a\nb" becomes
    // "a\n" and "b".
    end = end == std::string::npos ? text.size() : end + 1;
    reads.push_back(text.substr(start, end - start));
    start = end;
  }
}

std::string Plain(const std::string& transcript) {
  std::string out;
  for (size_t i = 0; i < transcript.size(); ++i) {
    if (transcript[i] == '\r' && i + 1 < transcript.size() &&
        transcript[i + 1] == '\n') {
      continue;
    }
    out += transcript[i];
  }
  return out;
}

}  // namespace teller
