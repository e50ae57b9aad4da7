#pragma once
// The order in which a whole project's services start: each after the services it depends on,
// list order wherever the dependencies allow. The page's launch-all walks the same way, so the
// command line and the window start a project alike; stops go in the reverse order.
#include <string>
#include <vector>

namespace keldora::cli {

struct ServiceDependencies {
  std::string id;
  std::vector<std::string> depends_on;
};

// A depth-first walk in list order. A cycle (a service that depends on itself included) is cut
// where the walk meets a service already on its path; ids outside the list are skipped; a
// repeated id counts once (its first entry). Returns indexes into `services`, each once.
[[nodiscard]] std::vector<size_t> dependency_order(
    const std::vector<ServiceDependencies>& services);

}  // namespace keldora::cli
