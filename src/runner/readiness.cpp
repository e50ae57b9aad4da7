#include "runner/readiness.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "db/log_search.hpp"
#include "lib/deadline.hpp"
#include "lib/errno_text.hpp"
#include "lib/unique_fd.hpp"
#include "runner/captured_run.hpp"
#include "runner/process.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFirstPause = 50ms;
// How long one connection attempt may take. Connecting to this machine is answered at once, so
// a longer wait only delays the next attempt.
constexpr auto kConnectLimit = 1s;
// The least a probe gets, so that the last one (at the deadline) still tries.
constexpr auto kProbeFloor = 100ms;
// A command probe is a login shell starting: it gets at least this, and at most kCommandLimit.
constexpr auto kCommandFloor = 1s;
constexpr auto kCommandLimit = 10s;
constexpr auto kCommandGrace = 200ms;
constexpr size_t kCommandOutputBytes = 64 * 1024;  // kept only to be dropped
constexpr size_t kStatusLineBytes = 1024;
// Lines are matched on their first bytes only: a line that announces readiness is short, and the
// reader of a service printing long lines pays for no more.
constexpr size_t kMatchedBytes = 2048;
// How often a wait that nothing wakes on a stop (the log matcher's, or one without an eventfd)
// looks at the stop flag.
constexpr auto kStopSlice = 100ms;

bool is_stop(const StopReceiver& stop) {
  return stop.borrow() || stop.closed();
}

// Waits that end early on a stop. The eventfd is registered with the stop flag for the length of
// each poll only; without one (out of descriptors) the flag is checked every kStopSlice.
class StopAwareWait {
 public:
  enum class End { kReady, kTimedOut, kStopped };

  explicit StopAwareWait(const StopReceiver& stop)
      : stop_(stop), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  [[nodiscard]] bool stopped() const { return is_stop(stop_); }

  // Until `fd` has one of `events` (fd < 0: only the time), `until` or a stop.
  End wait(int fd, short events, Clock::time_point until) {
    for (;;) {
      if (stopped()) return End::kStopped;
      bool registered = false;
      if (wake_) {
        registered = stop_.register_wake_fd(wake_.get());
        if (!registered) {
          // A change not seen yet that is not a stop: note it and register again.
          if (!stopped()) (void)stop_.changed();
          continue;
        }
      }
      const Clock::time_point slice =
          registered ? until : std::min(until, Clock::now() + kStopSlice);
      pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, registered ? 2 : 1, milliseconds_until(slice));
      const int error = errno;
      if (registered) {
        stop_.unregister_wake_fd(wake_.get());
        uint64_t drained;
        [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
      }
      if (ready < 0 && error != EINTR) return End::kTimedOut;  // cannot wait: give up this try
      if (ready > 0 && fd >= 0 && fds[0].revents != 0) return End::kReady;
      if (Clock::now() >= until) return stopped() ? End::kStopped : End::kTimedOut;
    }
  }

 private:
  StopReceiver stop_;  // a copy: noting a change that is not a stop stays local
  UniqueFd wake_;
};

using End = StopAwareWait::End;

// Why a probe did not pass, or that it passed.
struct Probe {
  enum class Kind { kPassed, kFailed, kStopped } kind;
  std::string reason;
};

Probe passed() {
  return {Probe::Kind::kPassed, {}};
}
Probe failed(std::string reason) {
  return {Probe::Kind::kFailed, std::move(reason)};
}
Probe stopped() {
  return {Probe::Kind::kStopped, {}};
}

