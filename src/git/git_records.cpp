/*
 * Turns the git records into the JSON objects the commands answer with, the project record nesting
 * the service record and that one the repository record. Absent values become null, so a key is
 * present even when there is nothing to report.
 */
#include "git/git_records.hpp"

namespace keldora::git {
namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

Json to_json(const GitInfo& info) {
  Json json = Json::object();
  json["gitRoot"] = info.git_root;
  json["currentBranch"] = info.current_branch;
  json["branches"] = info.branches;
  json["isDirty"] = info.is_dirty;
  return json;
}

Json to_json(const ServiceGitInfo& info) {
  Json json = Json::object();
  json["serviceId"] = info.service_id;
  json["git"] = info.git ? to_json(*info.git) : Json();
  return json;
}

Json to_json(const ProjectGitInfo& info) {
  Json json = Json::object();
  json["isMonorepo"] = info.is_monorepo;
  json["sharedGitRoot"] = optional_text(info.shared_git_root);
  json["sharedBranch"] = optional_text(info.shared_branch);
  json["sharedBranches"] = info.shared_branches;
  // Starting from an explicit array makes a project without services yield [] rather than null.
  Json services = Json::array();
  for (const auto& service : info.services) services.push_back(to_json(service));
  json["services"] = std::move(services);
  Json roots = Json::object();
  // Should a root occur twice, the later id list would replace the earlier one.
  for (const auto& [root, ids] : info.git_root_to_services) roots[root] = ids;
  json["gitRootToServices"] = std::move(roots);
  return json;
}

}  // namespace keldora::git
