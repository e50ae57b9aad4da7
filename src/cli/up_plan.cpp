#include "cli/up_plan.hpp"

#include <algorithm>
#include <cctype>

#include "cli/dependency_order.hpp"

namespace keldora::cli {
namespace {

std::string text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string project_list(const std::vector<const Json*>& projects) {
  std::string text;
  for (const Json* p : projects) {
    text += "\n  " + text_of(*p, "id");
    if (const std::string name = text_of(*p, "name"); name != text_of(*p, "id")) {
      text += "  (" + name + ")";
    }
  }
  return text;
}

std::expected<const Json*, std::string> choose_project(const std::vector<const Json*>& projects,
                                                       const std::optional<std::string>& wanted,
                                                       const std::string& where) {
  if (!wanted) {
    if (projects.size() == 1) return projects.front();
    if (projects.empty()) return std::unexpected("there are no projects in " + where);
    return std::unexpected("there are several projects in " + where +
                           "; name one:" + project_list(projects));
  }
  for (const Json* p : projects) {
    if (text_of(*p, "id") == *wanted) return p;
  }
  std::vector<const Json*> named;
  for (const Json* p : projects) {
    if (text_of(*p, "name") == *wanted) named.push_back(p);
  }
  if (named.empty()) {
    for (const Json* p : projects) {
      if (same_ignoring_case(text_of(*p, "name"), *wanted)) named.push_back(p);
    }
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    return std::unexpected(
        "no project \"" + *wanted + "\" in " + where +
        (projects.empty() ? std::string() : "; projects:" + project_list(projects)));
  }
  return std::unexpected("several projects are named \"" + *wanted +
                         "\"; name one by id:" + project_list(named));
}

std::string service_list(const Json& services) {
  std::string text;
  for (const auto& s : services) {
    text += ' ';
    text += text_of(s, "id");
  }
  return text.empty() ? " none" : text;
}

}  // namespace

std::expected<UpPlan, std::string> plan_up(const Json& project_options,
                                           const std::optional<std::string>& project,
                                           const std::vector<std::string>& services,
                                           const std::string& where) {
  std::vector<const Json*> projects;
  if (project_options.is_array()) {
    for (const auto& option : project_options) {
      if (option.contains("project") && option["project"].is_object()) {
        projects.push_back(&option["project"]);
      }
    }
  }
  const auto chosen = choose_project(projects, project, where);
  if (!chosen) return std::unexpected(chosen.error());
  const Json& p = **chosen;
  const Json all =
      p.contains("services") && p["services"].is_array() ? p["services"] : Json::array();

  std::vector<ServiceDependencies> walk;
  for (const auto& s : all) {
    ServiceDependencies entry{.id = text_of(s, "id"), .depends_on = {}};
    if (s.contains("dependsOn") && s["dependsOn"].is_array()) {
      for (const auto& d : s["dependsOn"]) {
        if (d.is_string()) entry.depends_on.push_back(d.get<std::string>());
      }
    }
    walk.push_back(std::move(entry));
  }

  std::vector<bool> wanted(all.size(), services.empty());
  for (const auto& name : services) {
    auto match = std::find_if(walk.begin(), walk.end(),
                              [&](const ServiceDependencies& s) { return s.id == name; });
    if (match == walk.end()) {
      size_t index = 0;
      for (; index < all.size(); ++index) {
        if (same_ignoring_case(text_of(all[index], "displayName"), name)) break;
      }
      if (index == all.size()) {
        return std::unexpected("no service \"" + name + "\" in project " + text_of(p, "id") +
                               "; its services:" + service_list(all));
      }
      match = walk.begin() + static_cast<std::ptrdiff_t>(index);
    }
    wanted[static_cast<size_t>(match - walk.begin())] = true;
  }

  UpPlan plan{.project_id = text_of(p, "id"), .project_name = text_of(p, "name"), .services = {}};
  std::vector<std::optional<size_t>> planned(all.size());
  for (const size_t index : dependency_order(walk)) {
    if (!wanted[index]) continue;
    PlannedService entry{.id = walk[index].id, .waits_for = {}};
    for (const auto& dependency : walk[index].depends_on) {
      for (size_t j = 0; j < walk.size(); ++j) {
        if (walk[j].id == dependency && planned[j]) {
          entry.waits_for.push_back(*planned[j]);
          break;
        }
      }
    }
    planned[index] = plan.services.size();
    plan.services.push_back(std::move(entry));
  }
  if (plan.services.empty()) {
    return std::unexpected("project " + plan.project_id + " has no services");
  }
  return plan;
}

}  // namespace keldora::cli