std::string lowercase_first(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string reason_text(int error) {
  if (error == ETIMEDOUT) return "timed out";
  return lowercase_first(errno_text(error));
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address loopback(int family, uint16_t port) {
  Address a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

struct Connection {
  UniqueFd fd;
  int error = 0;  // when not connected
  bool stopped = false;

  static Connection made(UniqueFd fd) {
    Connection c;
    c.fd = std::move(fd);
    return c;
  }
  static Connection failed(int error) {
    Connection c;
    c.error = error;
    return c;
  }
  static Connection on_stop() {
    Connection c;
    c.stopped = true;
    return c;
  }
};

Connection connect_to(const Address& address, Clock::time_point until, StopAwareWait& waiter) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return Connection::failed(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return Connection::made(std::move(fd));
  }
  if (errno != EINPROGRESS && errno != EINTR) return Connection::failed(errno);
  switch (waiter.wait(fd.get(), POLLOUT, until)) {
    case End::kStopped:
      return Connection::on_stop();
    case End::kTimedOut:
      return Connection::failed(ETIMEDOUT);
    case End::kReady:
      break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return Connection::failed(error);
  return Connection::made(std::move(fd));
}

// Connects to the first of `addresses` that accepts. The error of a failure is the most telling
// one: a refusal (something may listen there soon), else a timeout, else the first.
Connection connect_any(const std::vector<Address>& addresses, Clock::time_point deadline,
                       StopAwareWait& waiter) {
  int reported = 0;
  for (const Address& address : addresses) {
    const auto until = std::min(deadline, Clock::now() + kConnectLimit);
    Connection c = connect_to(address, std::max(until, Clock::now() + kProbeFloor), waiter);
    if (c.fd || c.stopped) return c;
    if (reported == 0 || c.error == ECONNREFUSED ||
        (c.error == ETIMEDOUT && reported != ECONNREFUSED)) {
      reported = c.error;
    }
  }
  return Connection::failed(reported == 0 ? EADDRNOTAVAIL : reported);
}

Probe probe_port(uint16_t port, Clock::time_point deadline, StopAwareWait& waiter) {
  const Connection c =
      connect_any({loopback(AF_INET, port), loopback(AF_INET6, port)}, deadline, waiter);
  if (c.stopped) return stopped();
  if (c.fd) return passed();
  const std::string name = "port " + std::to_string(port);
  if (c.error == ECONNREFUSED) return failed(name + " refused connections");
  return failed(name + " could not be reached (" + reason_text(c.error) + ")");
}

// An http:// target, parsed and resolved once.
struct HttpTarget {
  std::string text;       // as written, for messages
  std::string authority;  // for the Host header
  std::string path;
  std::vector<Address> addresses;
};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Resolves `host` (localhost, an IPv4 address or an IPv6 address without brackets). Names other
// than localhost are refused: a resolver query cannot be bounded or stopped.
std::expected<std::vector<Address>, std::string> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status == EAI_NONAME && iequals(host, "localhost")) {
    hints.ai_flags = AI_NUMERICSERV;
    status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  }
  if (status == EAI_NONAME)
    return std::unexpected("only localhost or an IP address can be checked");
  if (status != 0) return std::unexpected(lowercase_first(::gai_strerror(status)));
  std::vector<Address> addresses;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return std::unexpected("no address found");
  return addresses;
}

// http://host[:port][/path]; the error is the whole "Not ready: ..." reason.
std::expected<HttpTarget, std::string> parse_http_target(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() || !iequals(text.substr(0, kScheme.size()), kScheme)) {
    return std::unexpected("only http:// addresses can be checked (" + std::string(text) + ")");
  }
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("cannot check " + std::string(text) + " (" + std::string(why) + ")");
  };
  std::string_view rest = text.substr(kScheme.size());
  const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  std::string path(rest.substr(end));
  if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) <= ' '; })) {
    return invalid("spaces or control characters in the path");
  }
  if (authority.find('@') != std::string_view::npos) return invalid("user names are not supported");

  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed [");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("unexpected text after ]");
      port_text = after.substr(1);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid("no host");
  uint16_t port = 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return invalid("invalid port");
    }
    port = static_cast<uint16_t>(value);
  }
  auto addresses = resolve(std::string(host), port);
  if (!addresses) return invalid(addresses.error());
  return HttpTarget{.text = std::string(text),
                    .authority = std::string(authority),
                    .path = std::move(path),
                    .addresses = std::move(*addresses)};
}

// Writes all of `data` by `until`; false when it could not.
End send_all(int fd, std::string_view data, Clock::time_point until, StopAwareWait& waiter) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return End::kTimedOut;
    const End end = waiter.wait(fd, POLLOUT, until);
    if (end != End::kReady) return end;
  }
  return End::kReady;
}

// The three digits of "HTTP/1.x NNN ...", when `line` is a status line.
std::optional<int> status_code(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  int code = 0;
  const auto [ptr, ec] = std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
  if (ec != std::errc() || ptr != line.data() + space + 4 || code < 100) return std::nullopt;
  return code;
}

