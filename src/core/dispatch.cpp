#include "core/dispatch.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/version.h"

namespace tessaron::core {
namespace {

using base::Request;
using base::Response;

constexpr std::array<std::string_view, 13> kCancellableMethods = {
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
std::optional<Response> route_area(const Request& request, const RuntimeProfile& profile,
                                   const std::optional<SecurityContext>& security,
                                   const OptionalStopToken& cancel, const AreaHandlers& areas) {
  const std::string_view method = request.method;
  const SecurityContext* context = security ? &*security : nullptr;
  // The prefixes are disjoint, so the first letter narrows the search.
  if (method.starts_with("backup.") && areas.backup) {
    if (!context) {
      return Response::err(request.id, base::kErrorFailed, "security context not available");
    }
    return areas.backup(request, *context);
  }
  if (method.starts_with("config.") && areas.config) return areas.config(request);
  if (method.starts_with("hooks.") && areas.hooks) return areas.hooks(request);
  if (method.starts_with("images.") && areas.images) return areas.images(request, cancel);
  if (method.starts_with("ocr.") && areas.ocr) return areas.ocr(request, cancel);
  if (method.starts_with("python-runtime.") && areas.python_runtime) {
    return areas.python_runtime(request);
  }
  if (method.starts_with("session.") && areas.session) {
    return areas.session(request, cancel, context, profile);
  }
  if (method.starts_with("skills.") && areas.skills) return areas.skills(request);
  if (method.starts_with("temporal.") && areas.temporal) return areas.temporal(request);
  if (method.starts_with("tool.") && areas.tool)
    return areas.tool(request, profile, cancel, context);
  if (method.starts_with("weixin.") && areas.weixin) return areas.weixin(request);
  return std::nullopt;
}

}  // namespace

bool is_streaming_method(std::string_view method) { return method.starts_with("agent."); }

bool is_cancellable_method(std::string_view method) {
  return std::find(kCancellableMethods.begin(), kCancellableMethods.end(), method) !=
         kCancellableMethods.end();
}

Response handle_with_profile(Request request, const RuntimeProfile& profile,
                             std::optional<SecurityContext> security, OptionalStopToken cancel) {
  return handle_with_profile(std::move(request), profile, std::move(security), std::move(cancel),
                             default_area_handlers());
}

Response handle_with_profile(Request request, const RuntimeProfile& profile,
                             std::optional<SecurityContext> security, OptionalStopToken cancel,
                             const AreaHandlers& areas) {
  if (!profile.allows_method(request.method)) {
    return Response::err(request.id, base::kErrorUnknownMethod,
                         "method is not allowed in cloud profile: " + request.method);
  }
  if (request.method == "ping") return Response::ok(request.id, "pong");
  if (request.method == "version") return Response::ok(request.id, base::kVersion);
  if (areas.permission && std::find(kPermissionMethods.begin(), kPermissionMethods.end(),
                                    request.method) != kPermissionMethods.end()) {
    return areas.permission(request, security ? &*security : nullptr);
  }
  if (auto answer = route_area(request, profile, security, cancel, areas)) {
    return std::move(*answer);
  }
  return unknown_method(request);
}

Response handle(Request request) {
  return handle_with_profile(std::move(request), kUnrestrictedProfile, std::nullopt, std::nullopt);
}

}  // namespace tessaron::core
