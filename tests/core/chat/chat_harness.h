#pragma once

// A chat request against a loopback model server, a session store in a
// temporary home (at its default place, as the cloud profile requires),
// fake built-in tools and a scripted hook runner.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/chat/anthropic_sse.h"
#include "core/chat/handler.h"
#include "session/store_fixture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/tool_places.h"
#include "tools/tool_result.h"

namespace tessaron::core::chat::test {

using nlohmann::json;

// A tool that answers every call with `text` and counts its calls; it
// declares the places the built-in tool of its name declares.
class FakeTool final : public tools::Tool {
 public:
  FakeTool(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  json parameters() const override { return {{"type", "object"}}; }
  const tools::ToolPlaces& places() const override { return tools::places_of(name_); }
  tools::ToolResult execute(const json&, const tools::ToolContext&) const override {
    std::lock_guard guard(mu_);
    ++calls_;
    return tools::ToolResult::text(text_);
  }
  int calls() const {
    std::lock_guard guard(mu_);
    return calls_;
  }

 private:
  std::string name_;
  std::string text_;
  mutable std::mutex mu_;
  mutable int calls_ = 0;
};

// One call of the scripted hook runner.
struct HookCall {
  hooks::HookEventName event;
  std::optional<std::string> subject;
  json payload;
};

class ChatHarness {
 public:
  ChatHarness() {
    services.store.deletion = [d = deletion](const std::filesystem::path&,
                                             const std::filesystem::path&) { return d; };
    const char* names[] = {"read", "write",       "edit",           "glob",       "grep",
                           "ls",   "run_process", "python_execute", "web_search", "web_fetch"};
    ToolConstructor* slots[] = {
        &services.builtin_tools.read,        &services.builtin_tools.write,
        &services.builtin_tools.edit,        &services.builtin_tools.glob,
        &services.builtin_tools.grep,        &services.builtin_tools.ls,
        &services.builtin_tools.run_process, &services.builtin_tools.python_execute,
        &services.builtin_tools.web_search,  &services.builtin_tools.web_fetch};
    for (int i = 0; i < 10; ++i) {
      auto tool = std::make_shared<FakeTool>(names[i], std::string(names[i]) + " result");
      builtins.push_back(tool);
      *slots[i] = [tool](const std::filesystem::path&) { return tool; };
    }
    services.discover_hooks = [this](const std::optional<std::string>& config_path,
                                     const std::filesystem::path&) {
      std::lock_guard guard(mu);
      discovered_with.push_back(config_path);
      return hook_entries;
    };
    services.run_hooks =
        [this](std::span<const hooks::HookDiscoveryEntry>, hooks::HookEventName event,
               const std::optional<std::string>& subject, const std::optional<std::string>&,
               const json& payload, const hooks::HookNotifier& notify, std::stop_token) {
          std::lock_guard guard(mu);
          hook_calls.push_back({event, subject, payload});
          if (notify_hook_runs) {
            hooks::HookRuntimeEvent started;
            started.run.event_name = event;
            notify(started);
          }
          auto it = hook_outcomes.find(event);
          return it == hook_outcomes.end() ? hooks::HookExecutionOutcome{} : it->second;
        };
  }

  std::filesystem::path sessions_dir() const { return dir / ".tessaron" / "sessions"; }
  std::filesystem::path images_dir() const { return dir / ".tessaron" / "images"; }

  session::SessionStore store() const {
    return session::SessionStore::open(sessions_dir(), images_dir(), services.store);
  }

  // Inline provider settings on the loopback server, the store's roots, a
  // working directory and a session id; `extra` overrides.
  json params(json extra = json::object()) const {
    json p{{"session_id", "s1"},
           {"sessions_dir", sessions_dir().string()},
           {"images_dir", images_dir().string()},
           {"cwd", dir.path().string()},
           {"api_key", "sk"},
           {"provider_type", "anthropic"},
           {"model", "m"},
           {"base_url", server.url("")},
           {"system_prompt", "base prompt"}};
    for (auto& [key, value] : extra.items()) {
      if (value.is_null() && key.starts_with("-")) {
        p.erase(key.substr(1));
      } else {
        p[key] = value;
      }
    }
    return p;
  }

