/*
 * Steps peers and sets of them through their transfers on a loop that runs its tasks only when the
 * test says so, and reads back what each transfer carried. A peer made with false keeps its
 * transfer open until finish() is called, which lets messages pile up behind it; finish() alone
 * sends nothing until the loop runs again. Calls that may block go to a second thread, so the test
 * thread stays free to run the loop, and short timeouts tell a blocked producer from one that
 * returned.
 */
#include "bridge/peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <span>

#include "bridge/manual_loop_test_support.hpp"
#include "lib/json.hpp"

namespace keldora::bridge {
namespace {

using test_support::ManualLoop;

std::shared_ptr<test_support::RecordingPeer> busy_peer(ManualLoop& loop) {
  return std::make_shared<test_support::RecordingPeer>(loop.schedule(), Outbox::Limits{}, false);
}

TEST(Peer, GathersMessagesWhileATransferIsInFlight) {
  ManualLoop loop;
  auto peer = busy_peer(loop);
  PeerSet peers;
  peers.add(peer);

  peers.emit("service-log", R"({"line":"a"})");
  loop.run();
  ASSERT_EQ(peer->transfers.size(), 1u);

  // The page is still busy with the first batch: these wait and travel together.
  peers.emit("service-log", R"({"line":"b"})");
  peers.emit("service-status", R"({"status":"running"})");
  peer->send(R"({"kind":"reply","id":1,"ok":true,"value":null})");
  loop.run();
  // No new transfer may start while in_flight_ is set, however often the loop runs.
  ASSERT_EQ(peer->transfers.size(), 1u);

  peer->finish();
  loop.run();
  ASSERT_EQ(peer->transfers.size(), 2u);
  const Json second = Json::parse(peer->transfers[1]);
  ASSERT_EQ(second.size(), 3u);
  // The reply does not wait behind the log line; the status keeps its place after it.
  EXPECT_EQ(second[0]["kind"], "reply");
  EXPECT_EQ(second[1]["payload"]["line"], "b");
  EXPECT_EQ(second[2]["name"], "service-status");

  peer->finish();
  loop.run();
  EXPECT_EQ(peer->transfers.size(), 2u);  // nothing left: idle again
  // The empty drain before this left in_flight_ false, so this push has to schedule a drain
  // itself. An event with no stream of its own reaches a peer that never subscribed.
  peers.emit("owner-note", "{}");
  loop.run();
  EXPECT_EQ(peer->transfers.size(), 3u);
}

TEST(PeerSet, SendsEveryEventToEveryPageInTheSameOrder) {
  ManualLoop loop;
  auto first = busy_peer(loop);
  auto second = busy_peer(loop);
  PeerSet peers;
  peers.add(first);
  peers.add(second);
  // All three are queued before the loop runs, so they share one transfer per page.
  for (int i = 0; i < 3; ++i) peers.emit("service-log", fmt::format(R"({{"seq":{}}})", i));
  loop.run();
  ASSERT_EQ(first->transfers.size(), 1u);
  EXPECT_EQ(first->transfers, second->transfers);

  peers.remove(second.get());
  // The removed page is still alive, held by the test, but must not get this event; finishing its
  // transfer finds nothing to send.
  peers.emit("service-log", "{}");
  first->finish();
  second->finish();
  loop.run();
  EXPECT_EQ(first->transfers.size(), 2u);
  EXPECT_EQ(second->transfers.size(), 1u);
}

TEST(Peer, ScheduledWorkOutlivingThePeerIsHarmless) {
  ManualLoop loop;
  auto peer = busy_peer(loop);
  peer->send("1");
  // The test held the only owning pointer, and the queued task has just a weak one.
  peer.reset();
  loop.run();  // must not touch the destroyed peer
}

// A page that has one transfer in flight and more than its terminal bound queued behind it.
struct BehindPage {
  // Declared before the peer, whose initialiser calls loop.schedule(); members are built in this
  // order.
  ManualLoop loop;
  // One payload is enough to go over the terminal bound: its data alone has 23 bytes against 16.
  std::shared_ptr<test_support::RecordingPeer> peer = std::make_shared<test_support::RecordingPeer>(
      loop.schedule(),
      Outbox::Limits{.log_max_messages = 3, .log_keep_per_service = 2, .terminal_max_bytes = 16},
      false);
  PeerSet peers;

