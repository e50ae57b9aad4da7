#include "runner/service_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>

#include "db/database.hpp"
#include "lib/args.hpp"
#include "lib/log.hpp"
#include "runner/port_holder.hpp"
#include "runner/service_events.hpp"
#include "runner/service_marker.hpp"
#include "runner/service_runner.hpp"
#include "runner/text.hpp"

namespace keldora::runner {
namespace {

constexpr std::string_view kNotDetected = "Process not detected; marked stopped.";

// The `projectId` argument, trimmed like every id the runner keys on.
ArgResult<std::string> project_id_of(const Args& args) {
  auto project = args.string("projectId");
  if (!project) return std::unexpected(project.error());
  return std::string(trim_whitespace(*project));
}

struct ServiceTarget {
  std::string project_id;
  std::string service_id;
};

// The `projectId` and `serviceId` arguments, trimmed; the project's error comes first.
ArgResult<ServiceTarget> service_target_of(std::string_view command, const Json& json) {
  const Args args(command, json);
  auto project_id = project_id_of(args);
  if (!project_id) return std::unexpected(project_id.error());
  auto service = args.string("serviceId");
  if (!service) return std::unexpected(service.error());
  return ServiceTarget{std::move(*project_id), std::string(trim_whitespace(*service))};
}

// Who already listens on the service's numeric port, as the refusal to start says it; nothing
// when the port is free or not a number. A taken port would otherwise fail the service only
// after its setup commands ran, with the server's own words for it.
std::optional<std::string> port_conflict(AppContext& context, const db::Service& service) {
  const auto port = service.port ? db::numeric_port(*service.port) : std::nullopt;
  if (!port) return std::nullopt;
  const auto holder = port_holder(*port);
  if (!holder) return std::nullopt;
  if (!holder->pid) return fmt::format("Port {} is in use", *port);
  const auto fields = holder->marker ? parse_marker(*holder->marker) : std::nullopt;
  if (fields && fields->data_dir_tag == context.runner.data_dir_tag()) {
    const auto other = context.db.service(fields->project_id, fields->service_id);
    const auto project = context.db.project_option(fields->project_id);
    if (other && *other && project && *project) {
      return fmt::format("Port {} is in use by service {} of project {}", *port,
                         (*other)->display_name, (*project)->project.name);
    }
  }
  return fmt::format("Port {} is in use by {} (pid {})", *port, holder->name, *holder->pid);
}

// The services `service` depends on that are not running, each once, every one after its own
// dependencies; ids that name no service are left out.
db::DbResult<std::vector<db::Service>> dependencies_to_start(
    AppContext& context, std::string_view project_id, const db::Service& service,
    const std::vector<std::string>& running) {
  std::vector<db::Service> order;
  std::set<std::string, std::less<>> seen = {service.id};
  // Depth first; stored lists are free of cycles, and `seen` keeps a damaged file from looping.
  std::function<db::DbResult<void>(const db::Service&)> visit =
      [&](const db::Service& from) -> db::DbResult<void> {
    for (const std::string& id : from.depends_on) {
      if (!seen.insert(id).second) continue;
      if (std::ranges::find(running, id) != running.end()) continue;
      auto dependency = context.db.service(project_id, id);
      if (!dependency) return std::unexpected(dependency.error());
      if (!*dependency) continue;
      if (auto deeper = visit(**dependency); !deeper) return deeper;
      order.push_back(std::move(**dependency));
    }
    return {};
  };
  if (auto visited = visit(service); !visited) return std::unexpected(visited.error());
  return order;
}

CommandError runner_error(RunnerError error) {
  std::string code;
  if (error == RunnerError::kAlreadyRunning) code = error_code::kAlreadyRunning;
  return CommandError(std::string(display(error)), code);
}

CommandResult start_service(AppContext& context, const Json& json) {
  auto target = service_target_of("start_service", json);
  if (!target) return std::unexpected(target.error());
  const auto& [project_id, service_id] = *target;

  auto service = context.db.service(project_id, service_id);
  if (!service) return std::unexpected(db::map_err(service.error()));
  if (!*service) {
    return std::unexpected(CommandError("Service not found", std::string(error_code::kNotFound)));
  }
  const auto running = context.runner.running_for_project(project_id);
  const bool already = std::ranges::find(running, service_id) != running.end();
  if (already) return std::unexpected(runner_error(RunnerError::kAlreadyRunning));
  // What it depends on starts first (the chain then waits until each is ready), and nothing
  // starts when any of them would fail on a taken port.
  auto dependencies = dependencies_to_start(context, project_id, **service, running);
  if (!dependencies) return std::unexpected(db::map_err(dependencies.error()));
  dependencies->push_back(std::move(**service));
  for (const db::Service& each : *dependencies) {
    if (auto conflict = port_conflict(context, each)) {
      return std::unexpected(
          CommandError(std::move(*conflict), std::string(error_code::kPortInUse)));
    }
  }
  try {
    for (const db::Service& each : *dependencies) {
      auto started = context.runner.start(project_id, each);
      const bool is_target = &each == &dependencies->back();
      // A dependency someone else started meanwhile is just as good.
      if (!started && (is_target || started.error() != RunnerError::kAlreadyRunning)) {
        return std::unexpected(runner_error(started.error()));
      }
    }
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return Json();
}

CommandResult stop_service(AppContext& context, const Json& json) {
  auto target = service_target_of("stop_service", json);
  if (!target) return std::unexpected(target.error());
  const auto& [project_id, service_id] = *target;

  if (context.runner.stop(project_id, service_id)) return Json();
  // Not ours (for example after a restart): repair the stored status instead.
  if (auto written = context.db.set_service_status(project_id, service_id, kStatusStopped);
      !written) {
    log::warn("[Keldora][Ostrel] Failed to persist fallback stopped status for {}::{}: {}",
              project_id, service_id, db::map_err(written.error()));
  }
  emit_status(AppHandle{context.db, context.events}, project_id, service_id, kStatusStopped,
              kNotDetected, StatusPhase::kEnded);
  return Json();
}

CommandResult list_running_services(AppContext& context, const Json& json) {
  auto project_id = project_id_of(Args("list_running_services", json));
  if (!project_id) return std::unexpected(project_id.error());
  Json ids = Json::array();
  for (auto& id : context.runner.running_for_project(*project_id)) {
    ids.push_back(std::move(id));
  }
  return ids;
}

// Each running service of the project with what it costs (usage.hpp); an unknown project has
// none.
CommandResult get_service_usage(AppContext& context, const Json& json) {
  auto project_id = project_id_of(Args("get_service_usage", json));
  if (!project_id) return std::unexpected(project_id.error());
  auto usages = context.runner.usage(*project_id);
  std::sort(usages.begin(), usages.end(),
            [](const auto& a, const auto& b) { return a.service_id < b.service_id; });
  Json rows = Json::array();
  for (const auto& usage : usages) {
    rows.push_back({{"serviceId", usage.service_id},
                    {"cpuPercent", usage.cpu_percent ? Json(*usage.cpu_percent) : Json(nullptr)},
                    {"memoryBytes", usage.memory_bytes ? Json(*usage.memory_bytes) : Json(nullptr)},
                    {"ports", usage.ports}});
  }
  return rows;
}

CommandResult delete_project(AppContext& context, const Json& json) {
  auto project = project_id_of(Args("delete_project", json));
  if (!project) return std::unexpected(project.error());
  const std::string& project_id = *project;

  for (const auto& service_id : context.runner.running_for_project(project_id)) {
    if (auto stopped = context.runner.stop(project_id, service_id); !stopped) {
      log::warn("[Keldora][Ostrel] Failed to stop service {}::{} before project deletion: {}",
                project_id, service_id, display(stopped.error()));
    }
  }
  if (auto deleted = context.db.delete_project(project_id); !deleted) {
    return std::unexpected(db::map_err(deleted.error()));
  }
  return Json();
}

CommandResult delete_service(AppContext& context, const Json& json) {
  auto target = service_target_of("delete_service", json);
  if (!target) return std::unexpected(target.error());
  const auto& [project_id, service_id] = *target;

  if (auto stopped = context.runner.stop(project_id, service_id);
      !stopped && stopped.error() != RunnerError::kNotRunning) {
    log::warn("[Keldora][Ostrel] Failed to stop service {}::{} before deletion: {}", project_id,
              service_id, display(stopped.error()));
  }
  if (auto deleted = context.db.delete_service(project_id, service_id); !deleted) {
    return std::unexpected(db::map_err(deleted.error()));
  }
  return Json();
}

}  // namespace

void register_service_commands(Dispatcher& dispatcher, AppContext& context) {
  const auto add = [&](std::string name, CommandResult (*body)(AppContext&, const Json&)) {
    dispatcher.add(std::move(name), CommandKind::kAsync,
                   [&context, body](const Json& args) { return body(context, args); });
  };
  add("start_service", start_service);
  add("stop_service", stop_service);
  add("list_running_services", list_running_services);
  add("get_service_usage", get_service_usage);
  add("delete_project", delete_project);
  add("delete_service", delete_service);
}

}  // namespace keldora::runner
