/*
 * Answers agent requests: checks path parameters, then hands the request to the chat or the
 * compaction path, or reports an unknown method. A chat resolves its provider, working directory
 * and hooks, opens the session log, wraps the tools in the profile guard, runs the start and
 * prompt hooks, stores a new prompt and only then enters the agent loop. The order matters: the
 * log is bound before stored history is read or hooks run, and queued event lines are drained
 * before the closing step.
 */
#include "core/chat/handler.h"

#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/agent_loop.h"
#include "ai/message.h"
#include "ai/provider.h"
#include "base/home.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/chat/chat_close.h"
#include "core/chat/chat_log.h"
#include "core/chat/chat_params.h"
#include "core/chat/compact.h"
#include "core/chat/events.h"
#include "core/chat/forwarder.h"
#include "core/chat/guarded_tool.h"
#include "core/chat/provider_settings.h"
#include "core/path_params.h"
#include "core/session_standing.h"
#include "core/tool_guard.h"
#include "session/session_handler.h"
#include "tools/files/glob_tool.h"
#include "tools/files/grep_tool.h"
#include "tools/files/ls_tool.h"
#include "tools/files/read_tool.h"
#include "tools/files/write_edit_tools.h"
#include "tools/process/run_process_tool.h"
#include "tools/process/runtime_detect.h"
#include "tools/web/web_fetch.h"
#include "tools/web/web_search.h"

