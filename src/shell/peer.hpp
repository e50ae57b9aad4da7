#pragma once
// A page attached to the bridge: the window's web view, or one WebSocket in web mode.
//
// Messages to the page are queued from any thread (Outbox) and transmitted on the main thread,
// many per transfer, with at most one transfer in flight: while the page is busy with a batch,
// new messages gather for the next one, so a burst costs few transfers and the page is never
// flooded. Front ends derive from Peer and implement `transmit`.
//
// Threads: send/send_reply from any thread; everything else on the main thread. Tasks handed to
// `Schedule` hold only weak references, so a peer may go away with work still queued.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/event_sink.hpp"
#include "shell/outbox.hpp"

namespace keldora::shell {

// Runs a task on the main thread soon. Must be callable from any thread.
using Schedule = std::function<void(std::function<void()>)>;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Schedule schedule, Outbox::Limits limits);
  virtual ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string message);
  // A reply to a request the page made in `generation`; dropped if the page was reloaded since.
  void send_reply(uint64_t generation, std::string message);

  [[nodiscard]] uint64_t generation() const { return outbox_.generation(); }
  // A new document replaced the page: forget what was queued for the old one.
  void reset() { outbox_.next_generation(); }

 protected:
  // Main thread. Carries `batch` (a JSON array of messages) to the page and calls `done` once
  // when the next transfer may start; `done` may be called before transmit returns.
  virtual void transmit(std::string batch, std::function<void()> done) = 0;

 private:
  void wake();
  void drain();

  Schedule schedule_;
  Outbox outbox_;
  bool in_flight_ = false;  // main thread only
};

// The EventSink of a front end: every event goes to every attached page, in emission order.
class PeerSet final : public EventSink {
 public:
  void add(std::shared_ptr<Peer> peer);
  void remove(const Peer* peer);
  [[nodiscard]] size_t size() const;

  void emit(std::string_view name, std::string payload_json) override;

 private:
  mutable std::mutex mutex_;  // guards peers_; held while queueing so every page sees one order
  std::vector<std::shared_ptr<Peer>> peers_;
};

}  // namespace keldora::shell
