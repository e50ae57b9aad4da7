#include "cli/up.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "cli/log_format.hpp"
#include "cli/printing_sink.hpp"
#include "cli/project_io.hpp"
#include "cli/stop_signals.hpp"
#include "cli/up_plan.hpp"
#include "cli/up_run.hpp"
#include "cli/web_owner.hpp"
#include "control/command_errors.hpp"
#include "control/command_line.hpp"
#include "control/control_client.hpp"
#include "control/name_resolver.hpp"
#include "control/owner.hpp"
#include "project_file/linked_files.hpp"
#include "runner/kill.hpp"

namespace keldora::cli {
namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& text) {
  std::fprintf(stderr, "keldora: %s\n", text.c_str());
}

bool signal_pending(int signal_fd, int timeout_ms) {
  pollfd entry{.fd = signal_fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, timeout_ms) > 0 && (entry.revents & POLLIN) != 0;
}

std::vector<PrintedService> printed_services(const UpPlan& plan) {
  std::vector<PrintedService> printed;
  for (const auto& s : plan.services) {
    printed.push_back({.project_id = plan.project_id, .service_id = s.id, .name = s.id});
  }
  return printed;
}

// A chain reports its end a moment before it leaves the registry. Shutting down in between would
// send a stop to a service that has already ended (and print the stop request), so wait for the
// registry first: for the services this run started, up to 3 s, and never past a stop signal.
// The shutdown stops whatever is still there after that.
void wait_until_gone(const CallCommand& call, const UpRun& run, int signal_fd) {
  constexpr int kTries = 150;  // 3 s
  const std::vector<std::string> ours = run.started_here();
  if (ours.empty()) return;
  for (int i = 0; i < kTries; ++i) {
    const auto running = call("list_running_services", Json{{"projectId", run.plan().project_id}});
    if (!running || !running->is_array()) return;
    const bool any_ours = std::any_of(running->begin(), running->end(), [&](const Json& id) {
      return std::find(ours.begin(), ours.end(), id) != ours.end();
    });
    if (!any_ours || signal_pending(signal_fd, 20)) return;
  }
}

// The end of the output. Every service this run waited for has sent its last status, which comes
// after its lines, so nothing more is taken; the writer goes on for as long as the output takes
// text, and is given up on once the output has taken nothing for the stall budget (a stopped
// terminal) or a stop signal comes. `at_once`: the run is leaving; nothing is waited for.
void finish_output(PrintingSink& sink, bool at_once, int signal_fd) {
  sink.seal();
  if (!at_once) {
    uint64_t seen = sink.written_bytes();
    auto moved = Clock::now();
    for (;;) {
      if (sink.written_out()) {
        sink.close();
        return;
      }
      if (signal_pending(signal_fd, 20)) break;
      const uint64_t written = sink.written_bytes();
      if (written != seen) {
        seen = written;
        moved = Clock::now();
      } else if (Clock::now() - moved >= kStallBudget) {
        say("the output took nothing for a while; leaving the rest unwritten");
        break;
      }
    }
  }
  sink.abandon();
}

// The id of the file's project: the one linked to the file, else the one of the file's name (read
// once, not kept in step), else a new one made from the file and linked to it. Each way is said
// on stderr.
std::expected<std::string, int> project_of_file(const CallCommand& call,
                                                const std::filesystem::path& file,
                                                const Json& project_options) {
  const auto definition = read_project_file_or_say(file);
  if (!definition) return std::unexpected(definition.error());
  const std::string linked_to = project_file::link_path(file).string();
  for (const bool by_link : {true, false}) {
    for (const auto& option : project_options) {
      const Json& project = option["project"];
      const bool match = by_link ? project.value("file", std::string()) == linked_to
                                 : project.value("name", std::string()) == definition->name;
      if (!match) continue;
      const std::string id = project.value("id", std::string());
      say(file.string() + ": using the existing project \"" + project.value("name", std::string()) +
          "\" (" + id + ")");
      return id;
    }
  }
  auto opened = call("open_project_file", Json{{"path", linked_to}});
  if (!opened) {
    say(file.string() + ": " + control::error_text(opened.error()));
    return std::unexpected(1);
  }
  const std::string id = (*opened)["project"].value("id", std::string());
  say(file.string() + ": imported as the new project \"" + definition->name + "\" (" + id + ")");
  return id;
}

