/*
 * Decides whether runs get cgroups of their own, then makes and removes those cgroups. The
 * decision is either a subtree or a reason for having none, and one core's RunCgroups keeps it for
 * life. For each run, place comes first and ended last; a directory that cannot be removed then
 * goes on a kept list, which later calls try to clear and left_over reports. Without a subtree, or
 * when making a cgroup fails, the run carries only its marker and ended has nothing to do.
 */
#include "runner/service_cgroups.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <thread>

#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "runner/captured_run.hpp"
#include "runner/cgroup.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

namespace fs = std::filesystem;

// Passed to getenv through data(), which works because the view covers a whole string literal and
// so ends in a null character.
constexpr std::string_view kRootVariable = "KELDORA_CGROUP_ROOT";
// Keldora's own leaf in its scope: a cgroup with processes cannot pass controllers on.
constexpr std::string_view kSelfLeaf = "keldora";
constexpr auto kScopeCallDeadline = std::chrono::seconds(10);
constexpr auto kScopeMoveWait = std::chrono::seconds(2);

bool test_hooks_enabled() {
  const char* value = std::getenv("KELDORA_TEST_HOOKS");
  return value != nullptr && std::string_view(value) == "1";
}

// The first line of a tool's complaint, for the reason shown in marker mode.
std::string first_line(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

// A transient scope of the user manager with Delegate=yes holding this process; its directory.
std::expected<fs::path, std::string> make_delegated_scope() {
  // These cheap checks come before busctl, so that a machine without cgroup v2 or a user manager
  // gets a clear reason and no child process is started.
  if (!own_cgroup_directory()) return std::unexpected("no cgroup v2");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/' ||
      ::access((fs::path(runtime) / "systemd" / "private").c_str(), F_OK) != 0) {
    return std::unexpected("no systemd user manager");
  }
  const pid_t self = ::getpid();
  // A pid can be used again after its process ends; the start time beside it keeps the unit name
  // from matching an earlier process's scope.
  const std::string unit =
      fmt::format("keldora-{}-{}.scope", self, process_start_time(self).value_or(0));
  auto call = run_captured({.program = "busctl",
                            .args = {"--user",
                                     "--quiet",
                                     "call",
                                     "org.freedesktop.systemd1",
                                     "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager",
                                     "StartTransientUnit",
                                     "ssa(sv)a(sa(sv))",
                                     unit,
                                     "fail",
                                     "5",
                                     "PIDs",
                                     "au",
                                     "1",
                                     std::to_string(self),
                                     "Delegate",
                                     "b",
                                     "true",
                                     "CollectMode",
                                     "s",
                                     "inactive-or-failed",
                                     "Slice",
                                     "s",
                                     "app.slice",
                                     "Description",
                                     "s",
                                     "Keldora and the services it runs",
                                     "0"}},
                           {.max_bytes = 64 << 10, .deadline = kScopeCallDeadline});
  if (!call) return std::unexpected("cannot run busctl: " + errno_text(call.error()));
  if (!call->status || !call->status->success()) {
    const std::string why = first_line(call->err);
    return std::unexpected("the user manager gave no scope" + (why.empty() ? "" : ": " + why));
  }
  // The scope's start job moves us; it runs right after the call returns.
  const auto deadline = std::chrono::steady_clock::now() + kScopeMoveWait;
  std::optional<fs::path> scope;
  while (std::chrono::steady_clock::now() < deadline) {
    scope = own_cgroup_directory();
    if (scope && scope->filename() == unit) break;
    // Clears the old cgroup just read, so that a timeout leaves nothing here and is told apart
    // from a completed move.
    scope.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!scope) return std::unexpected("the scope " + unit + " did not take this process");
  if (!is_writable_cgroup(*scope)) return std::unexpected(scope->string() + " is not writable");
  const fs::path leaf = *scope / kSelfLeaf;
  int moved = make_cgroup(leaf);
  // Writing our pid moves this process out of the scope itself, which must happen before the
  // memory controller can be enabled for its children. A failure here is only logged: the scope
  // can still hold runs, just without memory accounting.
  if (moved == 0) moved = write_cgroup_file(leaf / "cgroup.procs", std::to_string(self));
  if (moved != 0 || !enable_controller(*scope, "memory")) {
    log::info("[Keldora][Runner] {}: no memory accounting per service{}", scope->string(),
              moved != 0 ? ": " + errno_text(moved) : std::string());
  }
  return *scope;
}

