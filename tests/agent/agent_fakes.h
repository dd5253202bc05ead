#pragma once

// Fakes that drive the agent run in tests: a scripted model client, tools
// with scripted behaviour, an event recorder, a fake summary generator and a
// run environment with a fake clock and sleeper, private temporary directory
// and captured diagnostics.

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/events.h"
#include "agent/run_environment.h"
#include "ai/provider.h"
#include "base/clock.h"
#include "base/remove_tree.h"
#include "compaction/compaction_config.h"
#include "session/types.h"
#include "tools/tool.h"

namespace tessaron::agent::fakes {

// ---------------------------------------------------------------- messages

inline ai::Message user_text(std::string text) {
  return ai::Message::User{ai::UserContent(std::move(text))};
}

inline ai::ContentBlock text_block(std::string text) {
  return ai::ContentBlock::Text{std::move(text)};
}

inline ai::ContentBlock call_block(std::string id, std::string name, nlohmann::json input) {
  return ai::ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input), std::nullopt};
}

inline ai::AssistantMessage reply(std::vector<ai::ContentBlock> blocks,
                                  std::optional<ai::TokenUsage> usage = ai::TokenUsage{10, 5}) {
  ai::AssistantMessage message;
  const bool calls = std::any_of(blocks.begin(), blocks.end(), [](const ai::ContentBlock& b) {
    return std::holds_alternative<ai::ContentBlock::ToolUse>(b.value);
  });
  message.content = std::move(blocks);
  message.stop_reason = calls ? ai::StopReason::kToolUse : ai::StopReason::kEndTurn;
  message.usage = usage;
  return message;
}

inline ai::AssistantMessage text_reply(std::string text) {
  return reply({text_block(std::move(text))});
}

// ---------------------------------------------------------------- provider

// One scripted attempt: its events in order; then, when `block`, the stream
// waits until its request is cancelled and yields StreamError "Request
// aborted"; otherwise it ends.
struct ScriptedAttempt {
  std::vector<ai::StreamEvent> events;
  bool block = false;
};

inline ScriptedAttempt answer(ai::AssistantMessage message) {
  return {{ai::Done{std::move(message)}}, false};
}
inline ScriptedAttempt fail(ai::LlmError error) { return {{ai::Error{std::move(error)}}, false}; }
inline ScriptedAttempt hang() { return {{}, true}; }

// A model client that serves scripted attempts in order, one per stream(),
// and records every request. Once the script is used up, each stream fails
// with the non-retryable "Unauthorized: script exhausted".
class FakeProvider final : public ai::Provider {
 public:
  struct State {
    std::mutex mu;
    std::deque<ScriptedAttempt> script;
    std::vector<ai::StreamOptions> requests;
  };

  explicit FakeProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ai::ProviderType provider_type() const override { return ai::ProviderType::kAnthropic; }

  std::unique_ptr<ai::EventStream> stream(ai::StreamOptions options) const override {
    std::lock_guard guard(state_->mu);
    ScriptedAttempt attempt;
    if (state_->script.empty()) {
      attempt = fail(ai::LlmError::unauthorized("script exhausted"));
    } else {
      attempt = std::move(state_->script.front());
      state_->script.pop_front();
    }
    std::stop_token cancel = options.cancel_token.value_or(std::stop_token{});
    state_->requests.push_back(std::move(options));
    return std::make_unique<Stream>(std::move(attempt), std::move(cancel));
  }

 private:
  class Stream final : public ai::EventStream {
   public:
    Stream(ScriptedAttempt attempt, std::stop_token cancel)
        : attempt_(std::move(attempt)), cancel_(std::move(cancel)) {}

    std::optional<ai::StreamEvent> next() override {
      if (next_ < attempt_.events.size()) return std::move(attempt_.events[next_++]);
      if (!attempt_.block || ended_) return std::nullopt;
      ended_ = true;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, cancel_, [] { return false; });
      return ai::Error{ai::LlmError::stream_error("Request aborted")};
    }

