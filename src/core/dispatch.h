#pragma once

// The dispatcher of every non-streaming request: one Request in, one
// Response out. It asks the runtime profile first, then routes by exact
// method name ("ping", "version", the five "permission." methods) and then
// by area prefix ("backup.", "config.", "hooks.", "images.", "ocr.",
// "python-runtime.", "session.", "skills.", "temporal.", "tool.",
// "weixin."). Matching is exact and case-sensitive; a bare prefix ("ocr.")
// enters its area. Anything else is -1 "unknown method: {method}".
//
//   auto response = core::handle_with_profile(std::move(request), profile,
//                                             security, token);

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/protocol.h"
#include "core/answer_once.h"
#include "core/runtime_profile.h"
#include "core/security_context.h"

namespace tessaron::session {
struct StoreServices;
}

namespace tessaron::core {

using OptionalStopToken = std::optional<std::stop_token>;

// True exactly when `method` begins with "agent." (the bare "agent."
// included): the stdio server hands such requests to the streaming task.
bool is_streaming_method(std::string_view method);

// True for exactly these names (exact, case-sensitive): "ocr.check",
// "ocr.install", "ocr.recognize", "images.save",
// "images.delete-conversation", "tool.execute", "session.append",
// "session.append-all", "session.delete", "session.edit-message",
// "session.delete-message", "session.delete-intent",
// "session.save-compaction", the four that wait on the WeChat gateway:
// "weixin.poll-live-once", "weixin.send-text-live",
// "weixin.send-media-live", "weixin.get-upload-url-live", and the sixteen
// "config." methods that read or write the configuration file, which may
// wait for another process's lock on it (all but "config.path" and
// "config.get-default-system-prompt"). The stdio server makes a
// cancellation token only for these.
bool is_cancellable_method(std::string_view method);

// True for exactly "ping" and "version": answered at once, without I/O or
// waiting, so the stdio server answers them on its reading thread instead of
// handing them to a request thread.
bool is_immediate_method(std::string_view method);

// The handler of each area, with what the dispatcher hands it. The routing
// seam: production uses default_area_handlers(); tests put recording
// handlers in. An empty member leaves its area out: its names are then
// answered like any unknown method.
struct AreaHandlers {
  // "backup.": called only with a security context (without one the
  // dispatcher answers -3 "security context not available").
  std::function<base::Response(const base::Request&, const SecurityContext&)> backup;
  std::function<base::Response(const base::Request&, OptionalStopToken)> config;
  std::function<base::Response(const base::Request&)> hooks;
  std::function<base::Response(const base::Request&, OptionalStopToken)> images;
  std::function<base::Response(const base::Request&, OptionalStopToken)> ocr;
  std::function<base::Response(const base::Request&)> python_runtime;
  // The profile decides how the request's stores treat image references
  // (no plain file paths under the cloud profile).
  std::function<base::Response(const base::Request&, OptionalStopToken, const SecurityContext*,
                               RuntimeProfile)>
      session;
  std::function<base::Response(const base::Request&)> skills;
  std::function<base::Response(const base::Request&)> temporal;
  // With the request's one answer, where its cancel may answer it from
  // outside the handler's thread (see AnswerOnce), else null. Handed the
  // request itself: what the call holds of it (a write's content) is its
  // only copy.
  std::function<base::Response(base::Request, RuntimeProfile, OptionalStopToken,
                               const SecurityContext*, AnswerOnce*)>
      tool;
  std::function<base::Response(const base::Request&, OptionalStopToken)> weixin;
  // The five exact "permission." names ("permission.respond",
  // "permission.set_hold", "permission.set_yolo_mode",
  // "permission.get_yolo_mode", "permission.grant_session"), with the
  // security context or null.
  std::function<base::Response(const base::Request&, const SecurityContext*)> permission;
};

// The real handler of every area, built once on first use and never
// changed afterwards.
const AreaHandlers& default_area_handlers();

// The services every session store of this process is opened with under
// `profile` (the deletion seam and the runner of its background passes),
// shared by the "session." area and the chat requests. Under the cloud
// profile a deletion removes scratch directories only inside the default
// scratch root. Built on first use.
const session::StoreServices& default_store_services(RuntimeProfile profile);

// Stops the deletion passes that opening those stores started (each before
// its next tombstone), waits for them, and starts none afterwards (a later
// pass, or any listing, resumes the deletions). For a process about to end,
// so that no pass is still running at its exit. Thread-safe.
void end_store_passes();

// Answers one request; never fails the caller: every outcome, refusals
// included, is a Response carrying the request's id. In order:
//   1. a method the profile refuses: -1 "method is not allowed in cloud
//      profile: {method}";
//   2. "ping" -> "pong", "version" -> the program's version;
//   3. params whose path parameters break a rule of path_param_refusal
//      (core/path_params.h): -2 with its text, before any handler runs;
//   4. the five permission methods;
//   5. the area prefixes; "backup." without a context: -3 "security
//      context not available";
//   6. anything else (other "permission." names, "agent." names,
//      "request.cancel", ...): -1 "unknown method: {method}".
// `cancel` and `answer` are only handed on: `answer`, when given, is the
// request's one answer, through which a cancel may answer it from outside
// the handler's thread (the handler's own answer is then dropped by it).
// Blocks until the area's handler answers; thread-safe: any number of
// calls may run at once.
base::Response handle_with_profile(base::Request request, const RuntimeProfile& profile,
                                   std::optional<SecurityContext> security,
                                   OptionalStopToken cancel, AnswerOnce* answer = nullptr);
base::Response handle_with_profile(base::Request request, const RuntimeProfile& profile,
                                   std::optional<SecurityContext> security,
                                   OptionalStopToken cancel, const AreaHandlers& areas,
                                   AnswerOnce* answer = nullptr);

// handle_with_profile with the unrestricted profile, no security context
// and no cancellation token (the one-shot command road).
base::Response handle(base::Request request);

}  // namespace tessaron::core
