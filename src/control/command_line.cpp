/*
 * Runs single commands from the command line against a data directory and turns their results into
 * output and exit codes. A command goes to the process that owns the directory when one answers;
 * otherwise, if it can do without an owner, to a core opened in this process for that one call.
 * The search for an owner has three outcomes, which the callers must keep apart: a connected
 * client, a null client when nobody holds the directory, and a failure when a holder cannot be
 * reached or the wait was stopped. The service table needs a live owner and never opens a core.
 */
#include "control/command_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

#include "control/command_errors.hpp"
#include "control/data_dir_lock.hpp"
#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/errno_text.hpp"

namespace keldora::control {
namespace {

// An owner holding the lock may still be opening its database and stopping what a killed
// instance left running before its socket listens.
constexpr auto kStartingOwnerWait = std::chrono::seconds(10);

// Shows at most the two largest units and drops the rest without rounding: 59 gives "59s", 3725
// gives "1h02m", 90000 gives "1d01h".
std::string format_uptime(int64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  if (seconds < 86400) return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
  return fmt::format("{}d{:02}h", seconds / 86400, seconds / 3600 % 24);
}

// Strings are taken out with `get` because `dump` would put them in quotes.
std::string text_of(const Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Two passes, since a column's width is known only after every row has been seen. Rows may differ
// in length.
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
      // The last cell gets no padding, so lines carry no trailing spaces. In a column 5 wide,
      // "PID" is followed by 5 - 3 + 2 = 4 spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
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

// True makes `OwnerOrCore::open` fail when there is no owner instead of opening a core. A core
// opened for `run_call` is gone when that call returns, so it could not keep a service running.
bool needs_owner(std::string_view command) {
  return command == "start_service" || command == "stop_service" ||
         command == "list_running_services" || command.starts_with("pty_") ||
         command.starts_with("owner:");
}

// Success with a null pointer means that nobody owns the directory; callers must test the pointer
// as well as the result.
std::expected<std::unique_ptr<ControlClient>, OwnerWaitFailure> connect_to_owner(
    const std::filesystem::path& data_dir, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + kStartingOwnerWait;
  for (;;) {
    auto client = ControlClient::connect(data_dir);
    if (client) return std::move(*client);
    // Only "no owner" is worth another try; any other connection error ends the wait at once.
    if (client.error().kind != ConnectError::kNoOwner) {
      return std::unexpected(
          OwnerWaitFailure{.stopped = false,
                           .text = "keldora: cannot reach the Keldora running for " +
                                   data_dir.string() + ": " + client.error().text});
    }
    // A refused connection alone does not prove the directory is free: the lock's holder may not
    // be listening yet. This is asked on every pass, so a holder that goes away meanwhile ends the
    // wait with a null client.
    const auto holder = DataDirLock::holder(data_dir);
    if (!holder) return std::unique_ptr<ControlClient>();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          OwnerWaitFailure{.stopped = false,
                           .text = "keldora: the Keldora running for " + data_dir.string() +
                                   " (pid " + std::to_string(*holder) + ") does not answer on " +
                                   (data_dir / "keldora.sock").string()});
    }
    // Also the pause between two tries: `poll` ignores a negative descriptor and then just sleeps
    // for 100 ms. The descriptor is not read, so a stop signal stays pending for the caller.
    pollfd stop{.fd = stop_fd, .events = POLLIN, .revents = 0};
    if (::poll(&stop, 1, 100) > 0 && (stop.revents & POLLIN) != 0) {
      return std::unexpected(OwnerWaitFailure{.stopped = true, .text = {}});
    }
  }
}

std::expected<OwnerOrCore, std::string> OwnerOrCore::open(const std::filesystem::path& data_dir,
                                                          bool owner_required) {
  auto owner = connect_to_owner(data_dir);
  if (!owner) return std::unexpected(std::move(owner.error().text));
  OwnerOrCore commands;
  commands.client_ = std::move(*owner);
  if (commands.client_) return commands;
  if (owner_required) return std::unexpected(no_owner_text(data_dir));
  auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
  if (!core) return std::unexpected("keldora: fatal: " + core.error());
  commands.core_ = std::move(*core);
  return commands;
}

OwnerOrCore::OwnerOrCore(OwnerOrCore&&) noexcept = default;
OwnerOrCore& OwnerOrCore::operator=(OwnerOrCore&&) noexcept = default;
OwnerOrCore::~OwnerOrCore() = default;

// Expects an object filled by `open`, which sets either the client or the core, never both.
CommandResult OwnerOrCore::invoke(std::string_view name, Json args) {
  return client_ ? client_->invoke(name, std::move(args))
                 : core_->dispatcher().call_blocking(name, std::move(args));
}

// Returns 2 for arguments that do not parse, before any owner is contacted, 1 when no owner or
// core is available or the command fails, and 0 otherwise. Empty text stands for an empty object.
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
  auto commands = OwnerOrCore::open(data_dir, needs_owner(name));
  if (!commands) {
    std::cerr << commands.error() << "\n";
    return 1;
  }
  const CommandResult result = commands->invoke(name, std::move(args));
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
  // Takes bytes: 209715200 gives "200.0 MiB", and 1610612736 is 1536 MiB, so "1.5 GiB". Negative
  // or fractional numbers show as "-".
  const auto memory = [&](const Json& value) {
    if (!value.is_number_unsigned()) return std::string("-");
    const double mib = static_cast<double>(value.get<uint64_t>()) / (1 << 20);
    return mib >= 1024 ? one_decimal(mib / 1024, " GiB") : one_decimal(mib, " MiB");
  };
  // An owner of an earlier version has no such keys.
  const auto field = [](const Json& row, const char* key) {
    // The check has to come first: `[]` on a const object does not insert a missing key and must
    // not be used with one.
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
  // Starts after the header so that it stays on top. Rows compare cell by cell as text, so by
  // project, then by service.
  std::sort(table.begin() + 1, table.end());
  print_table(table);
  return 0;
}

}  // namespace keldora::control
