#include "cli/agent_commands.h"

#include <CLI/CLI.hpp>

#include "cli/command_request.h"

namespace tessaron::cli {

void add_agent_commands(CLI::App& root, const CommandContext& context) {
  CLI::App* agent = root.add_subcommand("agent", "Agent interaction");

  CLI::App* compact = agent->add_subcommand("compact", "Manually trigger compaction on a session");
  CommandRequest compact_request(*compact, "agent.compact");
  compact_request.text("--session-id", "session_id", "SESSION_ID", "Session ID", Need::kRequired);
  compact_request.text("--provider-type", "provider_type", "PROVIDER_TYPE",
                       "Provider type (inline mode)");
  compact_request.text("--api-key", "api_key", "API_KEY", "API key (inline mode)");
  compact_request.text("--model", "model", "MODEL", "Model name");
  compact_request.text("--base-url", "base_url", "BASE_URL", "API base URL");
  compact_request.text("--provider-id", "provider_id", "PROVIDER_ID", "Provider ID from config");
  compact_request.text("--sessions-dir", "sessions_dir", "SESSIONS_DIR",
                       "Custom sessions directory");
  compact_request.text("--config-path", "config_path", "CONFIG_PATH", "Custom config file path");
  compact_request.unsigned_number("--context-window", "context_window", "CONTEXT_WINDOW",
                                  "Context window size");
  context.on_run(*compact, compact_request.streaming_action(context.oneshot));

  CLI::App* chat = agent->add_subcommand("chat", "Send a message and receive streaming response");
  CommandRequest chat_request(*chat, "agent.chat");
  chat_request.text("--message", "message", "MESSAGE", "The message to send", Need::kRequired);
  chat_request.text("--provider-type", "provider_type", "PROVIDER_TYPE",
                    "Provider type (inline mode): anthropic, openai, google, openrouter, "
                    "openai-compatible, ostgrove");
  chat_request.text("--api-key", "api_key", "API_KEY", "API key (inline mode)");
  chat_request.text("--model", "model", "MODEL", "Model name (overrides config default)");
  chat_request.text("--base-url", "base_url", "BASE_URL", "API base URL (inline mode)");
  chat_request.text("--provider-id", "provider_id", "PROVIDER_ID", "Provider ID from config");
  chat_request.text("--system-prompt", "system_prompt", "SYSTEM_PROMPT", "System prompt");
  chat_request.text("--config-path", "config_path", "CONFIG_PATH", "Custom config file path");
  chat_request.text("--session-id", "session_id", "SESSION_ID",
                    "Session ID (auto-generated if not provided)");
  chat_request.text("--sessions-dir", "sessions_dir", "SESSIONS_DIR", "Custom sessions directory");
  context.on_run(*chat, chat_request.streaming_action(context.oneshot));
}

}  // namespace tessaron::cli
