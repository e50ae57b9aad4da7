#include "control/command_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/bridge_messages.hpp"
#include "control/command_errors.hpp"
#include "control/data_dir_lock.hpp"
#include "control/name_resolver.hpp"
#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/errno_text.hpp"
#include "lib/write_all.hpp"

namespace keldora::control {
namespace {

// An owner holding the lock may still be opening its database and stopping what a killed
// instance left running before its socket listens.
constexpr auto kStartingOwnerWait = std::chrono::seconds(10);

// Bytes of followed output gathered before a write even while more keeps coming.
constexpr size_t kOutputChunk = 64 * 1024;

struct PlainLogLine {
  std::string_view project;
  std::string_view service;
  std::string_view line;
};

// A `service-log` payload's ids and line as they stand in its text, when none of them needs
// unescaping (nearly every line): following a chatty service must not cost a parse per line.
std::optional<PlainLogLine> plain_log_line(std::string_view payload) {
  const PlainLogLine found{.project = bridge::raw_string_value(payload, "projectId"),
                           .service = bridge::raw_string_value(payload, "serviceId"),
                           .line = bridge::raw_string_value(payload, "line")};
  // An empty value and a missing key read alike: the parser tells them apart.
  for (const std::string_view value : {found.project, found.service, found.line}) {
    if (value.empty() || value.find('\\') != std::string_view::npos) return std::nullopt;
  }
  return found;
}

using Invoke = std::function<CommandResult(std::string_view name, Json args)>;

// The owner when one runs, else a core in this process (for commands that need no owner).
struct Backend {
  std::unique_ptr<ControlClient> client;
  std::unique_ptr<Core> core;
  Invoke invoke;
};

std::expected<Backend, std::string> open_backend(const std::filesystem::path& data_dir) {
  auto client = connect_to_owner(data_dir);
  if (!client) return std::unexpected(client.error().text);
  Backend backend;
  if (*client) {
    backend.client = std::move(*client);
    backend.invoke = [raw = backend.client.get()](std::string_view name, Json args) {
      return raw->invoke(name, std::move(args));
    };
    return backend;
  }
  auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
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

// The project and, with `service`, one of its services (control::resolve_project and
// resolve_service); without, all of them.
struct Target {
  std::string project_id;
  std::vector<std::pair<std::string, std::string>> services;  // (id, name), the shown ones
};

std::expected<Target, std::string> find_target(const Invoke& invoke, const std::string& project,
                                               const std::optional<std::string>& service,
                                               const std::filesystem::path& data_dir) {
  auto options = invoke("get_project_options", Json::object());
  if (!options) return std::unexpected(error_text(options.error()));
  const auto found = resolve_project(*options, project, data_dir.string());
  if (!found) return std::unexpected(found.error());
  Target target{.project_id = text_at(**found, "id"), .services = {}};
  if (service) {
    const auto chosen = resolve_service(**found, *service);
    if (!chosen) return std::unexpected(chosen.error());
    target.services.emplace_back(text_at(**chosen, "id"), text_at(**chosen, "name"));
    return target;
  }
  if (const auto list = (*found)->find("services"); list != (*found)->end() && list->is_array()) {
    for (const auto& s : *list) target.services.emplace_back(text_at(s, "id"), text_at(s, "name"));
  }
  return target;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_data_dir(const std::string& option) {
  auto resolved = db::resolve_data_directory(option);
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

std::expected<std::unique_ptr<ControlClient>, OwnerWaitFailure> connect_to_owner(
    const std::filesystem::path& data_dir, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartingOwnerWait;
  for (;;) {
    auto client = ControlClient::connect(data_dir);
    if (client) return std::move(*client);
    if (client.error().kind != ConnectError::kNoOwner) {
      return std::unexpected(
          OwnerWaitFailure{.stopped = false,
                           .text = "keldora: cannot reach the Keldora running for " +
                                   data_dir.string() + ": " + client.error().text});
    }
    const auto holder = DataDirLock::holder(data_dir);
    if (!holder) return std::unique_ptr<ControlClient>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          OwnerWaitFailure{.stopped = false,
                           .text = "keldora: the Keldora running for " + data_dir.string() +
                                   " (pid " + std::to_string(*holder) + ") does not answer on " +
                                   (data_dir / "keldora.sock").string()});
    }
    pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0};
    if (::poll(&stop, 1, 100) > 0 && (stop.revents & POLLIN) != 0) {
      return std::unexpected(OwnerWaitFailure{.stopped = true, .text = {}});
    }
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
    std::cerr << client.error().text << "\n";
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
    auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
    if (!core) {
      std::cerr << "keldora: fatal: " << core.error() << "\n";
      return 1;
    }
    result = (*core)->dispatcher().call_blocking(name, std::move(args));
  }
  if (!result) {
    // The result goes to standard output and the error text to standard error, so scripts can
    // tell them apart without parsing.
    std::cerr << error_text(result.error()) << "\n";
    return 1;
  }
  std::cout << to_json_text(*result) << "\n";
  return 0;
}

int run_ps(const std::filesystem::path& data_dir) {
  auto client = connect_to_owner(data_dir);
  if (!client) {
    std::cerr << client.error().text << "\n";
    return 1;
  }
  if (!*client) {
    std::cerr << no_owner_text(data_dir) << "\n";
    return 1;
  }
  const auto rows = (*client)->invoke("owner:services", Json::object());
  if (!rows) {
    std::cerr << error_text(rows.error()) << "\n";
    return 1;
  }
  // "12.5%"; "200.0 MiB"; "3000,9229"; "-" for what is unknown or empty.
  const auto one_decimal = [](double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f%s", value, unit);
    return std::string(text);
  };
  const auto cpu = [&](const Json& value) {
    return value.is_number() ? one_decimal(value.get<double>(), "%") : std::string("-");
  };
  const auto memory = [&](const Json& value) {
    if (!value.is_number_unsigned()) return std::string("-");
    const double mib = static_cast<double>(value.get<uint64_t>()) / (1 << 20);
    return mib >= 1024 ? one_decimal(mib / 1024, " GiB") : one_decimal(mib, " MiB");
  };
  // An owner of an earlier version has no such keys.
  const auto field = [](const Json& row, const char* key) {
    return row.contains(key) ? row[key] : Json();
  };
  const auto ports = [](const Json& value) {
    std::string out;
    if (value.is_array()) {
      for (const auto& port : value) out += (out.empty() ? "" : ",") + text_of(port);
    }
    return out.empty() ? std::string("-") : out;
  };
  std::vector<std::vector<std::string>> table = {{"PROJECT", "SERVICE", "STATUS", "PHASE",
                                                  "RESTARTS", "PID", "UPTIME", "PORT", "CPU", "MEM",
                                                  "PORTS"}};
  for (const auto& row : *rows) {
    table.push_back({text_of(row["projectName"]), text_of(row["serviceName"]),
                     text_of(row["status"]), text_of(field(row, "phase")),
                     text_of(field(row, "restarts")), text_of(row["pid"]),
                     format_uptime(row.value("uptimeSeconds", int64_t{0})), text_of(row["port"]),
                     cpu(field(row, "cpuPercent")), memory(field(row, "memoryBytes")),
                     ports(field(row, "ports"))});
  }
  std::sort(table.begin() + 1, table.end());
  print_table(table);
  return 0;
}

int run_logs(const std::filesystem::path& data_dir, const std::string& project,
             const std::optional<std::string>& service, bool follow) {
  // What the client's reader thread shares with this one; declared before the client, whose
  // reader uses it until the client is gone. Live lines are held back until the stored ones are
  // out, so the subscription can start first and nothing falls between the two.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stored_out = false;
    bool closed = false;
    int output_error = 0;  // the errno that ended writing to stdout
    std::optional<uint64_t> fell_behind;
    std::string held;
    // Lines not yet written: one write per burst rather than per line, flushed whenever the
    // reader is about to wait for more, so a quiet service's line still shows at once.
    std::string unwritten;

    // mutex held
    void print(std::string_view text) {
      if (output_error != 0) return;
      unwritten += text;
      if (unwritten.size() >= kOutputChunk) flush();
    }
    // mutex held
    void flush() {
      if (output_error == 0 && !unwritten.empty()) {
        output_error = keldora::write_all(STDOUT_FILENO, unwritten);
        if (output_error != 0) changed.notify_all();
      }
      unwritten.clear();
    }
  } shared;
  auto backend = open_backend(data_dir);
  if (!backend) {
    std::cerr << backend.error() << "\n";
    return 1;
  }
  if (follow && !backend->client) {
    std::cerr << no_owner_text(data_dir) << "\n";
    return 1;
  }
  auto target = find_target(backend->invoke, project, service, data_dir);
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
  const auto format_into = [&](std::string& out, std::string_view name, std::string_view line) {
    if (prefixed) {
      out += name;
      out.append(width - std::min(width, name.size()), ' ');
      out += " | ";
    }
    out += line;
    out += '\n';
  };
  const auto format = [&](const std::string& name, std::string_view line) {
    std::string out;
    format_into(out, name, line);
    return out;
  };

