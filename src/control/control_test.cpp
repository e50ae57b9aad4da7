// The owner of a data directory through its real parts: the lock between real processes, the
// control socket with a whole core behind it, and real services whose lines reach a client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/control_client.hpp"
#include "control/control_socket.hpp"
#include "control/data_dir_lock.hpp"
#include "control/owner.hpp"
#include "testing/testing.hpp"

namespace keldora::control {
namespace {

using namespace std::chrono_literals;

TEST(DataDirLock, OneHolderAtATimeAndTheOthersLearnItsPid) {
  const keldora::testing::TempDir dir;
  auto first = DataDirLock::acquire(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(DataDirLock::holder(dir.path()), getpid());

  // Open-file-description locks conflict between two separate opens even within one process, so a
  // second acquire here stands in for a second owner and is told this process's own pid.
  auto second = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<HeldBy>(second.error()));
  EXPECT_EQ(std::get<HeldBy>(second.error()).pid, getpid());
  EXPECT_EQ(already_running_text(dir.path(), 42),
            "keldora: already running for " + dir.path().string() + " (pid 42)");

  // Assigning an error destroys the DataDirLock held inside `first`, which closes its descriptor
  // and so drops the lock.
  first = std::unexpected(LockFailure{});  // released
  EXPECT_EQ(DataDirLock::holder(dir.path()), std::nullopt);
  // The temporary takes the lock and gives it back at the end of the statement.
  EXPECT_TRUE(DataDirLock::acquire(dir.path()).has_value());
}

// A killed owner cannot release anything: the kernel does, and its pid left in the file is not
// taken for a holder.
TEST(DataDirLock, AKilledHoldersLockNeverBlocks) {
  const keldora::testing::TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  // The child takes the lock after the fork, so the parent has no copy of that descriptor that
  // could keep the lock alive once the child is dead.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = DataDirLock::acquire(dir.path());
    const char byte = lock ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    // The child must not leave this block: `lock` would be released, and the child would go on to
    // run the parent's half of the test.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of hanging.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');

  auto refused = DataDirLock::acquire(dir.path());
  ASSERT_FALSE(refused.has_value());
  // std::get throws if the error is a LockFailure, so this also checks that the refusal came from
  // a holder.
  EXPECT_EQ(std::get<HeldBy>(refused.error()).pid, child);

  kill(child, SIGKILL);
  int status = 0;
  // Once the child has been reaped its descriptors are closed, so the lock is already gone and the
  // checks below need no retry.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(DataDirLock::holder(dir.path()), std::nullopt);
  EXPECT_TRUE(DataDirLock::acquire(dir.path()).has_value());
}

// The client trusts only a server of its own user: a socket someone else serves (here a listener
// that gave up root for nobody's uid before it listened) is refused before a request is sent.
TEST(ControlClientPeer, AServerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  const keldora::testing::TempDir dir;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = socket_file_path(dir.path()).string();
  // The test fills in the address itself, so the path must fit with its NUL; there is no detour
  // for long paths here.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters. The bind comes first, while the child can still write to root's
    // directory; the group is dropped before the user, since changing it needs the privilege that
    // goes with the uid; and listen comes last, because the kernel records the credentials a
    // connecting client will see at that moment.
    const bool ok = fd >= 0 &&
                    bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                    setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                    listen(fd, 4) == 0;
    const char byte = ok ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');

  // The child never calls accept. The connection waits in its backlog, which is enough for the
  // client to read the peer's credentials.
  auto client = ControlClient::connect(dir.path());
  // The child is killed and reaped before the result is checked, so a failed assertion does not
  // leave it running.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ConnectError::kDenied);
  EXPECT_EQ(client.error().text,
            "the socket is served by another user (uid 65534, pid " + std::to_string(child) + ")");
}

// Collects a client's events, as `keldora logs -f` or `up` would print them.
class Collector {
 public:
  // The callbacks capture `this`, so the collector must outlive the client that was given the
  // subscription. They take the same mutex as the waits below, which lets them run on another
  // thread than the test.
  Subscription subscription(bool keep_every_line) {
    return {.on_event =
                [this](std::string_view name, std::string_view payload) {
                  std::lock_guard lock(mutex_);
                  events_.push_back({std::string(name), Json::parse(payload)});
                  changed_.notify_all();
                },
            .on_closed =
                [this] {
                  std::lock_guard lock(mutex_);
                  closed_ = true;
                  changed_.notify_all();
                },
            .keep_every_line = keep_every_line};
  }
  // `done` runs with the mutex held, so it must use the vector it is handed and not call events(),
  // which would lock the mutex again. On a timeout the result is that of one last check.
  bool wait_for(
      const std::function<bool(const std::vector<keldora::testing::RecordedEvent>&)>& done,
      std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return closed_; });
  }
  // Returns a copy, so a test can walk through the events while new ones are still being added.
  std::vector<keldora::testing::RecordedEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<keldora::testing::RecordedEvent> events_;
  bool closed_ = false;
};

