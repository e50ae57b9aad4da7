#include "control/control_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bridge/bridge_messages.hpp"
#include "bridge/subscriptions.hpp"
#include "control/control_socket.hpp"
#include "control/line_reader.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"

namespace keldora::control {
namespace {

// A request larger than this is not one of ours; the connection is dropped.
constexpr size_t kMaxRequest = size_t{16} << 20;
// How long a closing server (or a client that hung up) may take to deliver what is queued.
constexpr auto kFlushGrace = std::chrono::seconds(1);
// How often the accept thread joins the threads of clients that have gone.
constexpr int kReapIntervalMs = 500;

// The tasks of one client's writer thread: the Peer's drains, run in order.
class TaskQueue {
 public:
  void push(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }

  // Runs tasks until close(), or until finish() was called and the queue is empty or past its
  // deadline. A task that throws is logged and dropped.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closed_ || finishing_ || !tasks_.empty(); });
      if (closed_) break;
      if (finishing_ && (tasks_.empty() || std::chrono::steady_clock::now() >= deadline_)) break;
      if (tasks_.empty()) {
        changed_.wait_until(lock, deadline_);
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::error("[Keldora][Ostrel] A control client's writer failed: {}", e.what());
      }
      lock.lock();
    }
    tasks_.clear();
    closed_ = true;
    done_ = true;
    changed_.notify_all();
  }

  void finish(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!finishing_) deadline_ = deadline;
    finishing_ = true;
    changed_.notify_all();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Waits until run() has returned or `deadline`; true when it has.
  bool wait_done(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done_; });
  }

  [[nodiscard]] bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::chrono::steady_clock::time_point deadline_;
  bool finishing_ = false;
  bool closed_ = false;
  bool done_ = false;
};

// How long a client that half-closed its side keeps its connection for the replies it still
// waits for (the longest command, a one-off run, has a 10-minute deadline).
constexpr auto kRepliesGrace = std::chrono::minutes(11);
// How long a client that fell behind for good has to take its last message before it is cut off.
constexpr auto kAbandonGrace = std::chrono::seconds(30);

// One connection as a bridge peer: a transfer is one blocking write of its lines, on the
// client's writer thread, so a slow reader holds only that thread. The peer owns the
// descriptor, so that a reply arriving late never touches a number reused since.
class SocketPeer final : public bridge::Peer {
 public:
  SocketPeer(const std::shared_ptr<TaskQueue>& queue, bridge::OutboxLimits limits, UniqueFd fd)
      : Peer([queue](std::function<void()> task) { queue->push(std::move(task)); }, limits,
             {.before = {}, .after = {}, .lines = true}),
        fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Ends a blocked read and a blocked write of this connection.
  void cut_off() { ::shutdown(fd_.get(), SHUT_RDWR); }

 protected:
  void transmit(std::string batch, std::function<void()> done) override {
    if (!broken_ && !write_all(fd_.get(), batch)) broken_ = true;  // the reader notices
    done();
  }
  void close_transport() override { cut_off(); }

 private:
  UniqueFd fd_;
  bool broken_ = false;  // writer thread only
};

struct Client {
  std::shared_ptr<TaskQueue> queue = std::make_shared<TaskQueue>();
  std::shared_ptr<SocketPeer> peer;
  std::thread reader;
  std::thread writer;
  std::atomic<bool> reader_done = false;
  std::chrono::steady_clock::time_point hung_up;  // set by the reader before reader_done
  bool subscribed = false;                        // reader thread only
  std::optional<std::chrono::steady_clock::time_point> abandoned;  // accept thread only

  // Invokes routed and not answered yet; a client that half-closed waits for them. Shared with
  // the replies, which may come after the client has gone.
  struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    int outstanding = 0;    // guarded by mutex
    bool stopping = false;  // guarded by mutex: the server is going away
  };
  std::shared_ptr<Replies> replies = std::make_shared<Replies>();
};

}  // namespace

