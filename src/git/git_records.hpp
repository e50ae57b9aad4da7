#pragma once
// The git records that cross the command boundary, with their JSON keys in wire order.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.hpp"

namespace keldora::git {

// The git state of one directory's repository.
struct GitInfo {
  std::string git_root;  // top-level directory, as git prints it
  std::string current_branch;
  std::vector<std::string> branches;
  bool is_dirty = false;
};

struct ServiceGitInfo {
  std::string service_id;
  std::optional<GitInfo> git;  // null: not in a working tree, or git could not run
};

struct ProjectGitInfo {
  bool is_monorepo = false;
  std::optional<std::string> shared_git_root;
  std::optional<std::string> shared_branch;
  std::vector<std::string> shared_branches;
  std::vector<ServiceGitInfo> services;
  // Root → service ids in service order; roots in the order they were first found.
  std::vector<std::pair<std::string, std::vector<std::string>>> git_root_to_services;
};

// {gitRoot, currentBranch, branches, isDirty}
[[nodiscard]] Json to_json(const GitInfo& info);
// {serviceId, git}
[[nodiscard]] Json to_json(const ServiceGitInfo& info);
// {isMonorepo, sharedGitRoot, sharedBranch, sharedBranches, services, gitRootToServices}
[[nodiscard]] Json to_json(const ProjectGitInfo& info);

}  // namespace keldora::git
