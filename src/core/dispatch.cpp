/*
 * Turns one request into one response by passing it through a fixed series of checks, each of
 * which either answers or lets it go on. The public entry points differ only in what they supply
 * and all meet in dispatch, which asks the profile, answers the two built-in methods, checks path
 * parameters and then looks for a handler. route_area picks an area by prefix and reports no match
 * as nullopt, which dispatch turns into the unknown-method error. The request travels by rvalue
 * reference and is moved from only when the tool handler takes it, so the error path can still
 * read its id and method. No mutable state is kept here; the name tables are constants.
 */
#include "core/dispatch.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/version.h"
#include "core/path_params.h"

namespace tessaron::core {
namespace {

using base::Request;
using base::Response;

// The array size must equal the number of names. With too few names the spare entries become empty
// views, and is_cancellable_method("") would return true; with too many the code does not compile.
constexpr std::array<std::string_view, 33> kCancellableMethods = {
    "ocr.check",
    "ocr.install",
    "ocr.recognize",
    "images.save",
    "images.delete-conversation",
    "tool.execute",
    "session.append",
    "session.append-all",
    "session.delete",
    "session.edit-message",
    "session.delete-message",
    "session.delete-intent",
    "session.save-compaction",
    // Each waits on the gateway, the long poll for minutes.
    "weixin.poll-live-once",
    "weixin.send-text-live",
    "weixin.send-media-live",
    "weixin.get-upload-url-live",
    // Each may wait for another process's lock on the configuration file.
    "config.load",
    "config.save",
    "config.get-default",
    "config.set-default",
    "config.get-provider",
    "config.add-provider",
    "config.edit-provider",
    "config.remove-provider",
    "config.get-language",
    "config.set-language",
    "config.get-system-prompt",
    "config.set-system-prompt",
    "config.get-skills-root",
    "config.set-skills-root",
    "config.get-channel",
    "config.set-channel",
};

constexpr std::array<std::string_view, 5> kPermissionMethods = {
    "permission.respond",       "permission.set_hold",      "permission.set_yolo_mode",
    "permission.get_yolo_mode", "permission.grant_session",
};

Response unknown_method(const Request& request) {
  return Response::err(request.id, base::kErrorUnknownMethod, "unknown method: " + request.method);
}

// The area of `method` and the arguments it is handed; nullopt when no area
// prefix matches or the area is left out.
// The request is taken only by the area that answers it (nothing taken
// where none does): a tool call's arguments, a write's content among them,
// move on with it uncopied.
std::optional<Response> route_area(Request&& request, const RuntimeProfile& profile,
                                   const SecurityContext* context, const OptionalStopToken& cancel,
                                   const AreaHandlers& areas, AnswerOnce* answer) {
  // A view into the request's own string, so it is valid only until the request is moved from. The
  // tool branch does that and returns at once.
  const std::string_view method = request.method;
  // front() on an empty view is undefined, so an empty name must leave before the switch.
  if (method.empty()) return std::nullopt;
  // The prefixes are disjoint, so the first letter narrows the search.
  switch (method.front()) {
    case 'b':
      if (method.starts_with("backup.") && areas.backup) {
        // Tested only once the prefix and the handler match, so with no backup handler set the
        // answer is the unknown-method error even when the context is missing too.
        if (!context) {
          return Response::err(request.id, base::kErrorFailed, "security context not available");
        }
        return areas.backup(request, *context);
      }
      break;
    case 'c':
      if (method.starts_with("config.") && areas.config) return areas.config(request, cancel);
      break;
    case 'h':
      if (method.starts_with("hooks.") && areas.hooks) return areas.hooks(request);
      break;
    case 'i':
      if (method.starts_with("images.") && areas.images) return areas.images(request, cancel);
      break;
    case 'o':
      if (method.starts_with("ocr.") && areas.ocr) return areas.ocr(request, cancel);
      break;
    case 'p':
      if (method.starts_with("python-runtime.") && areas.python_runtime) {
        return areas.python_runtime(request);
      }
      break;
    case 's':
      if (method.starts_with("session.") && areas.session) {
        return areas.session(request, cancel, context, profile);
      }
      if (method.starts_with("skills.") && areas.skills) return areas.skills(request);
      break;
    case 't':
      if (method.starts_with("temporal.") && areas.temporal) return areas.temporal(request);
      if (method.starts_with("tool.") && areas.tool) {
        // The handler takes its request by value, so this move empties the caller's object.
        // Nothing after this call may read request or method.
        return areas.tool(std::move(request), profile, cancel, context, answer);
      }
      break;
    case 'w':
      if (method.starts_with("weixin.") && areas.weixin) return areas.weixin(request, cancel);
      break;
    default:
      break;
  }
  return std::nullopt;
}

Response dispatch(Request&& request, const RuntimeProfile& profile, const SecurityContext* context,
                  const OptionalStopToken& cancel, const AreaHandlers& areas, AnswerOnce* answer) {
  // Comes before the built-in names, so a profile that refuses "ping" gets the refusal, not
  // "pong".
  if (!profile.allows_method(request.method)) {
    return Response::err(request.id, base::kErrorUnknownMethod,
                         "method is not allowed in cloud profile: " + request.method);
  }
  if (request.method == "ping") return Response::ok(request.id, "pong");
  if (request.method == "version") return Response::ok(request.id, base::kVersion);
  if (auto refusal = path_param_refusal(request, profile)) {
    return Response::err(request.id, base::kErrorInvalidRequest, std::move(*refusal));
  }
  // A name outside the table, such as "permission.other", falls through to route_area, where the
  // 'p' case tests only "python-runtime.", and so ends as unknown.
  if (areas.permission && request.method.starts_with("permission.") &&
      std::find(kPermissionMethods.begin(), kPermissionMethods.end(), request.method) !=
          kPermissionMethods.end()) {
    return areas.permission(request, context);
  }
  // Taken by an area only where one answers it.
  if (auto routed = route_area(std::move(request), profile, context, cancel, areas, answer)) {
    return std::move(*routed);
  }
  // Reached only when route_area returned nullopt, and none of those paths moves from the request,
  // so its id and method are still intact.
  return unknown_method(request);
}

}  // namespace

bool is_streaming_method(std::string_view method) { return method.starts_with("agent."); }

bool is_cancellable_method(std::string_view method) {
  return std::find(kCancellableMethods.begin(), kCancellableMethods.end(), method) !=
         kCancellableMethods.end();
}

bool is_immediate_method(std::string_view method) {
  return method == "ping" || method == "version";
}

// The context pointer handed on points into this call's own parameter, so it is valid only until
// dispatch returns; a handler must not keep it for later work.
Response handle_with_profile(Request request, const RuntimeProfile& profile,
                             std::optional<SecurityContext> security, OptionalStopToken cancel,
                             AnswerOnce* answer) {
  return dispatch(std::move(request), profile, security ? &*security : nullptr, cancel,
                  default_area_handlers(), answer);
}

Response handle_with_profile(Request request, const RuntimeProfile& profile,
                             std::optional<SecurityContext> security, OptionalStopToken cancel,
                             const AreaHandlers& areas, AnswerOnce* answer) {
  return dispatch(std::move(request), profile, security ? &*security : nullptr, cancel, areas,
                  answer);
}

// With a null context, a "backup." request that reaches its handler's branch gets the
// missing-context error.
Response handle(Request request) {
  return dispatch(std::move(request), kUnrestrictedProfile, nullptr, std::nullopt,
                  default_area_handlers(), nullptr);
}

}  // namespace tessaron::core