ServiceTracking tracking_from_test_root(std::string_view root) {
  if (root == "none") return {.why_not = fmt::format("turned off by {}", kRootVariable)};
  const fs::path directory(root);
  if (!is_writable_cgroup(directory)) {
    return {.why_not = fmt::format("{} is not a writable cgroup v2 directory", kRootVariable)};
  }
  (void)enable_controller(directory, "memory");
  // own_scope stays false, so instance_parents looks in this directory alone and not at what lies
  // beside it.
  return {.subtree = directory};
}

// Ids as they may appear in a cgroup's name: anything but letters, digits, '-', '_' and '.'
// becomes '_', and each is cut to 64 bytes. The name is for people; the processes' markers say
// which service a cgroup belongs to.
std::string name_part(std::string_view id) {
  // For example, "web/api 1" becomes "web_api_1". Different ids can end up with the same text, so
  // the run number that place appends is what keeps directory names distinct.
  std::string out;
  for (const char c : id.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    out.push_back(plain ? c : '_');
  }
  return out;
}

}  // namespace

std::string ServiceTracking::description() const {
  if (subtree) return fmt::format("cgroup ({})", subtree->string());
  return fmt::format("process marker (no delegated cgroup: {})", why_not);
}

ServiceTracking find_service_tracking() {
  if (const char* root = std::getenv(kRootVariable.data());
      root != nullptr && test_hooks_enabled()) {
    return tracking_from_test_root(root);
  }
  // One scope per process: a second core in the same process shares it.
  static const ServiceTracking tracking = [] {
    auto scope = make_delegated_scope();
    if (!scope) return ServiceTracking{.why_not = scope.error()};
    return ServiceTracking{.subtree = *scope, .own_scope = true};
  }();
  return tracking;
}

