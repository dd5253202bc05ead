/*
 * Routes a skills request by its exact method name to a handler that turns the params into search
 * options, queries the skill lookup and wraps the resulting JSON in a response under the request's
 * id.
 */
#include "core/skills_handler.h"

#include <nlohmann/json.hpp>

#include "skills/discovery.h"
#include "skills/skill_json.h"

namespace tessaron::core {
namespace {

using base::Request;
using base::Response;

Response discover(const Request& request) {
  const std::vector<skills::Skill> found =
      skills::discover_skill_summaries(skills::resolve_options(request.params));
  nlohmann::json list = nlohmann::json::array();
  for (const skills::Skill& skill : found) list.push_back(skills::skill_summary_json(skill));
  // Counted from `found`, because `list` is already moved from here; two skills give two summaries
  // and a total of 2.
  return Response::ok(request.id,
                      nlohmann::json{{"skills", std::move(list)}, {"total", found.size()}});
}

Response get(const Request& request) {
  const std::optional<std::string> name = base::string_param(request, "name");
  // Checked before the lookup, so a request without a name searches nothing.
  if (!name) return Response::err(request.id, base::kErrorInvalidRequest, "missing params.name");
  // Resolves the places as discover() does, so equal params search the same ones.
  const std::optional<skills::Skill> skill =
      skills::get_skill(skills::resolve_options(request.params), *name);
  if (!skill) {
    return Response::err(request.id, base::kErrorInvalidRequest, "skill not found: " + *name);
  }
  return Response::ok(request.id, skills::skill_detail_json(*skill));
}

}  // namespace

Response handle_skills_request(const Request& request) {
  if (request.method == "skills.discover") return discover(request);
  if (request.method == "skills.get") return get(request);
  return Response::err(request.id, base::kErrorUnknownMethod,
                       "unknown skills method: " + request.method);
}

}  // namespace tessaron::core
