#pragma once
// The stop flag of one running service: a single-value broadcast cell of a boolean, created
// false. The registry entry owns the sending side; the chain, each command's wait and the stop
// watcher hold receivers. Every value sent counts as a change, and a receiver remembers which
// change it last saw (copies start from the original's). When the last sender copy is dropped,
// the cell is closed: a wait for a change that has nothing new to report then fails.
//
// Thread-safe. One mutex per cell guards the value, the change counter, the closed state and the
// registered wake descriptors; it is never held while anything else is locked or awaited.
#include <cstdint>
#include <memory>
#include <mutex>

#include <condition_variable>
#include <vector>

namespace keldora::runner {

namespace detail {
struct StopCell;
}

class StopReceiver;

class StopSender {
 public:
  StopSender();
  // Closes the cell: pending and future waits with nothing new end with an error.
  ~StopSender();
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  void send(bool value);
  // A receiver that has seen nothing yet, so a change made before it waits still counts.
  [[nodiscard]] StopReceiver receiver() const;

 private:
  std::shared_ptr<detail::StopCell> cell_;
};

// Copyable; one copy per thread (a copy's "last seen" is its own).
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopCell> cell) : cell_(std::move(cell)) {}

  // The current value.
  [[nodiscard]] bool borrow() const;
  // Whether a change this receiver has not seen exists.
  [[nodiscard]] bool has_changed() const;
  // Blocks until there is an unseen change (then marks it seen and returns true) or the cell is
  // closed with nothing unseen (false).
  [[nodiscard]] bool changed();

  // For waits that also watch a descriptor (a child's exit): `eventfd` is written once on every
  // later change and on closing, until unregistered. Returns false, registering nothing, when an
  // unseen change exists or the cell is closed already.
  [[nodiscard]] bool register_wake_fd(int eventfd) const;
  void unregister_wake_fd(int eventfd) const;
  [[nodiscard]] bool closed() const;

 private:
  std::shared_ptr<detail::StopCell> cell_;
  uint64_t seen_version_ = 0;
};

}  // namespace keldora::runner
