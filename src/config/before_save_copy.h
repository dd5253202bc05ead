#pragma once

// The copy of a file's old text that a save in place keeps beside the file,
// and the record of what that save was writing, so that a later load can
// tell whether the file still holds what the save left (the copy is then
// put back) or something else since: a hand edit, a file made again.
//
// The copy is the record as TOML comment lines, then the old text byte for
// byte, so a person can read it and the whole copy still loads as that
// configuration:
//   # tessaron before-save copy 1: the old text follows this record
//   # file: inode 1234567
//   # new text: 20514 bytes, sha256 <64 hex digits>
//   # new page: <64 hex digits>          (one line per kSavePageBytes)
//   ...
//   # old text: 986 bytes
//   <the old text>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessaron::config {

// The unit in which a write cut short may have reached the file: the
// kernel copies a write into the page cache page by page, and a crash
// loses or keeps whole pages.
inline constexpr std::size_t kSavePageBytes = 4096;

struct BeforeSaveCopy {
  std::uint64_t inode = 0;  // of the file being saved
  std::size_t new_size = 0;
  std::string new_sha256;  // 64 lower-case hex digits
  // The digest of each kSavePageBytes of the new text from its start (the
  // last one shorter), in order.
  std::vector<std::string> new_page_sha256;
  std::string old_text;

  friend bool operator==(const BeforeSaveCopy&, const BeforeSaveCopy&) = default;
};

// The record of a save of the file with `inode` from `old_text` to
// `new_text`. Fails only when libcrypto cannot be loaded.
base::Result<BeforeSaveCopy> make_before_save_copy(std::uint64_t inode, std::string old_text,
                                                   std::string_view new_text);

// The bytes of the copy: the record, then the old text.
std::string format_before_save_copy(const BeforeSaveCopy& copy);

// Reads the bytes of a copy; nullopt when they do not hold exactly a record
// of the form above followed by as many bytes as it announces (an older
// copy without a record, or anything else).
std::optional<BeforeSaveCopy> parse_before_save_copy(std::string_view bytes);

// Whether `file_text` is a state the recorded save can leave the file in:
// the old text (nothing written yet), the new text (written and cut to its
// length), or, part way, each page either the old text's or the whole page
// of the new text (the new text's last page followed by the old text's
// bytes up to the page's end), at the old length, the new length, or a
// page boundary between them. Anything else (a hand edit, a write cut
// short inside a page) is not. Fails only when libcrypto cannot be loaded.
base::Result<bool> holds_state_of_save(const BeforeSaveCopy& copy, std::string_view file_text);

}  // namespace tessaron::config
