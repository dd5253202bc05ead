#pragma once

// The one-shot road: every command but `stdio` becomes one request (no id;
// no params when the command gives JSON null), answered inside the process
// under the unrestricted profile without a security context, and printed.
//
//   int run_version(const OneShot& oneshot) {
//     return oneshot.dispatch("version", nullptr);  // prints 0.2.1, returns 0
//   }
//
// Exit statuses: 0 done; 1 an error answer, a file that cannot be read,
// output that cannot be written, or an agent request that could not store
// what it made; 2 a usage error (cli/app.h).

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/protocol.h"
#include "base/result.h"
#include "cli/console.h"
#include "core/stdio/handlers.h"

namespace tessaron::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// One-shot commands log nothing, but for the WARN lines that concern the
// user's own files (a copy of the configuration's old text set aside, or
// one left where it could not be removed): those go to standard error, as
// `tessaron stdio` writes them (no colour when NO_COLOR is set and not
// empty). Installs the process's log sink; the entry has OneShot call it
// before the first request that may reach such a file.
void show_user_file_warnings();

// Answers one plain request (the dispatcher's one-shot entry: unrestricted,
// no security context, no token).
using OneShotHandler = std::function<base::Response(base::Request request)>;

// Writes `text` to standard output and returns 0; when it cannot be
// written, "error: cannot write output: {reason}\n" on standard error and 1.
int print_out(Console& console, std::string_view text);

// Prints an answer and returns the exit status:
//   an error      "error: {message}\n" on standard error, nothing on standard output, 1;
//   no result     nothing, 0;
//   a string      its text unquoted, then "\n", 0;
//   anything else pretty JSON (two-space indent, ": ", {} and [] for empty
//                 ones, invalid UTF-8 replaced), then "\n", 0.
// When standard output cannot be written: "error: cannot write output:
// {reason}\n" on standard error, 1.
int print_response(const base::Response& response, Console& console);

// Reads and parses a JSON file named on the command line. Errors (the text
// after "error: "; {path} exactly as given): "cannot read file {path}:
// {reason}" when it cannot be read or is not valid UTF-8; "invalid JSON in
// {path}: {reason}" when it is not exactly one JSON value (empty text and
// text after the value included).
base::Result<nlohmann::json> read_json_file(const std::string& path);

// `params` with "config_path" (or "sessions_dir") set to the option when it
// was given, replacing an earlier value; unchanged otherwise. A JSON null
// becomes an object holding only that member.
nlohmann::json params_with_config_path(nlohmann::json params,
                                       const std::optional<std::string>& config_path);
nlohmann::json params_with_sessions_dir(nlohmann::json params,
                                        const std::optional<std::string>& sessions_dir);

// The handlers a one-shot command uses and where it prints. Built once by
// the entry; commands take it by const reference. Thread-compatible.
class OneShot {
 public:
  OneShot(OneShotHandler plain, core::stdio::AgentHandler agent, Console& console,
          const base::Clock& clock = base::real_clock(),
          base::Duration sender_grace = std::chrono::seconds(5));

  // `prepare` runs once, right before the first request that may reach the
  // user's files: every one but those answered at once ("ping", "version";
  // core::is_immediate_method). The entry installs show_user_file_warnings
  // there, so that `version` pays nothing for it. Call before any dispatch.
  void prepare_requests_with(std::function<void()> prepare) { prepare_ = std::move(prepare); }

  // Sends one plain request and prints the answer with print_response;
  // returns its status.
  int dispatch(std::string method, nlohmann::json params) const;

  // Runs one "agent." request with an in-memory channel of lines, a tool RPC
  // broker on it, a token nothing cancels and the unrestricted profile. Once
  // the handler returns, work it started gets at most `sender_grace` to let
  // go of its senders; then the channel takes no more lines and every line
  // is printed with "\n". Returns 0 whatever the lines say, but 1 when the
  // handler tells that something the request made was not stored
  // (core::chat::AgentOutcome) or standard output cannot be written.
  int dispatch_streaming(std::string method, nlohmann::json params) const;

  // read_json_file; on failure writes "error: {text}\n" to standard error
  // and returns nullopt (the command then ends with 1, sending nothing).
  std::optional<nlohmann::json> read_json_file_or_report(const std::string& path) const;

  Console& console() const { return console_; }

 private:
  void prepare_for(std::string_view method) const;

  OneShotHandler plain_;
  core::stdio::AgentHandler agent_;
  Console& console_;
  const base::Clock& clock_;
  base::Duration sender_grace_;
  std::function<void()> prepare_;
  mutable std::once_flag prepared_;
};

}  // namespace tessaron::cli
