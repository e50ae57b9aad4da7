#include "bridge/peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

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
  ASSERT_EQ(peer->transfers.size(), 1u);

  peer->finish();
  loop.run();
  ASSERT_EQ(peer->transfers.size(), 2u);
  const Json second = Json::parse(peer->transfers[1]);
  ASSERT_EQ(second.size(), 3u);
  // The status and the reply do not wait behind the log line.
  EXPECT_EQ(second[0]["name"], "service-status");
  EXPECT_EQ(second[1]["kind"], "reply");
  EXPECT_EQ(second[2]["payload"]["line"], "b");

  peer->finish();
  loop.run();
  EXPECT_EQ(peer->transfers.size(), 2u);  // nothing left: idle again
  peers.emit("pty-exit", "{}");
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
  for (int i = 0; i < 3; ++i) peers.emit("service-log", fmt::format(R"({{"seq":{}}})", i));
  loop.run();
  ASSERT_EQ(first->transfers.size(), 1u);
  EXPECT_EQ(first->transfers, second->transfers);

  peers.remove(second.get());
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
  peer.reset();
  loop.run();  // must not touch the destroyed peer
}

// A page that has one transfer in flight and more than its terminal bound queued behind it.
struct BehindPage {
  ManualLoop loop;
  std::shared_ptr<test_support::RecordingPeer> peer = std::make_shared<test_support::RecordingPeer>(
      loop.schedule(),
      Outbox::Limits{.log_max_messages = 3, .log_keep_per_service = 2, .terminal_max_bytes = 16},
      false);
  PeerSet peers;

  BehindPage() {
    peers.add(peer);
    peers.emit("pty-output", R"({"data":"in flight"})");
    loop.run();
    peers.emit("pty-output", R"({"data":"more than sixteen bytes"})");  // never blocks
  }
};

// Runs emit_paced on its own thread, as a terminal's reader would.
std::future<bool> paced(PeerSet& peers, std::string_view name, std::stop_token stop = {}) {
  return std::async(std::launch::async, [&peers, name, stop] {
    return peers.emit_paced(name, R"({"data":"paced"})", stop);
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
  const Case cases[] = {
      {"the page takes the next batch",
       [](BehindPage& page, std::stop_source&) {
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
    if (!c.emitted) {
      EXPECT_EQ(page.peer->outbox().size(), queued);
    }
  }
}

TEST(PeerSet, PacedLogLinesWaitOnlyForPagesThatKeepEveryLine) {
  BehindPage page;
  for (int i = 0; i < 10; ++i) page.peers.emit("service-log", R"({"serviceId":"s"})");
  // Another lane's backlog does not hold log lines back, and a page that cuts never does.
  auto result = paced(page.peers, "service-log");
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_LE(page.peer->outbox().size(), 5u);

  page.peer->set_keep_every_line(true);
  for (int i = 0; i < 10; ++i) page.peers.emit("service-log", R"({"serviceId":"s"})");
  auto waiting = paced(page.peers, "service-log");
  ASSERT_TRUE(still_waiting(waiting));
  page.peer->finish();
  page.loop.run();
  ASSERT_TRUE(page.loop.run_until(
      [&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace keldora::bridge
