// SPDX-License-Identifier: MIT
#include "append_note.h"

#include <cstring>

namespace teller {
namespace {

constexpr char kMark[4] = {'T', 'A', 'N', '1'};
constexpr size_t kNoteSize = sizeof kMark + 8 + sizeof AppendNote::record;

}  // namespace

std::string EncodeNote(const AppendNote& note) {
  std::string out(kMark, sizeof kMark);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((note.at >> (8 * i)) & 0xff));
  }
  out.append(note.record, sizeof note.record);
  return out;
}

bool DecodeNote(std::string_view bytes, AppendNote* note) {
  if (bytes.size() != kNoteSize ||
      std::memcmp(bytes.data(), kMark, sizeof kMark) != 0) {
    return false;
  }
  uint64_t at = 0;
  for (int i = 0; i < 8; ++i) {
    const size_t at_byte = sizeof kMark + static_cast<size_t>(i);
    at |= uint64_t{static_cast<unsigned char>(bytes[at_byte])} << (8 * i);
  }
  note->at = at;
  std::memcpy(note->record, bytes.data() + sizeof kMark + 8,
              sizeof note->record);
  return true;
}

bool NotedRecordLost(const AppendNote& note, uint64_t size,
                     std::string_view found, uint64_t block) {
  constexpr uint64_t kRecord = sizeof note.record;
  if (note.at > size || size - note.at != kRecord || found.size() != kRecord ||
      block == 0) {
    return false;
  }
  if (std::memcmp(found.data(), note.record, kRecord) == 0) return false;
  // The bytes up to the end of the block the noted length lies in (the
  // file had that block already when the length was noted inside it).
  // One that starts a block of its own must be zero throughout.
  const uint64_t into = note.at % block;
  const uint64_t in_old = into == 0 ? kRecord : block - into;
  const size_t zeros = static_cast<size_t>(in_old < kRecord ? in_old : kRecord);
  for (size_t i = 0; i < zeros; ++i) {
    if (found[i] != '\0') return false;
  }
  return true;
}

}  // namespace teller