// Runs a whole Owner inside the test process on a fresh data directory, and gives each test
// clients that reach it through the real socket.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    auto owner = Owner::start({.data_dir = data_.path()});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `owner_`
    // without checking it.
    ASSERT_TRUE(owner.has_value()) << owner.error().text;
    owner_ = std::move(*owner);
  }

  std::unique_ptr<ControlClient> connect() {
    auto client = ControlClient::connect(data_.path());
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    // An ASSERT cannot be used in a function that returns a value, so a failed connection is
    // recorded and gives null; callers assert on the pointer before they use it.
    return client ? std::move(*client) : nullptr;
  }

  // A project with one service running `command`; returns {projectId, serviceId}.
  std::pair<std::string, std::string> add_service(ControlClient& client,
                                                  const std::string& command) {
    auto project = client.invoke("create_project", {{"payload", {{"name", "Shop"}}}});
    EXPECT_TRUE(project) << project.error();
    const std::string project_id = (*project)["project"]["id"];
    auto service = client.invoke("create_service", {{"payload",
                                                     {{"projectId", project_id},
                                                      {"name", "api"},
                                                      {"port", "4100"},
                                                      {"commands", {command}}}}});
    EXPECT_TRUE(service) << service.error();
    return {project_id, (*service)["id"]};
  }

  keldora::testing::TempDir home_;
  keldora::testing::TempDir data_;
  // Declared last and therefore destroyed first: the owner is gone before the directories it works
  // in.
  std::unique_ptr<Owner> owner_;
};

TEST_F(OwnerTest, ASecondOwnerIsRefusedWithTheHoldersPid) {
  auto second = Owner::start({.data_dir = data_.path()});
  ASSERT_FALSE(second.has_value());
  // Both owners live in this process, so the holder's pid is the test's own.
  EXPECT_EQ(second.error().held_by, getpid());
  EXPECT_EQ(second.error().text, already_running_text(data_.path(), getpid()));
}

TEST_F(OwnerTest, TheSocketIsPrivateAndGoesAwayWithTheOwner) {
  struct stat info = {};
  const auto path = socket_file_path(data_.path());
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing of the socket's staging is left in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(data_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".keldora-socket")) << entry.path();
  }
  owner_.reset();
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  const auto gone = ControlClient::connect(data_.path());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ConnectError::kNoOwner);
}

// A stale socket file (its owner was killed) is replaced by the next owner.
TEST_F(OwnerTest, ANewOwnerReplacesAStaleSocketFile) {
  // The fixture's owner has to go first, because it holds the directory's lock and the owner
  // started below would be refused.
  owner_.reset();
  auto stale = listen_on_socket_file(data_.path(), 0600);
  ASSERT_TRUE(stale.has_value()) << stale.error();
  stale->reset();  // the file stays, nobody listens
  // Here the file exists but nobody listens, whereas in the test above the file was missing; the
  // client reports both as having no owner.
  ASSERT_EQ(ControlClient::connect(data_.path()).error().kind, ConnectError::kNoOwner);
  auto owner = Owner::start({.data_dir = data_.path()});
  ASSERT_TRUE(owner.has_value()) << owner.error().text;
  auto client = connect();
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->invoke("get_project_options", Json::object()).has_value());
}

TEST_F(OwnerTest, InvokesGetTheCoresRepliesAndErrors) {
  auto client = connect();
  ASSERT_TRUE(client);
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    std::optional<std::string> error;  // none: success
  };
  // All cases share one connection, so a command that fails must not spoil the ones after it.
  const Case cases[] = {
      {"store command", "get_project_options", Json::object(), std::nullopt},
      {"store error", "get_project", {{"projectId", "nope"}}, "Project not found"},
      {"unknown name", "no_such_command", Json::object(), "command no_such_command not found"},
      {"unknown owner name", "owner:nothing", Json::object(), "command owner:nothing not found"},
      {"no window to present", "owner:present", Json::object(), "command owner:present not found"},
      {"nothing running", "owner:services", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = client->invoke(c.cmd, c.args);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      // gtest evaluates the streamed text only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error();
    }
  }
  // No test step has started a service, so the listing is an empty array rather than null or an
  // error.
  EXPECT_EQ(*client->invoke("owner:services", Json::object()), Json::array());
}

