/*
 * Answers the `owner:` commands on the calling thread and hands other names to the core's
 * dispatcher. The service listing starts from the runner's live entries and joins two lookups onto
 * them, measured usage and stored projects, so the runner decides which rows exist and the lookups
 * only fill in fields.
 */
#include "control/owner_commands.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "db/database.hpp"
#include "lib/app_context.hpp"
#include "runner/service_runner.hpp"

namespace keldora::control {

CommandResult running_services(Core& core) {
  const auto running = core.context().runner.running();
  std::map<std::pair<std::string, std::string>, runner::ServiceUsage> usage;
  for (auto& entry : core.context().runner.usage(std::nullopt)) {
    // The key is copied before the entry is moved from, since std::move is only a cast here. For a
    // repeated key the first entry stays.
    usage.emplace(std::pair(entry.project_id, entry.service_id), std::move(entry));
  }
  auto options = core.context().db.project_options();
  if (!options) return std::unexpected(options.error().display());
  std::map<std::string, const db::Project*, std::less<>> projects;
  // The pointers refer into `options`, which must stay alive and unmodified until the rows are
  // built.
  for (const auto& option : *options) projects.emplace(option.project.id, &option.project);

  // One reading serves all rows; the cast to seconds drops the fraction, so 59.9 s gives 59.
  const auto now = std::chrono::system_clock::now();
  Json rows = Json::array();
  for (const auto& entry : running) {
    // Ids stand in for names, and a service missing from the store still gets a row, with null
    // status and port.
    Json row = {{"projectId", entry.project_id},
                {"projectName", entry.project_id},
                {"serviceId", entry.service_id},
                {"serviceName", entry.service_id},
                {"status", nullptr},
                {"pid", entry.pid ? Json(*entry.pid) : Json(nullptr)},
                {"uptimeSeconds",
                 std::chrono::duration_cast<std::chrono::seconds>(now - entry.started).count()},
                {"port", nullptr},
                {"cpuPercent", nullptr},
                {"memoryBytes", nullptr},
                {"ports", Json::array()},
                {"phase", runner::phase_name(entry.phase)},
                {"restarts", entry.restarts}};
    // Usage is read separately from the running list, so an entry may have none; its figures then
    // stay null and `ports` empty.
    if (const auto cost = usage.find(std::pair(entry.project_id, entry.service_id));
        cost != usage.end()) {
      if (cost->second.cpu_percent) row["cpuPercent"] = *cost->second.cpu_percent;
      if (cost->second.memory_bytes) row["memoryBytes"] = *cost->second.memory_bytes;
      row["ports"] = cost->second.ports;
    }
    if (const auto project = projects.find(entry.project_id); project != projects.end()) {
      row["projectName"] = project->second->name;
      for (const auto& service : project->second->services) {
        if (service.id != entry.service_id) continue;
        row["serviceName"] = service.name;
        row["status"] = service.status;
        if (service.port) row["port"] = *service.port;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Route owner_route(Core& core, std::function<void(ReplyFn)> present) {
  // `core` is held by reference and must outlive the route.
  return [&core, present = std::move(present)](std::string_view cmd, Json args, ReplyFn reply) {
    if (!cmd.starts_with(kOwnerPrefix)) {
      core.dispatcher().call(cmd, std::move(args), std::move(reply));
      return;
    }
    if (cmd == "owner:services") return reply(running_services(core));
    // With an empty `present` this falls through, so `owner:present` is answered like an unknown
    // command.
    if (cmd == "owner:present" && present) return present(std::move(reply));
    reply(std::unexpected(Dispatcher::unknown_command_text(cmd)));
  };
}

}  // namespace keldora::control
