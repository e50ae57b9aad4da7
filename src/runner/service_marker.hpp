#pragma once
// The mark every process of a service carries, so that a stop can find descendants that left the
// service's process group (setsid, a double fork) and a later start can find what a killed
// Keldora left running. It is one environment variable, inherited by everything the service
// starts:
//
//   KELDORA_SERVICE=<data-dir tag>/<instance>/<project id>/<service id>
//
// The data-dir tag is a hash of the data directory's absolute path, so instances on other data
// directories leave each other alone. The instance is "<pid>-<start time>-<random>" of the
// Keldora process that started the service: a stop reaches only its own instance's processes,
// and start-up recovery can tell an instance that is still alive (same pid, same start time)
// from one that is gone.
//
// Beside it, KELDORA_SERVICE_CGROUP names the cgroup the service's processes started in. A marked
// process that now lives in another cgroup has left the service: a desktop puts an application
// that a service merely launched (a browser through xdg-open, an editor) in a scope of its own,
// and such a process is never signalled for the service.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldora::runner {

inline constexpr std::string_view kMarkerVariable = "KELDORA_SERVICE";
inline constexpr std::string_view kHomeCgroupVariable = "KELDORA_SERVICE_CGROUP";

// One run of a service (start to end of its chain): what its processes carry and where they
// live.
struct ServiceRun {
  std::string marker;
  // The cgroup its processes start in, as cgroup_of (cgroup.hpp) reports it; nothing when it
  // cannot be told.
  std::optional<std::string> home_cgroup;
  // The run's own cgroup directory, when Keldora has a delegated cgroup subtree: everything in
  // it is the service's, and nothing else is.
  std::optional<std::filesystem::path> cgroup;
};

struct MarkerOwner {
  std::string data_dir_tag;
  std::string instance;
};

// A fresh owner for this process and `data_dir`.
[[nodiscard]] MarkerOwner new_marker_owner(const std::filesystem::path& data_dir);
[[nodiscard]] std::string data_dir_tag(const std::filesystem::path& data_dir);

[[nodiscard]] std::string service_marker(const MarkerOwner& owner, std::string_view project_id,
                                         std::string_view service_id);

struct MarkerFields {
  std::string_view data_dir_tag;
  std::string_view instance;
  std::string_view project_id;
  std::string_view service_id;  // everything after the project id's slash
};
[[nodiscard]] std::optional<MarkerFields> parse_marker(std::string_view marker);

// Whether the Keldora process that `instance` names still runs.
[[nodiscard]] bool instance_alive(std::string_view instance);

}  // namespace keldora::runner