  // The client's reader thread calls into the locals above: it goes first.
  struct ClientFirst {
    Backend& backend;
    ~ClientFirst() { backend.client.reset(); }
  } client_first{*backend};
  if (follow) {
    const std::string project_id = target->project_id;
    Subscription subscription{
        .on_event =
            [&, project_id](std::string_view name, std::string_view payload_text) {
              if (name != "service-log") return;
              std::lock_guard lock(shared.mutex);
              const auto print = [&](std::string_view project, std::string_view service_id,
                                     std::string_view line) {
                if (project != project_id) return;
                const auto service_name = name_of(service_id);
                if (!service_name) return;
                if (shared.stored_out) {
                  if (shared.output_error != 0) return;
                  format_into(shared.unwritten, *service_name, line);
                  if (shared.unwritten.size() >= kOutputChunk) shared.flush();
                } else {
                  format_into(shared.held, *service_name, line);
                }
              };
              if (const auto plain = plain_log_line(payload_text)) {
                print(plain->project, plain->service, plain->line);
                return;
              }
              const Json payload = Json::parse(payload_text, nullptr, false);
              if (!payload.is_object()) return;
              print(text_at(payload, "projectId"), text_at(payload, "serviceId"),
                    text_at(payload, "line"));
            },
        .on_idle =
            [&] {
              std::lock_guard lock(shared.mutex);
              if (shared.stored_out) shared.flush();
            },
        .on_error =
            [&](const Json& message) {
              if (text_at(message, "code") != "fell-behind") return;
              const auto skipped = message.find("skipped");
              std::lock_guard lock(shared.mutex);
              shared.fell_behind = skipped != message.end() && skipped->is_number_unsigned()
                                       ? skipped->get<uint64_t>()
                                       : 0;
            },
        .on_closed =
            [&] {
              std::lock_guard lock(shared.mutex);
              shared.closed = true;
              shared.changed.notify_all();
            },
        .keep_every_line = true,
        .when_behind = WhenBehind::kClose,
        .projects = {},
        .services = {},
        .sessions = {},
    };
    if (service) {
      subscription.services.push_back(
          {.project_id = project_id, .service_id = target->services.front().first});
    } else {
      subscription.projects.push_back(project_id);
    }
    auto subscribed = backend->client->subscribe(std::move(subscription));
    if (!subscribed) {
      std::cerr << subscribed.error() << "\n";
      return 1;
    }
  }
  const auto logs = backend->invoke("get_project_logs", {{"projectId", target->project_id}});
  if (!logs) {
    std::cerr << error_text(logs.error()) << "\n";
    return 1;
  }
  std::string stored;
  for (const auto& [id, name] : target->services) {
    if (const auto lines = logs->find(id); lines != logs->end()) {
      for (const auto& line : *lines) stored += format(name, line.get<std::string>());
    }
  }
  std::unique_lock lock(shared.mutex);
  shared.print(stored + shared.held);
  shared.held.clear();
  shared.flush();
  shared.stored_out = true;
  // Until Ctrl-C, the owner stops or cuts this reader off, or the output goes.
  if (follow) {
    shared.changed.wait(lock, [&] { return shared.closed || shared.output_error != 0; });
    shared.flush();
  }
  // A reader that went away (`keldora logs p | head`) is the normal end of a filter.
  if (shared.output_error == EPIPE) return 0;
  if (shared.output_error != 0) {
    std::cerr << "keldora: cannot write the output: " << errno_text(shared.output_error) << "\n";
    return 1;
  }
  if (shared.fell_behind) {
    std::cerr << "keldora: fell behind the service's output; " << *shared.fell_behind
              << " lines were not shown\n";
    return 1;
  }
  return 0;
}

}  // namespace keldora::control
