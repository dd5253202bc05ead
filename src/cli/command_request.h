#pragma once

// The request one sub-command sends, gathered while the command line is
// parsed. Each argument added here is declared on the command (in the order
// of the calls, which is the order the help lists them) and, when given,
// written into the params under its key; an argument left out adds nothing,
// never a null.
//
//   CommandRequest request(*get, "skills.get", context);
//   request.positional("name", "NAME", "Skill name");
//   request.text("--user-dir", "user_dir", "USER_DIR");
//   context.on_run(*get, request.dispatch_action(context.oneshot));
//
// No argument has a short form. Text values are sent exactly as typed.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "cli/app.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace tessaron::cli {

enum class Need { kOptional, kRequired };

class CommandRequest {
 public:
  // `method` is the method the request is sent to; `context` tells which
  // arguments follow the end of the options.
  CommandRequest(CLI::App& command, std::string method, const CommandContext& context);

  // `--name VALUE_NAME` (`help` empty: no help text), sent as a JSON string.
  void text(const std::string& flag, const std::string& key, const std::string& value_name,
            const std::string& help = {}, Need need = Need::kOptional);

  // `--name VALUE_NAME`, sent as a JSON unsigned number. The value is read by
  // parse_decimal_u64 (cli/unsigned_arg.h); anything it refuses is a usage
  // error.
  void unsigned_number(const std::string& flag, const std::string& key,
                       const std::string& value_name, const std::string& help = {},
                       Need need = Need::kOptional);

  // A required positional value shown as <VALUE_NAME>, sent as a JSON
  // string. A value beginning with "-" is an option, so it is a usage error,
  // unless it follows "--" (after which every argument is a value).
  void positional(const std::string& key, const std::string& value_name, const std::string& help);

  // `--file FILE`, required. When the command runs, the file is read with
  // read_json_file before anything else; its JSON value, whatever its kind,
  // is sent unchanged under `key`. A file that fails ends the command with
  // status 1 and no request.
  void file(const std::string& key, const std::string& help);

  // `--config-path CONFIG_PATH` and `--sessions-dir SESSIONS_DIR`, applied
  // to the params through params_with_config_path and
  // params_with_sessions_dir.
  void config_path(const std::string& help = {});
  void sessions_dir(const std::string& help = {});

  // The command's run action: one request through OneShot::dispatch, or
  // through OneShot::dispatch_streaming. Valid after the parse; `oneshot`
  // must outlive it.
  CommandAction dispatch_action(const OneShot& oneshot) const;
  CommandAction streaming_action(const OneShot& oneshot) const;

 private:
  struct State {
    std::string method;
    nlohmann::json params = nlohmann::json::object();
    std::string file_key;
    std::optional<std::string> file_path;
    std::optional<std::string> config_path;
    std::optional<std::string> sessions_dir;

    // The params to send, or nullopt when the file failed (reported).
    std::optional<nlohmann::json> build(const OneShot& oneshot) const;
  };

  CLI::Option* add_held(const std::string& flag, std::optional<std::string> State::*slot,
                        const std::string& help);

  CLI::App& command_;
  std::shared_ptr<State> state_;
  std::shared_ptr<const std::set<std::string, std::less<>>> after_end_of_options_;
};

}  // namespace tessaron::cli
