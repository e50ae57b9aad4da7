#pragma once
// What `keldora up [PROJECT] [SERVICE...]` starts, decided from the project list before anything
// runs: the project and the services as control::resolve_project / resolve_service find them (the
// only project when none is named, all its services when none is named), the services in the
// page's launch order (each after what it depends on; the owner holds a service until those are
// ready). Every refusal is one text
// for the user.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace keldora::cli {

struct PlannedService {
  std::string id;
};

struct UpPlan {
  std::string project_id;
  std::string project_name;
  std::vector<PlannedService> services;  // start order; stop order is the reverse
};

// `project_options` is the result of `get_project_options`; `where` names the data directory in
// the texts.
[[nodiscard]] std::expected<UpPlan, std::string> plan_up(const Json& project_options,
                                                         const std::optional<std::string>& project,
                                                         const std::vector<std::string>& services,
                                                         const std::string& where);

}  // namespace keldora::cli
