// Consumers of one owner in lanes of their own, through raw socket clients: a client that stops
// reading holds nothing it did not ask for, and nothing for longer than the stall budget; a
// service's last lines come before its final status; a half-closed client gets its replies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control_socket.hpp"
#include "control/owner.hpp"
#include "lib/event_sink.hpp"
#include "testing/testing.hpp"

namespace keldora::control {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection speaking the socket's JSON lines by hand, reading only when told to.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& data_dir) {
    auto fd = connect_to_socket_file(data_dir);
    EXPECT_TRUE(fd.has_value());
    if (fd) fd_ = std::move(*fd);
  }
  void send(const Json& message) { ASSERT_TRUE(write_all(fd_.get(), message.dump() + "\n")); }
  void half_close() { ::shutdown(fd_.get(), SHUT_WR); }

  // The next message, or nullopt at the end of the connection or after `timeout`.
  std::optional<Json> next(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n', start_); end != std::string::npos) {
        Json message = Json::parse(buffer_.substr(start_, end - start_));
        start_ = end + 1;
        return message;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p = {fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.erase(0, start_);
      start_ = 0;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The reply to request `id`, skipping events.
  std::optional<Json> reply(int id) {
    while (auto message = next()) {
      if ((*message)["kind"] == "reply" && (*message)["id"] == id) return message;
    }
    return std::nullopt;
  }

  Json invoke(int id, std::string_view cmd, Json args) {
    send({{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = reply(id);
    EXPECT_TRUE(answer.has_value()) << cmd;
    return answer.value_or(Json());
  }

 private:
  UniqueFd fd_;
  std::string buffer_;
  size_t start_ = 0;
};

class LanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    auto owner = Owner::start({.data_dir = data_.path()});
    ASSERT_TRUE(owner.has_value()) << owner.error().text;
    owner_ = std::move(*owner);
  }

  std::string add_project(RawClient& client) {
    const Json project = client.invoke(1, "create_project", {{"payload", {{"name", "Shop"}}}});
    return project["value"]["project"]["id"];
  }

  std::string add_service(RawClient& client, const std::string& project_id, const std::string& name,
                          const std::string& command) {
    const Json service = client.invoke(
        2, "create_service",
        {{"payload", {{"projectId", project_id}, {"name", name}, {"commands", {command}}}}});
    return service["value"]["id"];
  }

  keldora::testing::TempDir home_;
  keldora::testing::TempDir data_;
  std::unique_ptr<Owner> owner_;
};

TEST_F(LanesTest, EveryLineOfARunArrivesBeforeItsFinalStatus) {
  constexpr int kLines = 20000;
  RawClient setup(data_.path());
  const std::string project = add_project(setup);
  const std::string service = add_service(setup, project, "api", "seq 1 " + std::to_string(kLines));
  RawClient follower(data_.path());
  follower.send({{"kind", "subscribe"},
                 {"id", 1},
                 {"keepEveryLine", true},
                 {"services", {{{"projectId", project}, {"serviceId", service}}}}});
  ASSERT_TRUE(follower.reply(1));
  const Json started =
      setup.invoke(3, "start_service", {{"projectId", project}, {"serviceId", service}});
  ASSERT_EQ(started["ok"], true) << started.dump();

  int lines = 0;
  std::vector<std::string> phases;
  while (auto message = follower.next()) {
    const Json& payload = (*message)["payload"];
    if ((*message)["name"] == "service-log" && payload["stream"] == "stdout") {
      ASSERT_EQ(payload["line"], std::to_string(++lines));
    } else if ((*message)["name"] == "service-status") {
      phases.push_back(payload["phase"]);
      if (payload["phase"] == "ended") break;
    }
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "running", "ended"}));

  // A second start of a running service is refused with a code, not just a text.
  const std::string sleeper = add_service(setup, project, "db", "exec sleep 600");
  setup.invoke(4, "start_service", {{"projectId", project}, {"serviceId", sleeper}});
  const Json again =
      setup.invoke(5, "start_service", {{"projectId", project}, {"serviceId", sleeper}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["code"], "already-running");
}

// A follower of one service that stops reading, while another service writes a heartbeat file
// (and output) every 20 ms: the heartbeat never goes stale, and the follower, once it reads
// again, learns that it fell behind.
TEST_F(LanesTest, AFollowerThatStopsReadingStallsNoOtherService) {
  RawClient setup(data_.path());
  const std::string project = add_project(setup);
  const auto beat_file = home_.path() / "beat";
  const std::string chatty =
      add_service(setup, project, "chatty", "while :; do seq 1 12000; sleep 0.5; done");
  const std::string beat =
      add_service(setup, project, "beat",
                  "while :; do date +%s%N > " + beat_file.string() +
                      "; head -c 2000 /dev/zero | tr '\\0' x; echo; sleep 0.02; done");

  RawClient follower(data_.path());
  follower.send({{"kind", "subscribe"},
                 {"id", 1},
                 {"keepEveryLine", true},
                 {"services", {{{"projectId", project}, {"serviceId", chatty}}}}});
  ASSERT_TRUE(follower.reply(1));
  // A page that watches the whole project and reads nothing either.
  RawClient page(data_.path());
  page.send({{"kind", "subscribe"}, {"id", 1}, {"projects", {project}}});
  ASSERT_TRUE(page.reply(1));

  for (const auto& id : {chatty, beat}) {
    const Json started =
        setup.invoke(3, "start_service", {{"projectId", project}, {"serviceId", id}});
    ASSERT_EQ(started["ok"], true) << started.dump();
  }
  // Wait for the first beat, then watch its age for 10 s.
  const auto read_beat = [&]() -> std::optional<int64_t> {
    std::ifstream in(beat_file);
    int64_t ns = 0;
    if (in >> ns) return ns;
    return std::nullopt;
  };
  const auto first_deadline = Clock::now() + 20s;
  while (!read_beat() && Clock::now() < first_deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(read_beat());
  std::chrono::nanoseconds stalest{0};
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    if (const auto ns = read_beat()) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      stalest = std::max(stalest, std::chrono::nanoseconds(now.count() - *ns));
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(stalest, kStallBudget + 100ms)
      << "stalest heartbeat: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(stalest).count() << " ms";

  // The follower reads again: what the kernel held, then its note, then the end.
  std::optional<Json> last;
  while (auto message = follower.next(20s)) last = std::move(message);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["kind"], "error") << last->dump();
  EXPECT_EQ((*last)["code"], "fell-behind");
  EXPECT_GT((*last)["skipped"].get<int64_t>(), 0);
}

// A subscriber that never reads watches no terminal, so a terminal never waits for it.
TEST_F(LanesTest, ATerminalKeepsGoingWhileASubscriberNeverReads) {
  RawClient idle(data_.path());
  idle.send({{"kind", "subscribe"}, {"id", 1}});
  RawClient user(data_.path());
  user.send({{"kind", "subscribe"}, {"id", 9}});
  ASSERT_TRUE(user.reply(9));
  const Json spawned = user.invoke(1, "pty_spawn", {{"payload", Json::object()}});
  ASSERT_EQ(spawned["ok"], true) << spawned.dump();
  const std::string session = spawned["value"]["sessionId"];
  user.invoke(
      2, "pty_write",
      {{"payload", {{"sessionId", session}, {"data", "seq 1 300000; echo all-$((1+1))-done\n"}}}});
  // The user's own client watches the session it opened: its output arrives as events.
  bool done = false;
  const auto deadline = Clock::now() + 60s;
  while (!done && Clock::now() < deadline) {
    auto message = user.next(5s);
    if (!message) continue;
    if ((*message)["name"] == "pty-output") {
      const std::string data = (*message)["payload"]["data"];
      // Not the typed line's echo, which reads "all-$((1+1))-done".
      done = data.find("all-2-done") != std::string::npos;
    }
  }
  EXPECT_TRUE(done);
}

TEST_F(LanesTest, AHalfClosedClientGetsItsReplies) {
  RawClient client(data_.path());
  client.send({{"kind", "invoke"},
               {"id", 1},
               {"cmd", "run_terminal_command"},
               {"args", {{"payload", {{"command", "sleep 0.3; echo hi"}}}}}});
  client.send({{"kind", "invoke"}, {"id", 2}, {"cmd", "get_project_options"}, {"args", {}}});
  client.send({{"kind", 7}, {"id", 3}});
  client.half_close();
  std::vector<int> ids;
  while (auto message = client.next(20s)) {
    ids.push_back((*message)["id"]);
    if ((*message)["id"] == 1) {
      EXPECT_EQ((*message)["value"]["stdout"], Json({"hi"}));
    }
    if ((*message)["id"] == 3) {
      EXPECT_EQ((*message)["ok"], false);
    }
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace keldora::control