  // Reacts to each line as the host would, while the request runs.
  using Host = std::function<void(const std::string& line, const ToolRpcBroker& broker)>;

  // Runs one request to its end and returns its lines; what the handler
  // returned is in `outcome`.
  std::vector<std::string> run(const std::string& method, std::optional<json> p,
                               std::optional<std::string> id = "1",
                               RuntimeProfile profile = kUnrestrictedProfile,
                               std::stop_token cancel = {}, const Host& host = {}) {
    OutputChannel channel;
    ToolRpcBroker broker(channel.sender());
    std::jthread request([&] {
      // The hook's mark lands among the lines where it was called.
      BeforeAnswer answering;
      if (mark_answer) answering = [sender = channel.sender()] { sender.send(kAnswerMark); };
      outcome = handle(base::Request{std::move(id), method, std::move(p)}, channel.sender(),
                       std::move(cancel), broker, profile, services, answering);
      channel.close();
    });
    std::vector<std::string> lines;
    while (auto line = channel.receive()) {
      lines.push_back(*line);
      if (host) host(*line, broker);
    }
    return lines;
  }

  // The "event" member of each line ("" for lines without one).
  static std::vector<std::string> events(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) out.push_back(json::parse(line).value("event", ""));
    return out;
  }

  // The names of the tools offered in the model request `index`.
  std::vector<std::string> offered_tools(std::size_t index = 0) const {
    std::vector<std::string> out;
    const auto requests = server.requests();
    if (index >= requests.size()) return out;
    const json body = json::parse(requests[index].body);
    for (const json& tool : body.value("tools", json::array())) out.push_back(tool["name"]);
    return out;
  }

  tessaron::test::TempDir dir{"chat"};
  tessaron::test::ScopedEnv home{"HOME", dir.path().c_str()};
  tessaron::test::ScopedEnv images_env{"TESSARON_IMAGES_DIR", nullptr};
  tessaron::test::LoopbackServer server;
  std::shared_ptr<session::test::FakeDeletion> deletion =
      std::make_shared<session::test::FakeDeletion>();
  ChatServices services;
  AgentOutcome outcome;  // of the last run
  // Each run marks where it called its BeforeAnswer with a line kAnswerMark.
  bool mark_answer = false;
  static constexpr const char* kAnswerMark = "(answering)";
  std::vector<std::shared_ptr<FakeTool>> builtins;

  std::mutex mu;
  std::vector<hooks::HookDiscoveryEntry> hook_entries;
  std::vector<std::optional<std::string>> discovered_with;
  std::map<hooks::HookEventName, hooks::HookExecutionOutcome> hook_outcomes;
  std::vector<HookCall> hook_calls;
  // Each run reports a "hook.started" line through the chat's notifier.
  bool notify_hook_runs = false;
};

// An error line as a chat writes it.
inline std::string error_line(int code, const std::string& message,
                              std::optional<std::string> id = "1") {
  return json{{"error", {{"code", code}, {"message", message}}},
              {"id", id ? json(*id) : json(nullptr)}}
      .dump();
}

// True when every line is what Python's json module writes for it with
// sorted keys and compact separators (the final `Response` line, "id"
// first, is checked apart by the caller and left out here).
inline bool python_canonical(const std::vector<std::string>& lines) {
  tessaron::test::TempDir dir("oracle");
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  tessaron::test::write_file(dir / "lines.jsonl", all);
  tessaron::test::write_file(
      dir / "oracle.py",
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    line = line.rstrip('\\n')\n"
      "    if json.dumps(json.loads(line), sort_keys=True, separators=(',',':'), "
      "ensure_ascii=False) != line:\n"
      "        print('MISMATCH', line); sys.exit(1)\n");
  const std::string command =
      "/usr/bin/python3 " + (dir / "oracle.py").string() + " " + (dir / "lines.jsonl").string();
  return std::system(command.c_str()) == 0;
}

}  // namespace tessaron::core::chat::test
