#pragma once
// The queue of messages waiting for one consumer (a page, a socket client), and how they are cut
// into transfers.
//
// Producers (any thread: event emitters, command replies) push compact JSON; the consumer's
// thread takes them as batches, each a JSON array "[m1,m2,...]" carried by one transfer. A chatty
// service produces thousands of events a second, and one transfer per event costs several times
// more than the events themselves; a cap per batch keeps one transfer from freezing the page.
//
// Three lanes, so that what the user waits for never queues behind output:
// - control: replies and every event that belongs to no output stream. Every batch carries all
//   of it first (up to the batch caps). Bounded: a consumer that stops taking it is overflowed
//   (its transport is closed by the peer).
// - log: a service's `service-log` lines and its `service-status` changes, in the order they were
//   emitted, so that a status never overtakes the lines before it. Bounded: past
//   `log_max_messages` or `log_max_bytes`, each service's pending lines are cut to its newest
//   ones, one marker line ("… N lines skipped") standing in for the dropped ones; statuses are
//   never cut. A consumer that must see every line (keep_every_line) is not cut; its producers
//   are paced instead, up to the stall budget. Past it the consumer falls behind
//   (fall_behind_skip / abandon).
// - terminal (`pty-output`, `pty-exit`): never cut while its producers pace it; a consumer that
//   stalled them past the budget is caught up by dropping its oldest pending output instead.
// Order is kept within each lane, and output of the log and terminal lanes leaves in the order it
// was pushed. Replies addressed to a page that has been reloaded since are dropped (`generation`).
//
// Wake-up protocol: the outbox is "idle" from construction and again whenever take_batch() finds
// it empty. A push returns true exactly when it ends an idle period; the caller must then make
// the consumer call take_batch() until it returns nullopt. So a wake is never lost and never
// doubled. Thread-safe; one mutex guards everything.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::bridge {

enum class Lane : uint8_t { control, log, terminal };

// The lane of an event by its name.
[[nodiscard]] Lane lane_of(std::string_view event_name);

struct OutboxLimits {
  // One batch. A single larger message still travels, alone.
  size_t max_messages = 2000;
  size_t max_bytes = size_t{1} << 20;
  // The log lane is cut when it reaches either bound (bytes of payloads). A cut keeps at most
  // `log_keep_per_service` entries per service, its marker included, and at most half of
  // `log_max_bytes`.
  size_t log_max_messages = 10'000;
  size_t log_max_bytes = size_t{8} << 20;
  size_t log_keep_per_service = 1000;
  // Paced terminal producers wait while more than this many payload bytes are pending.
  size_t terminal_max_bytes = size_t{2} << 20;
  // Control messages pending beyond the oldest one; past it the consumer has stopped taking
  // replies and is overflowed.
  size_t control_max_bytes = size_t{8} << 20;
};

// What a consumer that keeps every line gets once it has stalled its producers for the budget.
enum class WhenBehind : uint8_t {
  kClose,  // a last error message with the count of lines it lost, then the transport closes
  kSkip,   // its lines are cut with a counted note, and it is paced again once caught up
};

// Text around each batch's JSON array, e.g. a function call for a page that runs it as script.
// With `lines`, a batch is instead the messages one per line, each ended by a line feed (a
// stream consumer reads them one by one); `before` and `after` are then ignored.
struct BatchFrame {
  std::string_view before;
  std::string_view after;
  bool lines = false;
};

// A read's worth of one service's log lines, already written as whole event messages, shared by
// every consumer that takes them whole (those that keep every line). A burst then costs each such
// consumer one queue entry and one copy into its transfer, not an allocation and a copy per line.
struct LogGroup {
  struct Message {
    size_t begin;    // of the message in `text`
    size_t payload;  // of its payload
    size_t end;      // one past the message
  };
  std::string text;  // the messages, one per line: each but the last followed by '\n'
  std::vector<Message> messages;
  size_t payload_bytes = 0;

  [[nodiscard]] static LogGroup of(std::string_view name, std::span<const std::string> payloads);
  [[nodiscard]] std::string_view payload(const Message& m) const {
    return std::string_view(text).substr(m.payload, m.end - 1 - m.payload);
  }
};

class Outbox {
 public:
  using Limits = OutboxLimits;

  explicit Outbox(Limits limits = {}, BatchFrame frame = {}) : limits_(limits), frame_(frame) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues a whole message in the control lane. With a `generation`, the message is dropped when
  // the page has moved on to a newer one. Returns true when the consumer must be woken.
  [[nodiscard]] bool push(std::string message, std::optional<uint64_t> generation = std::nullopt);
  // Queues an event by name and payload in the lane of its name.
  [[nodiscard]] bool push_event(std::string_view name, std::string payload_json);
  // Several events of one name at once, under one lock; moved from when `take`, else copied.
  [[nodiscard]] bool push_events(std::string_view name, std::span<std::string> payloads, bool take);
  // `service-log` lines as one shared group. A consumer that may have its lines cut (it does not
  // keep every line, or it fell behind) queues them one by one instead.
  [[nodiscard]] bool push_log_group(std::shared_ptr<const LogGroup> group);

