// Many request threads use one engine at once: grants, YOLO switches and
// clears of their own sessions interleave with evaluations of the others.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/policy/engine.h"
#include "tools/tool_places.h"

namespace tessaron::tools::policy {
namespace policy_concurrency_test {

using nlohmann::json;

TEST(PolicyConcurrency, SessionsStayApartUnderLoad) {
  PolicyEngine engine;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string own = "s" + std::to_string(t);
        const json args{{"path", "a.png"}};
        for (int i = 0; i < kRounds; ++i) {
          // Each round: a fresh grant, seen at once by its own session ...
          engine.grant_session(own, "ocr", "*", PolicyDecisionKind::Allow);
          engine.grant_session(own, "edit", "/p/" + std::to_string(i), PolicyDecisionKind::Allow);
          if (engine
                  .evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"), args, own,
                                        std::nullopt, "/")
                  .reason != "Allowed by session grant") {
            ++wrong;
          }
          engine.set_yolo_mode(own, i % 2 == 0);
          if (engine.is_yolo_mode(own) != (i % 2 == 0)) ++wrong;
          // ... and by no other session, whatever the others are doing.
          if (engine
                  .evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"), args, "nobody",
                                        std::nullopt, "/")
                  .kind != PolicyDecisionKind::Ask) {
            ++wrong;
          }
          engine.clear_session_state(own);
          if (engine.is_yolo_mode(own)) ++wrong;
          if (engine
                  .evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"), args, own,
                                        std::nullopt, "/")
                  .kind != PolicyDecisionKind::Ask) {
            ++wrong;
          }
        }
        engine.grant_session(own, "ocr", "*", PolicyDecisionKind::Allow);
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    const auto d =
        engine.evaluate_for_session("ocr", ::tessaron::tools::places_of("ocr"), json::object(),
                                    "s" + std::to_string(t), std::nullopt, "/");
    EXPECT_EQ(d.reason, "Allowed by session grant") << t;
  }
}

}  // namespace policy_concurrency_test
}  // namespace tessaron::tools::policy
