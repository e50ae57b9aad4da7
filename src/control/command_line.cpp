#include "control/command_line.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "control/data_dir_lock.hpp"
#include "core/core.hpp"
#include "db/database.hpp"

namespace keldora::control {
namespace {

// An owner holding the lock may still be opening its database and stopping what a killed
// instance left running before its socket listens.
constexpr auto kStartingOwnerWait = std::chrono::seconds(10);

using Invoke = std::function<CommandResult(std::string_view name, Json args)>;

// The owner when one runs, else a core in this process (for commands that need no owner).
struct Backend {
  std::unique_ptr<ControlClient> client;
  std::unique_ptr<Core> core;
  Invoke invoke;
};

std::expected<Backend, std::string> open_backend(const std::filesystem::path& data_dir) {
  auto client = connect_to_owner(data_dir);
  if (!client) return std::unexpected(client.error());
  Backend backend;
  if (*client) {
    backend.client = std::move(*client);
    backend.invoke = [raw = backend.client.get()](std::string_view name, Json args) {
      return raw->invoke(name, std::move(args));
    };
    return backend;
  }
  auto core = Core::open({.data_dir = data_dir, .events = nullptr});
  if (!core) return std::unexpected("keldora: fatal: " + core.error());
  backend.core = std::move(*core);
  backend.invoke = [raw = backend.core.get()](std::string_view name, Json args) {
    return raw->dispatcher().call_blocking(name, std::move(args));
  };
  return backend;
}

std::string format_uptime(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
  return fmt::format("{}d{:02}h", seconds / 86400, seconds / 3600 % 24);
}

std::string text_of(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void print_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

// A project by id, else by name; with `service`, one of its services by id, else by name.
struct Target {
  std::string project_id;
  std::vector<std::pair<std::string, std::string>> services;  // (id, name), the shown ones
};

std::expected<Target, std::string> find_target(const Invoke& invoke, const std::string& project,
                                               const std::optional<std::string>& service) {
  auto options = invoke("get_project_options", Json::object());
  if (!options) return std::unexpected(options.error());
  const Json* found = nullptr;
  for (const auto& option : *options) {
    if (option["project"]["id"] == project) found = &option["project"];
  }
  if (found == nullptr) {
    for (const auto& option : *options) {
      if (option["project"]["name"] != project) continue;
      if (found != nullptr) {
        return std::unexpected("several projects are named \"" + project + "\"; give its id");
      }
      found = &option["project"];
    }
  }
  if (found == nullptr) return std::unexpected("no project \"" + project + "\"");
  Target target{.project_id = (*found)["id"], .services = {}};
  for (const auto& s : (*found)["services"]) target.services.emplace_back(s["id"], s["name"]);
  if (!service) return target;
  std::vector<std::pair<std::string, std::string>> chosen;
  for (const auto& s : target.services) {
    if (s.first == *service) chosen = {s};
  }
  if (chosen.empty()) {
    for (const auto& s : target.services) {
      if (s.second == *service) chosen.push_back(s);
    }
  }
  if (chosen.empty()) {
    return std::unexpected("no service \"" + *service + "\" in project " + target.project_id);
  }
  if (chosen.size() > 1) {
    return std::unexpected("several services are named \"" + *service + "\"; give its id");
  }
  target.services = std::move(chosen);
  return target;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_dir(const std::string& option) {
  if (!option.empty()) return std::filesystem::path(option);
  auto resolved = db::default_data_directory();
  if (!resolved) return std::unexpected("keldora: fatal: " + resolved.error().display());
  return *resolved;
}

std::string no_owner_text(const std::filesystem::path& data_dir) {
  return "no Keldora is running for " + data_dir.string() +
         "; start one with `keldora up` or open the window";
}

bool needs_owner(std::string_view command) {
  return command == "start_service" || command == "stop_service" ||
         command == "list_running_services" || command.starts_with("pty_") ||
         command.starts_with("owner:");
}

std::expected<std::unique_ptr<ControlClient>, std::string> connect_to_owner(
    const std::filesystem::path& data_dir) {
  const auto deadline = std::chrono::steady_clock::now() + kStartingOwnerWait;
  for (;;) {
    auto client = ControlClient::connect(data_dir);
    if (client) return std::move(*client);
    if (client.error().kind != ConnectError::kNoOwner) {
      return std::unexpected("keldora: cannot reach the Keldora running for " + data_dir.string() +
                             ": " + client.error().text);
    }
    const auto holder = DataDirLock::holder(data_dir);
    if (!holder) return std::unique_ptr<ControlClient>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("keldora: the Keldora running for " + data_dir.string() + " (pid " +
                             std::to_string(*holder) + ") does not answer on " +
                             (data_dir / "keldora.sock").string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run_call(const std::filesystem::path& data_dir, const std::string& name,
             const std::string& json_text) {
  Json args = Json::object();
  if (!json_text.empty()) {
    try {
      args = Json::parse(json_text);
    } catch (const std::exception& e) {
      std::cerr << "invalid JSON arguments: " << e.what() << "\n";
      return 2;
    }
  }
  auto client = connect_to_owner(data_dir);
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  if (!*client && needs_owner(name)) {
    std::cerr << no_owner_text(data_dir) << "\n";
    return 1;
  }
  CommandResult result;
  if (*client) {
    result = (*client)->invoke(name, std::move(args));
  } else {
    auto core = Core::open({.data_dir = data_dir, .events = nullptr});
    if (!core) {
      std::cerr << "keldora: fatal: " << core.error() << "\n";
      return 1;
    }
    result = (*core)->dispatcher().call_blocking(name, std::move(args));
  }
  if (!result) {
    // The result goes to standard output and the error text to standard error, so scripts can
    // tell them apart without parsing.
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << to_json_text(*result) << "\n";
  return 0;
}

int run_ps(const std::filesystem::path& data_dir) {
  auto client = connect_to_owner(data_dir);
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  if (!*client) {
    std::cerr << no_owner_text(data_dir) << "\n";
    return 1;
  }
  const auto rows = (*client)->invoke("owner:services", Json::object());
  if (!rows) {
    std::cerr << rows.error() << "\n";
    return 1;
  }
  std::vector<std::vector<std::string>> table = {
      {"PROJECT", "SERVICE", "STATUS", "PID", "UPTIME", "PORT"}};
  for (const auto& row : *rows) {
    table.push_back({text_of(row["projectName"]), text_of(row["serviceName"]),
                     text_of(row["status"]), text_of(row["pid"]),
                     format_uptime(row.value("uptimeSeconds", int64_t{0})), text_of(row["port"])});
  }
  std::sort(table.begin() + 1, table.end());
  print_table(table);
  return 0;
}

int run_logs(const std::filesystem::path& data_dir, const std::string& project,
             const std::optional<std::string>& service, bool follow) {
  // Live lines are held back until the stored ones are out, so the subscription can start
  // first and nothing falls between the two. (Declared before the client, whose reader thread
  // uses them until the client is gone.)
  std::mutex mutex;
  std::condition_variable changed;
  bool stored_out = false;
  bool closed = false;
  std::string held;
  auto backend = open_backend(data_dir);
  if (!backend) {
    std::cerr << backend.error() << "\n";
    return 1;
  }
  if (follow && !backend->client) {
    std::cerr << no_owner_text(data_dir) << "\n";
    return 1;
  }
  auto target = find_target(backend->invoke, project, service);
  if (!target) {
    std::cerr << "keldora: " << target.error() << "\n";
    return 1;
  }
  // One service: its lines as they are; several: each line after its service's name.
  const bool prefixed = !service;
  size_t width = 0;
  for (const auto& [id, name] : target->services) width = std::max(width, name.size());
  const auto name_of = [&](std::string_view id) -> std::optional<std::string> {
    for (const auto& [sid, name] : target->services) {
      if (sid == id) return name;
    }
    return std::nullopt;
  };
  const auto format = [&](const std::string& name, std::string_view line) {
    std::string out;
    if (prefixed) out = name + std::string(width - std::min(width, name.size()), ' ') + " | ";
    out += line;
    out += '\n';
    return out;
  };

  // The client's reader thread calls into the locals above: it goes first.
  struct ClientFirst {
    Backend& backend;
    ~ClientFirst() { backend.client.reset(); }
  } client_first{*backend};
  if (follow) {
    const std::string project_id = target->project_id;
    auto subscribed = backend->client->subscribe(
        {.on_event =
             [&, project_id](std::string_view name, std::string_view payload_text) {
               if (name != "service-log") return;
               const Json payload = Json::parse(payload_text, nullptr, false);
               if (!payload.is_object() || payload.value("projectId", "") != project_id) return;
               const auto service_name = name_of(payload.value("serviceId", ""));
               if (!service_name) return;
               const std::string text = format(*service_name, payload.value("line", ""));
               std::lock_guard lock(mutex);
               if (!stored_out) {
                 held += text;
                 return;
               }
               std::fwrite(text.data(), 1, text.size(), stdout);
               std::fflush(stdout);
             },
         .on_closed =
             [&] {
               std::lock_guard lock(mutex);
               closed = true;
               changed.notify_all();
             },
         .keep_every_line = true});
    if (!subscribed) {
      std::cerr << subscribed.error() << "\n";
      return 1;
    }
  }
  const auto logs = backend->invoke("get_project_logs", {{"projectId", target->project_id}});
  if (!logs) {
    std::cerr << logs.error() << "\n";
    return 1;
  }
  std::string stored;
  for (const auto& [id, name] : target->services) {
    if (const auto lines = logs->find(id); lines != logs->end()) {
      for (const auto& line : *lines) stored += format(name, line.get<std::string>());
    }
  }
  std::unique_lock lock(mutex);
  std::fwrite(stored.data(), 1, stored.size(), stdout);
  std::fwrite(held.data(), 1, held.size(), stdout);
  std::fflush(stdout);
  stored_out = true;
  if (!follow) return 0;
  // Until Ctrl-C, or the owner stops.
  changed.wait(lock, [&] { return closed; });
  return 0;
}

}  // namespace keldora::control
