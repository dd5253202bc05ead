/*
 * Translates checkpoint requests into calls on a workspace's backup manager and their results into
 * JSON answers. handle_backup_request picks a handler by method name; the handler checks the
 * parameters, gets the manager from the sessions, runs the operation and builds the response.
 * Failures of the manager are answered as errors and, for the most part, logged as warnings as
 * well. Optional members are added to an answer only when they have something to tell.
 */
#include "tools/backup/backup_handler.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/log.h"
#include "tools/backup/backup_log.h"

namespace tessaron::tools::backup {
namespace {

using base::Request;
using base::Response;
using base::string_param;

// Exists only after every check in turn_params has passed, so the handlers use both fields without
// testing them again.
struct TurnParams {
  std::string turn_id;
  std::string workspace;
};

// The params of begin-turn and rollback, or the error response.
std::optional<TurnParams> turn_params(const Request& request, std::optional<Response>& error) {
  // The checks run from the outside in, and the first that fails decides the message: a request
  // lacking both members is told about turn_id only.
  if (!request.params) {
    error = Response::err(request.id, base::kErrorInvalidRequest, "missing params");
    return std::nullopt;
  }
  std::optional<std::string> turn_id = string_param(request, "turn_id");
  if (!turn_id) {
    error = Response::err(request.id, base::kErrorInvalidRequest, "missing params.turn_id");
    return std::nullopt;
  }
  std::optional<std::string> workspace = string_param(request, "workspace");
  if (!workspace) {
    error = Response::err(request.id, base::kErrorInvalidRequest, "missing params.workspace");
    return std::nullopt;
  }
  // The id becomes part of a directory name.
  if (!is_valid_turn_id(*turn_id)) {
    // Refused here, before any session is looked up or created for the workspace.
    error = Response::err(request.id, base::kErrorInvalidRequest, "invalid params.turn_id");
    return std::nullopt;
  }
  return TurnParams{std::move(*turn_id), std::move(*workspace)};
}

nlohmann::json path_list(const std::vector<std::filesystem::path>& paths) {
  // Made an array explicitly: a default json value is null, and an empty list would then be
  // answered as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(path_text(path));
  return list;
}

nlohmann::json moved_aside_list(const std::vector<MovedAside>& moved_aside) {
  nlohmann::json moved = nlohmann::json::array();
  for (const MovedAside& entry : moved_aside) {
    // The inner pairs make one object for each entry, with "path" and "to" as its keys.
    moved.push_back({{"path", path_text(entry.path)}, {"to", path_text(entry.to)}});
  }
  return moved;
}

}  // namespace

Response handle_begin_turn(const Request& request, BackupSessions& sessions) {
  std::optional<Response> error;
  const auto params = turn_params(request, error);
  // turn_params sets error on each path that returns none, so there is a response to move out
  // here. A new check added there must keep to this.
  if (!params) return std::move(*error);
  // The shared pointer is held for the whole call, so the manager outlives this request even if
  // the sessions let go of it meanwhile.
  const std::shared_ptr<BackupManager> manager = sessions.ensure_current(params->workspace);
  if (manager == nullptr) {
    return Response::err(request.id, base::kErrorFailed, "failed to initialize backup manager");
  }
  // The workspace is gone: a turn begun now could record nothing.
  if (auto current = manager->check_current(); !current) {
    base::log::warn(kLogTarget, "backup: begin-turn refused",
                    {{"turn_id", params->turn_id}, {"error", current.error().text}});
    // The host gets the same answer as when no manager could be made; the actual reason is found
    // only in the log.
    return Response::err(request.id, base::kErrorFailed, "failed to initialize backup manager");
  }
  auto begun = manager->begin_turn(params->turn_id);
  if (!begun) {
    // Every failure of begin_turn is answered as a bad id, and its own text is neither sent nor
    // logged.
    return Response::err(request.id, base::kErrorInvalidRequest, "invalid params.turn_id");
  }
  base::log::info(kLogTarget, "backup: turn started", {{"turn_id", params->turn_id}});
  // What a stopped rollback left and never answered is told here.
  nlohmann::json answer{{"ok", true}};
  // Each member is left out when empty, so after an ordinary start the answer is just {"ok":
  // true}.
  if (!begun->moved_aside.empty()) answer["moved_aside"] = moved_aside_list(begun->moved_aside);
  if (!begun->removed.empty()) answer["removed"] = path_list(begun->removed);
  if (!begun->notices.empty()) answer["notices"] = begun->notices;
  return Response::ok(request.id, std::move(answer));
}

Response handle_list_turns(const Request& request, BackupSessions& sessions) {
  // The answer for every case in which there is nothing to list; a missing workspace or session is
  // no error here, unlike in the other two handlers.
  const nlohmann::json none = {{"turns", nlohmann::json::array()}};
  const std::optional<std::string> workspace = string_param(request, "workspace");
  if (!workspace) return Response::ok(request.id, none);
  // find rather than ensure: asking for a list must not create a session as a side effect.
  const std::shared_ptr<BackupManager> manager = sessions.find(*workspace);
  if (manager == nullptr) return Response::ok(request.id, none);
  auto turns = manager->list_turns();
  // A listing that failed is kept apart from an empty one, so the host does not take an unreadable
  // store for one without turns.
  if (!turns) {
    base::log::warn(kLogTarget, "backup: list-turns failed", {{"error", turns.error().text}});
    return Response::err(request.id, base::kErrorFailed,
                         "list-turns failed: " + turns.error().text);
  }
  nlohmann::json result{{"turns", *turns}};
  // Asked for only after the listing has succeeded; the list is fetched once, tested and then
  // moved into the answer.
  if (std::vector<std::string> incomplete = manager->incomplete_turns(); !incomplete.empty()) {
    result["incomplete_turns"] = std::move(incomplete);
  }
  return Response::ok(request.id, std::move(result));
}

Response handle_rollback(const Request& request, BackupSessions& sessions) {
  std::optional<Response> error;
  const auto params = turn_params(request, error);
  if (!params) return std::move(*error);
  // Uses ensure, not the ensure_current of begin-turn: a rollback concerns the directory the
  // session was recorded for. Should the path lead elsewhere by now, restore_to_turn fails and
  // that is answered below.
  const std::shared_ptr<BackupManager> manager = sessions.ensure(params->workspace);
  if (manager == nullptr) {
    return Response::err(request.id, base::kErrorFailed, "no backup session active");
  }
  auto restored = manager->restore_to_turn(params->turn_id);
  if (!restored) {
    base::log::warn(kLogTarget, "backup: rollback failed",
                    {{"turn_id", params->turn_id}, {"error", restored.error().text}});
    return Response::err(request.id, base::kErrorFailed,
                         "rollback failed: " + restored.error().text);
  }
  const RestoreResult& result = *restored;
  // The log gets counts only, as text; the full lists of paths and turns go into the answer.
  std::vector<base::log::Field> fields{
      {"turn_id", params->turn_id},
      {"restored", std::to_string(result.restored.size())},
      {"removed", std::to_string(result.removed.size())},
      {"rolled_back", std::to_string(result.rolled_back_turns.size())}};
  // Counts that would be zero are left out here, while the three above are logged even at zero.
  if (!result.incomplete_turns.empty()) {
    fields.push_back({"incomplete", std::to_string(result.incomplete_turns.size())});
  }
  if (!result.moved_aside.empty()) {
    fields.push_back({"moved_aside", std::to_string(result.moved_aside.size())});
  }
  base::log::info(kLogTarget, "backup: rollback complete", std::move(fields));
  // These three members are present even when empty, so the host can read them without a test;
  // those added below it must look for first.
  nlohmann::json answer{{"removed", path_list(result.removed)},
                        {"restored", path_list(result.restored)},
                        {"rolled_back_turns", result.rolled_back_turns}};
  if (!result.incomplete_turns.empty()) answer["incomplete_turns"] = result.incomplete_turns;
  if (!result.notices.empty()) answer["notices"] = result.notices;
  if (!result.moved_aside.empty()) answer["moved_aside"] = moved_aside_list(result.moved_aside);
  return Response::ok(request.id, std::move(answer));
}

Response handle_backup_request(const Request& request, BackupSessions& sessions) {
  // Whatever the handlers throw as a std::exception becomes a failed response with the exception's
  // text, so the host still gets an answer carrying its request id.
  try {
    if (request.method == "backup.begin-turn") return handle_begin_turn(request, sessions);
    if (request.method == "backup.list-turns") return handle_list_turns(request, sessions);
    if (request.method == "backup.rollback") return handle_rollback(request, sessions);
    // Reached when no name matched exactly; the comparison minds case and accepts no prefix, so
    // "backup.rollback2" ends here.
    return Response::err(request.id, base::kErrorUnknownMethod,
                         "unknown backup method: " + request.method);
  } catch (const std::exception& e) {
    return Response::err(request.id, base::kErrorFailed, e.what());
  }
}

}  // namespace tessaron::tools::backup