// The plan from the project list, or the exit status of a refusal (already said on stderr).
std::expected<UpPlan, int> make_plan(const CallCommand& call, const UpOptions& options,
                                     const std::filesystem::path& data_dir) {
  auto project_options = call("get_project_options", Json::object());
  if (!project_options) {
    say(control::error_text(project_options.error()));
    return std::unexpected(1);
  }
  std::optional<std::string> project = options.project;
  if (options.file) {
    auto id = project_of_file(call, *options.file, *project_options);
    if (!id) return std::unexpected(id.error());
    project = std::move(*id);
    project_options = call("get_project_options", Json::object());
    if (!project_options) {
      say(control::error_text(project_options.error()));
      return std::unexpected(1);
    }
  }
  auto plan = plan_up(*project_options, project, options.services, data_dir.string());
  if (!plan) {
    say(plan.error());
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
// so the window, `keldora call` and other `keldora up`s reach the services it runs. Nothing when
// another process took the directory first.
std::optional<int> run_as_owner(const UpOptions& options, const std::filesystem::path& data_dir,
                                const StopSignals& signals) {
  // The run and the sink outlive the owner: its core emits into them until it is gone.
  std::unique_ptr<UpRun> run;
  PrintingSink sink(LogFormat({}, options.colour), sink_options(options, run));
  auto started = control::Owner::start({.data_dir = data_dir, .events = &sink});
  if (!started) {
    if (started.error().held_by) return std::nullopt;
    std::fprintf(stderr, "%s\n", started.error().text.c_str());
    return 1;
  }
  std::unique_ptr<control::Owner> owner = std::move(*started);
  const CallCommand call = [&owner](std::string_view name, Json args) {
    return owner->core().dispatcher().call_blocking(name, std::move(args));
  };
  const SendCommand send = [&owner](std::string_view name, Json args, ReplyFn reply) {
    owner->core().dispatcher().call(name, std::move(args), std::move(reply));
  };
  auto plan = make_plan(call, options, data_dir);
  int status = plan ? 0 : plan.error();
  bool at_once = false;
  if (plan) {
    auto printed = printed_services(*plan);
    run = std::make_unique<UpRun>(std::move(*plan));
    // Nothing of the plan runs yet, so no event is missed by setting the format now.
    sink.set_format(LogFormat(std::move(printed), options.colour));
    status = run->run(send, signals.fd());
    at_once = run->leaving();
    if (!at_once) wait_until_gone(call, *run, signals.fd());
  }
  // Stops whatever still runs here, this run's services and those of other clients alike; when
  // leaving at once, without the grace periods, since no process may outlive its owner.
  if (at_once) runner::hurry_every_stop();
  owner->shutdown();
  finish_output(sink, at_once, signals.fd());
  owner.reset();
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
  const SendCommand send = [&connection](std::string_view name, Json args, ReplyFn reply) {
    connection->invoke_async(name, std::move(args), std::move(reply));
  };
  auto plan = make_plan(call, options, data_dir);
  if (!plan) return plan.error();
  auto printed = printed_services(*plan);
  run = std::make_unique<UpRun>(std::move(*plan));
  sink.set_format(LogFormat(std::move(printed), options.colour));
  control::Subscription subscription{
      // The reader waits while the output is behind, for at most the stall budget; the owner
      // paces this run's services with it, and cuts (with a note) rather than hold them longer.
      .on_event =
          [&sink](std::string_view name, std::string_view payload) {
            (void)sink.emit_paced(name, std::string(payload), {});
          },
      .on_error = [](const Json& message) { say(control::text_at(message, "error")); },
      .on_closed = [&run] { run->on_connection_lost(); },
      .keep_every_line = true,
      .when_behind = control::WhenBehind::kSkip,
      .projects = {},
      .services = {},
      .sessions = {},
  };
  if (options.services.empty()) {
    subscription.projects.push_back(run->plan().project_id);
  } else {
    for (const auto& s : run->plan().services) {
      subscription.services.push_back({.project_id = run->plan().project_id, .service_id = s.id});
    }
  }
  const auto subscribed = connection->subscribe(std::move(subscription));
  if (!subscribed) {
    say(subscribed.error());
    return 1;
  }
  const int status = run->run(send, signals.fd());
  finish_output(sink, run->leaving(), signals.fd());
  // An answer still on its way fails now; the stops already sent are carried out by the owner.
  connection->disconnect();
  return status;
}

// `--serve`: web mode owns the directory in a child process; this run attaches to it like to a
// window, and web mode ends after this run's services have stopped.
int run_with_web_mode(const UpOptions& options, const std::filesystem::path& data_dir,
                      const StopSignals& signals) {
  auto web = WebOwnerChild::start(
      {.data_dir = data_dir, .port = options.port, .open_browser = options.open_browser});
  if (!web) {
    say(web.error());
    return 1;
  }
  auto client = (*web)->connect(signals.fd());
  if (!client) {
    const int web_status = (*web)->stop(signals.fd());
    if (client.error().stopped) return 0;
    say(client.error().text);
    return web_status == 0 ? 1 : web_status;
  }
  const int status = run_attached(options, data_dir, std::move(*client), signals);
  const int web_status = (*web)->stop(signals.fd());
  if (status == 0 && web_status != 0) {
    say("web mode ended with status " + std::to_string(web_status));
    return 1;
  }
  return status;
}

}  // namespace

int run_up(const UpOptions& options) {
  StopSignals signals;
  const auto data_dir = control::resolve_data_dir(options.data_dir.string());
  if (!data_dir) {
    std::fprintf(stderr, "%s\n", data_dir.error().c_str());
    return 1;
  }
  // Twice at most: another owner may take the directory between the look and the lock.
  for (int attempt = 0;; ++attempt) {
    auto client = control::connect_to_owner(*data_dir, signals.fd());
    if (!client) {
      if (client.error().stopped) return 0;
      std::fprintf(stderr, "%s\n", client.error().text.c_str());
      return 1;
    }
    if (*client) {
      if (options.serve) {
        say("a Keldora already runs for " + data_dir->string() + "; following its services there");
      }
      return run_attached(options, *data_dir, std::move(*client), signals);
    }
    if (options.serve) return run_with_web_mode(options, *data_dir, signals);
    if (const auto status = run_as_owner(options, *data_dir, signals)) return *status;
    if (attempt > 0) {
      say("another Keldora took " + data_dir->string() + " and does not answer");
      return 1;
    }
  }
}

}  // namespace keldora::cli
