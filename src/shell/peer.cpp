/*
 * Moves messages from any thread to a page: a push that ends an idle period schedules drain, which
 * sends one batch, and its completion schedules the next drain until the outbox is empty.
 */
#include "shell/peer.hpp"

#include <algorithm>

#include "shell/bridge_messages.hpp"

namespace keldora::shell {

Peer::Peer(Schedule schedule, Outbox::Limits limits)
    : schedule_(std::move(schedule)), outbox_(limits) {}

void Peer::send(std::string message) {
  if (outbox_.push(std::move(message))) wake();
}

void Peer::send_reply(uint64_t generation, std::string message) {
  if (outbox_.push(std::move(message), generation)) wake();
}

void Peer::wake() {
  // Needs the peer to be owned by a shared_ptr; otherwise the weak pointer is empty and the task
  // does nothing.
  schedule_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void Peer::drain() {
  if (in_flight_) return;  // the running transfer's `done` drains again
  auto batch = outbox_.take_batch();
  if (!batch) return;
  // Set before transmit, which may call `done` before returning; set afterwards, it would stay
  // true and stall the peer.
  in_flight_ = true;
  transmit(std::move(*batch), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->in_flight_ = false;
    // Through the main loop rather than directly, so input and drawing get a turn between
    // transfers of a long burst.
    self->wake();
  });
}

void PeerSet::add(std::shared_ptr<Peer> peer) {
  std::lock_guard lock(mutex_);
  peers_.push_back(std::move(peer));
}

void PeerSet::remove(const Peer* peer) {
  std::lock_guard lock(mutex_);
  std::erase_if(peers_, [peer](const auto& p) { return p.get() == peer; });
}

size_t PeerSet::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

void PeerSet::emit(std::string_view name, std::string payload_json) {
  std::string message = event_message(name, payload_json);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    // The last page gets the original and the others copies: three pages cost two copies.
    peers_[i]->send(i + 1 == peers_.size() ? std::move(message) : message);
  }
}

}  // namespace keldora::shell
