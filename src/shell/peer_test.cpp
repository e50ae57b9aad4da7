/*
 * Tests batching and fan-out on a hand-driven loop: nothing is transmitted until loop.run(), and a
 * transfer stays open until finish(). This lets each test decide what gathers while a page is
 * busy.
 */
#include "shell/peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/json.hpp"
#include "shell/manual_loop_test_support.hpp"

namespace keldora::shell {
namespace {

using test_support::ManualLoop;

// The recorded transfers stay in flight until the test calls finish().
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

  // Ends the first transfer, which only schedules the next drain; the loop has to run before the
  // second one appears.
  peer->finish();
  loop.run();
  ASSERT_EQ(peer->transfers.size(), 2u);
  const Json second = Json::parse(peer->transfers[1]);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["payload"]["line"], "b");
  EXPECT_EQ(second[1]["name"], "service-status");
  EXPECT_EQ(second[2]["kind"], "reply");

  peer->finish();
  loop.run();
  EXPECT_EQ(peer->transfers.size(), 2u);  // nothing left: idle again
  // With the outbox idle again, this push must wake the peer by itself.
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
  // Three events emitted before the loop ran share one transfer.
  ASSERT_EQ(first->transfers.size(), 1u);
  EXPECT_EQ(first->transfers, second->transfers);

  peers.remove(second.get());
  peers.emit("service-log", "{}");
  first->finish();
  // The second page is free to send again but was given nothing since its removal, so its count
  // stays at 1.
  second->finish();
  loop.run();
  EXPECT_EQ(first->transfers.size(), 2u);
  EXPECT_EQ(second->transfers.size(), 1u);
}

TEST(Peer, ScheduledWorkOutlivingThePeerIsHarmless) {
  ManualLoop loop;
  auto peer = busy_peer(loop);
  peer->send("1");
  // Resets the shared_ptr, not the page generation: the peer is destroyed while its drain task is
  // still queued.
  peer.reset();
  loop.run();  // must not touch the destroyed peer
}

}  // namespace
}  // namespace keldora::shell
