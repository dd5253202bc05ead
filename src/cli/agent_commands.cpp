/*
 * Builds the `agent` command and its two sub-commands from option tables, tying each to one
 * streaming request. Declaring an option installs a callback that writes into state the request
 * object shares with its run action, so parsing fills the params and the action sends them
 * afterwards. The request objects are locals gone before parsing starts; the callbacks and the
 * action keep that state alive.
 */
#include "cli/agent_commands.h"

#include <CLI/CLI.hpp>
#include <span>

#include "cli/command_request.h"

namespace tessaron::cli {
namespace {

// A text option, sent under `key` when given.
struct TextOption {
  const char* flag;
  // Must differ between the options of one command, since a later write under the same key
  // replaces the earlier one.
  const char* key;
  const char* value_name;
  const char* help;
};

// `compact`'s options after the required `--session-id`, in help order;
// `--context-window` follows them.
constexpr TextOption kCompactOptions[] = {
    {"--provider-type", "provider_type", "PROVIDER_TYPE", "Provider type (inline mode)"},
    {"--api-key", "api_key", "API_KEY", "API key (inline mode)"},
    {"--model", "model", "MODEL", "Model name"},
    {"--base-url", "base_url", "BASE_URL", "API base URL"},
    {"--provider-id", "provider_id", "PROVIDER_ID", "Provider ID from config"},
    {"--sessions-dir", "sessions_dir", "SESSIONS_DIR", "Custom sessions directory"},
    {"--config-path", "config_path", "CONFIG_PATH", "Custom config file path"},
};

// `chat`'s options after the required `--message`, in help order.
constexpr TextOption kChatOptions[] = {
    {"--provider-type", "provider_type", "PROVIDER_TYPE",
     "Provider type (inline mode): anthropic, openai, google, openrouter, openai-compatible, "
     "ostgrove"},
    {"--api-key", "api_key", "API_KEY", "API key (inline mode)"},
    {"--model", "model", "MODEL", "Model name (overrides config default)"},
    {"--base-url", "base_url", "BASE_URL", "API base URL (inline mode)"},
    {"--provider-id", "provider_id", "PROVIDER_ID", "Provider ID from config"},
    {"--system-prompt", "system_prompt", "SYSTEM_PROMPT", "System prompt"},
    {"--config-path", "config_path", "CONFIG_PATH", "Custom config file path"},
    {"--session-id", "session_id", "SESSION_ID", "Session ID (auto-generated if not provided)"},
    {"--sessions-dir", "sessions_dir", "SESSIONS_DIR", "Custom sessions directory"},
};

// Each row is declared as it is reached, so table order is help order. Need keeps its default, so
// every row is optional.
void add_text_options(CommandRequest& request, std::span<const TextOption> options) {
  for (const TextOption& o : options) request.text(o.flag, o.key, o.value_name, o.help);
}

}  // namespace

void add_agent_commands(CLI::App& root, const CommandContext& context) {
  CLI::App* agent = root.add_subcommand("agent", "Agent interaction");

  CLI::App* compact = agent->add_subcommand("compact", "Manually trigger compaction on a session");
  CommandRequest compact_request(*compact, "agent.compact", context);
  compact_request.text("--session-id", "session_id", "SESSION_ID", "Session ID", Need::kRequired);
  add_text_options(compact_request, kCompactOptions);
  // Kept out of the table because its value is sent as a number: 8000 goes out as 8000, not
  // "8000".
  compact_request.unsigned_number("--context-window", "context_window", "CONTEXT_WINDOW",
                                  "Context window size");
  // The action can be made before the parse because it reads the params only when it is called.
  context.on_run(*compact, compact_request.streaming_action(context.oneshot));

  CLI::App* chat = agent->add_subcommand("chat", "Send a message and receive streaming response");
  CommandRequest chat_request(*chat, "agent.chat", context);
  chat_request.text("--message", "message", "MESSAGE", "The message to send", Need::kRequired);
  // `--session-id` comes from the table here, so unlike in `compact` it may be left out.
  add_text_options(chat_request, kChatOptions);
  context.on_run(*chat, chat_request.streaming_action(context.oneshot));
}

}  // namespace tessaron::cli
