/*
 * Stops what gone instances on this data directory left running and stores their services as
 * stopped. Run cgroups are collected by walking the instance cgroups, while `left_behind`
 * recognises processes by marker; both routes fill `services`, which is read only after the stop.
 * Cgroups are removed after the stop too, since one that still holds processes cannot be. Failures
 * are logged and the remaining steps still run.
 */
#include "runner/recovery.hpp"

#include <errno.h>

#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/database.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "runner/cgroup.hpp"
#include "runner/kill.hpp"
#include "runner/process_scan.hpp"
#include "runner/service_events.hpp"

namespace keldora::runner {

RecoveryReport stop_left_running(db::Database& db, const MarkerOwner& owner,
                                 const ServiceTracking& tracking) {
  // Remembers the answer for each instance, so all its processes and cgroups are judged alike and
  // it is looked up once.
  std::unordered_map<std::string, bool> instance_gone;
  const auto gone = [&](std::string_view instance) {
    auto [it, inserted] = instance_gone.try_emplace(std::string(instance), false);
    if (inserted) it->second = !instance_alive(instance);
    return it->second;
  };
  // A set, because several processes can carry the same service's marker: three of them still mean
  // one status update.
  std::set<std::pair<std::string, std::string>> services;
  // Whether `marker` is a service marker of a gone instance on this data directory; notes the
  // service.
  const MarkerFilter left_behind = [&](std::string_view marker) {
    const auto fields = parse_marker(marker);
    // The plain comparisons come first, so `gone` is asked only about other instances on this data
    // directory.
    if (!fields || fields->data_dir_tag != owner.data_dir_tag ||
        fields->instance == owner.instance || !gone(fields->instance)) {
      return false;
    }
    services.emplace(fields->project_id, fields->service_id);
    return true;
  };

  std::vector<std::filesystem::path> instances;
  std::vector<std::filesystem::path> populated;
  for (const auto& parent : instance_parents(tracking)) {
    for (const auto& instance : child_cgroups(parent)) {
      const auto name = parse_instance_cgroup_name(instance.filename().string());
      if (!name || name->data_dir_tag != owner.data_dir_tag || name->instance == owner.instance ||
          !gone(name->instance)) {
        continue;
      }
      // Noted before its runs are looked at, so an instance whose runs are all empty is removed
      // too.
      instances.push_back(instance);
      for (const auto& run : child_cgroups(instance)) {
        if (!cgroup_populated(run)) continue;
        populated.push_back(run);
        // Which service it was: its processes' markers say (those that kept it).
        for (const pid_t pid : cgroup_processes(run)) {
          // Called for its side effect of noting the service. This has to happen before the stop,
          // while the processes still have an environment to read.
          if (const auto marker = environment_value(pid, kMarkerVariable)) {
            (void)left_behind(*marker);
          }
        }
      }
    }
  }

  const StopResult result =
      stop_processes({.command = std::nullopt, .marked = left_behind, .cgroups = populated});
  if (result.error != 0) {
    log::warn("[Keldora][Runner] Could not stop every process left running: {}",
              errno_text(result.error));
  }
  for (const auto& instance : instances) {
    if (const int error = remove_cgroup(instance); error != 0) {
      log::warn("[Keldora][Runner] Could not remove {}: {}", instance.string(), errno_text(error));
    }
  }
  for (const auto& [project_id, service_id] : services) {
    if (auto stored = db.set_service_status(project_id, service_id, kStatusStopped); !stored) {
      log::warn("[Keldora][Runner] Could not store {}::{} as stopped", project_id, service_id);
    }
  }
  if (result.processes > 0) {
    log::info("[Keldora][Runner] Stopped {} process{} left running by an earlier Keldora",
              result.processes, result.processes == 1 ? "" : "es");
  }
  return {.stopped_processes = result.processes};
}

}  // namespace keldora::runner
