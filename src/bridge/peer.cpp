/*
 * Queues messages for each consumer, moves them to its transport one batch at a time, and fans
 * events out to a set of consumers. A push that reports work to do leads to wake(), which
 * schedules drain() on the consumer's thread; the completion of a transfer schedules the next
 * drain. The set's members, their subscriptions and the order of delivery are covered by the one
 * mutex in Pacing, and paced emits sleep on its condition. Peers are woken only after that mutex
 * is released, because drain() locks it again.
 */
#include "bridge/peer.hpp"

#include <algorithm>

#include "lib/json.hpp"
#include "lib/log.hpp"

namespace keldora::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// An id as it appears inside a payload's JSON string.
std::string escaped(std::string_view id) {
  std::string quoted;
  append_json_string(quoted, id);
  // append_json_string adds quotes at both ends, and payload ids are compared without them: a"b
  // becomes "a\"b" and is kept as a\"b. An empty id gives two quotes and so an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

// Passed to Outbox::abandon, which supplies the count. A number is the only variable part, so
// nothing here needs escaping.
std::string fell_behind_message(uint64_t skipped) {
  return R"({"kind":"error","code":"fell-behind","error":"fell behind the service's output","skipped":)" +
         std::to_string(skipped) + "}";
}

}  // namespace

bool Subscription::wants(std::string_view event_name, const EventTopic& topic) const {
  if (event_name == kServiceLogEvent || event_name == kServiceStatusEvent) {
    if (all_services) return true;
    const std::pair<std::string, std::string> key(topic.project, topic.service);
    return services.contains(key) ||
           std::any_of(projects.begin(), projects.end(),
                       [&](const std::string& p) { return p == topic.project; });
  }
  if (event_name == kProjectFileChangedEvent) {
    // Whoever follows the project, or any of its services.
    if (all_services) return true;
    // A consumer of just (p, api) still gets p's file changes, though not the logs of p's other
    // services.
    return std::any_of(projects.begin(), projects.end(),
                       [&](const std::string& p) { return p == topic.project; }) ||
           std::any_of(services.begin(), services.end(),
                       [&](const auto& s) { return s.first == topic.project; });
  }
  if (event_name == kPtyOutputEvent || event_name == kPtyExitEvent) {
    // There is no counterpart of all_services here: with no sessions, no terminal event is wanted.
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const std::string& s) { return s == topic.session; });
  }
  // Events of no known stream go to everyone, whatever they subscribed to.
  return true;
}

Peer::Peer(Schedule schedule, Outbox::Limits limits, BatchFrame frame)
    : schedule_(std::move(schedule)), outbox_(limits, frame) {}

void Peer::send(std::string message) {
  if (outbox_.push(std::move(message))) wake();
  check_overflow();
}

void Peer::send_reply(uint64_t generation, std::string message) {
  if (outbox_.push(std::move(message), generation)) wake();
  check_overflow();
}

void Peer::send_event(std::string_view name, std::string payload_json) {
  if (outbox_.push_event(name, std::move(payload_json))) wake();
}

void Peer::check_overflow() {
  // The exchange runs only on overflow and lets a single caller through, here or at the end of a
  // transfer, so close_transport() runs once at most.
  if (!outbox_.control_overflowed() || transport_closed_.exchange(true)) return;
  log::warn("[Keldora][Ostrel] A consumer stopped taking replies; disconnecting it");
  close_transport();
}

void Peer::reset() {
  // Change the queue first: a producer notified earlier would find the old backlog and go back to
  // sleep.
  outbox_.next_generation();
  notify_pacing();
}

template <typename F>
void Peer::with_subscription(F&& change) {
  // Before PeerSet::add there is no pacing and no set reads the subscription, so the change is
  // made unlocked. The local pointer keeps the mutex alive while it is held.
  if (auto pacing = pacing_.load()) {
    std::lock_guard lock(pacing->mutex);
    change(subscription_);
  } else {
    change(subscription_);
  }
}

void Peer::subscribe(const std::vector<std::string>& projects,
                     const std::vector<std::pair<std::string, std::string>>& services,
                     const std::vector<std::string>& sessions, bool keep_every_line,
                     WhenBehind when_behind) {
  outbox_.set_keep_every_line(keep_every_line, when_behind);
  with_subscription([&](Subscription& s) {
    // Two empty lists mean every service; the sessions list does not count. With {{"p", "api"}} as
    // services this turns false and only api of p is left.
    s.all_services = projects.empty() && services.empty();
    s.projects.clear();
    s.services.clear();
    for (const auto& p : projects) s.projects.insert(escaped(p));
    for (const auto& [p, v] : services) s.services.emplace(escaped(p), escaped(v));
    for (const auto& id : sessions) s.sessions.insert(escaped(id));
    s.keep_every_line = keep_every_line;
    s.when_behind = when_behind;
  });
  notify_pacing();
}

