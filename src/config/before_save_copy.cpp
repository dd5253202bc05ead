#include "config/before_save_copy.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/sha256.h"

namespace tessaron::config {
namespace {

using base::Err;

constexpr std::string_view kFirstLine =
    "# tessaron before-save copy 2: the old text follows this record\n";
// The first form: no state line and no line past the old end.
constexpr std::string_view kFirstLineOfForm1 =
    "# tessaron before-save copy 1: the old text follows this record\n";
constexpr std::string_view kStateLine = "# save: ";
constexpr std::string_view kWriting = "writing";
static_assert(kWriting.size() == kWrittenMark.size());
constexpr std::string_view kFileLine = "# file: inode ";
constexpr std::string_view kNewLine = "# new text: ";
constexpr std::string_view kPageLine = "# new page: ";
constexpr std::string_view kPastOldLine = "# new past the old end: sha256 ";
constexpr std::string_view kOldLine = "# old text: ";

// Takes one line (with its line feed) off the front of `rest`.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

// A decimal number of plain digits that is all of `text`.
template <class Number>
std::optional<Number> read_number(std::string_view text) {
  Number value{};
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<n> bytes" and what follows it.
std::optional<std::size_t> read_size(std::string_view& text) {
  const std::size_t space = text.find(" bytes");
  if (space == std::string_view::npos) return std::nullopt;
  auto size = read_number<std::size_t>(text.substr(0, space));
  text.remove_prefix(space + 6);
  return size;
}

std::size_t page_count(std::size_t size) { return (size + kSavePageBytes - 1) / kSavePageBytes; }

// The new text's bytes past the old text's end in the page where the old
// text ends, as [old_size, end): empty when the old text ends on a page
// boundary or the new text is not longer.
std::size_t past_old_end(std::size_t old_size, std::size_t new_size) {
  if (old_size >= new_size || old_size % kSavePageBytes == 0) return old_size;
  return std::min(old_size - old_size % kSavePageBytes + kSavePageBytes, new_size);
}

}  // namespace

base::Result<BeforeSaveCopy> make_before_save_copy(std::uint64_t inode, std::string old_text,
                                                   std::string_view new_text) {
  BeforeSaveCopy copy;
  copy.inode = inode;
  copy.new_size = new_text.size();
  auto whole = base::sha256_hex(new_text);
  if (!whole) return Err(std::move(whole).error());
  copy.new_sha256 = std::move(*whole);
  for (std::size_t at = 0; at < new_text.size(); at += kSavePageBytes) {
    auto page = base::sha256_hex(new_text.substr(at, kSavePageBytes));
    if (!page) return Err(std::move(page).error());
    copy.new_page_sha256.push_back(std::move(*page));
  }
  if (const std::size_t end = past_old_end(old_text.size(), new_text.size());
      end > old_text.size()) {
    auto past = base::sha256_hex(new_text.substr(old_text.size(), end - old_text.size()));
    if (!past) return Err(std::move(past).error());
    copy.new_past_old_sha256 = std::move(*past);
  }
  copy.old_text = std::move(old_text);
  return copy;
}

std::size_t written_mark_offset() { return kFirstLine.size() + kStateLine.size(); }

std::string format_before_save_copy(const BeforeSaveCopy& copy) {
  std::string out(kFirstLine);
  out += kStateLine;
  out += copy.written ? kWrittenMark : kWriting;
  out += "\n";
  out += kFileLine;
  out += std::to_string(copy.inode) + "\n";
  out += kNewLine;
  out += std::to_string(copy.new_size) + " bytes, sha256 " + copy.new_sha256 + "\n";
  for (const std::string& page : copy.new_page_sha256) {
    out += kPageLine;
    out += page + "\n";
  }
  if (!copy.new_past_old_sha256.empty()) {
    out += kPastOldLine;
    out += copy.new_past_old_sha256 + "\n";
  }
  out += kOldLine;
  out += std::to_string(copy.old_text.size()) + " bytes\n";
  out += copy.old_text;
  return out;
}

std::optional<BeforeSaveCopy> parse_before_save_copy(std::string_view bytes) {
  const bool form_1 = bytes.starts_with(kFirstLineOfForm1);
  if (!form_1 && !bytes.starts_with(kFirstLine)) return std::nullopt;
  std::string_view rest = bytes.substr(kFirstLine.size());
  BeforeSaveCopy copy;

  std::optional<std::string_view> line;
  if (!form_1) {
    line = take_line(rest);
    if (!line || !line->starts_with(kStateLine)) return std::nullopt;
    const std::string_view state = line->substr(kStateLine.size());
    if (state != kWriting && state != kWrittenMark) return std::nullopt;
    copy.written = state == kWrittenMark;
  }

  line = take_line(rest);
  if (!line || !line->starts_with(kFileLine)) return std::nullopt;
  auto inode = read_number<std::uint64_t>(line->substr(kFileLine.size()));
  if (!inode) return std::nullopt;
  copy.inode = *inode;

  line = take_line(rest);
  if (!line || !line->starts_with(kNewLine)) return std::nullopt;
  std::string_view text = line->substr(kNewLine.size());
  auto new_size = read_size(text);
  if (!new_size || !text.starts_with(", sha256 ") || !is_digest(text.substr(9))) {
    return std::nullopt;
  }
  copy.new_size = *new_size;
  copy.new_sha256 = std::string(text.substr(9));

  for (std::size_t i = 0, n = page_count(copy.new_size); i < n; ++i) {
    line = take_line(rest);
    if (!line || !line->starts_with(kPageLine)) return std::nullopt;
    const std::string_view digest = line->substr(kPageLine.size());
    if (!is_digest(digest)) return std::nullopt;
    copy.new_page_sha256.emplace_back(digest);
  }

  line = take_line(rest);
  if (!form_1 && line && line->starts_with(kPastOldLine)) {
    const std::string_view digest = line->substr(kPastOldLine.size());
    if (!is_digest(digest)) return std::nullopt;
    copy.new_past_old_sha256 = std::string(digest);
    line = take_line(rest);
  }
  if (!line || !line->starts_with(kOldLine)) return std::nullopt;
  text = line->substr(kOldLine.size());
  auto old_size = read_size(text);
  if (!old_size || !text.empty() || *old_size != rest.size()) return std::nullopt;
  // The line past the old end stands exactly where the sizes call for it.
  const bool past_expected = !form_1 && past_old_end(*old_size, copy.new_size) > *old_size;
  if (past_expected != !copy.new_past_old_sha256.empty()) return std::nullopt;
  copy.old_text = std::string(rest);
  return copy;
}

base::Result<bool> complete_past_old_end(BeforeSaveCopy& copy, std::string_view file_text) {
  const std::size_t old_size = copy.old_text.size();
  const std::size_t end = past_old_end(old_size, copy.new_size);
  if (!copy.new_past_old_sha256.empty() || end <= old_size || file_text.size() <= old_size) {
    return false;
  }
  auto digest = base::sha256_hex(file_text.substr(old_size, end - old_size));
  if (!digest) return Err(std::move(digest).error());
  copy.new_past_old_sha256 = std::move(*digest);
  return true;
}

base::Result<bool> holds_state_of_save(const BeforeSaveCopy& copy, std::string_view file_text) {
  const std::string_view old_text = copy.old_text;
  const std::size_t old_size = old_text.size();
  const std::size_t size = file_text.size();
  if (file_text == old_text) return true;
  if (size == copy.new_size) {
    auto whole = base::sha256_hex(file_text);
    if (!whole) return Err(std::move(whole).error());
    if (*whole == copy.new_sha256) return true;
  }
  // Part way: a write runs from the start over the text before it and may
  // grow the file page by page; the cut to its length comes after it. The
  // save writes the new text over the old one, a put-back the old text over
  // any of these states.
  const std::size_t low = std::min(old_size, copy.new_size);
  const std::size_t high = std::max(old_size, copy.new_size);
  const bool length_fits = size == old_size || size == copy.new_size ||
                           (size > low && size < high && size % kSavePageBytes == 0);
  if (!length_fits) return false;
  const std::size_t past_end = past_old_end(old_size, copy.new_size);
  for (std::size_t at = 0; at < size; at += kSavePageBytes) {
    const std::size_t end = std::min(at + kSavePageBytes, size);
    const std::string_view page = file_text.substr(at, end - at);
    if (end <= old_size && page == old_text.substr(at, end - at)) continue;
    // The whole page of the new text, then the old text's bytes up to the
    // page's end when the new text ends inside it.
    const std::size_t new_end = std::min(at + kSavePageBytes, copy.new_size);
    if (at < copy.new_size && new_end <= end &&
        (new_end == end || (end <= old_size && page.substr(new_end - at) ==
                                                   old_text.substr(new_end, end - new_end)))) {
      auto digest = base::sha256_hex(page.substr(0, new_end - at));
      if (!digest) return Err(std::move(digest).error());
      if (*digest == copy.new_page_sha256[at / kSavePageBytes]) continue;
    }
    // The old text's end, then the new text's bytes past it to the page's
    // end: a put-back cut short before its cut.
    if (at < old_size && old_size < end && end == past_end &&
        page.substr(0, old_size - at) == old_text.substr(at)) {
      auto digest = base::sha256_hex(page.substr(old_size - at));
      if (!digest) return Err(std::move(digest).error());
      if (*digest == copy.new_past_old_sha256) continue;
    }
    return false;
  }
  return true;
}

}  // namespace tessaron::config
