/*
 * Writes the text of a tool result to a new file in a per-user directory under the temp root and
 * returns its path. The directory is opened first, and the file is created and, on failure,
 * removed relative to that descriptor, so these steps do not resolve the directory's path again.
 * Process id, time and a process-wide counter keep file names apart. Failures come back as
 * messages.
 */
#include "agent/tool_result_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/private_dir.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tessaron::agent {
namespace {

std::atomic<std::uint64_t> g_persist_counter{0};

std::string errno_text(int error) { return std::generic_category().message(error); }

// Neither '/' nor '.' is accepted, so a slug cannot add path components to the file name.
bool is_slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// write() may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
// other 6. A signal leads to a retry, and an empty text succeeds without a write.
bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::filesystem::path tool_result_spill_dir(const std::filesystem::path& temp_root) {
  return temp_root / ("tessaron-tool-results-" + std::to_string(::geteuid()));
}

std::string tool_use_id_slug(std::string_view tool_use_id) {
  if (tool_use_id.empty()) return "tool-result";
  // One "_" per character: ill-formed bytes count as the characters that
  // lossy decoding makes of them.
  const std::string decoded = base::decode_utf8_lossy(tool_use_id);
  std::string slug;
  slug.reserve(decoded.size());
  // "a/é" becomes "a__": the slash gives one "_", the first byte of "é" (0xC3) another, and its
  // second byte (0xA9) is skipped.
  for (const char c : decoded) {
    if (is_slug_char(c)) {
      slug.push_back(c);
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      slug.push_back('_');  // a character's first byte; the others are skipped
    }
  }
  return slug;
}

// Process 42, id "call:1", time 5 and counter 0 give "42-call_1-5-0.txt".
std::string tool_result_file_name(std::uint64_t pid, std::string_view tool_use_id,
                                  std::uint64_t nanos, std::uint64_t counter) {
  return std::to_string(pid) + "-" + tool_use_id_slug(tool_use_id) + "-" + std::to_string(nanos) +
         "-" + std::to_string(counter) + ".txt";
}

base::Result<std::filesystem::path> save_tool_result_text(const RunEnvironment& env,
                                                          std::string_view tool_use_id,
                                                          std::string_view text) {
  std::filesystem::path root = env.temp_dir;
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
    if (ec) return base::Err(ec.message());
  }
  {
    // Missing parents are made as any other directory; only the spill
    // directory itself is private.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return base::Err(ec.message());
  }
  const std::filesystem::path dir = tool_result_spill_dir(root);
  base::Result<base::UniqueFd> opened = base::open_private_dir(dir);
  if (!opened) return base::Err(std::move(opened).error());
  const base::UniqueFd dir_fd = std::move(opened).value();

  const auto since_epoch = env.clock->system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as 0, since the cast would turn a negative value into a
  // huge one.
  const std::string name = tool_result_file_name(
      static_cast<std::uint64_t>(::getpid()), tool_use_id,
      nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos), g_persist_counter.fetch_add(1));

  // O_EXCL makes an existing name an error instead of overwriting that file.
  const int fd = ::openat(dir_fd.get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(errno_text(errno));
  base::UniqueFd file(fd);
  // Holds the errno of the write or close, because unlinkat may change errno before the message is
  // built. release() keeps `file` from closing the descriptor a second time; after a failed write
  // the destructor closes it.
  int error = 0;
  // A failed close can be the first report of a failed write.
  if (!write_all(fd, text, error) || (::close(file.release()) != 0 && (error = errno, true))) {
    ::unlinkat(dir_fd.get(), name.c_str(), 0);
    return base::Err(errno_text(error));
  }
  return dir / name;
}

}  // namespace tessaron::agent