namespace tessaron::core::chat {

namespace {

using nlohmann::json;

// The store services of a request under `profile`: a cloud runtime never
// resolves image references that are plain paths.
session::StoreServices store_services_for(RuntimeProfile profile, const ChatServices& services) {
  // Works on a copy, so the cloud restriction holds for this request and leaves the shared
  // services unchanged.
  session::StoreServices out = services.store;
  if (profile.is_cloud()) out.allow_plain_image_paths = false;
  return out;
}

// Falls back from the requested directory to the process's own, and to "." when that cannot be
// read. The error_code overload keeps a deleted current directory from throwing here.
std::filesystem::path working_directory(const std::optional<std::string>& cwd) {
  if (cwd) return *cwd;
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  if (ec) return ".";
  return current;
}

agent::ToolList builtin_tools(const BuiltinToolConstructors& constructors,
                              const std::filesystem::path& cwd, RuntimeProfile profile) {
  agent::ToolList out;
  // The cloud constructor replaces the ordinary one only when the profile is cloud and one is set.
  // Without it the ordinary constructor stands in, and the profile's allows_tool still decides in
  // chat_tools whether the tool is kept.
  const ToolConstructor* run_process = profile.is_cloud() && constructors.cloud_run_process
                                           ? &constructors.cloud_run_process
                                           : &constructors.run_process;
  for (const ToolConstructor* make :
       {&constructors.read, &constructors.write, &constructors.edit, &constructors.glob,
        &constructors.grep, &constructors.ls, run_process, &constructors.python_execute,
        &constructors.web_search, &constructors.web_fetch}) {
    // Two ways to leave a tool out: an unset constructor, or one that returns null for this
    // directory. The order of the list above is the order of the resulting tools.
    if (!*make) continue;
    if (std::shared_ptr<tools::Tool> tool = (*make)(cwd)) out.push_back(std::move(tool));
  }
  return out;
}

// The run's tools before the profile guard: the declared client tools when
// "tools" is an array, else the built-ins; either way only those the
// profile allows.
agent::ToolList chat_tools(const json& params, const std::optional<std::string>& id,
                           const ToolRpcBroker& broker, RuntimeProfile profile,
                           const BuiltinToolConstructors& constructors,
                           const std::filesystem::path& cwd) {
  agent::ToolList candidates;
  auto declared = params.find("tools");
  if (declared != params.end() && declared->is_array()) {
    // A host's tool named as a built-in is judged by the built-in's places.
    const agent::ToolList builtins = builtin_tools(constructors, cwd, profile);
    for (const json& declaration : *declared) {
      std::shared_ptr<const tools::Tool> namesake;
      // The name stays null for a declaration that is not an object or has no "name", since at()
      // would throw on a missing key. Such a declaration still goes to build_bridge_rpc_tool, just
      // without a namesake, and a null result from there drops it.
      const json* name = declaration.is_object() && declaration.contains("name")
                             ? &declaration.at("name")
                             : nullptr;
      for (const auto& builtin : builtins) {
        if (name != nullptr && name->is_string() && builtin->name() == *name) namesake = builtin;
      }
      if (auto tool = build_bridge_rpc_tool(declaration, id, broker, std::move(namesake))) {
        candidates.push_back(std::move(tool));
      }
    }
  } else {
    candidates = builtin_tools(constructors, cwd, profile);
  }
  agent::ToolList out;
  for (std::shared_ptr<tools::Tool>& tool : candidates) {
    // The filter uses the built tool's own name and covers both sources, so a client tool cannot
    // enter a run under a name the profile refuses.
    if (profile.allows_tool(tool->name())) out.push_back(std::move(tool));
  }
  return out;
}

// Builds the fields the session-start and prompt-submit payloads share; the caller adds its own
// key afterwards, "source" for the one and "prompt" for the other.
json session_hook_payload(hooks::HookEventName event, const std::string& session_id,
                          const std::string& cwd_text, const std::string& model) {
  json out = json::object();
  out["cwd"] = cwd_text;
  out["hook_event_name"] = hooks::to_text(event);
  out["model"] = model;
  out["session_id"] = session_id;
  return out;
}

}  // namespace

// Each constructor takes the working directory at call time, so one set serves many chats. The
// process services are captured once and shared by each run_process tool made from this set; the
// web tools ignore the directory. Neither python_execute nor cloud_run_process is assigned here.
BuiltinToolConstructors default_builtin_tools(
    std::shared_ptr<const tools::process::ProcessServices> process) {
  BuiltinToolConstructors out;
  out.read = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::ReadTool>(cwd);
  };
  out.write = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::WriteTool>(cwd);
  };
  out.edit = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::EditTool>(cwd);
  };
  out.glob = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::GlobTool>(cwd);
  };
  out.grep = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::GrepTool>(cwd, tools::process::infer_bin_dir());
  };
  out.ls = [](const std::filesystem::path& cwd) {
    return std::make_shared<tools::files::LsTool>(cwd);
  };
  out.run_process = [process = std::move(process)](const std::filesystem::path& cwd) {
    return std::make_shared<tools::process::RunProcessTool>(cwd.string(), std::nullopt,
                                                            std::nullopt, process);
  };
  out.web_search = [](const std::filesystem::path&) {
    return std::make_shared<tools::web::WebSearchTool>();
  };
  out.web_fetch = [](const std::filesystem::path&) {
    return std::make_shared<tools::web::WebFetchTool>();
  };
  return out;
}

HookDiscovery default_hook_discovery() {
  return [](const std::optional<std::string>& config_path, const std::filesystem::path& cwd) {
    return hooks::discover_hook_entries(config_path, cwd);
  };
}

AgentOutcome handle(const base::Request& request, const OutputSender& output,
                    std::stop_token cancel, const ToolRpcBroker& broker, RuntimeProfile profile,
                    const ChatServices& services, const BeforeAnswer& answering) {
  const bool chat = request.method == "agent.start" || request.method == "agent.chat";
  if (chat || request.method == "agent.compact") {
    // The path check comes before dispatch, so a refused request creates no provider and opens no
    // log. An unknown method skips it and gets the unknown-method error below.
    if (auto refusal = path_param_refusal(request, profile)) {
      before_answer(answering);
      send_error_response(output, request.id, base::kErrorInvalidRequest, *refusal);
      return {};
    }
  }
  if (chat) {
    return handle_chat(request, output, std::move(cancel), broker, profile,
                       request.method == "agent.start", services, answering);
  }
  if (request.method == "agent.compact") {
    // The clock is dereferenced here and again in handle_chat, so run_env must hold one before
    // either path is taken.
    return handle_compact(request, output, store_services_for(profile, services),
                          *services.run_env.clock, answering);
  }
  before_answer(answering);
  send_error_response(output, request.id, base::kErrorUnknownMethod,
                      "unknown agent method: " + request.method);
  return {};
}