// Connecting is bounded by kConnectLimit; the answer is waited for until the deadline (a dev
// server may compile a page on its first request), which a stop still cuts short at once.
Probe probe_http(const HttpTarget& target, Clock::time_point deadline, StopAwareWait& waiter) {
  const Connection c = connect_any(target.addresses, deadline, waiter);
  if (c.stopped) return stopped();
  if (!c.fd) {
    return failed(target.text + " could not be reached (" + reason_text(c.error) + ")");
  }
  const auto until = std::max(deadline, Clock::now() + kProbeFloor);
  const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.authority +
                              "\r\nConnection: close\r\nUser-Agent: keldora\r\n\r\n";
  const std::string no_answer = target.text + " did not answer";
  switch (send_all(c.fd.get(), request, until, waiter)) {
    case End::kStopped:
      return stopped();
    case End::kTimedOut:
      return failed(no_answer + " (the request could not be sent)");
    case End::kReady:
      break;
  }
  std::string received;
  char buffer[512];
  while (received.find("\r\n") == std::string::npos && received.size() < kStatusLineBytes) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno != EAGAIN && errno != EINTR) {
      return failed(no_answer + " (" + reason_text(errno) + ")");
    }
    switch (waiter.wait(c.fd.get(), POLLIN, until)) {
      case End::kStopped:
        return stopped();
      case End::kTimedOut:
        return failed(no_answer + " (timed out)");
      case End::kReady:
        break;
    }
  }
  const auto code = status_code(std::string_view(received).substr(0, received.find('\r')));
  if (!code) {
    return failed(no_answer + (received.empty() ? " (closed the connection)" : " with HTTP"));
  }
  if (*code >= 200 && *code < 400) return passed();
  return failed(target.text + " answered " + std::to_string(*code));
}

Probe probe_command(const ReadinessInputs& inputs, const std::string& command,
                    Clock::time_point deadline) {
  const std::string name = "`" + command + "`";
  auto launch = service_launch(command, inputs.directory, inputs.run, inputs.variables);
  if (!launch) return failed(name + " could not start (" + reason_text(launch.error()) + ")");
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const CaptureLimits limits{
      .max_bytes = kCommandOutputBytes,
      .deadline = std::clamp<std::chrono::milliseconds>(left, kCommandFloor, kCommandLimit),
      .grace = kCommandGrace,
      .on_close = OnClose::kEnd};
  const auto run = run_captured(std::move(launch->options), limits);
  // Runs are closed at shutdown only, when every service is being stopped.
  if (!run && run.error() == ECANCELED) return stopped();
  if (!run) return failed(name + " could not start (" + reason_text(run.error()) + ")");
  if (run->ending == RunEnding::kCancelled) return stopped();
  if (run->ending == RunEnding::kDeadline) return failed(name + " did not finish in time");
  if (!run->status) return failed(name + " could not be waited for");
  if (run->status->success()) return passed();
  if (run->status->code) return failed(name + " exited with " + std::to_string(*run->status->code));
  return failed(name + " was ended by signal " + std::to_string(run->status->signal.value_or(0)));
}

std::string default_http_target(uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/";
}

ReadinessResult timed_out(const db::Readiness& check, std::string_view reason) {
  return {ReadinessOutcome::kTimedOut, "Not ready after " + std::to_string(check.timeout_seconds) +
                                           " s: " + std::string(reason)};
}

ReadinessResult cannot_check(std::string_view why) {
  return {ReadinessOutcome::kTimedOut, "Not ready: " + std::string(why)};
}

// Probes now, then after pauses of 50 ms, 100 ms, 200 ms, ... up to `interval`, until a probe
// passes, the deadline or a stop. The last probe is made at the deadline.
template <typename ProbeFn>
ReadinessResult poll_until_ready(const db::Readiness& check, Clock::time_point deadline,
                                 StopAwareWait& waiter, ProbeFn probe) {
  const std::chrono::milliseconds interval = check.interval_ms && *check.interval_ms > 0
                                                 ? std::chrono::milliseconds(*check.interval_ms)
                                                 : kDefaultReadinessInterval;
  std::chrono::milliseconds pause = std::min<std::chrono::milliseconds>(kFirstPause, interval);
  for (;;) {
    const Probe result = probe();
    if (result.kind == Probe::Kind::kPassed) return {ReadinessOutcome::kReady, {}};
    if (result.kind == Probe::Kind::kStopped) return {ReadinessOutcome::kStopped, {}};
    if (Clock::now() >= deadline) return timed_out(check, result.reason);
    if (waiter.wait(-1, 0, std::min(deadline, Clock::now() + pause)) == End::kStopped) {
      return {ReadinessOutcome::kStopped, {}};
    }
    pause = std::min(pause * 2, interval);
  }
}

// ESC [ ... final byte: colours and cursor moves, which a pattern written against what the
// terminal shows never mentions.
std::string_view without_escapes(std::string_view line, std::string& scratch) {
  if (line.find('\x1b') == std::string_view::npos) return line;
  scratch.clear();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e)) ++i;
      continue;
    }
    scratch.push_back(line[i]);
  }
  return scratch;
}

}  // namespace

