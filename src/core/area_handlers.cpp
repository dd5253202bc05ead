// The real handler of every area of the dispatcher.

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/background_threads.h"
#include "core/config_methods/config_methods.h"
#include "core/dispatch.h"
#include "core/hooks/hooks_handler.h"
#include "core/ocr_methods/ocr_methods.h"
#include "core/permission/methods.h"
#include "core/skills_handler.h"
#include "core/temporal_handler.h"
#include "core/tool_methods/tool_methods.h"
#include "core/weixin/handler.h"
#include "session/deletion.h"
#include "session/images_handler.h"
#include "session/session_handler.h"
#include "temporal/natural_time_parser.h"
#include "tools/backup/backup_handler.h"
#include "tools/python_runtime/handler.h"

namespace tessaron::core {
namespace {

using base::Request;
using base::Response;

// Session deletion tells the security context's policy engine to forget a
// deleted session's grants and auto-approve setting.
class EnginePolicy final : public session::SessionPolicy {
 public:
  explicit EnginePolicy(tools::policy::PolicyEngine& engine) : engine_(engine) {}
  void clear_session_state(const std::string& session_id) override {
    engine_.clear_session_state(session_id);
  }

 private:
  tools::policy::PolicyEngine& engine_;
};

// Runs the deletion pass that opening a store starts on a thread of its
// own: the pass walks every tombstone of the root, so it outlives the
// request that opened the store.
class ThreadExecutor final : public session::BackgroundExecutor {
 public:
  void run(std::function<void(std::stop_token)> task) override { threads_.start(std::move(task)); }
  void close() { threads_.close(); }

 private:
  base::BackgroundThreads threads_;
};

// Ending the passes of a process that never made a store builds nothing;
// one made after the end starts none. Each side sets its flag, then reads
// the other's, so at least one of them closes the executor.
std::atomic<bool> deletion_passes_made{false};
std::atomic<bool> deletion_passes_ended{false};

ThreadExecutor& deletion_pass_executor() {
  static ThreadExecutor executor;
  deletion_passes_made.store(true);
  if (deletion_passes_ended.load()) executor.close();
  return executor;
}

session::StoreServices make_store_services(RuntimeProfile profile) {
  session::StoreServices out;
  session::DeletionServices deletion;
  // A tombstone may have been recorded by a server under another profile.
  deletion.confine_scratch_to_default_root = profile.is_cloud();
  // A deletion's processor runs where the program's exit waits for it, so a
  // one-shot `session delete` ends its pass before it exits and leaves no
  // temporary of a tombstone write behind.
  deletion.spawn = [](std::function<void(std::stop_token)> task) {
    deletion_pass_executor().run(std::move(task));
  };
  out.deletion = session::deletion_factory(std::move(deletion));
  out.executor = &deletion_pass_executor();
  return out;
}

AreaHandlers make_default_area_handlers() {
  AreaHandlers areas;
  areas.backup = [](const Request& request, const SecurityContext& security) {
    if (!security.backup_sessions) {
      return Response::err(request.id, base::kErrorFailed, "security context not available");
    }
    return tools::backup::handle_backup_request(request, *security.backup_sessions);
  };
  areas.config = [](const Request& request, OptionalStopToken cancel) {
    return config_methods::handle(request, cancel.value_or(std::stop_token{}));
  };
  areas.hooks = &hooks::handle_hooks_request;
  areas.images = [](const Request& request, OptionalStopToken cancel) {
    return session::handle_images_request(request, cancel.value_or(std::stop_token{}));
  };
  areas.ocr = [](const Request& request, OptionalStopToken cancel) {
    return ocr_methods::handle(request, std::move(cancel));
  };
  areas.python_runtime = [](const Request& request) {
    return tools::python_runtime::handle_python_runtime_request(request);
  };
  areas.session = [](const Request& request, OptionalStopToken cancel,
                     const SecurityContext* security, RuntimeProfile profile) {
    session::StoreServices services = default_store_services(profile);
    // A remote caller must not have a stored message pull in an arbitrary
    // file of this machine. (Its stores stay at their default place: the
    // dispatcher refuses other roots before this runs.)
    if (profile.is_cloud()) services.allow_plain_image_paths = false;
    std::optional<EnginePolicy> policy;
    if (security && security->policy_engine) {
      services.policy = &policy.emplace(*security->policy_engine);
    }
    return session::handle_session_request(request, cancel.value_or(std::stop_token{}), services);
  };
  areas.skills = &handle_skills_request;
  areas.temporal = [](const Request& request) {
    if (request.method != "temporal.resolve") {
      return Response::err(request.id, base::kErrorUnknownMethod,
                           "unknown temporal method: " + request.method);
    }
    return handle_temporal_resolve(request, temporal::default_time_parser());
  };
  areas.tool = [](Request request, RuntimeProfile profile, OptionalStopToken cancel,
                  const SecurityContext* security, AnswerOnce* answer) {
    return tool_methods::handle_with_profile(std::move(request), profile, std::move(cancel),
                                             security, tool_methods::default_tool_services(),
                                             answer);
  };
  areas.weixin = [](const Request& request, OptionalStopToken cancel) {
    return weixin::handle_weixin_request(request, cancel.value_or(std::stop_token{}));
  };
  areas.permission = [](const Request& request, const SecurityContext* security) {
    return permission::handle_permission_request(
        request, security ? security->policy_engine.get() : nullptr,
        security ? security->permission_broker.get() : nullptr);
  };
  return areas;
}

}  // namespace

const session::StoreServices& default_store_services(RuntimeProfile profile) {
  static const session::StoreServices unrestricted = make_store_services(kUnrestrictedProfile);
  static const session::StoreServices cloud = make_store_services(kCloudProfile);
  return profile.is_cloud() ? cloud : unrestricted;
}

void end_store_passes() {
  deletion_passes_ended.store(true);
  if (deletion_passes_made.load()) deletion_pass_executor().close();
}

const AreaHandlers& default_area_handlers() {
  static const AreaHandlers areas = make_default_area_handlers();
  return areas;
}

}  // namespace tessaron::core