void Peer::watch_session(std::string_view session_id) {
  // No notification: one more session can only give producers more to wait for, never release one.
  with_subscription([&](Subscription& s) { s.sessions.insert(escaped(session_id)); });
}

void Peer::set_keep_every_line(bool keep, WhenBehind when_behind) {
  outbox_.set_keep_every_line(keep, when_behind);
  with_subscription([&](Subscription& s) {
    s.keep_every_line = keep;
    s.when_behind = when_behind;
  });
  notify_pacing();
}

void Peer::wake() {
  schedule_([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void Peer::notify_pacing() {
  if (auto pacing = pacing_.load()) pacing->notify();
}

void Peer::drain() {
  if (in_flight_) return;  // the running transfer's `done` drains again
  auto batch = outbox_.take_batch();
  if (!batch) return;
  notify_pacing();
  // Set before transmit(), which may call `done` before it returns; set afterwards, the flag would
  // stay true and no drain would run again.
  in_flight_ = true;
  transmit(std::move(*batch), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->in_flight_ = false;
    if (self->outbox_.finished()) {
      if (!self->transport_closed_.exchange(true)) self->close_transport();
      return;
    }
    // Through the main loop rather than directly, so input and drawing get a turn between
    // transfers of a long burst.
    self->wake();
  });
}

void PeerSet::add(std::shared_ptr<Peer> peer) {
  peer->set_pacing(pacing_);
  std::lock_guard lock(pacing_->mutex);
  peers_.push_back(std::move(peer));
  count_.store(peers_.size());
}

void PeerSet::remove(const Peer* peer) {
  std::shared_ptr<Peer> gone;  // released after the lock: its destructor may run here
  {
    std::lock_guard lock(pacing_->mutex);
    const auto it = std::find_if(peers_.begin(), peers_.end(),
                                 [peer](const auto& p) { return p.get() == peer; });
    if (it != peers_.end()) {
      gone = std::move(*it);
      peers_.erase(it);
      count_.store(peers_.size());
    }
    // Counted by hand because notify() would lock the mutex held here. A producer waiting for the
    // removed peer looks again and no longer finds it.
    ++pacing_->notifications;
    pacing_->changed.notify_all();
  }
}

size_t PeerSet::size() const {
  std::lock_guard lock(pacing_->mutex);
  return peers_.size();
}

void PeerSet::close() {
  std::lock_guard lock(pacing_->mutex);
  closed_ = true;
  ++pacing_->notifications;
  pacing_->changed.notify_all();
}

template <typename Push>
void PeerSet::deliver_to_wanting(std::string_view name, const EventTopic& topic, Wakes& wakes,
                                 Push&& push) {
  // Who wants it, first: the payload is copied for all of them but the last, which takes it.
  Peer* wanting[16];
  std::vector<Peer*> more;
  size_t count = 0;
  for (const auto& peer : peers_) {
    if (!peer->subscription_.wants(name, topic)) continue;
    if (count < std::size(wanting)) {
      wanting[count] = peer.get();
    } else {
      more.push_back(peer.get());
    }
    ++count;
  }
  if (count == 0) return;
  const bool exit = name == kPtyExitEvent;
  // An owned copy, so the erase below does not depend on the payload, which the last push may
  // take.
  const std::string session = exit ? std::string(topic.session) : std::string();
  for (size_t i = 0; i < count; ++i) {
    Peer* peer = i < std::size(wanting) ? wanting[i] : more[i - std::size(wanting)];
    if (push(*peer, /*last=*/i + 1 == count)) wakes.push_back(peer->shared_from_this());
    if (exit) peer->subscription_.sessions.erase(session);
  }
}

void PeerSet::deliver(std::string_view name, std::string payload_json, const EventTopic& topic,
                      Wakes& wakes) {
  deliver_to_wanting(name, topic, wakes, [&](Peer& peer, bool last) {
    return peer.outbox_.push_event(name, last ? std::move(payload_json) : payload_json);
  });
}

void PeerSet::fall_behind(Peer& peer, Lane lane, Wakes& wakes) {
  if (lane == Lane::terminal) {
    peer.outbox_.fall_behind_terminal();
    return;
  }
  if (peer.subscription_.when_behind == WhenBehind::kSkip) {
    peer.outbox_.fall_behind_skip();
    return;
  }
  log::warn("[Keldora][Ostrel] A consumer that keeps every line fell behind; letting it go");
  // abandon() leaves a last message to deliver; the transport is closed from drain()'s callback
  // once the outbox reports it is finished.
  if (peer.outbox_.abandon(fell_behind_message)) wakes.push_back(peer.shared_from_this());
}

void PeerSet::emit(std::string_view name, std::string payload_json) {
  Wakes wakes;
  {
    const EventTopic topic = topic_of(name, payload_json);
    std::lock_guard lock(pacing_->mutex);
    if (peers_.empty()) return;
    deliver(name, std::move(payload_json), topic, wakes);
  }
  for (const auto& peer : wakes) peer->wake();
}

bool PeerSet::wait_for_consumers(std::unique_lock<std::mutex>& lock, std::string_view name,
                                 const EventTopic& topic, const std::stop_token& stop,
                                 Wakes& wakes) {
  const Lane lane = lane_of(name);
  for (;;) {
    if (closed_ || lane == Lane::control) return true;
    // The consumers of this stream that this producer must wait for, and the earliest moment
    // one of them has used up its budget.
    std::optional<Clock::time_point> due;
    const auto now = Clock::now();
    for (const auto& peer : peers_) {
      if (!peer->subscription_.wants(name, topic)) continue;
      const auto since = peer->outbox_.paces_since(lane);
      if (!since) continue;
      // Counted from when the consumer went over its bound, not from this call: if that was a
      // second ago, this producer waits a second less than the budget.
      const auto deadline = *since + kStallBudget;
      if (now >= deadline) {
        fall_behind(*peer, lane, wakes);
        continue;
      }
      // The earliest deadline wins: with two consumers due in 2 s and 5 s it wakes after 2 s,
      // deals with the first and waits on for the second.
      due = due ? std::min(*due, deadline) : deadline;
    }
    if (!due) return true;
    // Read while the lock is held, so a signal between here and the wait is not lost.
    const uint64_t seen = pacing_->notifications;
    pacing_->changed.wait_until(lock, stop, *due,
                                [&] { return closed_ || pacing_->notifications != seen; });
    // Closing wins over a stop: the next round returns true. A stop is noticed only by a producer
    // that had to wait.
    if (stop.stop_requested() && !closed_) return false;
  }
}

bool PeerSet::emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) {
  const EventTopic topic = topic_of(name, payload_json);
  Wakes wakes;
  bool emitted = false;
  {
    std::unique_lock lock(pacing_->mutex);
    if (peers_.empty()) return true;
    emitted = wait_for_consumers(lock, name, topic, stop, wakes);
    if (emitted) deliver(name, std::move(payload_json), topic, wakes);
  }
  // Also needed when nothing was emitted: the wait may have abandoned a consumer whose last
  // message is still to be sent.
  for (const auto& peer : wakes) peer->wake();
  return emitted;
}

bool PeerSet::emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                               std::stop_token stop) {
  if (payloads.empty()) return true;
  // One stream: every payload of the batch has the first one's topic.
  const EventTopic topic = topic_of(name, payloads.front());
  Wakes wakes;
  bool emitted = false;
  {
    std::unique_lock lock(pacing_->mutex);
    if (peers_.empty()) return true;
    emitted = wait_for_consumers(lock, name, topic, stop, wakes);
    if (emitted) {
      // Consumers that keep every line share one group of whole messages, made at most once;
      // the others queue lines they may cut, the last of them taking the payloads.
      std::shared_ptr<const LogGroup> group;
      const bool groups = name == kServiceLogEvent;
      deliver_to_wanting(name, topic, wakes, [&](Peer& peer, bool last) {
        if (groups && peer.subscription_.keep_every_line) {
          // Built on first need, before the last consumer can take the payloads the group is made
          // from.
          if (!group) group = std::make_shared<const LogGroup>(LogGroup::of(name, payloads));
          return peer.outbox_.push_log_group(group);
        }
        return peer.outbox_.push_events(name, payloads, /*take=*/last);
      });
    }
  }
  for (const auto& peer : wakes) peer->wake();
  return emitted;
}

}  // namespace keldora::bridge