std::vector<fs::path> instance_parents(const ServiceTracking& tracking) {
  if (!tracking.subtree) return {};
  if (!tracking.own_scope) return {*tracking.subtree};
  std::vector<fs::path> out;
  std::error_code error;
  // The scan of the parent also finds our own scope, so it needs no separate entry. An error ends
  // the scan and returns what was found so far.
  for (fs::directory_iterator it(tracking.subtree->parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    if (name.starts_with("keldora-") && name.ends_with(".scope") && it->is_directory(type_error)) {
      out.push_back(it->path());
    }
  }
  return out;
}

std::string instance_cgroup_name(const MarkerOwner& owner) {
  return owner.data_dir_tag + "-" + owner.instance;
}

std::optional<InstanceName> parse_instance_cgroup_name(std::string_view name) {
  const size_t dash = name.find('-');
  // Splits at the first dash: "ab-c-7" gives "ab" and "c-7", so a tag must not contain a dash if
  // it is to be read back unchanged. Names with an empty half are refused, and so is the leaf
  // "keldora", which has no dash.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= name.size()) return std::nullopt;
  return InstanceName{std::string(name.substr(0, dash)), std::string(name.substr(dash + 1))};
}

RunCgroups::RunCgroups(ServiceTracking tracking, MarkerOwner owner)
    : tracking_(std::move(tracking)), owner_(std::move(owner)) {}

RunCgroups::~RunCgroups() {
  if (!tracking_.subtree) return;
  std::lock_guard lock(mutex_);
  // Kept run cgroups go first, because a cgroup with children cannot be removed.
  prune_locked();
  if (!instance_made_) return;
  const fs::path instance = *tracking_.subtree / instance_cgroup_name(owner_);
  if (const int error = remove_cgroup(instance); error != 0) {
    log::info("[Keldora][Runner] Leaving {} in place: {}", instance.string(), errno_text(error));
  }
}

ServiceRun RunCgroups::place(std::string_view project_id, std::string_view service_id) {
  // Processes start in the cgroup of the one that starts them, so ours is the home for a run
  // without its own. Both early returns below rely on this value.
  ServiceRun run{.marker = service_marker(owner_, project_id, service_id),
                 .home_cgroup = cgroup_of(::getpid()),
                 .cgroup = std::nullopt};
  if (!tracking_.subtree) return run;
  const fs::path instance = *tracking_.subtree / instance_cgroup_name(owner_);
  const fs::path directory =
      instance / fmt::format("svc-{}-{}-{}", name_part(project_id), name_part(service_id), ++runs_);
  int error = 0;
  {
    std::lock_guard lock(mutex_);
    prune_locked();
    // Made with the first run, not with the object. The flag is set only on success, so after a
    // failure the next run tries again.
    if (!instance_made_) {
      error = make_cgroup(instance);
      if (error == 0) {
        instance_made_ = true;
        (void)enable_controller(instance, "memory");
      }
    }
  }
  if (error == 0) error = make_cgroup(directory);
  auto path = error == 0 ? cgroup_path_of(directory) : std::nullopt;
  if (error != 0 || !path) {
    log::warn("[Keldora][Runner] No cgroup for {}::{} ({}); tracking it by its marker", project_id,
              service_id, error != 0 ? errno_text(error) : "not on a cgroup v2 mount");
    if (error == 0) (void)remove_cgroup(directory);
    return run;
  }
  // The home changes together with the cgroup: a process of this run now counts as having left
  // when it is outside the run's own directory, not ours.
  run.home_cgroup = std::move(path);
  run.cgroup = directory;
  return run;
}

void RunCgroups::ended(const ServiceKey& key, const ServiceRun& run) {
  if (!run.cgroup) return;
  int error = remove_cgroup(*run.cgroup);
  // A cgroup stays busy until its killed processes have been reaped by whoever adopted them,
  // which under load lags the run's end a little; with no process listed any more that wait is
  // short, and worth it so that no empty cgroup outlives the run.
  using namespace std::chrono_literals;
  // Waits at most 50 times 10 ms, about half a second, and not at all while a process is still
  // listed. The mutex is not held here, so other services can be placed meanwhile.
  for (int tries = 0; error == EBUSY && tries < 50 && cgroup_processes(*run.cgroup).empty();
       ++tries) {
    std::this_thread::sleep_for(10ms);
    error = remove_cgroup(*run.cgroup);
  }
  if (error == 0) return;
  if (error != EBUSY) {
    log::warn("[Keldora][Runner] Could not remove {}: {}", run.cgroup->string(), errno_text(error));
  }
  // Kept after any failure, not just a busy one, so that later pruning tries the removal again.
  std::lock_guard lock(mutex_);
  kept_[key].push_back(*run.cgroup);
}

std::vector<fs::path> RunCgroups::left_over(const ServiceKey& key) {
  std::lock_guard lock(mutex_);
  // Pruning first leaves only directories that still cannot be removed. The caller gets a copy and
  // can work through it without the lock.
  prune_locked();
  const auto it = kept_.find(key);
  return it == kept_.end() ? std::vector<fs::path>{} : it->second;
}

void RunCgroups::prune_locked() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    // The predicate does the removal itself and drops each path that went. A service with no paths
    // left loses its map entry, so the map does not grow with every service ever run.
    std::erase_if(it->second,
                  [](const fs::path& directory) { return remove_cgroup(directory) == 0; });
    it = it->second.empty() ? kept_.erase(it) : std::next(it);
  }
}

}  // namespace keldora::runner
