// SPDX-License-Identifier: MIT
// The note an add keeps with the data file while it appends, pure: its
// bytes, and what it proves about the file found after a power cut.
//
// Trap: on some file systems (ext4 on recent kernels) a write that ends
// inside a block the file already has makes the file's new length durable
// at the next journal commit, unordered with the bytes written. A power cut
// between an add's write and its sync can then leave the file one record
// longer, that record's bytes in the old block zero: a record nobody wrote.
// So before it writes, an add notes the length it writes at and the record,
// durably; whoever next changes the file cuts such a record off, and only
// when the note proves it unwritten.
#ifndef TELLER_APPEND_NOTE_H_
#define TELLER_APPEND_NOTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace teller {

// The note's name, as an extended attribute of the data file.
constexpr char kAppendNoteName[] = "user.teller.append";

// An append under way: the length written at, and the record written.
struct AppendNote {
  uint64_t at = 0;
  char record[50] = {};
};

// The note's bytes: a mark, the length (little-endian) and the record.
std::string EncodeNote(const AppendNote& note);
// false for bytes that are no note of this kind (left as they are).
bool DecodeNote(std::string_view bytes, AppendNote* note);

// Whether the record found at the noted length of a file of `size` bytes
// (`found`: its bytes, as many of them as the file has there) is the noted
// append, lost: the file is exactly one record longer than the noted
// length, the record there is not the one written, and its bytes in the
// block the file had already (of `block` bytes; all of them, for a record
// that starts a block) are zero, as a write that never reached the disk
// leaves them. Anything else (a record another teller appended, the one
// written, a file of another length) is kept.
bool NotedRecordLost(const AppendNote& note, uint64_t size,
                     std::string_view found, uint64_t block);

}  // namespace teller

#endif  // TELLER_APPEND_NOTE_H_
