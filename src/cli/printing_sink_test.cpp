#include "cli/printing_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.hpp"

namespace keldora::cli {
namespace {

using namespace std::chrono_literals;

std::string log_payload(const std::string& service, const std::string& line) {
  return R"({"projectId":"p","serviceId":")" + service +
         R"(","command":"c","commandIndex":0,"totalCommands":1,"stream":"stdout","line":")" + line +
         R"("})";
}

LogFormat format_of(int services) {
  std::vector<PrintedService> printed;
  for (int i = 0; i < services; ++i) {
    const std::string id = "s" + std::to_string(i);
    printed.push_back({.project_id = "p", .service_id = id, .name = id});
  }
  return LogFormat(std::move(printed), false);
}

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    return text;
  }
  UniqueFd read_end, write_end;
};

TEST(PrintingSink, DeliversEveryLineOfEveryProducerWholeAndInOrder) {
  constexpr int kProducers = 4;
  constexpr int kLines = 20000;
  Pipe pipe;
  std::string text;
  std::thread reader([&] {
    // A slow start, so that the producers are paced for a while.
    std::this_thread::sleep_for(100ms);
    text = pipe.read_all();
  });
  {
    PrintingSink sink(format_of(kProducers), {.fd = pipe.write_end.get(),
                                              .max_pending_bytes = 8 * 1024,
                                              .on_status = {},
                                              .on_output_failed = {}});
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&sink, p] {
        const std::string service = "s" + std::to_string(p);
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(sink.emit_paced("service-log", log_payload(service, std::to_string(i)), {}));
        }
      });
    }
    for (auto& t : producers) t.join();
    sink.close();
  }
  pipe.write_end.reset();
  reader.join();

  std::vector<int> next(kProducers, 0);
  std::istringstream lines(text);
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    ASSERT_EQ(line.substr(2, 3), " | ") << line;
    const int p = line[1] - '0';
    ASSERT_EQ(line.substr(5), std::to_string(next[p])) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(total, kProducers * kLines);
}

TEST(PrintingSink, HoldsPacedProducersWhileTheOutputIsBlocked) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                   .max_pending_bytes = 4096,
                                   .on_status = {},
                                   .on_output_failed = {}});
  std::atomic<long> emitted = 0;
  std::stop_source stop;
  std::atomic<bool> refused = false;
  std::thread producer([&] {
    const std::string line(100, 'x');
    while (sink.emit_paced("service-log", log_payload("s0", line), stop.get_token())) ++emitted;
    refused = true;
  });
  // Nobody reads: the pipe, the buffer being written and the pending one fill, and then the
  // producer waits instead of queueing without end.
  long seen = -1;
  while (seen != emitted.load()) {
    seen = emitted.load();
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(seen * 110, 64 * 1024) << "lines queued while the output was blocked";
  EXPECT_FALSE(refused);
  // A producer told to stop gives up waiting, without emitting.
  stop.request_stop();
  producer.join();
  EXPECT_TRUE(refused);

  std::thread closer([&] {
    sink.close();
    pipe.write_end.reset();
  });
  const std::string text = pipe.read_all();
  closer.join();
  EXPECT_EQ(static_cast<long>(text.size()), seen * (5 + 100 + 1));
}

TEST(PrintingSink, AClosedOutputReleasesProducersAndIsReported) {
  Pipe pipe;
  std::atomic<int> failures = 0;
  std::atomic<int> statuses = 0;
  PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                   .max_pending_bytes = 1024,
                                   .on_status = [&](const StatusChange&) { ++statuses; },
                                   .on_output_failed = [&] { ++failures; }});
  pipe.read_end.reset();  // the reader of `keldora up | head` has gone
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(sink.emit_paced("service-log", log_payload("s0", std::string(100, 'x')), {}));
  }
  sink.emit("service-status", R"({"projectId":"p","serviceId":"s0","status":"running"})");
  sink.close();
  EXPECT_TRUE(sink.output_failed());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(statuses, 1) << "statuses are still followed once nothing is printed";
}

}  // namespace
}  // namespace keldora::cli