   private:
    ScriptedAttempt attempt_;
    std::stop_token cancel_;
    std::size_t next_ = 0;
    bool ended_ = false;
  };

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- tools

// A tool whose behaviour is a function; everything else is plain data.
class FakeTool final : public tools::Tool {
 public:
  using Behaviour =
      std::function<tools::ToolResult(const nlohmann::json&, const tools::ToolContext&)>;

  FakeTool(std::string name, Behaviour behaviour)
      : name_(std::move(name)), behaviour_(std::move(behaviour)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  nlohmann::json parameters() const override { return {{"type", "object"}}; }
  bool deferred() const override { return is_deferred; }
  std::optional<std::string> prompt_snippet() const override { return snippet; }
  std::optional<std::vector<std::string>> prompt_guidelines() const override { return guidelines; }
  tools::ToolResult execute(const nlohmann::json& arguments,
                            const tools::ToolContext& context) const override {
    return behaviour_(arguments, context);
  }

  bool is_deferred = false;
  std::optional<std::string> snippet;
  std::optional<std::vector<std::string>> guidelines;

 private:
  std::string name_;
  Behaviour behaviour_;
};

inline std::shared_ptr<FakeTool> tool(std::string name, FakeTool::Behaviour behaviour) {
  return std::make_shared<FakeTool>(std::move(name), std::move(behaviour));
}

// A tool that answers every call with the text "ok".
inline std::shared_ptr<FakeTool> ok_tool(std::string name) {
  return tool(std::move(name), [](const nlohmann::json&, const tools::ToolContext&) {
    return tools::ToolResult::text("ok");
  });
}

// ---------------------------------------------------------------- events

// A short text for an event, for comparing whole sequences.
inline std::string describe(const AgentEvent& event);  // defined below

// Records every event. The run promises one call at a time: the recorder
// keeps no lock of its own and counts calls that overlap (there must be
// none). `on_event` runs inside the callback (for example to cancel the run
// at a chosen point).
struct Recorder {
  std::vector<AgentEvent> events;
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::function<void(const AgentEvent&)> on_event;

  EventCallback callback() {
    return [this](AgentEvent event) {
      if (active.fetch_add(1) != 0) overlaps.fetch_add(1);
      if (on_event) on_event(event);
      events.push_back(std::move(event));
      active.fetch_sub(1);
    };
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const AgentEvent& event : events) out.push_back(describe(event));
    return out;
  }

  // The lines without streaming deltas and tool updates.
  std::vector<std::string> outline() const {
    std::vector<std::string> out;
    for (const AgentEvent& event : events) {
      if (std::holds_alternative<AgentEvent::TextDelta>(event.value) ||
          std::holds_alternative<AgentEvent::ToolUpdate>(event.value)) {
        continue;
      }
      out.push_back(describe(event));
    }
    return out;
  }
};

inline std::string describe(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AgentEvent::AgentStart>) {
          return "AgentStart";
        } else if constexpr (std::is_same_v<E, AgentEvent::AgentEnd>) {
          return "AgentEnd " + std::string(session::agent_end_reason_text(e.reason)) +
                 (e.error ? " " + *e.error : "");
        } else if constexpr (std::is_same_v<E, AgentEvent::TurnStart>) {
          return "TurnStart " + std::to_string(e.turn);
        } else if constexpr (std::is_same_v<E, AgentEvent::TurnEnd>) {
          return "TurnEnd " + std::to_string(e.turn);
        } else if constexpr (std::is_same_v<E, AgentEvent::TextDelta>) {
          return "TextDelta " + e.text;
        } else if constexpr (std::is_same_v<E, AgentEvent::ThinkingDelta>) {
          return "ThinkingDelta " + e.text;
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolCallStart>) {
          return "ToolCallStart " + e.tool_call_id;
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolUseStart>) {
          return "ToolUseStart " + e.tool_call_id + " " + e.name;
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolInputDelta>) {
          return "ToolInputDelta " + e.tool_call_id + " " + e.partial_json;
        } else if constexpr (std::is_same_v<E, AgentEvent::MessageComplete>) {
          return "MessageComplete";
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolStart>) {
          return "ToolStart " + e.id + " " + e.name + " " + e.input.dump();
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolEnd>) {
          return "ToolEnd " + e.id + (e.result.is_error ? " error" : " ok");
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolUpdate>) {
          return "ToolUpdate " + e.id;
        } else if constexpr (std::is_same_v<E, AgentEvent::ToolBlocked>) {
          return "ToolBlocked " + e.id + " " + e.reason.value_or("-") + " " +
                 (e.source ? std::string(tool_block_source_text(*e.source)) : "-");
        } else if constexpr (std::is_same_v<E, AgentEvent::Usage>) {
          return "Usage " + std::to_string(e.usage.input_tokens);
        } else {
          return "Compaction " + std::string(compaction_reason_text(e.reason)) + " " +
                 std::to_string(e.compacted) + " " + std::to_string(e.recent);
        }
      },
      event.value);
}

