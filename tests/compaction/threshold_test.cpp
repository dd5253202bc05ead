/*
 * Checks when a history counts as too big for its context window. check_threshold takes the
 * reported usage if there is one and the estimate of the history otherwise, and compares it with
 * the window less the reserve. Only a larger value is over, and a disabled configuration is never
 * over.
 */
#include "compaction/threshold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compaction/test_history.h"

namespace tessaron::compaction {
namespace threshold_test {

using namespace testing;  // NOLINT

// keep_recent_tokens is the same for all rows, so their configurations differ only in the window,
// the reserve and the switch.
CompactionConfig window(std::uint32_t context_window, std::uint32_t reserve, bool enabled = true) {
  CompactionConfig config;
  config.context_window = context_window;
  config.reserve_tokens = reserve;
  config.keep_recent_tokens = 20000;
  config.enabled = enabled;
  return config;
}

TEST(CheckThreshold, Table) {
  const std::vector<ai::Message> history = {user_text(std::string(400, 'a')),       // 100 tokens
                                            assistant_text(std::string(40, 'b'))};  // 10
  const std::vector<ai::Message> empty;
  using Usage = std::optional<ai::TokenUsage>;
  struct Case {
    const char* name;
    // Points at one of the two local vectors above, which are declared before the table and so
    // outlive it.
    const std::vector<ai::Message>* history;
    CompactionConfig config;
    Usage usage;
    bool over;
  };
  // The estimate of history is 110: over 200 - 91 = 109, but only equal to 200 - 90. From a usage
  // the first and fourth numbers are added and the two between ignored, so 600 + 401 is over 1000.
  // In the last row 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and seem small; held at the
  // maximum it is over 0xFFFFFFFE.
  const std::vector<Case> cases = {
      {"estimate over the limit", &history, window(200, 91), std::nullopt, true},
      {"estimate equal to the limit is not over", &history, window(200, 90), std::nullopt, false},
      {"disabled, whatever the size", &history, window(10, 5, false), std::nullopt, false},
      {"usage counts input and cache reads", &empty, window(1000, 0),
       ai::TokenUsage{600, 9999, 7777, 401}, true},
      {"usage equal to the limit", &empty, window(1000, 0),
       ai::TokenUsage{600, 0, std::nullopt, 400}, false},
      {"usage without cache reads", &empty, window(1000, 0),
       ai::TokenUsage{1001, 0, 5000, std::nullopt}, true},
      {"usage wins over a larger estimate", &history, window(50, 0),
       ai::TokenUsage{10, 0, std::nullopt, std::nullopt}, false},
      {"reserve above the window: limit 0", &history, window(100, 200), std::nullopt, true},
      {"limit 0 and nothing used", &empty, window(100, 200), std::nullopt, false},
      {"usage sum saturates instead of wrapping", &empty, window(0xFFFFFFFEu, 0),
       ai::TokenUsage{0xFFFFFFF0u, 0, std::nullopt, 0x20u}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_threshold(*c.history, c.config, c.usage), c.over) << c.name;
  }
}

}  // namespace threshold_test
}  // namespace tessaron::compaction
