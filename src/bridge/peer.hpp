#pragma once
// A page attached to the bridge: the window's web view, or one WebSocket in web mode.
//
// Messages to the page are queued from any thread (Outbox, in lanes) and transmitted on the main
// thread, many per transfer, with at most one transfer in flight: while the page is busy with a
// batch, new messages gather for the next one, so a burst costs few transfers and the page is
// never flooded. A transfer is in flight until the page has taken it (not merely until it was
// handed to a socket), so what waits for a slow page waits in the Outbox, where it is bounded.
// Front ends derive from Peer and implement `transmit`.
//
// Threads: send/send_reply/send_event from any thread; everything else on the main thread. Tasks
// handed to `Schedule` hold only weak references, so a peer may go away with work still queued.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/outbox.hpp"
#include "lib/event_sink.hpp"

namespace keldora::bridge {

// Runs a task on the main thread soon. Must be callable from any thread.
using Schedule = std::function<void(std::function<void()>)>;

// Where paced producers wait for pages to catch up; shared by a PeerSet and its peers, which
// signal it whenever their queues shrink.
struct Pacing {
  std::mutex mutex;
  std::condition_variable_any changed;
  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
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

  // A consumer that must see every log line: its lines are never cut, and paced log producers
  // wait for it instead.
  void set_keep_every_line(bool keep) { outbox_.set_keep_every_line(keep); }
  [[nodiscard]] bool keeps_every_line() const { return outbox_.keeps_every_line(); }

  // Whether a paced producer of `lane` must wait for this page.
  [[nodiscard]] bool behind(Lane lane) const;

  [[nodiscard]] const Outbox& outbox() const { return outbox_; }

  // Set by PeerSet::add before anything is sent; main thread.
  void set_pacing(std::weak_ptr<Pacing> pacing) { pacing_ = std::move(pacing); }

 protected:
  // Main thread. Carries `batch` (a JSON array of messages, inside the BatchFrame) to the page and
  // calls `done` once, when the page has taken it and the next transfer may start; `done` may be
  // called before transmit returns, and must be called (or the peer dropped) even on failure.
  virtual void transmit(std::string batch, std::function<void()> done) = 0;

 private:
  void wake();
  void drain();
  void notify_pacing();

  Schedule schedule_;
  Outbox outbox_;
  std::weak_ptr<Pacing> pacing_;
  bool in_flight_ = false;  // main thread only
};

// The EventSink of a front end: every event goes to every attached page, in one order per lane.
//
// `emit` never blocks. `emit_paced` blocks the caller while a page is behind on the event's lane:
// `pty-output` while any page holds more than its terminal bound; `service-log` only for pages
// that keep every line (others cut their log lanes instead). It wakes when a page drains, is
// reset or removed, when `stop` is requested (returning false without emitting), and for good
// once `close` was called. Locks: the Pacing mutex, then a peer's Outbox mutex.
class PeerSet final : public EventSink {
 public:
  PeerSet() : pacing_(std::make_shared<Pacing>()) {}

  void add(std::shared_ptr<Peer> peer);
  void remove(const Peer* peer);
  [[nodiscard]] size_t size() const;

  void emit(std::string_view name, std::string payload_json) override;
  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override;

  // Shutdown: no caller waits any more, now or later (the pages will not drain again).
  void close();

 private:
  void emit_locked(std::string_view name, std::string payload_json);  // pacing_->mutex held

  std::shared_ptr<Pacing> pacing_;            // its mutex guards the fields below
  std::vector<std::shared_ptr<Peer>> peers_;  // held while queueing so every page sees one order
  bool closed_ = false;
};

}  // namespace keldora::bridge
