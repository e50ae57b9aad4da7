#include "cli/up.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/log_format.hpp"
#include "cli/printing_sink.hpp"
#include "cli/stop_signals.hpp"
#include "cli/up_plan.hpp"
#include "cli/up_run.hpp"
#include "core/core.hpp"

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

}  // namespace

int run_up(const UpOptions& options) {
  StopSignals signals;
  // The sink outlives the core (the core emits into it until it is gone); it learns what to print
  // once the plan is known, and until then nothing runs.
  std::unique_ptr<UpRun> run;
  PrintingSink sink(LogFormat({}, options.colour), {.fd = options.out_fd,
                                                    .on_status =
                                                        [&run](const StatusChange& change) {
                                                          if (run) run->on_status(change);
                                                        },
                                                    .on_output_failed =
                                                        [&run] {
                                                          if (run) run->on_output_failed();
                                                        }});
  auto opened = Core::open({.data_dir = options.data_dir, .events = &sink});
  if (!opened) {
    std::fprintf(stderr, "keldora: fatal: %s\n", opened.error().c_str());
    return 1;
  }
  std::unique_ptr<Core> core = std::move(*opened);
  const CallCommand call = [&core](std::string_view name, Json args) {
    return core->dispatcher().call_blocking(name, std::move(args));
  };

  int status = 2;
  const auto project_options = call("get_project_options", Json::object());
  if (!project_options) {
    std::fprintf(stderr, "keldora: %s\n", project_options.error().c_str());
    status = 1;
  } else {
    const std::string where = core->database_path().parent_path().parent_path().string();
    auto plan = plan_up(*project_options, options.project, options.services, where);
    if (!plan) {
      std::fprintf(stderr, "keldora: %s\n", plan.error().c_str());
    } else {
      auto printed = printed_services(*plan);
      run = std::make_unique<UpRun>(std::move(*plan));
      sink.set_format(LogFormat(std::move(printed), options.colour));
      status = run->run(call, signals.fd());
      wait_until_gone(call, run->plan());
    }
  }
  core->shutdown();
  core.reset();
  sink.close();
  return status;
}

}  // namespace keldora::cli
