#include "runner/recovery.hpp"

#include <errno.h>

#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/database.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "runner/kill.hpp"
#include "runner/service_events.hpp"

namespace keldora::runner {

RecoveryReport stop_left_running(db::Database& db, const MarkerOwner& owner) {
  std::unordered_map<std::string, bool> instance_gone;
  std::set<std::pair<std::string, std::string>> services;
  const MarkerFilter left_behind = [&](std::string_view marker) {
    const auto fields = parse_marker(marker);
    if (!fields || fields->data_dir_tag != owner.data_dir_tag ||
        fields->instance == owner.instance) {
      return false;
    }
    auto [it, inserted] = instance_gone.try_emplace(std::string(fields->instance), false);
    if (inserted) it->second = !instance_alive(fields->instance);
    if (!it->second) return false;
    services.emplace(fields->project_id, fields->service_id);
    return true;
  };
  const StopResult result = stop_processes({.command = std::nullopt, .marked = left_behind});
  if (result.error != 0) {
    log::warn("[Keldora][Runner] Could not stop every process left running: {}",
              errno_text(result.error));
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
