#pragma once

// The copy of a file's old text that a save in place keeps beside the file,
// and the record of what that save was writing, so that a later load can
// tell whether the file still holds what the save left (the copy is then
// put back) or something else since: a hand edit, a file made again.
//
// The copy is the record as TOML comment lines, then the old text byte for
// byte, so a person can read it and the whole copy still loads as that
// configuration:
//   # tessaron before-save copy 2: the old text follows this record
//   # save: writing                      ("written" once the new text is whole)
//   # file: inode 1234567
//   # new text: 20514 bytes, sha256 <64 hex digits>
//   # new page: <64 hex digits>          (one line per kSavePageBytes)
//   ...
//   # new past the old end: sha256 <64 hex digits>   (see below)
//   # old text: 986 bytes
//   <the old text>
// A copy of the first form ("copy 1") has neither the save's state nor the
// line past the old end; it reads as a save still writing.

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
  // The new text was whole and flushed when the copy was marked so: the
  // file's text is no longer the save's to undo, whatever it is.
  bool written = false;
  std::uint64_t inode = 0;  // of the file being saved
  std::size_t new_size = 0;
  std::string new_sha256;  // 64 lower-case hex digits
  // The digest of each kSavePageBytes of the new text from its start (the
  // last one shorter), in order.
  std::vector<std::string> new_page_sha256;
  // Where the old text ends inside a page that the new text runs past: the
  // digest of the new text's bytes from the old text's end to the end of
  // that page (or of the new text). A put-back of the old text cut short
  // before its truncation leaves that page as the old text's end followed
  // by them. Empty otherwise.
  std::string new_past_old_sha256;
  std::string old_text;

  friend bool operator==(const BeforeSaveCopy&, const BeforeSaveCopy&) = default;
};

// The record of a save of the file with `inode` from `old_text` to
// `new_text`. Fails only when libcrypto cannot be loaded.
base::Result<BeforeSaveCopy> make_before_save_copy(std::uint64_t inode, std::string old_text,
                                                   std::string_view new_text);

// The bytes of the copy: the record, then the old text.
std::string format_before_save_copy(const BeforeSaveCopy& copy);

// A save marks its copy once the new text is whole and flushed by writing
// kWrittenMark over the copy's bytes at written_mark_offset(), in place
// ("# save: writing" becomes "# save: written", as long).
inline constexpr std::string_view kWrittenMark = "written";
std::size_t written_mark_offset();

// Reads the bytes of a copy; nullopt when they do not hold exactly a record
// of the form above followed by as many bytes as it announces (an older
// copy without a record, or anything else).
std::optional<BeforeSaveCopy> parse_before_save_copy(std::string_view bytes);

// Whether `file_text` is a state the recorded save can leave the file in,
// or a put-back of the old text over such a state: the old text (nothing
// written yet, or put back whole), the new text (written and cut to its
// length), or, part way, each page the old text's, the whole page of the
// new text (where the new text ends inside it, followed by the old text's
// bytes up to the page's end), or the old text's last part followed by the
// new text's bytes to the page's end (a put-back over a longer text before
// its cut), at the old length, the new length, or a page boundary between
// them. Anything else (a hand edit, a write cut short inside a page) is
// not. The record's mark plays no part. Fails only when libcrypto cannot be
// loaded.
base::Result<bool> holds_state_of_save(const BeforeSaveCopy& copy, std::string_view file_text);

// A record of the first form has no digest of the new text's bytes past
// the old text's end, so the states a put-back of it over a longer text
// can leave (the old text's end followed by those bytes) are not among
// those holds_state_of_save recognises. Given a `file_text` of which
// holds_state_of_save(copy, file_text) is true, the file holds those bytes
// whenever it is longer than the old text: their digest is set from it
// (new_past_old_sha256) and the result is true. False, with `copy`
// unchanged, when the record has the digest or needs none (the old text
// ends on a page boundary or is not shorter), or `file_text` is no longer
// than the old text (a put-back over it leaves no such bytes). Fails only
// when libcrypto cannot be loaded.
base::Result<bool> complete_past_old_end(BeforeSaveCopy& copy, std::string_view file_text);

}  // namespace tessaron::config
