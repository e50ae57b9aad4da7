/*
 * Walks the services in their given order, resolves each directory to its repository root,
 * inspects each distinct root once through a map local to the call, and builds two views of the
 * result: one entry per service that has a directory, and the service ids grouped by root. If
 * exactly one group comes out, its inspection also fills the shared fields.
 */
#include "git/project_git_info.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "git/inspection.hpp"

namespace keldora::git {

ProjectGitInfo inspect_project_services(const std::vector<db::Service>& services) {
  ProjectGitInfo result;
  // Root → its inspection. Within one call the services of a root see the same repository, so the
  // answer of the first service of a root stands for all of them.
  std::map<std::string, std::optional<GitInfo>, std::less<>> by_root;

  for (const auto& service : services) {
    if (!service.directory || service.directory->empty()) continue;
    ServiceGitInfo entry{.service_id = service.id, .git = std::nullopt};
    if (auto root = find_git_root(*service.directory)) {
      auto found = by_root.find(*root);
      if (found == by_root.end()) {
        // An empty answer is stored too, so a second service in that root does not retry the
        // inspection.
        found = by_root.emplace(*root, get_git_info_for_root(*root)).first;
      }
      entry.git = found->second;
    }
    if (entry.git) {
      const std::string& root = entry.git->git_root;
      auto group =
          std::find_if(result.git_root_to_services.begin(), result.git_root_to_services.end(),
                       [&](const auto& pair) { return pair.first == root; });
      if (group == result.git_root_to_services.end()) {
        result.git_root_to_services.emplace_back(root, std::vector<std::string>{});
        // emplace_back may move the elements, so the iterator is taken again.
        group = std::prev(result.git_root_to_services.end());
      }
      group->second.push_back(service.id);
    }
    result.services.push_back(std::move(entry));
  }

  // Services outside any repository form no group, so they do not stop the others from counting as
  // a monorepo.
  if (result.git_root_to_services.size() == 1) {
    // Needs git_root to equal the key its inspection was stored under; the optional holds a value
    // because only entries with git form a group.
    const GitInfo& shared = *by_root.find(result.git_root_to_services.front().first)->second;
    result.is_monorepo = true;
    result.shared_git_root = shared.git_root;
    result.shared_branch = shared.current_branch;
    result.shared_branches = shared.branches;
  }
  return result;
}

}  // namespace keldora::git
