// The control socket's line handling without the socket: the bytes a client sends, read through a
// pipe by the server's LineReader, each line handled as ControlServer::State::handle does it
// (a subscription applied to the client's peer, or an invoke parsed and its sessions watched, and
// a reply built). The first input byte sets the reader's line bound; the rest is the stream.
//
// Properties: the reader returns exactly the stream's complete lines, in order, until the first
// partial line over its bound; a subscription that is accepted delivers exactly the service and
// terminal events it names (checked by emitting events to a PeerSet that holds the peer); a
// terminal session an invoke opens or names is watched from then on.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/bridge_messages.hpp"
#include "bridge/peer.hpp"
#include "bridge/subscriptions.hpp"
#include "control/line_reader.hpp"
#include "fuzz_support.hpp"
#include "lib/json.hpp"
#include "lib/unique_fd.hpp"

namespace {

using keldora::Json;
using keldora::UniqueFd;
namespace bridge = keldora::bridge;

// A client that takes every batch at once and keeps it for inspection.
class KeptPeer final : public bridge::Peer {
 public:
  KeptPeer()
      : Peer([](std::function<void()> task) { task(); }, {},
             {.before = {}, .after = {}, .lines = true}) {}

  std::string received;

 protected:
  void transmit(std::string batch, std::function<void()> done) override {
    received += batch;
    done();
  }
};

// What a successful subscription asked for, as the oracle keeps it.
struct Wanted {
  bool all_services = true;
  std::set<std::string> projects;
  std::set<std::pair<std::string, std::string>> services;
};

std::vector<std::string> texts_of(const Json& request, const char* key) {
  std::vector<std::string> out;
  if (request.contains(key) && request[key].is_array()) {
    for (const auto& item : request[key]) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string service_payload(const std::string& project, const std::string& service, int probe) {
  std::string payload = "{\"projectId\":";
  keldora::append_json_string(payload, project);
  payload += ",\"serviceId\":";
  keldora::append_json_string(payload, service);
  payload += ",\"status\":\"running\",\"probe\":" + std::to_string(probe) + "}";
  return payload;
}

std::string session_payload(const std::string& session, int probe) {
  std::string payload = "{\"sessionId\":";
  keldora::append_json_string(payload, session);
  payload += ",\"data\":\"x\",\"probe\":" + std::to_string(probe) + "}";
  return payload;
}

// Emits one event and says whether the peer received it.
bool delivered(bridge::PeerSet& peers, KeptPeer& peer, std::string_view name, std::string payload) {
  peer.received.clear();
  const std::string copy = payload;
  peers.emit(name, std::move(payload));
  return peer.received.find(copy) != std::string::npos;
}

class Connection {
 public:
  Connection() : peer_(std::make_shared<KeptPeer>()) {}
  ~Connection() { peers_.remove(peer_.get()); }

  void handle(std::string_view line) {
    Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    const auto kind = message.is_object() ? message.find("kind") : message.end();
    if (message.is_object() && kind != message.end() && kind->is_string() && *kind == "subscribe") {
      subscribe(message);
      return;
    }
    auto invoke = bridge::parse_invoke(std::move(message));
    if (!invoke) return;
    bridge::watch_sessions_of(*peer_, *invoke);
    watched_from(*invoke);
    const Json reply = Json::parse(bridge::reply_message(invoke->id, Json(nullptr)));
    FUZZ_CHECK(reply["id"] == invoke->id);
  }

 private:
  void subscribe(const Json& request) {
    auto applied = bridge::apply_subscription(*peer_, request);
    if (!applied) {
      FUZZ_CHECK(applied.error().starts_with("invalid subscription: "));
      return;
    }
    if (!subscribed_) peers_.add(peer_);
    subscribed_ = true;
    wanted_ = Wanted{};
    for (auto& project : texts_of(request, "projects")) wanted_.projects.insert(project);
    if (request.contains("services") && request["services"].is_array()) {
      for (const auto& item : request["services"]) {
        wanted_.services.emplace(item["projectId"].get<std::string>(),
                                 item["serviceId"].get<std::string>());
      }
    }
    wanted_.all_services = wanted_.projects.empty() && wanted_.services.empty();
    // Sessions add up: the ones the client's commands opened stay watched.
    for (auto& session : texts_of(request, "sessions")) sessions_.insert(session);
    probe();
  }

  void watched_from(const bridge::Invoke& invoke) {
    if (!invoke.cmd.starts_with("pty_") || !invoke.args.is_object()) return;
    const auto payload = invoke.args.find("payload");
    if (payload == invoke.args.end() || !payload->is_object()) return;
    const auto id = payload->find("sessionId");
    // A spawn without an id was given a fresh one, which the command will use.
    if (invoke.cmd == "pty_spawn") FUZZ_CHECK(id != payload->end() && !id->is_null());
    if (id != payload->end() && id->is_string()) {
      sessions_.insert(id->get<std::string>());
      if (subscribed_) {
        FUZZ_CHECK(delivered(peers_, *peer_, bridge::kPtyOutputEvent,
                             session_payload(id->get<std::string>(), probes_++)));
      }
    }
  }

  // Every service and session the subscription names is delivered, and so is (or is not) one it
  // does not name; a bounded number of probes per subscription keeps a run cheap.
  void probe() {
    std::vector<std::pair<std::string, std::string>> candidates(wanted_.services.begin(),
                                                                wanted_.services.end());
    for (const auto& project : wanted_.projects) candidates.emplace_back(project, "web");
    candidates.emplace_back("not-subscribed", "web");
    if (!wanted_.services.empty()) {
      candidates.emplace_back(wanted_.services.begin()->second, wanted_.services.begin()->first);
    }
    size_t checked = 0;
    for (const auto& [project, service] : candidates) {
      if (++checked > 8) break;
      const bool wanted = wanted_.all_services || wanted_.projects.contains(project) ||
                          wanted_.services.contains({project, service});
      FUZZ_CHECK(delivered(peers_, *peer_, bridge::kServiceLogEvent,
                           service_payload(project, service, probes_++)) == wanted);
    }
    checked = 0;
    for (const auto& session : sessions_) {
      if (++checked > 8) break;
      FUZZ_CHECK(
          delivered(peers_, *peer_, bridge::kPtyOutputEvent, session_payload(session, probes_++)));
    }
    if (!sessions_.contains("not-watched")) {
      FUZZ_CHECK(!delivered(peers_, *peer_, bridge::kPtyExitEvent,
                            session_payload("not-watched", probes_++)));
    }
  }

  bridge::PeerSet peers_;
  std::shared_ptr<KeptPeer> peer_;
  bool subscribed_ = false;
  Wanted wanted_;
  std::set<std::string> sessions_;
  int probes_ = 0;
};

// The complete lines of `stream` the reader must return before it may stop: all of them up to
// the first one (complete or not) longer than the bound.
std::vector<std::string_view> lines_within(std::string_view stream, size_t max_line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t end = stream.find('\n');
    if (end == std::string_view::npos || end > max_line) return out;
    out.push_back(stream.substr(0, end));
    stream.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return -1;  // the stream must fit the pipe without a writer
  const size_t max_line = 1 + size_t{data[0]} * 16;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  UniqueFd read_end(ends[0]);
  {
    UniqueFd write_end(ends[1]);
    FUZZ_CHECK(::write(write_end.get(), stream.data(), stream.size()) ==
               static_cast<ssize_t>(stream.size()));
  }

  const std::vector<std::string_view> expected = lines_within(stream, max_line);
  keldora::control::LineReader reader(read_end.get(), max_line);
  Connection connection;
  size_t index = 0;
  size_t consumed = 0;
  while (auto line = reader.next()) {
    // Lines come back in order and whole; past the ones within the bound, only lines that the
    // reader saw complete in its buffer may follow (its bound is on what it must hold).
    if (index < expected.size()) {
      FUZZ_CHECK(*line == expected[index]);
    } else {
      FUZZ_CHECK(stream.substr(consumed, line->size() + 1) == std::string(*line) + "\n");
    }
    consumed += line->size() + 1;
    ++index;
    connection.handle(*line);
  }
  FUZZ_CHECK(index >= expected.size());
  return 0;
}
