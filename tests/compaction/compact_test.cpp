/*
 * Tests how compact splits a history into a part to summarise and a recent tail, and when it asks
 * for a summary. The fixture builds one history and a token budget that puts the cut at index 4.
 * Tests obtain a config through config_with, run compact, then compare the result with the
 * expected tail and read from the fake generator which prompts it received. A previous summary
 * decides the path: reuse, update or a first summary.
 */
#include "compaction/compact.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compaction/prompts.h"
#include "compaction/summary_section.h"
#include "compaction/test_history.h"
#include "compaction/token_estimate.h"
#include "compaction/tool_result_trim.h"

namespace tessaron::compaction {
namespace compact_test {

using namespace testing;  // NOLINT

// Answers every prompt with one scripted outcome and records the prompts.
class FakeSummaryGenerator : public SummaryGenerator {
 public:
  // The outcome may be a text or an error, so the same fake serves the success and the failure
  // tests.
  explicit FakeSummaryGenerator(base::Result<std::string> outcome) : outcome_(std::move(outcome)) {}

  // Notes whether a stop had already been requested at the time of the call. A later call
  // overwrites that, while the prompts accumulate.
  base::Result<std::string> generate(std::string_view prompt, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    prompts_.emplace_back(prompt);
    saw_stop_ = stop.stop_requested();
    return outcome_;
  }

  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  bool saw_stop() const {
    std::lock_guard lock(mutex_);
    return saw_stop_;
  }

 private:
  mutable std::mutex mutex_;
  base::Result<std::string> outcome_;
  std::vector<std::string> prompts_;
  bool saw_stop_ = false;
};

// Messages 0 to 3 are to be summarised and 4 to 9 kept, so the call c2 stays together with its
// result at 5. The big result has 1 + 2500 + 2500 = 5001 characters, long enough to be trimmed.
class Compact : public ::testing::Test {
 protected:
  // User turns at 0, 3, 6 and 8: results before index 6 are trimmed.
  Compact()
      : big_("B" + std::string(2500, 'x') + std::string(2500, 'y')),
        history_{user_text("first"),
                 tool_call("c1", "read", {{"p", 1}}),
                 tool_results("c1", big_),
                 user_text("second"),
                 tool_call("c2", "read", {{"p", 2}}),
                 tool_results("c2", big_),
                 user_text("third"),
                 assistant_text("done"),
                 user_text("fourth"),
                 assistant_text("ok")} {
    // Keep exactly the estimated tokens of the trimmed tail from index 4 on,
    // so that the cut lands on the call at 4.
    const std::vector<ai::Message> trimmed = trim_old_tool_results(history_, 2, 4000, 200);
    // Measured on the trimmed messages 4 to 9. The untrimmed result at 5 would raise the budget,
    // and the cut could then fall earlier than 4.
    config_.keep_recent_tokens =
        estimate_history_tokens(std::span<const ai::Message>(trimmed).subspan(4));
  }

  // Installs a new generator on each call, so prompts from an earlier config are gone. It works on
  // a copy, which leaves config_ itself without a generator.
  CompactionConfig config_with(base::Result<std::string> outcome) {
    generator_ = std::make_shared<FakeSummaryGenerator>(std::move(outcome));
    CompactionConfig config = config_;
    config.summary_generator = generator_;
    return config;
  }

  // The numbers match those in the constructor. They must also agree with the trimming that a
  // default config asks for, or the expected tail no longer equals the result.
  std::string trimmed_big() const { return *trim_tool_result_text(big_, 4000, 200); }

  // The transcript of history_[from, 4), untrimmed, results cut at 2000.
  std::string transcript_before_cut(std::size_t from) const {
    // The tool result is cut to "B" plus 1999 times "x", which is 2000 characters. It comes from
    // the original text, not from the trimmed form that the tail holds.
    const std::vector<std::string> entries = {"User: first", "Assistant: [tool_use:read] {\"p\":1}",
                                              "User: [tool_result:c1] B" + std::string(1999, 'x'),
                                              "User: second"};
    std::string out;
    // Entries are joined by a blank line, with none in front of the first. Starting from 1 leaves
    // out "User: first".
    for (std::size_t i = from; i < entries.size(); ++i)
      out += (out.empty() ? "" : "\n\n") + entries[i];
    return out;
  }

