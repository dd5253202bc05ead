/*
 * Drives write_all against a scripted FileOps, so that short, interrupted and failing writes
 * happen on demand without a real file. Each row checks both the result, 0 or an errno value, and
 * the bytes accepted before the end.
 */
#include "base/fd_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::base {
namespace fd_write_test {

// A descriptor that takes, call by call, the number of bytes its script
// says (a negative entry fails the call with that errno), and keeps them.
class ScriptedWrites final : public FileOps {
 public:
  explicit ScriptedWrites(std::vector<int> script) : script_(std::move(script)) {}

  ssize_t write(int, const void* data, std::size_t size) override {
    // Past the end of the script, a call takes everything it is offered.
    const int step = next_ < script_.size() ? script_[next_++] : static_cast<int>(size);
    if (step < 0) {
      errno = -step;
      return -1;
    }
    const std::size_t taken = std::min(size, static_cast<std::size_t>(step));
    written.append(static_cast<const char*>(data), taken);
    return static_cast<ssize_t>(taken);
  }

  std::string written;

 private:
  std::vector<int> script_;
  std::size_t next_ = 0;
};

TEST(WriteAll, RetriesPartialAndInterruptedWritesAndStopsOnAFailure) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int result;
    std::string written;
  };
  // With {1, 2, 2} the calls take a, bc and de, then a fourth, unscripted, takes f. A write that
  // accepts 0 bytes must end in EIO, not in another try.
  const Case cases[] = {
      {"one write", {}, 0, "abcdef"},
      {"partial writes", {1, 2, 2}, 0, "abcdef"},
      {"interrupted", {-EINTR, 3, -EINTR}, 0, "abcdef"},
      {"a failure after a part", {2, -ENOSPC}, ENOSPC, "ab"},
      {"nothing accepted", {2, 0}, EIO, "ab"},
  };
  for (const Case& c : cases) {
    ScriptedWrites ops(c.script);
    EXPECT_EQ(write_all(-1, "abcdef", ops), c.result) << c.name;
    EXPECT_EQ(ops.written, c.written) << c.name;
  }
  // The first write would fail, so empty data must succeed without one.
  ScriptedWrites nothing_asked({-EIO});
  EXPECT_EQ(write_all(-1, "", nothing_asked), 0);
}

}  // namespace fd_write_test
}  // namespace tessaron::base
