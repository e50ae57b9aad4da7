#include "cli/up.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "cli/log_format.hpp"
#include "cli/printing_sink.hpp"
#include "cli/stop_signals.hpp"
#include "cli/up_plan.hpp"
#include "cli/up_run.hpp"
#include "cli/web_owner.hpp"
#include "control/command_line.hpp"
#include "control/control_client.hpp"
#include "control/owner.hpp"

namespace keldora::cli {
namespace {

std::vector<PrintedService> printed_services(const UpPlan& plan) {
  std::vector<PrintedService> printed;
  for (const auto& s : plan.services) {
    printed.push_back({.project_id = plan.project_id, .service_id = s.id, .name = s.id});
  }
  return printed;
}

// A chain reports its end a moment before it leaves the registry. Shutting down in between would
// send a stop to a service that has already ended (and print the stop request), so wait for the
// registry first; the shutdown stops whatever is still there after a while.
void wait_until_gone(const CallCommand& call, const UpPlan& plan) {
  constexpr int kTries = 150;  // 3 s
  for (int i = 0; i < kTries; ++i) {
    const auto running = call("list_running_services", Json{{"projectId", plan.project_id}});
    if (!running || !running->is_array()) return;
    const bool any_ours = std::any_of(running->begin(), running->end(), [&](const Json& id) {
      return std::any_of(plan.services.begin(), plan.services.end(),
                         [&](const PlannedService& s) { return id == s.id; });
    });
    if (!any_ours) return;
    ::usleep(20'000);
  }
}

// The owner sends a status ahead of the log lines queued before it, so an attached run learns
// that its services ended while their last lines are still on the way, and nothing in the stream
// marks its end. The end is the quiet after it: no line printed for a while, and everything
// printed written out (a slow terminal is waited for, however long it takes).
void drain(const PrintingSink& sink) {
  constexpr auto kQuiet = std::chrono::milliseconds(500);
  for (;;) {
    const uint64_t before = sink.printed_events();
    std::this_thread::sleep_for(kQuiet);
    if (sink.printed_events() == before && sink.written_out()) return;
  }
}

// The plan from the project list, or the exit status of a refusal (already said on stderr).
std::expected<UpPlan, int> make_plan(const CallCommand& call, const UpOptions& options,
                                     const std::filesystem::path& data_dir) {
  const auto project_options = call("get_project_options", Json::object());
  if (!project_options) {
    std::fprintf(stderr, "keldora: %s\n", project_options.error().c_str());
    return std::unexpected(1);
  }
  auto plan = plan_up(*project_options, options.project, options.services, data_dir.string());
  if (!plan) {
    std::fprintf(stderr, "keldora: %s\n", plan.error().c_str());
    return std::unexpected(2);
  }
  return std::move(*plan);
}

// The sink prints to the chosen output and reports to the run, once there is one (the plan is
// made after the sink exists, since the core emits from the moment it opens).
PrintingSink::Options sink_options(const UpOptions& options, const std::unique_ptr<UpRun>& run) {
  return {.fd = options.out_fd,
          .on_status =
              [&run](const StatusChange& change) {
                if (run) run->on_status(change);
              },
          .on_output_failed =
              [&run] {
                if (run) run->on_output_failed();
              }};
}

// No Keldora runs for the directory: this process becomes its owner (lock, core, control socket),
// so the window, `keldora call` and other `keldora up`s reach the services it runs.
int run_as_owner(const UpOptions& options, const std::filesystem::path& data_dir,
                 const StopSignals& signals) {
  // The run and the sink outlive the owner: its core emits into them until it is gone.
  std::unique_ptr<UpRun> run;
  PrintingSink sink(LogFormat({}, options.colour), sink_options(options, run));
  auto started = control::Owner::start({.data_dir = data_dir, .events = &sink});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  std::unique_ptr<control::Owner> owner = std::move(*started);
  const CallCommand call = [&owner](std::string_view name, Json args) {
    return owner->core().dispatcher().call_blocking(name, std::move(args));
  };
  auto plan = make_plan(call, options, data_dir);
  int status = plan ? 0 : plan.error();
  if (plan) {
    auto printed = printed_services(*plan);
    run = std::make_unique<UpRun>(std::move(*plan));
    // Nothing of the plan runs yet, so no event is missed by setting the format now.
    sink.set_format(LogFormat(std::move(printed), options.colour));
    status = run->run(call, signals.fd());
    wait_until_gone(call, run->plan());
  }
  owner->shutdown();
  owner.reset();
  sink.close();
  return status;
}

// A Keldora already owns the directory (a window, web mode, another `keldora up`): ask it to
// start the services, follow their events, and stop only what this run started.
int run_attached(const UpOptions& options, const std::filesystem::path& data_dir,
                 std::unique_ptr<control::ControlClient> client, const StopSignals& signals) {
  // Destroyed in reverse: the connection (whose reader thread feeds the sink) first.
  std::unique_ptr<UpRun> run;
  PrintingSink sink(LogFormat({}, options.colour), sink_options(options, run));
  std::unique_ptr<control::ControlClient> connection = std::move(client);
  const CallCommand call = [&connection](std::string_view name, Json args) {
    return connection->invoke(name, std::move(args));
  };
  auto plan = make_plan(call, options, data_dir);
  if (!plan) return plan.error();
  auto printed = printed_services(*plan);
  run = std::make_unique<UpRun>(std::move(*plan));
  sink.set_format(LogFormat(std::move(printed), options.colour));
  const auto subscribed = connection->subscribe({
      // The reader waits while the output is behind; with every line kept, the owner's readers,
      // and so the services, wait with it.
      .on_event =
          [&sink](std::string_view name, std::string_view payload) {
            (void)sink.emit_paced(name, std::string(payload), {});
          },
      .on_closed = [&run] { run->on_connection_lost(); },
      .keep_every_line = true,
  });
  if (!subscribed) {
    std::fprintf(stderr, "keldora: %s\n", subscribed.error().c_str());
    return 1;
  }
  const int status = run->run(call, signals.fd());
  drain(sink);
  connection.reset();
  sink.close();
  return status;
}

// `--serve`: web mode owns the directory in a child process; this run attaches to it like to a
// window, and web mode ends after this run's services have stopped.
int run_with_web_mode(const UpOptions& options, const std::filesystem::path& data_dir,
                      const StopSignals& signals) {
  auto web = WebOwnerChild::start(
      {.data_dir = data_dir, .port = options.port, .open_browser = options.open_browser});
  if (!web) {
    std::fprintf(stderr, "keldora: %s\n", web.error().c_str());
    return 1;
  }
  auto client = (*web)->connect(signals.fd());
  if (!client) {
    const int web_status = (*web)->stop();
    if (client.error() == "stopped") return 0;
    std::fprintf(stderr, "keldora: %s\n", client.error().c_str());
    return web_status == 0 ? 1 : web_status;
  }
  const int status = run_attached(options, data_dir, std::move(*client), signals);
  const int web_status = (*web)->stop();
  if (status == 0 && web_status != 0) {
    std::fprintf(stderr, "keldora: web mode ended with status %d\n", web_status);
    return 1;
  }
  return status;
}

}  // namespace

int run_up(const UpOptions& options) {
  StopSignals signals;
  const auto resolved = control::resolve_data_dir(options.data_dir.string());
  if (!resolved) {
    std::fprintf(stderr, "%s\n", resolved.error().c_str());
    return 1;
  }
  std::filesystem::path data_dir = *resolved;
  std::error_code error;
  if (const auto absolute = std::filesystem::absolute(data_dir, error); !error) data_dir = absolute;

  auto client = control::ControlClient::connect(data_dir);
  if (client) {
    if (options.serve) {
      std::fprintf(stderr, "keldora: a Keldora already runs for %s; following its services there\n",
                   data_dir.c_str());
    }
    return run_attached(options, data_dir, std::move(*client), signals);
  }
  if (client.error().kind != control::ConnectError::kNoOwner) {
    std::fprintf(stderr, "keldora: cannot reach the Keldora running for %s: %s\n", data_dir.c_str(),
                 client.error().text.c_str());
    return 1;
  }
  if (options.serve) return run_with_web_mode(options, data_dir, signals);
  return run_as_owner(options, data_dir, signals);
}

}  // namespace keldora::cli
