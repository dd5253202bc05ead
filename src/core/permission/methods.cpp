/*
 * Turns the params of one request into a call on the prompt broker or the policy engine and wraps
 * the outcome as a reply. The dispatcher at the end picks a handler by method name. Four handlers
 * read their params through one shared record reader; the answer to a prompt goes through the
 * broker's own reader, since the shared one knows only required members. Each handler finishes its
 * checks before it touches the service. Nothing is kept here between calls.
 */
#include "core/permission/methods.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_errors.h"

namespace tessaron::core::permission {
namespace {

using base::Response;
using tools::policy::PolicyDecisionKind;

constexpr std::string_view kNoBroker = "permission broker not available";
constexpr std::string_view kNoContext = "security context not available";

Response invalid(const base::Request& request, std::string message) {
  return Response::err(request.id, base::kErrorInvalidRequest, std::move(message));
}

// The members of a params record: each either a string or a boolean.
enum class FieldKind { String, Bool };
// The name is a view, so its text must outlive the read; the handlers pass string literals.
struct Field {
  std::string_view name;
  FieldKind kind;
};

// A params record of required members read as a record reader does: the
// value must be an object; the present members are read in key order, then
// the first missing one (in declaration order) fails. Other keys are
// ignored. On success the values come in field order.
base::Result<std::vector<nlohmann::json>> read_record(const nlohmann::json& value,
                                                      std::string_view record,
                                                      std::initializer_list<Field> fields) {
  if (!value.is_object()) {
    return base::Err(base::invalid_type_of(value, "struct " + std::string(record)));
  }
  // Pointers are sorted instead of the fields, so `fields` keeps its declaration order for the
  // second pass.
  std::vector<const Field*> by_key;
  for (const auto& f : fields) by_key.push_back(&f);
  std::sort(by_key.begin(), by_key.end(),
            [](const Field* a, const Field* b) { return a->name < b->name; });
  // A wrong type is reported ahead of a missing member: {"held":"x"} fails on the type of "held",
  // although "request_id" is missing too. With both members of a wrong type, "held" fails first,
  // as it sorts before "request_id".
  for (const Field* f : by_key) {
    const nlohmann::json* member = base::find_member(value, f->name);
    if (member == nullptr) continue;
    if (f->kind == FieldKind::String) {
      if (auto r = base::read_string(*member); !r) return base::Err(std::move(r.error()));
    } else if (auto r = base::read_bool(*member); !r) {
      return base::Err(std::move(r.error()));
    }
  }
  std::vector<nlohmann::json> out;
  // Every member that is present has passed its type check by now, so this pass can fail only on
  // absence. The handlers rely on this when they call get<>() on the values without checking
  // again.
  for (const auto& f : fields) {
    const nlohmann::json* member = base::find_member(value, f.name);
    if (member == nullptr) return base::Err(base::missing_field(f.name));
    out.push_back(*member);
  }
  return out;
}

// The checks every method makes first: the service (-3 with `no_service`),
// then params present (-2 "missing params"). Nothing when both pass.
std::optional<Response> refuse_early(const base::Request& request, bool has_service,
                                     std::string_view no_service) {
  if (!has_service) return Response::err(request.id, base::kErrorFailed, std::string(no_service));
  // Later code dereferences `request.params` on the strength of this check. An empty object passes
  // here and fails afterwards as a missing field.
  if (!request.params || request.params->is_null()) return invalid(request, "missing params");
  return std::nullopt;
}

// refuse_early, then the params record (read_record), whose failure is -2
// with `error_prefix` before the reader's text.
base::Result<std::vector<nlohmann::json>, Response> read_params(
    const base::Request& request, bool has_service, std::string_view no_service,
    std::string_view error_prefix, std::string_view record, std::initializer_list<Field> fields) {
  if (auto refused = refuse_early(request, has_service, no_service)) {
    return base::Err(std::move(*refused));
  }
  auto values = read_record(*request.params, record, fields);
  if (!values) return base::Err(invalid(request, std::string(error_prefix) + values.error()));
  return std::move(*values);
}

}  // namespace

Response handle_respond(const base::Request& request, PermissionBroker* broker) {
  if (auto refused = refuse_early(request, broker != nullptr, kNoBroker)) return *refused;
  auto response = permission_response_from_json(*request.params);
  if (!response) return invalid(request, "invalid permission response: " + response.error());
  // The broker gets one of two words from here, whatever the host sent: "Allow" with a capital
  // becomes "deny".
  response->decision = std::string(to_text(parse_decision(response->decision)));
  // An unknown scope does not refuse the answer: "allow" with scope "forever" goes on as an allow
  // without scope, which lets the one call run and grants nothing for the session.
  if (response->scope && *response->scope != "session" && *response->scope != "once") {
    response->scope.reset();
  }
  // The id is copied first because the call below moves the whole response, its request_id
  // included; a reference into it could be read after the move.
  const std::string id = response->request_id;
  // An id that is no longer pending is no error: the reply is still ok, with "resolved" false.
  const bool resolved = broker->resolve(id, std::move(*response));
  return Response::ok(request.id, nlohmann::json{{"resolved", resolved}});
}

Response handle_set_hold(const base::Request& request, PermissionBroker* broker) {
  auto p = read_params(request, broker != nullptr, kNoBroker,
                       "invalid permission hold params: ", "PermissionHoldParams",
                       {{"request_id", FieldKind::String}, {"held", FieldKind::Bool}});
  if (!p) return std::move(p.error());
  // Values are taken by position, so the indexes must follow the field list above: 0 is
  // "request_id", 1 is "held".
  const bool updated = broker->set_hold((*p)[0].get<std::string>(), (*p)[1].get<bool>());
  return Response::ok(request.id, nlohmann::json{{"updated", updated}});
}

Response handle_set_yolo_mode(const base::Request& request, tools::policy::PolicyEngine* engine) {
  auto p =
      read_params(request, engine != nullptr, kNoContext, "invalid params: ", "SetYoloModeParams",
                  {{"session_id", FieldKind::String}, {"enabled", FieldKind::Bool}});
  if (!p) return std::move(p.error());
  const bool enabled = (*p)[1].get<bool>();
  engine->set_yolo_mode((*p)[0].get<std::string>(), enabled);
  return Response::ok(request.id, nlohmann::json{{"enabled", enabled}});
}

Response handle_get_yolo_mode(const base::Request& request,
                              const tools::policy::PolicyEngine* engine) {
  auto p =
      read_params(request, engine != nullptr, kNoContext, "invalid params: ", "GetYoloModeParams",
                  {{"session_id", FieldKind::String}});
  if (!p) return std::move(p.error());
  const bool enabled = engine->is_yolo_mode((*p)[0].get<std::string>());
  return Response::ok(request.id, nlohmann::json{{"enabled", enabled}});
}

Response handle_grant_session(const base::Request& request, tools::policy::PolicyEngine* engine) {
  auto p =
      read_params(request, engine != nullptr, kNoContext, "invalid params: ", "GrantSessionParams",
                  {{"session_id", FieldKind::String},
                   {"subject", FieldKind::String},
                   {"pattern", FieldKind::String}});
  if (!p) return std::move(p.error());
  // All three values are strings, so a changed field order would still compile and run but grant
  // under the wrong session, subject or pattern. The kind is fixed here; the params cannot choose
  // another.
  engine->grant_session((*p)[0].get<std::string>(), (*p)[1].get<std::string>(),
                        (*p)[2].get<std::string>(), PolicyDecisionKind::Allow);
  return Response::ok(request.id, nlohmann::json{{"granted", true}});
}

// Keep these names in step with handle_permission_request: a name added only here would be
// answered there as an unknown method.
bool is_permission_method(std::string_view method) {
  return method == "permission.respond" || method == "permission.set_hold" ||
         method == "permission.set_yolo_mode" || method == "permission.get_yolo_mode" ||
         method == "permission.grant_session";
}

Response handle_permission_request(const base::Request& request,
                                   tools::policy::PolicyEngine* engine, PermissionBroker* broker) {
  const std::string_view method = request.method;
  if (method == "permission.respond") return handle_respond(request, broker);
  if (method == "permission.set_hold") return handle_set_hold(request, broker);
  if (method == "permission.set_yolo_mode") return handle_set_yolo_mode(request, engine);
  if (method == "permission.get_yolo_mode") return handle_get_yolo_mode(request, engine);
  if (method == "permission.grant_session") return handle_grant_session(request, engine);
  // No service or params are checked on this path, so an unknown name gets this error even when
  // both pointers are null.
  return Response::err(request.id, base::kErrorUnknownMethod, "unknown method: " + request.method);
}

}  // namespace tessaron::core::permission