std::string describe_readiness(const db::Readiness& check, std::optional<uint16_t> port) {
  if (check.kind == "port") return port ? "port " + std::to_string(*port) : "port";
  if (check.kind == "http") {
    if (check.target) return *check.target;
    return port ? default_http_target(*port) : "http";
  }
  if (check.kind == "log") return check.target ? "log /" + *check.target + "/" : "log";
  if (check.kind == "command") return check.target.value_or("command");
  return check.kind;
}

// The matcher. `matched` is set once, under `mutex`, and never cleared; readers that see it set
// skip the lock. `wait` sleeps on `changed` in slices of kStopSlice and checks the stop flag in
// between (no descriptor per service, no helper thread; a match wakes it at once).
struct LogReadiness::State {
  std::optional<db::LogMatcher> pattern;  // guarded by `mutex` (it keeps its match data)
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> matched = false;
  std::string scratch;  // guarded by `mutex`
};

LogReadiness::LogReadiness(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogReadiness::~LogReadiness() = default;

std::expected<std::shared_ptr<LogReadiness>, std::string> LogReadiness::create(
    std::string_view pattern) {
  // The engine of the log search: bounded work per line, whatever the pattern.
  auto matcher = db::LogMatcher::create(pattern, /*regex=*/true, /*caseless=*/false);
  if (!matcher) {
    return std::unexpected("Invalid readiness pattern /" + std::string(pattern) +
                           "/: " + matcher.error());
  }
  auto state = std::make_unique<State>();
  state->pattern.emplace(std::move(*matcher));
  return std::shared_ptr<LogReadiness>(new LogReadiness(std::move(state)));
}

bool LogReadiness::matches(std::string_view line) {
  State& s = *state_;
  if (s.matched.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(s.mutex);
  const std::string_view text = without_escapes(line.substr(0, kMatchedBytes), s.scratch);
  // A line too complex for the pattern does not count as a match.
  return s.pattern->matches(text);
}

void LogReadiness::mark_matched() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.matched.store(true, std::memory_order_release);
  }
  s.changed.notify_all();
}

bool LogReadiness::matched() const {
  return state_->matched.load(std::memory_order_acquire);
}

bool LogReadiness::wait(std::chrono::steady_clock::time_point deadline, const StopReceiver& stop) {
  State& s = *state_;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      const auto slice = std::min(deadline, Clock::now() + kStopSlice);
      if (s.changed.wait_until(lock, slice, [&] { return s.matched.load(); })) return true;
    }
    if (is_stop(stop) || Clock::now() >= deadline) return matched();
  }
}

ReadinessResult wait_until_ready(const ReadinessInputs& inputs, const StopReceiver& stop) {
  const db::Readiness& check = inputs.check;
  const auto deadline = Clock::now() + std::chrono::seconds(std::max<int64_t>(
                                           0, std::min<int64_t>(check.timeout_seconds, 86400)));
  StopAwareWait waiter(stop);
  if (waiter.stopped()) return {ReadinessOutcome::kStopped, {}};

  if (check.kind == "port") {
    if (!inputs.port) return cannot_check("a port check needs the service's numeric port");
    return poll_until_ready(check, deadline, waiter,
                            [&] { return probe_port(*inputs.port, deadline, waiter); });
  }
  if (check.kind == "http") {
    if (!check.target && !inputs.port) {
      return cannot_check("an http check needs an address or the service's numeric port");
    }
    const auto target =
        parse_http_target(check.target ? *check.target : default_http_target(*inputs.port));
    if (!target) return cannot_check(target.error());
    return poll_until_ready(check, deadline, waiter,
                            [&] { return probe_http(*target, deadline, waiter); });
  }
  if (check.kind == "command") {
    if (!check.target || check.target->find_first_not_of(" \t\r\n") == std::string::npos) {
      return cannot_check("a command check needs a command");
    }
    return poll_until_ready(check, deadline, waiter,
                            [&] { return probe_command(inputs, *check.target, deadline); });
  }
  if (check.kind == "log") {
    if (!inputs.log) return cannot_check("a log check needs the service's output");
    if (inputs.log->wait(deadline, stop)) return {ReadinessOutcome::kReady, {}};
    if (waiter.stopped()) return {ReadinessOutcome::kStopped, {}};
    return timed_out(check, "no output line matched /" + check.target.value_or("") + "/");
  }
  return cannot_check("unknown check \"" + check.kind + "\"");
}

}  // namespace keldora::runner
