#include "control/owner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "control/owner_commands.hpp"
#include "lib/errno_text.hpp"
#include "runner/service_runner.hpp"

namespace keldora::control {
namespace {
constexpr auto kWindDown = std::chrono::seconds(3);
}

// Every event to the socket's clients, then to the owner's own sink.
class Owner::FanOut final : public EventSink {
 public:
  FanOut(bridge::PeerSet& peers, EventSink* extra) : peers_(peers), extra_(extra) {}

  // With nobody attached to the socket (the common `keldora up`), a line costs the socket's side
  // nothing: no copy, no lock.
  void emit(std::string_view name, std::string payload_json) override {
    if (extra_ == nullptr) return peers_.emit(name, std::move(payload_json));
    if (!peers_.empty()) peers_.emit(name, payload_json);
    extra_->emit(name, std::move(payload_json));
  }

  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override {
    if (extra_ == nullptr) return peers_.emit_paced(name, std::move(payload_json), stop);
    if (!peers_.empty() && !peers_.emit_paced(name, payload_json, stop)) return false;
    return extra_->emit_paced(name, std::move(payload_json), stop);
  }

  bool emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                        std::stop_token stop) override {
    if (extra_ == nullptr) return peers_.emit_paced_batch(name, payloads, stop);
    // Printed first, as printing only reads the payloads: the socket's clients may then take
    // them, one copy fewer per line.
    if (!extra_->emit_paced_batch(name, payloads, stop)) return false;
    return peers_.empty() || peers_.emit_paced_batch(name, payloads, stop);
  }

  // Printed from their text; written as JSON only when the socket has a client.
  bool emit_log_lines(std::string_view name, LogLines& lines, std::stop_token stop) override {
    if (extra_ != nullptr && !extra_->emit_log_lines(name, lines, stop)) return false;
    return peers_.empty() || peers_.emit_paced_batch(name, lines.payloads(), stop);
  }

 private:
  bridge::PeerSet& peers_;
  EventSink* extra_;
};

std::expected<std::unique_ptr<Owner>, OwnerStartError> Owner::start(OwnerOptions options) {
  auto lock = DataDirLock::acquire(options.data_dir);
  if (!lock) {
    if (const auto* held = std::get_if<HeldBy>(&lock.error())) {
      return std::unexpected(
          OwnerStartError{held->pid, already_running_text(options.data_dir, held->pid)});
    }
    return std::unexpected(OwnerStartError{
        std::nullopt, "keldora: fatal: " + std::get<LockFailure>(lock.error()).text});
  }
  std::unique_ptr<Owner> owner(new Owner());
  owner->lock_.emplace(std::move(*lock));
  owner->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!owner->stop_) {
    return std::unexpected(OwnerStartError{
        std::nullopt, "keldora: fatal: cannot create an eventfd: " + errno_text(errno)});
  }
  owner->fan_out_ = std::make_unique<FanOut>(owner->peers_, options.events);
  // The lock is ours: what a killed owner left running is stopped here, and only here.
  auto core = Core::open(
      {.data_dir = options.data_dir, .events = owner->fan_out_.get(), .stop_left_running = true});
  if (!core)
    return std::unexpected(OwnerStartError{std::nullopt, "keldora: fatal: " + core.error()});
  owner->core_ = std::move(*core);
  auto server =
      ControlServer::start({.data_dir = options.data_dir,
                            .route = owner_route(*owner->core_, std::move(options.present)),
                            .events = &owner->peers_,
                            .limits = options.limits,
                            .mode = options.socket_mode});
  if (!server) {
    return std::unexpected(OwnerStartError{std::nullopt, "keldora: fatal: " + server.error()});
  }
  owner->server_ = std::move(*server);
  return owner;
}

Owner::~Owner() {
  if (core_) shutdown();
  server_.reset();
  core_.reset();
}

void Owner::request_stop() noexcept {
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
}

void Owner::wait_for_stop() {
  pollfd fd = {stop_.get(), POLLIN, 0};
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

void Owner::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // No page or client drains while the services stop (a front end's main loop is blocked here):
  // nothing may wait for one.
  peers_.close();
  core_->shutdown();
  // The chains report their last lines and final statuses as they wind down; the socket's
  // clients should hear them before it closes.
  (void)core_->context().runner.wait_until_idle(kWindDown);
}

}  // namespace keldora::control
