#pragma once
// A consumer attached to the bridge: the window's web view, one WebSocket in web mode, or one
// client of the control socket.
//
// Messages to the consumer are queued from any thread (Outbox, in lanes) and transmitted on its
// own thread (the main thread for pages), many per transfer, with at most one transfer in flight:
// while the consumer is busy with a batch, new messages gather for the next one, so a burst costs
// few transfers and the consumer is never flooded. A transfer is in flight until the consumer has
// taken it (not merely until it was handed to a socket), so what waits for a slow consumer waits
// in the Outbox, where it is bounded. Front ends derive from Peer and implement `transmit`.
//
// Each consumer says what it wants (Subscription): the events of some services, and terminal
// output only of the sessions it opened or asked for. Events nobody asked for are never queued.
//
// Threads: send/send_reply/send_event and the subscription calls from any thread; drain on the
// consumer's thread. Tasks handed to `Schedule` hold only weak references, so a peer may go away
// with work still queued.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_messages.hpp"
#include "bridge/outbox.hpp"
#include "lib/event_sink.hpp"

namespace keldora::bridge {

// Runs a task on the consumer's thread soon. Must be callable from any thread.
using Schedule = std::function<void(std::function<void()>)>;

// Where paced producers wait for consumers to catch up; shared by a PeerSet and its peers, which
// signal it whenever their queues shrink. Its mutex also guards every peer's subscription.
struct Pacing {
  std::mutex mutex;
  std::condition_variable_any changed;
  uint64_t notifications = 0;  // guarded by mutex; lets a waiter tell a signal from a timeout
  void notify() {
    std::lock_guard lock(mutex);
    ++notifications;
    changed.notify_all();
  }
};

// What a consumer receives. Ids are kept JSON-escaped, as they appear in payloads.
struct Subscription {
  // Service events (`service-log`, `service-status`): of every service, or only of these.
  bool all_services = true;
  std::set<std::string> projects;
  std::set<std::pair<std::string, std::string>> services;  // (project, service)
  // Terminal events of these sessions only.
  std::set<std::string> sessions;
  // Paced: log producers wait for it (up to the stall budget) rather than cut its lines.
  bool keep_every_line = false;
  WhenBehind when_behind = WhenBehind::kClose;

  [[nodiscard]] bool wants(std::string_view event_name, const EventTopic& topic) const;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Schedule schedule, Outbox::Limits limits, BatchFrame frame = {});
  virtual ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string message);
  // A reply to a request the page made in `generation`; dropped if the page was reloaded since.
  void send_reply(uint64_t generation, std::string message);
  void send_event(std::string_view name, std::string payload_json);

  [[nodiscard]] uint64_t generation() const { return outbox_.generation(); }
  // A new document replaced the page: forget what was queued for the old one.
  void reset();

  // Replaces what this consumer receives (ids unescaped; sessions it watches are kept).
  void subscribe(const std::vector<std::string>& projects,
                 const std::vector<std::pair<std::string, std::string>>& services,
                 const std::vector<std::string>& sessions, bool keep_every_line,
                 WhenBehind when_behind);
  // Adds a terminal session (by id) whose output this consumer wants.
  void watch_session(std::string_view session_id);
  // A consumer that must see every log line of what it subscribed to.
  void set_keep_every_line(bool keep, WhenBehind when_behind = WhenBehind::kClose);

  [[nodiscard]] const Outbox& outbox() const { return outbox_; }
  // The consumer was let go (close_transport ran).
  [[nodiscard]] bool transport_closed() const { return transport_closed_.load(); }

  // Set by PeerSet::add; may be read by the consumer's thread meanwhile.
  void set_pacing(std::shared_ptr<Pacing> pacing) { pacing_.store(std::move(pacing)); }

 protected:
  // Consumer's thread. Carries `batch` (the messages inside the BatchFrame) and calls `done`
  // once, when the consumer has taken it and the next transfer may start; `done` may be called
  // before transmit returns, and must be called (or the peer dropped) even on failure.
  virtual void transmit(std::string batch, std::function<void()> done) = 0;
  // The consumer is to be let go: it fell behind for good and has taken its last message, or it
  // stopped taking replies. Any thread; called at most once.
  virtual void close_transport() {}

 private:
  friend class PeerSet;

  void wake();
  void drain();
  void notify_pacing();
  void check_overflow();
  template <typename F>
  void with_subscription(F&& change);

  Schedule schedule_;
  Outbox outbox_;
  std::atomic<std::shared_ptr<Pacing>> pacing_;
  Subscription subscription_;  // guarded by the pacing mutex once added to a PeerSet
  std::atomic<bool> transport_closed_ = false;
  bool in_flight_ = false;  // consumer's thread only
};

// The EventSink of an owner: every event to every consumer that asked for it, in one order per
// lane.
//
// `emit` never blocks. `emit_paced` blocks the caller while a consumer of that very stream is
// behind on the event's lane: `pty-output` while a consumer that watches the session holds more
// than its terminal bound; `service-log` only for consumers of the service that keep every line
// (others cut their log lanes instead). It waits at most kStallBudget for any one consumer,
// counted from when that consumer went over its bound; past it the consumer falls behind (cut
// with a note, or abandoned with an error and closed; see WhenBehind), and nobody waits for it
// again until it has caught up. It wakes when a consumer drains, is reset or removed, when
// `stop` is requested (returning false without emitting), and for good once `close` was called.
// Locks: the Pacing mutex, then a peer's Outbox mutex. Wakes run after the locks are released.
class PeerSet final : public EventSink {
 public:
  PeerSet() : pacing_(std::make_shared<Pacing>()) {}

  void add(std::shared_ptr<Peer> peer);
  void remove(const Peer* peer);
  [[nodiscard]] size_t size() const;
  // No consumer at all, without taking the lock: a producer with another sink beside this one may
  // skip copying its payload. An event emitted after `add` returned is never skipped.
  [[nodiscard]] bool empty() const { return count_.load() == 0; }

  void emit(std::string_view name, std::string payload_json) override;
  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override;
  bool emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                        std::stop_token stop) override;

  // Shutdown: no caller waits any more, now or later (the consumers will not drain again).
  void close();

 private:
  using Wakes = std::vector<std::shared_ptr<Peer>>;
  // pacing_->mutex held. Queues the event for every consumer that wants it.
  void deliver(std::string_view name, std::string payload_json, const EventTopic& topic,
               Wakes& wakes);
  template <typename Push>
  void deliver_to_wanting(std::string_view name, const EventTopic& topic, Wakes& wakes,
                          Push&& push);
  // pacing_->mutex held through `lock`: waits while a consumer of the stream that paces its
  // producers is behind, within the budget. False when `stop` was requested meanwhile.
  bool wait_for_consumers(std::unique_lock<std::mutex>& lock, std::string_view name,
                          const EventTopic& topic, const std::stop_token& stop, Wakes& wakes);
  // pacing_->mutex held: `peer` stalled a producer of `lane` past the budget.
  void fall_behind(Peer& peer, Lane lane, Wakes& wakes);

  std::shared_ptr<Pacing> pacing_;  // its mutex guards the fields below
  std::vector<std::shared_ptr<Peer>>
      peers_;  // held while queueing so every consumer sees one order
  bool closed_ = false;
  std::atomic<size_t> count_ = 0;  // peers_.size(), written under the lock
};

}  // namespace keldora::bridge