  BehindPage() {
    // Without the session the output would not be wanted, so it would be neither queued nor waited
    // for.
    peer->watch_session("t");
    peers.add(peer);
    peers.emit("pty-output", R"({"sessionId":"t","data":"in flight"})");
    loop.run();
    peers.emit("pty-output",
               R"({"sessionId":"t","data":"more than sixteen bytes"})");  // never blocks
  }
};

// Runs emit_paced on its own thread, as a terminal's reader would.
std::future<bool> paced(PeerSet& peers, std::string_view name, std::stop_token stop = {}) {
  // The thread refers to `peers`. A future from std::async waits in its destructor, so one
  // declared after the page ends its thread before the page goes.
  return std::async(std::launch::async, [&peers, name, stop] {
    return peers.emit_paced(name, R"({"sessionId":"t","data":"paced"})", stop);
  });
}

bool still_waiting(std::future<bool>& result) {
  // A waiter that returns at all returns at once; this only gives a wrong one the chance to.
  return result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

TEST(PeerSet, PacedTerminalOutputWaitsForABehindPageUntilReleased) {
  struct Case {
    const char* what;
    std::function<void(BehindPage&, std::stop_source&)> release;
    bool emitted;
  };
  // True means the producer may go on, not that someone got the event: with the page removed,
  // nobody does. Only the stop gives false.
  const Case cases[] = {
      {"the page takes the next batch",
       [](BehindPage& page, std::stop_source&) {
         // finish() schedules a drain; the drain takes the queued batch and its notification
         // releases the producer.
         page.peer->finish();
         page.loop.run();
       },
       true},
      {"the page is removed",
       [](BehindPage& page, std::stop_source&) { page.peers.remove(page.peer.get()); }, true},
      {"the page is reloaded", [](BehindPage& page, std::stop_source&) { page.peer->reset(); },
       true},
      {"the set is closed at shutdown",
       [](BehindPage& page, std::stop_source&) { page.peers.close(); }, true},
      {"the reader is asked to stop",
       [](BehindPage&, std::stop_source& stop) { stop.request_stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BehindPage page;
    std::stop_source stop;
    auto result = paced(page.peers, "pty-output", stop.get_token());
    ASSERT_TRUE(still_waiting(result));
    const size_t queued = page.peer->outbox().size();
    c.release(page, stop);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), c.emitted);
    // A stopped call must leave no trace in the queue; after the other releases the size may have
    // changed.
    if (!c.emitted) {
      EXPECT_EQ(page.peer->outbox().size(), queued);
    }
  }
}

TEST(PeerSet, PacedLogLinesWaitOnlyForPagesThatKeepEveryLine) {
  BehindPage page;
  // The page never chose its services, so it receives the logs of all of them and lets its log
  // lane be cut.
  for (int i = 0; i < 10; ++i) page.peers.emit("service-log", R"({"serviceId":"s"})");
  // Another lane's backlog does not hold log lines back, and a page that cuts never does.
  auto result = paced(page.peers, "service-log");
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Eleven log lines were emitted and one terminal payload is still queued; at most five messages
  // remain, so lines were cut.
  EXPECT_LE(page.peer->outbox().size(), 5u);

  // From here the page paces log producers. The plain emits below still do not block, and put ten
  // lines in a lane meant for three.
  page.peer->set_keep_every_line(true);
  for (int i = 0; i < 10; ++i) page.peers.emit("service-log", R"({"serviceId":"s"})");
  auto waiting = paced(page.peers, "service-log");
  ASSERT_TRUE(still_waiting(waiting));
  page.peer->finish();
  page.loop.run();
  // Only this thread runs the loop, so it has to keep turning while the producer finishes on the
  // other.
  ASSERT_TRUE(page.loop.run_until(
      [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace keldora::bridge

namespace keldora::bridge {
namespace {

using test_support::ManualLoop;
using test_support::RecordingPeer;

// The line's text is its number, which lets tests check order and find the newest line.
std::string log_line(std::string_view service, int n) {
  return fmt::format(R"({{"projectId":"p","serviceId":"{}","stream":"stdout","line":"{}"}})",
                     service, n);
}

std::string status(std::string_view service, std::string_view phase) {
  return fmt::format(R"({{"projectId":"p","serviceId":"{}","status":"stopped","phase":"{}"}})",
                     service, phase);
}

// Every message a peer received, in order, as parsed JSON.
std::vector<Json> received(const RecordingPeer& peer) {
  std::vector<Json> out;
  for (const auto& transfer : peer.transfers) {
    // Each transfer is a JSON array; its messages are joined into one list, so tests need not care
    // how they were batched.
    for (auto& message : Json::parse(transfer)) out.push_back(std::move(message));
  }
  return out;
}

TEST(PeerSet, EachConsumerGetsOnlyWhatItSubscribedTo) {
  struct Case {
    const char* what;
    std::function<void(Peer&)> subscribe;
    // Event name + service/session, in order; events of no stream travel ahead of output.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no subscription: every service, no terminal",
       [](Peer&) {},
       {"git-changed", "project-file-changed", "service-log api", "service-log db",
        "service-status api"}},
      {"one service",
       [](Peer& p) {
         // The project's file change arrives as well, but nothing from db.
         p.subscribe({}, {{"p", "api"}}, {}, false, WhenBehind::kClose);
       },
       {"git-changed", "project-file-changed", "service-log api", "service-status api"}},
      {"a project",
       [](Peer& p) { p.subscribe({"p"}, {}, {}, false, WhenBehind::kClose); },
       {"git-changed", "project-file-changed", "service-log api", "service-log db",
        "service-status api"}},
      {"another project",
       [](Peer& p) { p.subscribe({"q"}, {}, {}, false, WhenBehind::kClose); },
       {"git-changed"}},
      {"a terminal it opened, until it ends",
       [](Peer& p) {
         // Project q shuts out p's events, so of the streams just the terminal is left. t2 is not
         // watched, and the output after the exit is dropped because pty-exit ended the watch on
         // t1.
         p.subscribe({"q"}, {}, {}, false, WhenBehind::kClose);
         p.watch_session("t1");
       },
       {"git-changed", "pty-output t1", "pty-exit t1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualLoop loop;
    auto peer = std::make_shared<RecordingPeer>(loop.schedule(), Outbox::Limits{}, true);
    PeerSet peers;
    c.subscribe(*peer);
    peers.add(peer);
    peers.emit("service-log", log_line("api", 1));
    peers.emit("service-log", log_line("db", 1));
    peers.emit("pty-output", R"({"sessionId":"t1","data":"x"})");
    peers.emit("pty-output", R"({"sessionId":"t2","data":"y"})");
    peers.emit("pty-exit", R"({"sessionId":"t1","exitCode":null})");
    peers.emit("pty-output", R"({"sessionId":"t1","data":"after its end"})");
    peers.emit("service-status", status("api", "ended"));
    peers.emit("git-changed", "{}");
    peers.emit("project-file-changed", R"({"projectId":"p","file":"/p/keldora.yaml"})");
    loop.run();
    std::vector<std::string> got;
    for (const auto& m : received(*peer)) {
      const Json& payload = m["payload"];
      // Service id, else session id, else nothing; in the last case the trailing space is removed
      // below.
      got.push_back(m["name"].get<std::string>() + " " +
                    payload.value("serviceId", payload.value("sessionId", "")));
      if (got.back().back() == ' ') got.back().pop_back();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The lines of one read travel as one batch: each consumer that wants them gets every one, whole,
// in order with what came before and after.
TEST(PeerSet, ABatchReachesEveryConsumerOfItsStreamWholeAndInOrder) {
  ManualLoop loop;
  auto follower = std::make_shared<RecordingPeer>(loop.schedule(), Outbox::Limits{}, true);
  auto page = std::make_shared<RecordingPeer>(loop.schedule(), Outbox::Limits{}, true);
  auto elsewhere = std::make_shared<RecordingPeer>(loop.schedule(), Outbox::Limits{}, true);
  follower->subscribe({}, {{"p", "api"}}, {}, true, WhenBehind::kClose);
  elsewhere->subscribe({"q"}, {}, {}, false, WhenBehind::kClose);
  PeerSet peers;
  // The follower comes first and gets the shared group, then the page, as the last that wants the
  // lines, takes the payloads themselves. The group must have been built by then.
  for (const auto& peer : {follower, page, elsewhere}) peers.add(peer);
  ASSERT_TRUE(peers.emit_paced("service-log", log_line("api", 0), {}));
  std::vector<std::string> batch = {log_line("api", 1), log_line("api", 2), log_line("api", 3)};
  ASSERT_TRUE(peers.emit_paced_batch("service-log", batch, {}));
  ASSERT_TRUE(peers.emit_paced_batch("service-log", std::span<std::string>(), {}));
  peers.emit("service-log", log_line("db", 4));
  loop.run();
  const auto lines = [](RecordingPeer& peer) {
    std::vector<std::string> got;
    for (const auto& m : received(peer)) {
      got.push_back(m["payload"]["serviceId"].get<std::string>() +
                    m["payload"]["line"].get<std::string>());
    }
    return got;
  };
  EXPECT_EQ(lines(*follower), (std::vector<std::string>{"api0", "api1", "api2", "api3"}));
  EXPECT_EQ(lines(*page), (std::vector<std::string>{"api0", "api1", "api2", "api3", "db4"}));
  EXPECT_TRUE(lines(*elsewhere).empty());
}

TEST(PeerSet, AServicesStatusNeverOvertakesItsLinesAndIsNeverCut) {
  ManualLoop loop;
  auto peer = std::make_shared<RecordingPeer>(
      loop.schedule(), Outbox::Limits{.log_max_messages = 20, .log_keep_per_service = 5}, false);
  PeerSet peers;
  peers.add(peer);
  peers.emit("service-log", log_line("api", 0));
  loop.run();  // one transfer in flight; the rest piles up and is cut
  peers.emit("service-status", status("api", "running"));
  for (int i = 1; i <= 100; ++i) peers.emit("service-log", log_line("api", i));
  peers.emit("service-status", status("api", "ended"));
  for (int i = 0; i < 10 && peer->finish; ++i) {
    // Moved out and cleared first, so the loop can tell from a newly set `finish` that another
    // transfer started, and stops when none did.
    auto finish = std::move(peer->finish);
    peer->finish = nullptr;
    finish();
    loop.run();
  }
  const auto messages = received(*peer);
  std::vector<std::string> phases;
  int last_line = -1;
  bool ended_seen = false;
  for (const auto& m : messages) {
    if (m["name"] == "service-status") {
      phases.push_back(m["payload"]["phase"]);
      ended_seen = m["payload"]["phase"] == "ended";
    } else if (m["payload"]["stream"] == "stdout") {
      EXPECT_FALSE(ended_seen) << "a line after the final status";
      last_line = std::stoi(m["payload"]["line"].get<std::string>());
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"running", "ended"}));
  // Lines may be missing in between, but the newest has to survive the cuts.
  EXPECT_EQ(last_line, 100);
}

// A consumer that keeps every line and never takes its second transfer.
struct StuckFollower {
  ManualLoop loop;
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>(
      loop.schedule(), Outbox::Limits{.log_max_messages = 4, .log_keep_per_service = 3}, false);
  PeerSet peers;

  explicit StuckFollower(WhenBehind when) {
    peer->subscribe({}, {{"p", "api"}}, {}, true, when);
    peers.add(peer);
    peers.emit("service-log", log_line("api", 0));
    loop.run();
    for (int i = 1; i <= 4; ++i) peers.emit("service-log", log_line("api", i));
  }
};

TEST(PeerSet, AFollowerThatStopsReadingHoldsItsServiceAtMostTheBudget) {
  for (const WhenBehind when : {WhenBehind::kClose, WhenBehind::kSkip}) {
    SCOPED_TRACE(when == WhenBehind::kClose ? "close" : "skip");
    StuckFollower follower(when);
    // Another service's output never waits for it.
    auto other = std::async(std::launch::async, [&] {
      return follower.peers.emit_paced("service-log", log_line("db", 1), {});
    });
    ASSERT_EQ(other.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    // Its own service waits, but not for good.
    auto own = std::async(std::launch::async, [&] {
      return follower.peers.emit_paced("service-log", log_line("api", 5), {});
    });
    ASSERT_EQ(own.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Nothing drains in the meantime, so the stall budget alone has to end this wait.
    ASSERT_EQ(own.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(own.get());
    // Nor does any later line, while it stays behind.
    for (int i = 6; i < 50; ++i) {
      auto later = std::async(std::launch::async, [&] {
        return follower.peers.emit_paced("service-log", log_line("api", i), {});
      });
      ASSERT_EQ(later.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    }
    follower.peer->finish();
    follower.loop.run();
    const auto messages = received(*follower.peer);
    const Json& last = messages.back();
    if (when == WhenBehind::kClose) {
      // The error itself is still in flight, so the outbox is closing but the callback that closes
      // the transport has not run yet.
      EXPECT_TRUE(follower.peer->outbox().closing());
      EXPECT_EQ(last["kind"], "error");
      EXPECT_EQ(last["code"], "fell-behind");
      EXPECT_GT(last["skipped"].get<int>(), 0);
    } else {
      bool noted = false;
      for (const auto& m : messages) {
        const std::string line = m["payload"].value("line", "");
        if (line.find("lines skipped (this reader fell behind)") != std::string::npos) noted = true;
      }
      EXPECT_TRUE(noted);
      EXPECT_EQ(last["payload"]["line"], "49");  // the newest line is kept, in order
    }
  }
}

TEST(PeerSet, ATerminalNeverWaitsForAPageThatDidNotOpenIt) {
  ManualLoop loop;
  auto stuck = std::make_shared<RecordingPeer>(loop.schedule(),
                                               Outbox::Limits{.terminal_max_bytes = 16}, false);
  PeerSet peers;
  peers.add(stuck);  // watches nothing
  // Keeps one transfer open, so terminal output would pile up if it were queued at all.
  peers.emit("service-log", log_line("api", 0));
  loop.run();
  for (int i = 0; i < 100; ++i) {
    auto result = std::async(std::launch::async, [&] {
      return peers.emit_paced("pty-output", R"({"sessionId":"t","data":"0123456789abcdef"})", {});
    });
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  }
  // Each payload's data alone has 16 bytes, as many as the bound; zero bytes shows the output was
  // never queued, not just not waited for.
  EXPECT_EQ(stuck->outbox().terminal_bytes(), 0u);
}

}  // namespace
}  // namespace keldora::bridge
