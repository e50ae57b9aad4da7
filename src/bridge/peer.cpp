#include "bridge/peer.hpp"

#include <algorithm>

namespace keldora::bridge {

Peer::Peer(Schedule schedule, Outbox::Limits limits, BatchFrame frame)
    : schedule_(std::move(schedule)), outbox_(limits, frame) {}

void Peer::send(std::string message) {
  if (outbox_.push(std::move(message))) wake();
}

void Peer::send_reply(uint64_t generation, std::string message) {
  if (outbox_.push(std::move(message), generation)) wake();
}

void Peer::send_event(std::string_view name, std::string payload_json) {
  if (outbox_.push_event(name, std::move(payload_json))) wake();
}

void Peer::reset() {
  outbox_.next_generation();
  notify_pacing();
}

bool Peer::behind(Lane lane) const {
  switch (lane) {
    case Lane::terminal:
      return outbox_.terminal_over_bound();
    case Lane::log:
      return outbox_.keeps_every_line() && outbox_.log_over_bound();
    case Lane::control:
      break;
  }
  return false;
}

void Peer::wake() {
  schedule_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void Peer::notify_pacing() {
  if (auto pacing = pacing_.lock()) pacing->notify();
}

void Peer::drain() {
  if (in_flight_) return;  // the running transfer's `done` drains again
  auto batch = outbox_.take_batch();
  if (!batch) return;
  notify_pacing();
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
  peer->set_pacing(pacing_);
  std::lock_guard lock(pacing_->mutex);
  peers_.push_back(std::move(peer));
}

void PeerSet::remove(const Peer* peer) {
  std::lock_guard lock(pacing_->mutex);
  std::erase_if(peers_, [peer](const auto& p) { return p.get() == peer; });
  pacing_->changed.notify_all();
}

size_t PeerSet::size() const {
  std::lock_guard lock(pacing_->mutex);
  return peers_.size();
}

void PeerSet::close() {
  std::lock_guard lock(pacing_->mutex);
  closed_ = true;
  pacing_->changed.notify_all();
}

void PeerSet::emit_locked(std::string_view name, std::string payload_json) {
  for (size_t i = 0; i < peers_.size(); ++i) {
    peers_[i]->send_event(name, i + 1 == peers_.size() ? std::move(payload_json) : payload_json);
  }
}

void PeerSet::emit(std::string_view name, std::string payload_json) {
  std::lock_guard lock(pacing_->mutex);
  emit_locked(name, std::move(payload_json));
}

bool PeerSet::emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) {
  const Lane lane = lane_of(name);
  std::unique_lock lock(pacing_->mutex);
  if (lane != Lane::control) {
    const auto clear = [&] {
      return closed_ || std::none_of(peers_.begin(), peers_.end(),
                                     [lane](const auto& p) { return p->behind(lane); });
    };
    // The wait registers a stop callback (atomics and a lock of its own) even when nobody is
    // behind; a chatty service's every line comes through here, so look first.
    if (!clear() && !pacing_->changed.wait(lock, stop, clear)) return false;
  }
  emit_locked(name, std::move(payload_json));
  return true;
}

}  // namespace keldora::bridge
