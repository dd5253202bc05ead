#pragma once

// Reading skill files from disk: only the front matter while discovering,
// the whole file when one skill is looked up. Both accept only regular files
// (a link to one is followed): a FIFO would block the open and a device such
// as /dev/zero would never end.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace tessaron::skills {

// The calls the readers make, as a seam: tests derive from it to count the
// bytes read or to make a call fail. Each member behaves like the POSIX call
// of the same name (-1 and errno on failure); the defaults make that call.
class SkillFileOps {
 public:
  virtual ~SkillFileOps() = default;
  virtual int open(const char* path, int flags);
  virtual ssize_t read(int fd, void* data, std::size_t size);
};

// The plain POSIX calls. Stateless and thread-safe.
SkillFileOps& posix_skill_file_ops();

// The size of one read of read_frontmatter_prefix.
inline constexpr std::size_t kPrefixPieceBytes = 4096;
// read_frontmatter_prefix stops once it holds more than this many bytes.
inline constexpr std::size_t kPrefixMaxBytes = 65535;

// The start of a file, enough to hold its front matter. Reads pieces of
// kPrefixPieceBytes and stops after a piece when the buffer holds more than
// kPrefixMaxBytes, when it does not begin with "---\n" or "---\r\n" (also
// when it is shorter than 4 bytes), when it contains "\n---\n" or
// "\r\n---\r\n", or at the end of the file. Returns the whole buffer decoded
// as UTF-8 with replacement (it may hold part of the body). Fails with
// "<operation> <path>: <reason>" when the file cannot be opened or read or
// is not a regular file, and with read_skill_file's "read <path>: file is
// larger than 1048576 bytes" when it holds more than kSkillFileMaxBytes, so
// that no skill is listed that cannot be looked up: the size it reports
// tells, and a file that reports 0 (one under /proc) but holds more than
// the prefix is read on, up to the cap, to count.
base::Result<std::string> read_frontmatter_prefix(const std::filesystem::path& path,
                                                  SkillFileOps& ops = posix_skill_file_ops());

// The most read_skill_file holds. A project's skills come with the
// workspace, so the bytes read count, not the size the file reports (a link
// to /proc/self/pagemap reports 0 and reads on for hundreds of GiB).
inline constexpr std::size_t kSkillFileMaxBytes = std::size_t{1} << 20;

// The whole file, which must be valid UTF-8 ("read <path>: stream did not
// contain valid UTF-8" otherwise) and hold at most kSkillFileMaxBytes ("read
// <path>: file is larger than 1048576 bytes" otherwise). Other failures as
// above.
base::Result<std::string> read_skill_file(const std::filesystem::path& path,
                                          SkillFileOps& ops = posix_skill_file_ops());

}  // namespace tessaron::skills