struct ControlServer::State {
  ControlServerOptions options;
  std::filesystem::path path;
  UniqueFd listener;
  UniqueFd stop;  // eventfd: the accept thread ends
  dev_t device = 0;
  ino_t inode = 0;
  std::thread acceptor;
  std::mutex mutex;  // guards clients
  std::list<std::unique_ptr<Client>> clients;

  void accept_loop();
  void serve(Client& client);
  void handle(Client& client, std::string_view line);
  void reap(bool all);
};

void ControlServer::State::handle(Client& client, std::string_view line) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  const auto kind = message.is_object() ? message.find("kind") : message.end();
  if (message.is_object() && kind != message.end() && kind->is_string() && *kind == "subscribe") {
    Json id = nullptr;
    if (const auto it = message.find("id"); it != message.end() && it->is_number_integer()) {
      id = *it;
    }
    if (auto applied = bridge::apply_subscription(*client.peer, message); !applied) {
      log::warn("[Keldora][Ostrel] Control socket: {}", applied.error());
      if (!id.is_null())
        client.peer->send(bridge::reply_message(id, std::unexpected(applied.error())));
      return;
    }
    // Joined once; a later subscribe only changes what the client receives.
    if (!client.subscribed) options.events->add(client.peer);
    client.subscribed = true;
    if (!id.is_null()) client.peer->send(bridge::reply_message(id, Json(nullptr)));
    return;
  }
  auto invoke = bridge::parse_invoke(std::move(message));
  if (!invoke) {
    log::warn("[Keldora][Ostrel] Control socket: {}", invoke.error().error);
    if (!invoke.error().id.is_null()) {
      client.peer->send(
          bridge::reply_message(invoke.error().id, std::unexpected(invoke.error().error)));
    }
    return;
  }
  bridge::watch_sessions_of(*client.peer, *invoke);
  {
    std::lock_guard lock(client.replies->mutex);
    ++client.replies->outstanding;
  }
  ReplyFn reply = [weak = std::weak_ptr<SocketPeer>(client.peer), replies = client.replies,
                   id = invoke->id](CommandResult result) {
    if (auto peer = weak.lock()) peer->send(bridge::reply_message(id, result));
    std::lock_guard lock(replies->mutex);
    --replies->outstanding;
    replies->changed.notify_all();
  };
  options.route(invoke->cmd, std::move(invoke->args), std::move(reply));
}

void ControlServer::State::serve(Client& client) {
  try {
    LineReader lines(client.peer->fd(), kMaxRequest);
    while (auto line = lines.next()) handle(client, *line);
  } catch (const std::exception& e) {
    log::error("[Keldora][Ostrel] A control client's reader failed: {}", e.what());
  }
  // A client that only closed its sending side (`socat`, `nc -U` at the end of their input)
  // still reads: it gets the replies to what it asked.
  {
    auto& replies = *client.replies;
    std::unique_lock lock(replies.mutex);
    replies.changed.wait_for(lock, kRepliesGrace, [&] {
      return replies.outstanding == 0 || replies.stopping || client.peer->transport_closed();
    });
  }
  options.events->remove(client.peer.get());
  client.queue->finish(std::chrono::steady_clock::now() + kFlushGrace);
  client.hung_up = std::chrono::steady_clock::now();
  client.reader_done = true;
}

void ControlServer::State::reap(bool all) {
  std::list<std::unique_ptr<Client>> gone;
  {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = clients.begin(); it != clients.end();) {
      Client& client = **it;
      // A client that fell behind for good and does not even take its last message.
      if (!all && client.peer->outbox().closing() && !client.peer->outbox().finished()) {
        if (!client.abandoned) client.abandoned = now;
        if (now >= *client.abandoned + kAbandonGrace) client.peer->cut_off();
      }
      const bool due =
          all || (client.reader_done && (client.queue->done() || std::chrono::steady_clock::now() >=
                                                                     client.hung_up + kFlushGrace));
      if (due) {
        gone.splice(gone.end(), clients, it++);
      } else {
        ++it;
      }
    }
  }
  if (gone.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kFlushGrace;
  for (auto& client : gone) {
    options.events->remove(client->peer.get());
    client->queue->finish(deadline);
  }
  for (auto& client : gone) {
    std::lock_guard lock(client->replies->mutex);
    client->replies->stopping = true;
    client->replies->changed.notify_all();
  }
  for (auto& client : gone) {
    (void)client->queue->wait_done(deadline);
    client->peer->cut_off();  // ends a blocked read or write
    client->queue->close();
  }
  for (auto& client : gone) {
    client->reader.join();
    client->writer.join();
  }
}