// ---------------------------------------------------------------- summaries

// A summary generator that records its prompts and answers from a script
// (the default answer is "summary N" for the N-th call, from 1).
class FakeSummaries final : public compaction::SummaryGenerator {
 public:
  base::Result<std::string> generate(std::string_view prompt, std::stop_token) override {
    std::lock_guard guard(mu_);
    prompts.emplace_back(prompt);
    if (!answers.empty()) {
      base::Result<std::string> answer = std::move(answers.front());
      answers.pop_front();
      return answer;
    }
    return "summary " + std::to_string(prompts.size());
  }

  std::mutex mu_;
  std::vector<std::string> prompts;
  std::deque<base::Result<std::string>> answers;
};

// ---------------------------------------------------------------- environment

// A fake clock and sleeper, a private temporary directory (removed at the
// end) and an in-memory file for the diagnostic lines.
class TestEnvironment {
 public:
  TestEnvironment() : sleeper_(&clock_) {
    std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    temp_dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    diagnostics_fd_ = ::memfd_create("diagnostics", MFD_CLOEXEC);
  }
  ~TestEnvironment() {
    if (!temp_dir_.empty()) (void)base::remove_tree(temp_dir_);
    if (diagnostics_fd_ >= 0) ::close(diagnostics_fd_);
  }
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  RunEnvironment env() {
    RunEnvironment env;
    env.clock = &clock_;
    env.sleeper = &sleeper_;
    env.diagnostics_fd = diagnostics_fd_;
    env.temp_dir = temp_dir_;
    return env;
  }

  // Every diagnostic line written so far.
  std::vector<std::string> diagnostics() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(diagnostics_fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    return lines;
  }

  base::FakeClock& clock() { return clock_; }
  base::FakeSleeper& sleeper() { return sleeper_; }
  const std::filesystem::path& temp_dir() const { return temp_dir_; }

 private:
  base::FakeClock clock_;
  base::FakeSleeper sleeper_;
  std::filesystem::path temp_dir_;
  int diagnostics_fd_ = -1;
};

// A run's configuration around a scripted provider, with the test
// environment and the recorder wired in.
struct Harness {
  std::shared_ptr<FakeProvider::State> provider = std::make_shared<FakeProvider::State>();
  TestEnvironment environment;
  Recorder recorder;
  std::stop_source cancel;

  void script(ScriptedAttempt attempt) { provider->script.push_back(std::move(attempt)); }

  AgentLoopConfig config(std::vector<ai::Message> messages = {user_text("hello")}) {
    AgentLoopConfig config;
    config.provider = std::make_unique<FakeProvider>(provider);
    config.model = "test-model";
    config.system_prompt = "base prompt";
    config.messages = std::move(messages);
    config.cancel = cancel.get_token();
    config.on_event = recorder.callback();
    config.max_turns = 64;
    config.env = environment.env();
    return config;
  }

  const std::vector<ai::StreamOptions>& requests() const { return provider->requests; }
};

}  // namespace tessaron::agent::fakes
