#include "cli/oneshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/capped_read.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/in_place_write.h"
#include "core/chat/client_tools.h"
#include "core/chat/output.h"
#include "core/dispatch.h"

namespace tessaron::cli {
namespace {

base::Request one_shot_request(std::string method, nlohmann::json params) {
  base::Request request;
  request.method = std::move(method);
  if (!params.is_null()) request.params = std::move(params);
  return request;
}

// The most a --file is read to: far above any request's parameters.
constexpr std::size_t kMaxParamsFileBytes = std::size_t{64} << 20;

// The user names the file on their own command line, and a pipe is a file
// they may mean ("--file /dev/stdin", "--file <(...)"): it is opened as
// given, but read only up to the cap, so /dev/zero ends in an error.
base::Result<std::string> read_whole_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return base::Err(std::string(std::strerror(errno)));
  auto text = base::read_capped(fd.get(), kMaxParamsFileBytes);
  if (!text) return base::Err(text.error().message());
  return std::move(*text);
}

nlohmann::json with_member(nlohmann::json params, const char* name,
                           const std::optional<std::string>& value) {
  if (!value) return params;
  params[name] = *value;
  return params;
}

}  // namespace

int print_out(Console& console, std::string_view text) {
  const int error = console.out(text);
  if (error == 0) return kExitOk;
  (void)console.err("error: cannot write output: " + std::string(std::strerror(error)) + "\n");
  return kExitFailure;
}

int print_response(const base::Response& response, Console& console) {
  if (response.error) {
    (void)console.err("error: " + response.error->message + "\n");
    return kExitFailure;
  }
  if (!response.result) return kExitOk;
  const nlohmann::json& result = *response.result;
  if (result.is_string()) return print_out(console, result.get_ref<const std::string&>() + "\n");
  return print_out(console, base::dump_lossy(result, 2) + "\n");
}

base::Result<nlohmann::json> read_json_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return base::Err("cannot read file " + path + ": " + text.error());
  if (!base::is_valid_utf8(*text)) {
    return base::Err("cannot read file " + path + ": stream did not contain valid UTF-8");
  }
  auto value = base::parse_strict_json_value(*text);
  if (!value) return base::Err("invalid JSON in " + path + ": " + value.error());
  return std::move(value).value();
}

nlohmann::json params_with_config_path(nlohmann::json params,
                                       const std::optional<std::string>& config_path) {
  return with_member(std::move(params), "config_path", config_path);
}

nlohmann::json params_with_sessions_dir(nlohmann::json params,
                                        const std::optional<std::string>& sessions_dir) {
  return with_member(std::move(params), "sessions_dir", sessions_dir);
}

void show_user_file_warnings() {
  auto filter = base::log::Filter::parse(std::string(config::kInPlaceWriteLogTarget) + "=warn");
  if (!filter) return;  // a fixed expression that parses
  const char* no_color = std::getenv("NO_COLOR");
  base::log::set_sink(
      base::log::make_stderr_sink(std::move(*filter), no_color == nullptr || *no_color == '\0'));
}

OneShot::OneShot(OneShotHandler plain, core::stdio::AgentHandler agent, Console& console,
                 const base::Clock& clock, base::Duration sender_grace)
    : plain_(std::move(plain)),
      agent_(std::move(agent)),
      console_(console),
      clock_(clock),
      sender_grace_(sender_grace) {}

void OneShot::prepare_for(std::string_view method) const {
  if (!prepare_ || core::is_immediate_method(method)) return;
  std::call_once(prepared_, prepare_);
}

int OneShot::dispatch(std::string method, nlohmann::json params) const {
  prepare_for(method);
  return print_response(plain_(one_shot_request(std::move(method), std::move(params))), console_);
}

int OneShot::dispatch_streaming(std::string method, nlohmann::json params) const {
  prepare_for(method);
  const base::Request request = one_shot_request(std::move(method), std::move(params));
  core::chat::OutputChannel channel;
  core::chat::AgentOutcome outcome;
  {
    core::chat::OutputSender output = channel.sender();
    const core::chat::ToolRpcBroker broker(output);
    std::stop_source never_cancelled;
    outcome = agent_(request, output, never_cancelled.get_token(), broker,
                     core::kUnrestrictedProfile, core::chat::BeforeAnswer());
  }
  // Lines are kept until every sender is gone, or until the grace period
  // ends for work that the handler started and that still holds one.
  std::vector<std::string> lines;
  const base::SteadyTime deadline = base::deadline_after(clock_, sender_grace_);
  while (true) {
    auto next = channel.receive_until(clock_, deadline);
    if (next.status == base::WaitStatus::Ready) {
      lines.push_back(std::move(*next.value));
      continue;
    }
    if (next.status == base::WaitStatus::Closed) break;
    channel.close();
    while (auto left = channel.try_receive()) lines.push_back(std::move(*left));
    break;
  }
  // Sized first: the lines may hold a reply of many megabytes twice over
  // (its deltas and its whole message).
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  const int printed = text.empty() ? kExitOk : print_out(console_, text);
  // The lines say what was not stored; the status tells a script.
  return printed == kExitOk && outcome.not_stored ? kExitFailure : printed;
}

std::optional<nlohmann::json> OneShot::read_json_file_or_report(const std::string& path) const {
  auto value = read_json_file(path);
  if (value) return std::move(value).value();
  (void)console_.err("error: " + value.error() + "\n");
  return std::nullopt;
}

}  // namespace tessaron::cli