void ControlServer::State::accept_loop() {
  const uid_t own_uid = ::geteuid();
  // How long to wait before trying again when there is no descriptor to accept with.
  constexpr int kStarvedRetryMs = 100;
  bool starved = false;  // out of descriptors (or memory) since the last accepted connection
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, kReapIntervalMs);
    if (ready < 0 && errno != EINTR) {
      log::error("[Keldora][Ostrel] Control socket: poll failed: {}", errno_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    reap(false);
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) continue;
      // The connection stays queued and the listener readable, so polling again at once would
      // spin: give the other threads a moment to free descriptors (the stop still ends it).
      if (!std::exchange(starved, true)) {
        log::warn("[Keldora][Ostrel] Control socket: cannot accept a connection ({}); retrying",
                  errno_text(error));
      }
      pollfd stop_only = {stop.get(), POLLIN, 0};
      if (::poll(&stop_only, 1, kStarvedRetryMs) > 0) return;
      continue;
    }
    starved = false;
    ucred peer = {};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != own_uid) {
      log::warn("[Keldora][Ostrel] Control socket: refused a connection from uid {} (pid {})",
                peer.uid, peer.pid);
      continue;
    }
    auto client = std::make_unique<Client>();
    client->peer = std::make_shared<SocketPeer>(client->queue, options.limits, std::move(fd));
    Client& ref = *client;
    try {
      ref.writer = std::thread([queue = ref.queue] { queue->run(); });
      ref.reader = std::thread([this, &ref] { serve(ref); });
    } catch (const std::system_error& e) {
      log::error("[Keldora][Ostrel] Control socket: no thread for a client: {}", e.what());
      if (ref.writer.joinable()) {
        ref.queue->close();
        ref.writer.join();
      }
      continue;
    }
    std::lock_guard lock(mutex);
    clients.push_back(std::move(client));
  }
}

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(
    ControlServerOptions options) {
  auto state = std::make_unique<State>();
  state->path = socket_file_path(options.data_dir);
  auto listener = listen_on_socket_file(options.data_dir, options.mode);
  if (!listener) return std::unexpected(listener.error());
  state->listener = std::move(*listener);
  struct stat info = {};
  if (::stat(state->path.c_str(), &info) == 0) {
    state->device = info.st_dev;
    state->inode = info.st_ino;
  }
  state->stop.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->stop) {
    ::unlink(state->path.c_str());
    return std::unexpected("cannot create an eventfd: " + errno_text(errno));
  }
  state->options = std::move(options);
  try {
    state->acceptor = std::thread([raw = state.get()] {
      try {
        raw->accept_loop();
      } catch (const std::exception& e) {
        log::error("[Keldora][Ostrel] Control socket: accepting failed: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    ::unlink(state->path.c_str());
    return std::unexpected(std::string("cannot start the control socket's thread: ") + e.what());
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state)));
}

ControlServer::ControlServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ControlServer::~ControlServer() {
  // Gone from the directory first, so that nobody connects to a server that is going away.
  struct stat info = {};
  if (::stat(state_->path.c_str(), &info) == 0 && info.st_dev == state_->device &&
      info.st_ino == state_->inode) {
    ::unlink(state_->path.c_str());
  }
  const uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof(one));
  state_->acceptor.join();
  state_->listener.reset();
  state_->reap(true);
}

const std::filesystem::path& ControlServer::socket_path() const {
  return state_->path;
}

}  // namespace keldora::control