// The client that started a service may go; the service stays with the owner, the next client
// finds it in the listing, and a subscriber that keeps every line gets all of them in order.
TEST_F(OwnerTest, ServicesStayWithTheOwnerAndEveryLineReachesASubscriber) {
  constexpr int kLines = 20000;
  std::string project_id, service_id;
  // Declared before `watcher` so that it is destroyed after it; the subscription's callbacks point
  // into the collector.
  Collector collector;
  auto watcher = connect();
  ASSERT_TRUE(watcher);
  // The watcher subscribes before the service is created, so even the first line of output is
  // emitted after the subscription's reply.
  ASSERT_TRUE(watcher->subscribe(collector.subscription(true)).has_value());
  {
    // `starter` lives only in this block. Its connection closes at the brace, before the lines are
    // counted, which shows that the service does not depend on the client that started it.
    auto starter = connect();
    ASSERT_TRUE(starter);
    // The ids go into the outer variables because the listing is checked against them after this
    // client is gone. The trailing sleep keeps the service running once seq has finished.
    std::tie(project_id, service_id) =
        add_service(*starter, "seq 1 " + std::to_string(kLines) + "; exec sleep 600");
    const auto started =
        starter->invoke("start_service", {{"projectId", project_id}, {"serviceId", service_id}});
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  // Picks out the service's own output, since service-log events also carry notices such as
  // "Process stopped".
  const auto is_line = [&](const keldora::testing::RecordedEvent& e) {
    return e.name == "service-log" && e.payload["stream"] == "stdout";
  };
  ASSERT_TRUE(collector.wait_for([&](const auto& events) {
    return std::count_if(events.begin(), events.end(), is_line) >= kLines;
  }));
  std::vector<std::string> lines;
  for (const auto& e : collector.events()) {
    if (is_line(e)) lines.push_back(e.payload["line"]);
  }
  // The wait above accepts more than kLines; the exact count here catches lines that were
  // delivered twice.
  ASSERT_EQ(lines.size(), size_t{kLines});
  // seq counts from 1, so lines[0] must be "1" and lines[19999] must be "20000".
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i + 1)) << "line " << i;

  auto lister = connect();
  ASSERT_TRUE(lister);
  const auto rows = lister->invoke("owner:services", Json::object());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u) << rows->dump();
  const Json& row = (*rows)[0];
  EXPECT_EQ(row["projectId"], project_id);
  EXPECT_EQ(row["projectName"], "Shop");
  EXPECT_EQ(row["serviceId"], service_id);
  EXPECT_EQ(row["serviceName"], "api");
  EXPECT_EQ(row["status"], "running");
  EXPECT_EQ(row["port"], "4100");
  ASSERT_TRUE(row["pid"].is_number());
  EXPECT_TRUE(keldora::testing::process_alive(row["pid"].get<int>()));
  // What it costs, after the other keys; then where its chain is.
  EXPECT_TRUE(row["cpuPercent"].is_number()) << row.dump();
  EXPECT_GT(row["memoryBytes"].get<uint64_t>(), 0u) << row.dump();
  EXPECT_EQ(row["ports"], Json::array());
  // The fifth key from the end must be cpuPercent, with four keys after it. This pins the order in
  // which the row was built; sorted by name, cpuPercent would come before the other keys checked
  // here.
  EXPECT_EQ(std::prev(row.end(), 5).key(), "cpuPercent");
  EXPECT_EQ(row["phase"], "running");
  EXPECT_EQ(row["restarts"], 0);

  // Shutdown stops it, and the subscriber hears so before the owner goes.
  owner_->shutdown();
  // Checked without a wait: shutdown() has to return only after the process is gone. `row` points
  // into the client's own copy of the reply, so it is still valid.
  EXPECT_FALSE(keldora::testing::process_alive(row["pid"].get<int>()));
  owner_.reset();
  // Waiting for the close before copying the events means nothing more can arrive that the checks
  // below would miss.
  EXPECT_TRUE(collector.wait_closed());
  // (A status travels ahead of output still queued, so it need not be the last event.)
  const auto events = collector.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.name == "service-log" && e.payload["line"] == "Process stopped";
  }));
  // (The start's own "stopped" carries "Starting service...".)
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.name == "service-status" && e.payload["status"] == "stopped" &&
           !e.payload.contains("message");
  }));
  // The client object is still there but its connection has ended, so the invoke must come back
  // with an error instead of waiting for a reply.
  EXPECT_FALSE(watcher->invoke("owner:services", Json::object()).has_value());
}

// Malformed requests get an error where they carry an id, and leave the connection usable.
TEST_F(OwnerTest, MalformedRequestsDoNotEndTheConnection) {
  // Uses a bare socket, because the test has to send lines that are not valid requests.
  auto fd = connect_to_socket_file(data_.path());
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(write_all(fd->get(),
                        "not json\n"
                        "{\"kind\":\"invoke\",\"id\":7}\n"
                        "{\"kind\":\"invoke\",\"id\":8,\"cmd\":\"get_project_options\"}\n"));
  std::string got;
  char buffer[65536];
  // Three lines go out but only two replies are expected, since the first line has no id to
  // answer. A read may return part of a reply or both at once, so newlines are counted, not reads.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    const ssize_t n = read(fd->get(), buffer, sizeof buffer);
    // Zero would mean that the owner closed the connection, which is what malformed input must not
    // cause.
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  const auto first_end = got.find('\n');
  const Json first = Json::parse(got.substr(0, first_end));
  EXPECT_EQ(first["id"], 7);
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["error"], "invalid bridge message: no command name");
  // Takes the text between the two newlines. For "A\nB\n" they are at 1 and 3, so the substring
  // starts at 2 and is 3 - 1 - 1 = 1 character long.
  const Json second =
      Json::parse(got.substr(first_end + 1, got.find('\n', first_end + 1) - first_end - 1));
  EXPECT_EQ(second["id"], 8);
  EXPECT_EQ(second["ok"], true);
}

}  // namespace
}  // namespace keldora::control
