/*
 * Builds the `session` branch of the command line. Each call in the list names a sub-command and
 * passes a callback that declares its arguments; the shared helper adds the sub-command, runs the
 * callback on a CommandRequest bound to it, appends the sessions directory option and registers
 * the resulting action with `context.on_run`. Two small functions hold the arguments that several
 * sub-commands have in common, so that these are declared the same way in each.
 */
#include "cli/session_commands.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "cli/command_request.h"

namespace tessaron::cli {
namespace {

// One sub-command: `arguments` declares what comes before `--sessions-dir`.
void add_session_command(CLI::App& session, const CommandContext& context, const std::string& name,
                         const std::string& help,
                         const std::function<void(CommandRequest&)>& arguments) {
  CLI::App* command = session.add_subcommand(name, help);
  // The request method is derived from the command name: `load-compaction` becomes
  // "session.load-compaction". Renaming a sub-command therefore also changes the method it sends.
  CommandRequest request(*command, "session." + name, context);
  // Called without a test for empty, so each sub-command has to pass a callback; an empty one
  // would throw std::bad_function_call while the command line is being built.
  arguments(request);
  request.sessions_dir();
  context.on_run(*command, request.dispatch_action(context.oneshot));
}

void session_id(CommandRequest& request) {
  request.positional("session_id", "SESSION_ID", "Session ID");
}

// Shared by `edit-message` and `delete-message`. It comes after the session ID in both and is
// required, as both cut the session from that message on.
void message_index(CommandRequest& request) {
  request.unsigned_number("--index", "index", "INDEX", "Message index", Need::kRequired);
}

}  // namespace

void add_session_commands(CLI::App& root, const CommandContext& context) {
  CLI::App& session = *root.add_subcommand("session", "Session management");
  // The one sub-command that works without a session ID.
  add_session_command(session, context, "list", "List all sessions", [](CommandRequest& request) {
    request.unsigned_number("--page", "page", "PAGE");
    request.unsigned_number("--per-page", "per_page", "PER_PAGE");
  });
  add_session_command(session, context, "load", "Load messages from a session",
                      [](CommandRequest& request) {
                        session_id(request);
                        request.unsigned_number("--offset", "offset", "OFFSET");
                        request.unsigned_number("--limit", "limit", "LIMIT");
                      });
  add_session_command(session, context, "exists", "Check if a session exists", session_id);
  add_session_command(session, context, "delete", "Delete a session", session_id);
  add_session_command(session, context, "load-compaction", "Load compaction summary for a session",
                      session_id);
  add_session_command(
      session, context, "save-compaction", "Save compaction summary for a session",
      [](CommandRequest& request) {
        session_id(request);
        request.text("--summary", "summary", "SUMMARY", "Summary text", Need::kRequired);
        request.unsigned_number("--covered-message-count", "covered_message_count",
                                "COVERED_MESSAGE_COUNT",
                                "Number of messages covered by the summary", Need::kRequired);
      });
  add_session_command(session, context, "append", "Append a single message to a session",
                      [](CommandRequest& request) {
                        session_id(request);
                        request.file("message", "JSON file containing the message");
                      });
  // The file goes under "messages" here, but under "message" in `append` and `edit-message`.
  add_session_command(session, context, "append-all", "Append multiple messages to a session",
                      [](CommandRequest& request) {
                        session_id(request);
                        request.file("messages", "JSON file containing an array of messages");
                      });
  add_session_command(session, context, "edit-message",
                      "Edit a message and truncate subsequent messages",
                      [](CommandRequest& request) {
                        session_id(request);
                        message_index(request);
                        request.file("message", "JSON file containing the new message");
                      });
  add_session_command(session, context, "delete-message",
                      "Delete a message and all subsequent messages", [](CommandRequest& request) {
                        session_id(request);
                        message_index(request);
                      });
  add_session_command(session, context, "fork", "Fork a session from a specific message",
                      [](CommandRequest& request) {
                        // Declared here instead of through session_id() because the help text
                        // differs. The "session_id" key is the same, so a change to it there has
                        // to be repeated here.
                        request.positional("session_id", "SESSION_ID", "Source session ID");
                        request.unsigned_number("--from-index", "from_index", "FROM_INDEX",
                                                "Fork from this message index", Need::kRequired);
                      });
}

}  // namespace tessaron::cli
