/*
 * Collects a sub-command's arguments into shared state and turns that state into one request.
 * Text, number and positional callbacks write straight into the params during the parse, while the
 * file, config and sessions paths are only held. When the run action is called, State::build
 * merges both kinds, and the action dispatches the result or stops if the file could not be read.
 */
#include "cli/command_request.h"

#include <CLI/CLI.hpp>
#include <string_view>
#include <utility>

#include "cli/unsigned_arg.h"

namespace tessaron::cli {
namespace {

// A missing required option fails the parse, so the run action is never reached without it.
CLI::Option* mark(CLI::Option* option, const std::string& value_name, Need need) {
  option->type_name(value_name);
  if (need == Need::kRequired) option->required();
  return option;
}

}  // namespace

CommandRequest::CommandRequest(CLI::App& command, std::string method, const CommandContext& context)
    : command_(command),
      state_(std::make_shared<State>()),
      after_end_of_options_(context.after_end_of_options()) {
  state_->method = std::move(method);
}

// The option callbacks hold the state, so it lives as long as the command.
CLI::Option* CommandRequest::add_held(const std::string& flag,
                                      std::optional<std::string> State::*slot,
                                      const std::string& help) {
  // The member pointer lets one function fill any of the path slots; a slot stays nullopt when its
  // option is not given.
  return command_.add_option_function<std::string>(
      flag, [state = state_, slot](const std::string& value) { (*state).*slot = value; }, help);
}

void CommandRequest::text(const std::string& flag, const std::string& key,
                          const std::string& value_name, const std::string& help, Need need) {
  mark(command_.add_option_function<std::string>(
           flag, [state = state_, key](const std::string& value) { state->params[key] = value; },
           help),
       value_name, need);
}

void CommandRequest::unsigned_number(const std::string& flag, const std::string& key,
                                     const std::string& value_name, const std::string& help,
                                     Need need) {
  // Taken as a string so that parse_decimal_u64, not CLI11's own number conversion, decides what
  // is accepted.
  CLI::Option* option = command_.add_option_function<std::string>(
      flag,
      [state = state_, key](const std::string& value) {
        // The check below runs first, so the value is a valid number.
        state->params[key] = parse_decimal_u64(value).value_or(0);
      },
      help);
  option->check(CLI::Validator(
      [](std::string& value) -> std::string {
        // CLI11 reads an empty result as accepted and any other text as the error message.
        if (parse_decimal_u64(value)) return {};
        return "invalid value '" + value +
               "': expected a decimal number from 0 to 18446744073709551615";
      },
      "", ""));
  mark(option, value_name, need);
}

void CommandRequest::positional(const std::string& key, const std::string& value_name,
                                const std::string& help) {
  CLI::Option* option = command_.add_option_function<std::string>(
      "<" + value_name + ">",
      [state = state_, key](const std::string& value) { state->params[key] = value; }, help);
  option->check(CLI::Validator(
      [after_end = after_end_of_options_](std::string& value) -> std::string {
        // A lone "-" is refused too, while an empty value passes. With `-- -x` the set holds "-x",
        // so that value is accepted.
        if (std::string_view(value).starts_with("-") && !after_end->contains(value)) {
          return "unexpected argument '" + value + "' found";
        }
        return {};
      },
      "", ""));
  // Clears CLI11's default type word, which the help would otherwise show beside the bracketed
  // name.
  option->type_name("");
  option->required();
}

void CommandRequest::file(const std::string& key, const std::string& help) {
  // A non-empty key is also what tells build that this command takes a file.
  state_->file_key = key;
  mark(add_held("--file", &State::file_path, help), "FILE", Need::kRequired);
}

void CommandRequest::config_path(const std::string& help) {
  mark(add_held("--config-path", &State::config_path, help), "CONFIG_PATH", Need::kOptional);
}

void CommandRequest::sessions_dir(const std::string& help) {
  mark(add_held("--sessions-dir", &State::sessions_dir, help), "SESSIONS_DIR", Need::kOptional);
}

std::optional<nlohmann::json> CommandRequest::State::build(const OneShot& oneshot) const {
  std::optional<nlohmann::json> from_file;
  if (!file_key.empty()) {
    from_file = oneshot.read_json_file_or_report(file_path.value_or(""));
    if (!from_file) return std::nullopt;
  }
  // Works on a copy, so the gathered params stay unchanged. The file's value is written after them
  // and replaces an entry under the same key.
  nlohmann::json out = params;
  if (from_file) out[file_key] = std::move(*from_file);
  out = params_with_config_path(std::move(out), config_path);
  return params_with_sessions_dir(std::move(out), sessions_dir);
}

// Captures the state by shared pointer, so the action may outlive this object, but holds `oneshot`
// only by reference.
CommandAction CommandRequest::dispatch_action(const OneShot& oneshot) const {
  return [state = state_, &oneshot]() -> int {
    auto params = state->build(oneshot);
    if (!params) return kExitFailure;
    return oneshot.dispatch(state->method, std::move(*params));
  };
}

CommandAction CommandRequest::streaming_action(const OneShot& oneshot) const {
  return [state = state_, &oneshot]() -> int {
    auto params = state->build(oneshot);
    if (!params) return kExitFailure;
    return oneshot.dispatch_streaming(state->method, std::move(*params));
  };
}

}  // namespace tessaron::cli
