/*
 * Runs the readiness checks against real sockets, shells and threads. Most tests build a check
 * with `check_of`, pass it to `run_check` with a stop receiver, and compare the outcome and
 * usually the exact message, so a new wording in the runner must be matched here. As the wait
 * blocks the test's own thread, a second thread supplies what it waits for: a listening port, a
 * file, a log line or a stop. That thread is joined before the objects it refers to go away.
 */
#include "runner/readiness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "lib/unique_fd.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A TCP socket bound to 127.0.0.1 on a free port. Until `listen`, connections to the port are
// refused, and no other program can take the port meanwhile.
class BoundSocket {
 public:
  BoundSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port asks the kernel for any free one, and getsockname then overwrites `address`
    // with the port it chose.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  // The kernel completes connections to a listening socket by itself, so a port check can pass
  // although nobody calls accept.
  void listen() { EXPECT_EQ(::listen(fd_.get(), 16), 0); }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Answers every connection with one fixed status and closes it; status 0 never answers (holds
// the connection until the server goes).
class TinyHttpServer {
 public:
  explicit TinyHttpServer(int status) {
    // Listening starts before the constructor returns, so a client that connects right away is
    // queued rather than refused, even if the thread has not reached accept yet.
    socket_.listen();
    thread_ = std::thread([this, status] { serve(status); });
  }
  ~TinyHttpServer() {
    ::shutdown(socket_.fd(), SHUT_RDWR);  // ends the accept
    // `serve` uses the socket, the mutex and the string until it returns, so the join has to come
    // before the members are destroyed.
    thread_.join();
  }
  [[nodiscard]] uint16_t port() const { return socket_.port(); }
  [[nodiscard]] std::string first_request() {
    std::lock_guard lock(mutex_);
    return first_request_;
  }

 private:
  // Handles one connection at a time on the server's thread. `held` owns the connections left
  // unanswered and closes them when the function returns.
  void serve(int status) {
    std::vector<UniqueFd> held;
    for (;;) {
      UniqueFd client(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      std::string request;
      char buffer[1024];
      // A request may arrive in several reads, even split within the blank line that ends its
      // headers, so the search covers everything collected so far and not just the last buffer.
      // End of file or an error leaves a partial request.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        // The request is stored before the answer is written, so a client that has its status can
        // rely on finding the request in `first_request`. The block releases the lock before the
        // write.
        std::lock_guard lock(mutex_);
        if (first_request_.empty()) first_request_ = request;
      }
      if (status == 0) {
        // Without the move, `client` would be closed at the end of this pass and the check would
        // see a closed connection instead of silence.
        held.push_back(std::move(client));
        continue;
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                 " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto n = ::write(client.get(), answer.data(), answer.size());
    }
  }

  BoundSocket socket_;
  std::mutex mutex_;
  std::string first_request_;  // guarded by mutex_
  std::thread thread_;
};

// Runs `check` for a service with `port` and nothing else.
ReadinessResult run_check(const db::Readiness& check, std::optional<uint16_t> port,
                          const StopReceiver& stop, LogReadiness* log = nullptr) {
  // ReadinessInputs keeps references to these two, so they are named locals that live until the
  // blocking call returns.
  const std::optional<std::string> directory;
  const Variables variables;
  return wait_until_ready(
      {.check = check, .port = port, .directory = directory, .variables = variables, .log = log},
      stop);
}

// The interval of 200 ms caps the growing pauses at 50, 100, 200, 200 ms and so on, which leaves
// room for several probes even in a timeout of one second.
db::Readiness check_of(std::string kind, std::optional<std::string> target, int64_t timeout) {
  return {.kind = std::move(kind),
          .target = std::move(target),
          .timeout_seconds = timeout,
          .interval_ms = 200};
}

// A target takes precedence over the port: the http row with port 3000 still names 8080, and the
// command row leaves out 5432. A port check without a number must still yield a name, plain
// "port".
TEST(Readiness, DescribesEachKind) {
  struct Case {
    db::Readiness check;
    std::optional<uint16_t> port;
    const char* expected;
  } cases[] = {
      {check_of("port", std::nullopt, 60), 5432, "port 5432"},
      {check_of("port", std::nullopt, 60), std::nullopt, "port"},
      {check_of("http", "http://localhost:8080/health", 60), 3000, "http://localhost:8080/health"},
      // Without a target the service's own port is asked for its root.
      {check_of("http", std::nullopt, 60), 8080, "http://localhost:8080/"},
      {check_of("log", R"(ready in \d+ ms)", 60), std::nullopt, R"(log /ready in \d+ ms/)"},
      {check_of("command", "pg_isready -h localhost", 60), 5432, "pg_isready -h localhost"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_readiness(c.check, c.port), c.expected) << c.expected;
  }
}

TEST(Readiness, PortCheckPassesOnceSomethingListens) {
  StopSender sender;
  BoundSocket socket;
  const auto refused =
      run_check(check_of("port", std::nullopt, 1), socket.port(), sender.receiver());
  EXPECT_EQ(refused.outcome, ReadinessOutcome::kTimedOut);
  EXPECT_EQ(refused.message,
            "Not ready after 1 s: port " + std::to_string(socket.port()) + " refused connections");

  // With pauses of 50, 100 and 200 ms the probes fall at about 0, 50, 150 and 350 ms. The port
  // opens at about 300 ms, so the early ones are refused and a later one passes within the 2 s.
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    socket.listen();
  });
  const auto ready = run_check(check_of("port", std::nullopt, 2), socket.port(), sender.receiver());
  opener.join();
  EXPECT_EQ(ready.outcome, ReadinessOutcome::kReady) << ready.message;
}

TEST(Readiness, HttpCheckWantsASuccessOrRedirect) {
  struct Case {
    int status;  // of the server; 0: no server (the port refuses)
    ReadinessOutcome outcome;
    const char* reason;  // after "Not ready after 1 s: <target> "
  } cases[] = {
      {200, ReadinessOutcome::kReady, ""},
      {302, ReadinessOutcome::kReady, ""},
      {503, ReadinessOutcome::kTimedOut, "answered 503"},
      {0, ReadinessOutcome::kTimedOut, "could not be reached (connection refused)"},
  };
  StopSender sender;
  // Counted after the sender exists and before any server does. Each pass destroys its server or
  // socket, so the count after the loop should differ only by what a check left open.
  const int descriptors = keldora::testing::open_descriptor_count();
  for (const auto& c : cases) {
    std::optional<TinyHttpServer> server;
    std::optional<BoundSocket> refusing;
    if (c.status != 0) {
      // Built in place, since the server holds a mutex and its thread keeps a pointer to it, so it
      // cannot be moved.
      server.emplace(c.status);
    } else {
      refusing.emplace();
    }
    const uint16_t port = server ? server->port() : refusing->port();
    // localhost also resolves to ::1, where nothing listens: the next address is tried.
    const std::string target = "http://localhost:" + std::to_string(port) + "/health";
    const auto result = run_check(check_of("http", target, 1), port, sender.receiver());
    EXPECT_EQ(result.outcome, c.outcome) << c.status << ": " << result.message;
    if (c.outcome == ReadinessOutcome::kTimedOut) {
      EXPECT_EQ(result.message, "Not ready after 1 s: " + target + " " + c.reason);
    }
    if (server) {
      // Only the start is compared: the path comes from the target, and the Host header must carry
      // the port. Further headers are free to change.
      EXPECT_TRUE(server->first_request().starts_with(
          "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n"))
          << server->first_request();
    }
  }
  EXPECT_EQ(keldora::testing::open_descriptor_count(), descriptors);  // every socket closed
}

// Checks that cannot work end at once (the timeout of 60 s is never waited for).
TEST(Readiness, UncheckableTargetsFailAtOnce) {
  // The command row holds two blanks rather than an empty string, so blanks alone must count as no
  // command.
  struct Case {
    db::Readiness check;
    std::optional<uint16_t> port;
    const char* message;
  } cases[] = {
      {check_of("http", "https://localhost:8443/", 60), 8443,
       "Not ready: only http:// addresses can be checked (https://localhost:8443/)"},
      {check_of("http", "http://example.com/", 60), std::nullopt,
       "Not ready: cannot check http://example.com/ (only localhost or an IP address can be "
       "checked)"},
      {check_of("port", std::nullopt, 60), std::nullopt,
       "Not ready: a port check needs the service's numeric port"},
      {check_of("command", "  ", 60), std::nullopt, "Not ready: a command check needs a command"},
  };
  StopSender sender;
  for (const auto& c : cases) {
    const auto result = run_check(c.check, c.port, sender.receiver());
    // The outcome is the same as for a timeout that ran out; only the message differs, with "Not
    // ready:" in place of "Not ready after 60 s:".
    EXPECT_EQ(result.outcome, ReadinessOutcome::kTimedOut) << c.message;
    EXPECT_EQ(result.message, c.message);
  }
}

// Commands run as the service's would: in its directory, with its variables, through the login
// shell (bash with an empty home here).
TEST(Readiness, CommandCheckWantsExitZero) {
  keldora::testing::TempDir home;
  keldora::testing::TempDir directory;
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv shell_env("SHELL", "/bin/bash");
  const std::optional<std::string> dir = directory.path().string();
  const Variables variables = {{"READY_FLAG", "yes"}};
  struct Case {
    const char* command;
    int64_t timeout;
    ReadinessOutcome outcome;
    const char* message;
  } cases[] = {
      // `ready` appears after 200 ms (below).
      {"test -f ready", 2, ReadinessOutcome::kReady, ""},
      {"exit 2", 1, ReadinessOutcome::kTimedOut, "Not ready after 1 s: `exit 2` exited with 2"},
      {R"(test "$READY_FLAG" = yes)", 1, ReadinessOutcome::kReady, ""},
  };
  StopSender sender;
  for (const auto& c : cases) {
    // Each case starts without the file, though the previous one created it.
    std::filesystem::remove(directory.path() / "ready");
    std::thread creator([&] {
      std::this_thread::sleep_for(200ms);
      std::ofstream(directory.path() / "ready") << "";
    });
    const db::Readiness check = check_of("command", c.command, c.timeout);
    const auto result = wait_until_ready(
        {.check = check, .port = std::nullopt, .directory = dir, .variables = variables},
        sender.receiver());
    // Joined before the next pass removes the file, or a late creation could bring it back.
    creator.join();
    EXPECT_EQ(result.outcome, c.outcome) << c.command << ": " << result.message;
    // Compared for the ready cases too, whose message must be empty.
    EXPECT_EQ(result.message, c.message) << c.command;
  }
  EXPECT_EQ(keldora::testing::child_process_count(), 0);  // every probe reaped
}

TEST(Readiness, LogCheckWaitsForAMatchingLine) {
  // The test plays the chain's reader: it owns the matcher, feeds it from another thread and lends
  // it to the check, whose target repeats the pattern.
  auto log = LogReadiness::create(R"(ready in \d+ ms)");
  ASSERT_TRUE(log) << log.error();
  StopSender sender;
  // The colour codes sit inside the phrase, between "ready" and " in" and around the 12, so the
  // pattern fits only once they are ignored.
  std::thread reader([&] {
    (*log)->feed("starting");
    std::this_thread::sleep_for(200ms);
    (*log)->feed("\x1b[32mready\x1b[39m in \x1b[1m12\x1b[22m ms");  // colours do not count
  });
  const auto result = run_check(check_of("log", R"(ready in \d+ ms)", 2), std::nullopt,
                                sender.receiver(), log->get());
  reader.join();
  EXPECT_EQ(result.outcome, ReadinessOutcome::kReady) << result.message;
  EXPECT_TRUE((*log)->matched());

  auto quiet = LogReadiness::create("ready");
  ASSERT_TRUE(quiet);
  (*quiet)->feed("still compiling");
  const auto timed_out =
      run_check(check_of("log", "ready", 1), std::nullopt, sender.receiver(), quiet->get());
  EXPECT_EQ(timed_out.outcome, ReadinessOutcome::kTimedOut);
  EXPECT_EQ(timed_out.message, "Not ready after 1 s: no output line matched /ready/");
}

TEST(Readiness, InvalidLogPatternIsRefused) {
  // A count past what the engine can hold is refused too, rather than overflowing anything.
  for (const auto& [pattern, reason] : {
           // Only this pair spells out its type; the list's element type is deduced from it. The
           // reason is compared as a prefix, so details may follow it.
           std::pair<std::string, std::string>{"ready (in", "missing closing parenthesis"},
           {"a{1111111111111111111}", "number too big in {} quantifier"},
       }) {
    const auto log = LogReadiness::create(pattern);
    ASSERT_FALSE(log) << pattern;
    EXPECT_TRUE(log.error().starts_with("Invalid readiness pattern /" + pattern + "/: " + reason))
        << log.error();
  }
  // Case matters, as it does to the person who wrote the line.
  const auto log = LogReadiness::create("Ready");
  ASSERT_TRUE(log);
  EXPECT_FALSE((*log)->matches("ready"));
  EXPECT_TRUE((*log)->matches("Ready in 3 ms"));
}

// A stop ends a wait of a minute, whether it falls in a pause, in a connection that never
// answers or in a wait for output.
TEST(Readiness, StopEndsTheWait) {
  BoundSocket refusing;
  TinyHttpServer silent(0);
  auto log = LogReadiness::create("ready");
  ASSERT_TRUE(log);
  // The http row has no target, so it asks the silent server's port for its root. The matcher goes
  // to every case but is never fed.
  struct Case {
    const char* why;
    db::Readiness check;
    uint16_t port;
  } cases[] = {
      {"pause", check_of("port", std::nullopt, 60), refusing.port()},
      {"no answer", check_of("http", std::nullopt, 60), silent.port()},
      {"no output", check_of("log", "ready", 60), 0},
  };
  for (const auto& c : cases) {
    // A new sender for each case, so that one case's stop does not reach the next.
    StopSender sender;
    std::thread stopper([&] {
      // The delay gives the check time to settle into the wait that the case is about.
      std::this_thread::sleep_for(300ms);
      sender.send(true);
    });
    const auto begun = std::chrono::steady_clock::now();
    const auto result = run_check(c.check, c.port, sender.receiver(), log->get());
    stopper.join();
    EXPECT_EQ(result.outcome, ReadinessOutcome::kStopped) << c.why << ": " << result.message;
    // Well before the check's own timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.why;
  }
}

}  // namespace
}  // namespace keldora::runner
