/*
 * Turns the project list into a start plan: it finds the project, reads the dependencies of its
 * services, marks the wanted ones, then orders the whole set and keeps those marked. `all`, `walk`
 * and `wanted` share one index per service, so an entry skipped in one must be skipped in all
 * three.
 */
#include "cli/up_plan.hpp"

#include "cli/dependency_order.hpp"
#include "control/name_resolver.hpp"

namespace keldora::cli {

using control::text_at;

std::expected<UpPlan, std::string> plan_up(const Json& project_options,
                                           const std::optional<std::string>& project,
                                           const std::vector<std::string>& services,
                                           const std::string& where) {
  const auto chosen = control::resolve_project(project_options, project, where);
  if (!chosen) return std::unexpected(chosen.error());
  const Json& p = **chosen;
  std::vector<const Json*> all;
  if (const auto list = p.find("services"); list != p.end() && list->is_array()) {
    for (const auto& s : *list) {
      if (s.is_object()) all.push_back(&s);
    }
  }

  std::vector<ServiceDependencies> walk;
  for (const Json* s : all) {
    ServiceDependencies entry{.id = text_at(*s, "id"), .depends_on = {}};
    if (const auto d = s->find("dependsOn"); d != s->end() && d->is_array()) {
      for (const auto& id : *d) {
        if (id.is_string()) entry.depends_on.push_back(id.get<std::string>());
      }
    }
    walk.push_back(std::move(entry));
  }

  std::vector<bool> wanted(all.size(), services.empty());
  for (const auto& name : services) {
    const auto match = control::resolve_service(p, name);
    if (!match) return std::unexpected(match.error());
    for (size_t i = 0; i < all.size(); ++i) {
      // Compares addresses, not ids: both pointers lead into `project_options`, so naming a
      // service twice just sets the same flag again.
      if (all[i] == *match) wanted[i] = true;
    }
  }

  UpPlan plan{.project_id = text_at(p, "id"), .project_name = text_at(p, "name"), .services = {}};
  // Ordering before filtering keeps indirect dependencies: with web and db chosen, web needs api
  // and api needs db, so db still comes first though api is left out.
  for (const size_t index : dependency_order(walk)) {
    if (wanted[index]) plan.services.push_back({.id = walk[index].id});
  }
  if (plan.services.empty()) {
    return std::unexpected("project " + plan.project_id + " has no services");
  }
  return plan;
}

}  // namespace keldora::cli