  // The next transfer, or nullopt (and idle) when nothing is queued.
  [[nodiscard]] std::optional<std::string> take_batch();

  // A new page document: queued messages are for the old one and are dropped.
  void next_generation();
  [[nodiscard]] uint64_t generation() const;

  // Never cut this consumer's log lines (its producers are paced instead).
  void set_keep_every_line(bool keep, WhenBehind when_behind = WhenBehind::kClose);
  [[nodiscard]] bool keeps_every_line() const;
  [[nodiscard]] WhenBehind when_behind() const;

  // Whether a paced producer of `lane` must wait for this consumer, and since when it is so.
  // nullopt when it need not.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> paces_since(Lane lane) const;

  [[nodiscard]] bool log_over_bound() const;
  [[nodiscard]] bool terminal_over_bound() const;

  // The consumer stalled its log producers past the budget (WhenBehind::kSkip): its pending lines
  // are cut now, and until it has taken everything it is cut instead of waited for.
  void fall_behind_skip();
  // The same for the terminal lane: until it has caught up, its oldest output goes first.
  void fall_behind_terminal();
  // WhenBehind::kClose: drops every pending event, queues `make_final(lines dropped)` as the last
  // message and takes nothing more. The consumer closes its transport once it has taken it.
  // Returns true when the consumer must be woken (as push does).
  [[nodiscard]] bool abandon(const std::function<std::string(uint64_t)>& make_final);
  [[nodiscard]] bool closing() const;
  // Everything including the last message was taken: the transport may close.
  [[nodiscard]] bool finished() const;
  // Replies pile up beyond `control_max_bytes`: the consumer has stopped taking them.
  [[nodiscard]] bool control_overflowed() const;

  // Pending entries of every lane (a marker counts as one, a group as its lines).
  [[nodiscard]] size_t size() const;
  // Payload bytes pending in the log and terminal lanes.
  [[nodiscard]] size_t log_bytes() const;
  [[nodiscard]] size_t terminal_bytes() const;

 private:
  struct Output {
    uint64_t seq;
    std::string payload;
    // Log lane only: the service it belongs to (found when first needed), and for a marker the
    // number of lines it stands for (0 for a real line).
    std::optional<std::string> service;
    uint64_t skipped = 0;
    // Terminal lane only: a session's exit, which must not overtake the session's last output
    // (the view prints its note and may close on it).
    bool exit = false;
    // Log lane only: a `service-status`, never cut.
    bool status = false;
    // Log lane only: lines taken whole, in place of `payload`.
    std::shared_ptr<const LogGroup> group;
  };
  using Clock = std::chrono::steady_clock;

  bool end_idle();
  void queue_event(std::string_view name, std::string payload_json);  // mutex_ held
  void cut_logs();                                                    // mutex_ held
  void split_groups();       // mutex_ held: every group becomes its lines, so that lines can be cut
  void drop_old_terminal();  // mutex_ held
  void note_bounds();        // mutex_ held: starts or ends the stall clocks
  [[nodiscard]] bool log_over_bound_locked() const;
  [[nodiscard]] bool terminal_over_bound_locked() const;

  const Limits limits_;
  const BatchFrame frame_;
  mutable std::mutex mutex_;  // guards the fields below
  std::deque<std::string> control_;
  size_t control_bytes_ = 0;
  std::deque<Output> log_;
  std::deque<Output> terminal_;
  size_t log_bytes_ = 0;
  size_t log_lines_ = 0;  // entries of log_, a group counting as its lines
  size_t terminal_bytes_ = 0;
  size_t next_cut_at_ = 0;  // log_ size that triggers the next cut; 0: log_max_messages
  uint64_t next_seq_ = 0;
  bool keep_every_line_ = false;
  WhenBehind when_behind_ = WhenBehind::kClose;
  bool log_catching_up_ = false;       // fell behind: cut, not waited for, until drained
  bool terminal_catching_up_ = false;  // the same for the terminal lane
  std::optional<Clock::time_point> log_over_since_;
  std::optional<Clock::time_point> terminal_over_since_;
  bool closing_ = false;   // abandoned: the last message is queued, nothing more is
  bool finished_ = false;  // ... and it has been taken
  bool idle_ = true;
  uint64_t generation_ = 0;
};

}  // namespace keldora::bridge