AgentOutcome handle_chat(const base::Request& request, const OutputSender& output,
                         std::stop_token cancel, const ToolRpcBroker& broker,
                         RuntimeProfile profile, bool is_start, const ChatServices& services,
                         const BeforeAnswer& answering) {
  const std::optional<std::string> id = request.id;
  // Shared exit for failures before the loop: it runs before_answer ahead of the error line and
  // returns a default outcome. A prompt that cannot be stored takes its own exit further down,
  // because its outcome must carry not_stored.
  auto fail = [&](std::int32_t code, std::string_view message) {
    before_answer(answering);
    send_error_response(output, id, code, message);
    return AgentOutcome{};
  };
  if (!request.params) return fail(base::kErrorInvalidRequest, "missing params");
  const json& params = *request.params;
  ChatParams chat = read_chat_params(params);
  const json* messages_param = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("messages"); it != params.end()) messages_param = &*it;
  }
  // Either input is enough. The value of "messages" is not checked here, so a null or a number
  // passes this test and is judged by messages_from_json below.
  if (!chat.message && messages_param == nullptr) {
    return fail(base::kErrorInvalidRequest, "missing params.message or params.messages");
  }

  base::Result<ResolvedProvider, std::string> provider = resolve_provider_config(params);
  if (!provider) return fail(base::kErrorInvalidRequest, provider.error());
  std::string system_prompt = resolve_system_prompt(params);

  const std::string session_id = chat.session_id ? *chat.session_id : base::new_uuid_v4();
  const session::SessionStore store =
      session::resolve_store(request, store_services_for(profile, services));

  std::unique_ptr<ai::Provider> client = ai::create_provider(provider->config);
  auto summary_generator =
      std::make_shared<ProviderSummaryGenerator>(provider->config, *services.run_env.clock);

  std::optional<agent::AgentCompactionConfig> compaction;
  // Only the settings are filled in here. The summary and the number of messages it covers stay at
  // their starting values until the log has been opened and the stored record checked against it.
  if (chat.compaction_enabled) {
    agent::AgentCompactionConfig config;
    config.summary_generator = summary_generator;
    config.compacted_message_total = 0;
    config.context_window = chat.context_window;
    config.reserve_tokens = 16384;
    config.keep_recent_tokens = 20000;
    config.enabled = true;
    compaction = std::move(config);
  }

  const std::filesystem::path cwd = working_directory(chat.cwd);
  // Tests the parameter and not cwd, because working_directory always yields some path and would
  // hide the missing one.
  if (profile.is_cloud() && !chat.cwd) {
    return fail(base::kErrorInvalidRequest, "cloud profile requires params.cwd for agent.start");
  }
  // Paths may hold bytes that are not UTF-8, and nlohmann's default dump throws on those. Hook
  // payloads and hook discovery therefore use this decoded text, while the tools and the guard
  // keep the original path.
  const std::string cwd_text = base::decode_utf8_lossy(cwd.string());

  // The cloud profile runs no hook of any kind, so nothing a request names
  // (its config_path included) reaches hook discovery.
  auto entries = std::make_shared<std::vector<hooks::HookDiscoveryEntry>>();
  if (!profile.is_cloud() && services.discover_hooks) {
    auto discovered = services.discover_hooks(chat.config_path, std::filesystem::path(cwd_text));
    if (!discovered) {
      return fail(base::kErrorFailed, "failed to discover hooks: " + discovered.error());
    }
    *entries = std::move(*discovered);
  }
  const hooks::HookNotifier notify = make_hook_notifier(id, output);

  // The tools stay unwrapped for now: the guard wrapper needs the session standing, which in turn
  // needs the log's binding made further down.
  agent::ToolList candidates = chat_tools(params, id, broker, profile, services.builtin_tools, cwd);
  const std::filesystem::path workspace =
      chat.workspace ? std::filesystem::path(*chat.workspace) : cwd;

  std::vector<ai::Message> history;
  if (messages_param != nullptr) {
    base::Result<std::vector<ai::Message>> given = ai::messages_from_json(*messages_param);
    if (!given) {
      return fail(base::kErrorInvalidRequest, "invalid params.messages: " + given.error());
    }
    history = std::move(*given);
  }
  // The chat binds its log before anything it reads or runs (the history,
  // the stored summary, the hooks): a session deleted and made again under
  // its id meanwhile is another session, which the chat never reads nor
  // writes. From here on the chat creates the log at most once.
  ChatLog log(store, session_id, chat.persist_session);
  // The first argument is true only when the request brought no messages, which is also the only
  // case where the result is used as history. A failed open ends the chat in both cases.
  auto stored = log.open(messages_param == nullptr, cancel);
  if (!stored) {
    return fail(base::kErrorFailed, "failed to load session history: " + stored.error().text());
  }
  // Every tool call acts for this session as bound now: a deletion of it
  // (by any process sharing the store) keeps the calls from making its
  // scratch folder again, and nothing else.
  const auto standing = std::make_shared<const StoreSessionStanding>(
      store, session_id, log.binding(), base::default_scratch_root(), log.run_failure());
  agent::ToolList tools;
  tools.reserve(candidates.size());
  for (std::shared_ptr<tools::Tool>& tool : candidates) {
    // Each tool gets a guard built from the same directory, workspace and profile, and all of them
    // share one standing. The loop moves the tools out, so candidates holds only null pointers
    // afterwards.
    tools.push_back(std::make_shared<ProfileGuardedTool>(
        ToolExecutionGuard{cwd, workspace, profile}, std::move(tool), standing));
  }
  std::optional<session::CompactionData> stored_compaction;
  // A request that brings its own messages skips the stored record too, since its count refers to
  // the log and not to the list the client sent.
  if (messages_param == nullptr) {
    history = std::move(*stored);
    // An unreadable record only means the run starts without it; one over
    // more messages than the log holds was made of text that is gone.
    if (auto loaded = store.load_compaction(session_id); loaded) {
      stored_compaction =
          session::compaction_within_log(std::move(*loaded), history.size(), session_id);
    }
  }
  // The stored summary counts only once the log is known to hold what it
  // covers.
  if (compaction && stored_compaction) {
    compaction->summary = std::move(stored_compaction->summary);
    compaction->covered_message_count =
        static_cast<std::size_t>(stored_compaction->covered_message_count);
  }

  const HookRunner runner = services.run_hooks ? services.run_hooks : default_hook_runner();
  const std::optional<std::string> hook_cwd = cwd.string();
  // Without entries no hook can run (the cloud profile has none).
  auto run_hooks = [&](hooks::HookEventName event, const std::optional<std::string>& subject,
                       const json& payload) {
    // An empty list yields a default outcome without calling the runner. The lambda captures by
    // reference, cancel included, so it must not be called after cancel is moved into the loop's
    // config.
    if (entries->empty()) return hooks::HookExecutionOutcome{};
    return runner(*entries, event, subject, hook_cwd, payload, notify, cancel);
  };
  // Must be worked out before the new prompt is added to history, or a first chat would read as
  // "resume". A given "messages" counts even when it is an empty array; without it, an empty
  // stored log gives "startup" and a log of two messages gives "resume".
  const std::string source = messages_param != nullptr || !history.empty() ? "resume" : "startup";
  json start_payload = session_hook_payload(hooks::HookEventName::kSessionStart, session_id,
                                            cwd_text, provider->model);
  start_payload["source"] = source;
  hooks::HookExecutionOutcome started =
      run_hooks(hooks::HookEventName::kSessionStart, source, start_payload);
  // A start hook that blocks ends the chat before the prompt is stored, so the refused prompt is
  // not written to the session.
  if (started.blocked) {
    return fail(base::kErrorFailed, started.reason.value_or("blocked by hook"));
  }

  if (chat.message) {
    json prompt_payload = session_hook_payload(hooks::HookEventName::kUserPromptSubmit, session_id,
                                               cwd_text, provider->model);
    prompt_payload["prompt"] = *chat.message;
    hooks::HookExecutionOutcome submitted =
        run_hooks(hooks::HookEventName::kUserPromptSubmit, std::nullopt, prompt_payload);
    // Checked before the prompt joins the history or the log, so a blocked prompt leaves no trace
    // in either.
    if (submitted.blocked) {
      return fail(base::kErrorFailed, submitted.reason.value_or("blocked by hook"));
    }
    ai::Message user = ai::Message::User{ai::UserContent(*chat.message)};
    // The prompt goes after whatever history there is: three given messages and a message make a
    // run of four. Without a message the history goes to the loop as it stands.
    history.push_back(user);
    // Stored before the loop starts, so the log holds the prompt ahead of the turns that
    // on_turn_messages adds.
    if (auto stored = log.store_prompt(user, cancel); !stored) {
      // Nothing ran, and the prompt is not in the session: a failure to
      // store, which the one-shot command ends with 1.
      before_answer(answering);
      send_error_response(output, id, base::kErrorFailed,
                          std::string(kPromptNotStored) + stored.error().text());
      return AgentOutcome{.not_stored = true};
    }
  }

  // Takes its copy of cancel and of the hook entries here, ahead of the move of cancel into the
  // config below, so tool hooks and the loop answer to the same stop request.
  ToolHookContext hook_context{entries, cwd, notify, session_id, provider->model, runner, cancel};
  ToolHookChain chain =
      build_tool_hook_chain(chat.blocked_tool_names, chat.blocked_tool_profile_name, hook_context);

  // Declared after the log and therefore destroyed before it. If the loop throws, the destructor
  // still closes the channel and joins the thread.
  EventForwarder forwarder(id, output);
  agent::AgentLoopConfig config;
  config.provider = std::move(client);
  config.model = provider->model;
  config.system_prompt = std::move(system_prompt);
  config.messages = std::move(history);
  config.tools = std::move(tools);
  config.cancel = std::move(cancel);
  config.on_event = forwarder.callback();
  // The log is captured by reference, so this callback is valid only while this call runs; it must
  // not be kept by anything that outlives the loop.
  config.on_turn_messages = [&log](std::span<const ai::Message> added) { log.store_turn(added); };
  config.pre_tool_hooks = std::move(chain.pre_tool_hooks);
  config.post_tool_hooks = std::move(chain.post_tool_hooks);
  config.compaction = std::move(compaction);
  config.max_turns = chat.max_turns;
  config.enable_auto_extend_max_turns = chat.enable_auto_extend_max_turns;
  config.env = services.run_env;
  auto run = agent::agent_loop(std::move(config));
  // Every event line is out before the closing lines.
  forwarder.finish();

  // Collects what the closing step needs from the request, since the config and its history have
  // been moved into the loop by now. The fallback texts are moved out of chat, which is not read
  // again.
  ChatClosing closing;
  closing.id = id;
  closing.session_id = session_id;
  closing.is_start = is_start;
  closing.history_given = messages_param != nullptr;
  closing.fallback = std::move(chat.fallback);
  closing.answering = answering;
  // The end reason comes from the forwarder's slot and is empty when no AgentEnd event reached the
  // callback. The log is passed on as the same object, so the closing step works on the binding
  // made when the chat opened it.
  return close_chat(closing, std::move(run), forwarder.end_reason(), log, output);
}

}  // namespace tessaron::core::chat
