#pragma once
// The queue of messages waiting for one page, and how they are cut into transfers.
//
// Producers (any thread: event emitters, command replies) push compact JSON messages; the main
// thread takes them as batches, each a JSON array "[m1,m2,...]" carried by one transfer. A chatty
// service produces thousands of events a second, and one transfer per event costs several times
// more than the events themselves; a cap per batch keeps one transfer from freezing the page.
// Order is kept; nothing is merged or dropped, except replies addressed to a page that has been
// reloaded since (see `generation`).
//
// Wake-up protocol: the outbox is "idle" from construction and again whenever take_batch() finds
// it empty. push() returns true exactly when it ends an idle period; the caller must then make
// the consumer call take_batch() until it returns nullopt. So a wake is never lost and never
// doubled. Thread-safe; one mutex guards everything.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace keldora::shell {

struct OutboxLimits {
  size_t max_messages = 2000;
  size_t max_bytes = size_t{1} << 20;  // a single larger message still travels, alone
};

class Outbox {
 public:
  using Limits = OutboxLimits;

  explicit Outbox(Limits limits = {}) : limits_(limits) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `message`. With a `generation`, the message is dropped when the page has moved on to
  // a newer one. Returns true when the consumer must be woken.
  [[nodiscard]] bool push(std::string message, std::optional<uint64_t> generation = std::nullopt);

  // The next transfer, or nullopt (and idle) when nothing is queued.
  [[nodiscard]] std::optional<std::string> take_batch();

  // A new page document: queued messages are for the old one and are dropped.
  void next_generation();
  [[nodiscard]] uint64_t generation() const;

  [[nodiscard]] size_t size() const;

 private:
  const Limits limits_;
  mutable std::mutex mutex_;  // guards the fields below
  std::deque<std::string> queue_;
  bool idle_ = true;
  uint64_t generation_ = 0;
};

}  // namespace keldora::shell
