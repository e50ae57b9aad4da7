#include "cli/dependency_order.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

namespace keldora::cli {

std::vector<size_t> dependency_order(const std::vector<ServiceDependencies>& services) {
  std::unordered_map<std::string_view, size_t> by_id;
  for (size_t i = 0; i < services.size(); ++i) by_id.emplace(services[i].id, i);

  enum class Mark { kNone, kOnPath, kFinished };
  std::vector<Mark> marks(services.size(), Mark::kNone);
  std::vector<size_t> order;
  // Recursion depth is bounded by the number of services of one project: a handful, not
  // thousands.
  const std::function<void(size_t)> visit = [&](size_t index) {
    if (marks[index] != Mark::kNone) return;
    marks[index] = Mark::kOnPath;
    for (const auto& dependency : services[index].depends_on) {
      if (const auto found = by_id.find(dependency); found != by_id.end()) visit(found->second);
    }
    marks[index] = Mark::kFinished;
    order.push_back(index);
  };
  for (size_t i = 0; i < services.size(); ++i) {
    // A repeated id is the same service as its first entry.
    if (by_id.at(services[i].id) == i) visit(i);
  }
  return order;
}

}  // namespace keldora::cli