  // The result of c2 is trimmed although it belongs to the kept tail, because it lies before the
  // user turn at index 6.
  std::vector<ai::Message> expected_tail() const {
    return {tool_call("c2", "read", {{"p", 2}}),
            tool_results("c2", trimmed_big()),
            user_text("third"),
            assistant_text("done"),
            user_text("fourth"),
            assistant_text("ok")};
  }

  // Must stay declared before history_: members are initialised in declaration order, and history_
  // is built from this text.
  const std::string big_;
  const std::vector<ai::Message> history_;
  CompactionConfig config_;
  // Shared with the config, so a test can still read the recorded prompts after compact has
  // returned.
  std::shared_ptr<FakeSummaryGenerator> generator_;
};

TEST_F(Compact, FirstSummaryFromTheUntrimmedHistory) {
  CompactionConfig config = config_with(std::string("  SUMMARY \n"));
  config.enabled = false;  // only the threshold test looks at it
  const std::vector<ai::Message> before = history_;

  base::Result<CompactionResult> result =
      compact(history_, "SYS", std::nullopt, config, CompactionReason::kOverflow);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(generator_->prompts().size(), 1u);
  EXPECT_EQ(generator_->prompts()[0], std::string(kFirstSummaryPrompt) + transcript_before_cut(0));
  EXPECT_EQ(result->compacted_message_count, 4u);
  EXPECT_EQ(result->recent_messages, expected_tail());
  // The surrounding spaces and the line break survive: the summary is checked for being blank but
  // not stripped.
  EXPECT_EQ(result->summary, "  SUMMARY \n");
  EXPECT_EQ(result->system_prompt, inject_summary_into_prompt("SYS", "  SUMMARY \n"));
  EXPECT_EQ(result->reason, CompactionReason::kOverflow);
  EXPECT_EQ(history_, before);
}

TEST_F(Compact, BlankPreviousSummaryAsksForAFirstSummary) {
  const CompactionConfig config = config_with(std::string("S"));
  // U+3000 is an ideographic space and counts as blank. A count of 10 reaches past the cut at 4,
  // so with real text this summary would have been reused without a prompt.
  const PreviousSummary blank{" \n\u3000", 10};
  ASSERT_TRUE(compact(history_, "SYS", blank, config, CompactionReason::kThreshold).ok());
  ASSERT_EQ(generator_->prompts().size(), 1u);
  EXPECT_EQ(generator_->prompts()[0], std::string(kFirstSummaryPrompt) + transcript_before_cut(0));
}

TEST_F(Compact, ReusesAPreviousSummaryCoveringTheCut) {
  // 4 is exactly the cut and 9 lies beyond it. Both reuse the old text, and the reported count is
  // the cut, 4, not the number the summary covers.
  for (std::size_t covered : {4u, 9u}) {
    const CompactionConfig config = config_with(std::string("unused"));
    base::Result<CompactionResult> result = compact(
        history_, "SYS", PreviousSummary{"OLD", covered}, config, CompactionReason::kThreshold);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(generator_->prompts().empty()) << covered;
    EXPECT_EQ(result->summary, "OLD");
    EXPECT_EQ(result->compacted_message_count, 4u);
    EXPECT_EQ(result->recent_messages, expected_tail());
    EXPECT_EQ(result->system_prompt, inject_summary_into_prompt("SYS", "OLD"));
  }
}

// The old summary covers one message and the cut is at 4, so the new transcript holds messages 1
// to 3.
TEST_F(Compact, UpdatesAPreviousSummaryWithTheMessagesBetween) {
  const CompactionConfig config = config_with(std::string("NEW"));
  base::Result<CompactionResult> result =
      compact(history_, "SYS", PreviousSummary{"OLD {newTranscript}", 1}, config,
              CompactionReason::kThreshold);
  ASSERT_TRUE(result.ok());
  const std::string transcript = transcript_before_cut(1);
  ASSERT_EQ(generator_->prompts().size(), 1u);
  // The old summary contains the placeholder text itself, and the expected prompt has the
  // transcript in that place as well as in its own.
  EXPECT_EQ(generator_->prompts()[0], build_update_prompt("OLD " + transcript, transcript));
  // Looks for the filled-in text directly, so this check does not depend on build_update_prompt,
  // which the line above uses for its expectation.
  EXPECT_NE(generator_->prompts()[0].find("已有摘要：\nOLD Assistant: [tool_use:read]"),
            std::string::npos);
  EXPECT_EQ(result->summary, "NEW");
  EXPECT_EQ(result->compacted_message_count, 4u);
}

TEST_F(Compact, GeneratorErrorIsReturnedUnchanged) {
  const CompactionConfig config = config_with(base::Err("Rate limited: slow down"));
  std::stop_source stop;
  // Requested before the call, so the token seen by the generator shows whether compact passes it
  // on. The fake still returns its scripted error, which must arrive without added words.
  stop.request_stop();
  base::Result<CompactionResult> result = compact(history_, "SYS", std::nullopt, config,
                                                  CompactionReason::kThreshold, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Rate limited: slow down");
  EXPECT_TRUE(generator_->saw_stop());
}

// Cut messages would be lost without a trace behind a blank summary.
TEST_F(Compact, ABlankNewSummaryIsRefused) {
  for (const char* blank : {"", " ", "\n\t\u3000"}) {
    SCOPED_TRACE(blank);
    const CompactionConfig config = config_with(std::string(blank));
    // Covers both ways to a new summary: no previous one leads to a first summary, and one
    // covering 1 of the 4 cut messages leads to an update.
    for (const std::optional<PreviousSummary>& previous :
         {std::optional<PreviousSummary>(), std::optional<PreviousSummary>({"OLD", 1})}) {
      base::Result<CompactionResult> result =
          compact(history_, "SYS", previous, config, CompactionReason::kThreshold);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kBlankSummaryError);
    }
  }
}

TEST_F(Compact, NothingToCutKeepsEverythingWithoutCallingTheGenerator) {
  CompactionConfig config = config_with(std::string("unused"));
  // Far more than the whole history is estimated at, so the cut falls at 0 and no message needs a
  // summary.
  config.keep_recent_tokens = 1'000'000;
  const std::vector<ai::Message> trimmed = trim_old_tool_results(history_, 2, 4000, 200);
  struct Case {
    const char* name;
    std::optional<PreviousSummary> previous;
    std::string prompt;
    std::string summary;
  };
  // A previous summary with text still goes into the system prompt although nothing is cut. A
  // blank one is handed back unchanged but leaves the prompt as "SYS".
  const std::vector<Case> cases = {
      {"no previous summary", std::nullopt, "SYS", ""},
      {"previous summary appended", PreviousSummary{"OLD", 3},
       inject_summary_into_prompt("SYS", "OLD"), "OLD"},
      {"blank previous summary kept as given", PreviousSummary{"  ", 3}, "SYS", "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CompactionResult> result =
        compact(history_, "SYS", c.previous, config, CompactionReason::kThreshold);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->compacted_message_count, 0u);
    // Old tool results are trimmed even when nothing is cut, so the result equals the trimmed
    // history and not history_.
    EXPECT_EQ(result->recent_messages, trimmed);
    EXPECT_EQ(result->system_prompt, c.prompt);
    EXPECT_EQ(result->summary, c.summary);
  }
  // The three cases share one config and thus one generator, so a single check after the loop
  // covers them together.
  EXPECT_TRUE(generator_->prompts().empty());
}

// Passes config_ directly, which never had a generator set. The cut at 4 with no previous summary
// makes one necessary, so compact must return an error instead of calling through a null pointer.
TEST_F(Compact, MissingGeneratorIsAnErrorWhenASummaryIsNeeded) {
  base::Result<CompactionResult> result =
      compact(history_, "SYS", std::nullopt, config_, CompactionReason::kThreshold);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "compaction has no summary generator");
}

TEST(CompactionReason, Texts) {
  EXPECT_EQ(compaction_reason_text(CompactionReason::kThreshold), "Threshold");
  EXPECT_EQ(compaction_reason_text(CompactionReason::kOverflow), "Overflow");
}

}  // namespace compact_test
}  // namespace tessaron::compaction
