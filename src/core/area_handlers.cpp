// The real handler of every area of the dispatcher.

#include <utility>

#include "core/config_methods/config_methods.h"
#include "core/dispatch.h"
#include "core/hooks/hooks_handler.h"
#include "core/skills_handler.h"
#include "core/temporal_handler.h"
#include "session/images_handler.h"
#include "temporal/natural_time_parser.h"
#include "tools/backup/backup_handler.h"

namespace tessaron::core {
namespace {

using base::Request;
using base::Response;

AreaHandlers make_default_area_handlers() {
  AreaHandlers areas;
  areas.backup = [](const Request& request, const SecurityContext& security) {
    if (!security.backup_sessions) {
      return Response::err(request.id, base::kErrorFailed, "security context not available");
    }
    return tools::backup::handle_backup_request(request, *security.backup_sessions);
  };
  areas.config = &config_methods::handle;
  areas.hooks = &hooks::handle_hooks_request;
  areas.images = [](const Request& request, OptionalStopToken cancel) {
    return session::handle_images_request(request, cancel.value_or(std::stop_token{}));
  };
  areas.skills = &handle_skills_request;
  areas.temporal = [](const Request& request) {
    if (request.method != "temporal.resolve") {
      return Response::err(request.id, base::kErrorUnknownMethod,
                           "unknown temporal method: " + request.method);
    }
    return handle_temporal_resolve(request, temporal::default_time_parser());
  };
  return areas;
}

}  // namespace

const AreaHandlers& default_area_handlers() {
  static const AreaHandlers areas = make_default_area_handlers();
  return areas;
}

}  // namespace tessaron::core
