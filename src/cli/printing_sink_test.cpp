/*
 * Runs PrintingSink against real pipes whose capacity, reader speed and blocking mode differ from
 * test to test. Events go in as JSON payloads or plain lines, the sink's writer puts them in the
 * pipe, and the tests check the text at the other end, how long producers were held, or what was
 * reported. A reader sees end of file only once the write end is closed, so the order is: close
 * the sink, reset the write end, then join the reader or read. The sink does not own its
 * descriptor; the test's Pipe does.
 */
#include "cli/printing_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/json.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::cli {
namespace {

using namespace std::chrono_literals;

// The line is spliced in as it is, without JSON escaping, so callers may pass only text that needs
// none, such as digits, dots and letters.
std::string log_payload(const std::string& service, const std::string& line) {
  return R"({"projectId":"p","serviceId":")" + service +
         R"(","command":"c","commandIndex":0,"totalCommands":1,"stream":"stdout","line":")" + line +
         R"("})";
}

// Makes services s0, s1 and so on in project "p", each named after its id. Lines of another id,
// such as "elsewhere", are not printed, which the tests below use.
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
  // Blocks until read returns 0, which needs the write end closed: reset it beforehand, or from
  // another thread while this one reads.
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    return text;
  }
  UniqueFd read_end, write_end;
};

// The printed text comes to about 836 KB (80,000 lines of 7 to 11 bytes), far over the 8 KiB
// bound, so producers must wait for the writer again and again.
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
  // The reader thread fills `text`, so it may be parsed only after this join.
  reader.join();

  std::vector<int> next(kProducers, 0);
  std::istringstream lines(text);
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    // A line looks like "s3 | 17": the digit at index 1 is the producer, the separator takes
    // indexes 2 to 4, and the text starts at 5. One digit for the producer limits kProducers to
    // 10.
    ASSERT_EQ(line.substr(2, 3), " | ") << line;
    const int p = line[1] - '0';
    // Order is checked per producer, since lines of different producers may interleave freely. A
    // lost, repeated or cut line breaks that producer's count.
    ASSERT_EQ(line.substr(5), std::to_string(next[p])) << "producer " << p;
    ++next[p];
  }
  EXPECT_EQ(total, kProducers * kLines);
}

// A line handed over as text prints exactly as the same line handed over as its JSON payload,
// whatever bytes it holds, and nobody asks for the payloads.
TEST(PrintingSink, PrintsLinesGivenAsTextAsItPrintsTheirPayloads) {
  // ADD_FAILURE marks the test failed but does not return, so the override still has to give back
  // a span.
  class TextOnly final : public LogLines {
   public:
    std::span<std::string> payloads() override {
      ADD_FAILURE() << "a printing sink asked for payloads";
      return {};
    }
  };
  const std::vector<std::string> texts = {"plain",
                                          "\x1b[32mgreen\x1b[0m",
                                          "tab\there",
                                          "quote \" and \\ slash",
                                          "caf\xc3\xa9 \xe2\x9c\x93",
                                          "bad \xff\xfe bytes",
                                          "cut \xe2\x9c",
                                          ""};
  // Each run has its own pipe and sink, so the two results can be compared byte for byte. Nothing
  // reads until the sink is closed; that works only because these few short lines fit in the pipe,
  // and much longer texts would block close().
  const auto printed = [&](bool as_text) {
    Pipe pipe;
    {
      PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                       .max_pending_bytes = 1 << 20,
                                       .on_status = {},
                                       .on_output_failed = {}});
      std::vector<std::string_view> views(texts.begin(), texts.end());
      // Only s0 is in the format. Both ways of handing lines over must leave out "elsewhere", so
      // 16 lines go in and 8 come out.
      for (const char* service : {"s0", "elsewhere"}) {
        if (as_text) {
          TextOnly lines;
          lines.project_id = "p";
          lines.service_id = service;
          lines.stream = "stderr";
          lines.lines = views;
          EXPECT_TRUE(sink.emit_log_lines("service-log", lines, {}));
        } else {
          for (const std::string& text : texts) {
            std::string line;
            // These texts hold quotes, backslashes and control bytes, so they cannot use the plain
            // splice of log_payload. The escaped string brings its own quotes.
            append_json_string(line, text);
            std::string payload = R"({"projectId":"p","serviceId":")" + std::string(service) +
                                  R"(","stream":"stderr","line":)" + line + "}";
            EXPECT_TRUE(sink.emit_paced("service-log", payload, {}));
          }
        }
      }
      sink.close();
    }
    pipe.write_end.reset();
    return pipe.read_all();
  };
  const std::string from_payloads = printed(false);
  // One newline for each of the eight texts, the empty one included. Without this count, two runs
  // that printed nothing would also compare equal.
  EXPECT_EQ(std::count(from_payloads.begin(), from_payloads.end(), '\n'), 8) << from_payloads;
  EXPECT_EQ(printed(true), from_payloads);
}

// Lines the test can put back in order: the number, padded to 100 bytes.
std::string numbered(int i) {
  std::string text = std::to_string(i);
  // A fixed width makes the volume predictable: "s0 | ", 100 bytes and a newline are 106 bytes, so
  // a 4096-byte pipe holds 38 whole lines.
  text.resize(100, '.');
  return text;
}

// Reads the pipe on a thread of its own, once told to.
struct SlowReader {
  explicit SlowReader(Pipe& pipe) : pipe(pipe) {}
  // Destroying a thread that is still joinable ends the process, hence the join. It returns only
  // after the pipe's write end has been closed.
  ~SlowReader() {
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0;) {
        // Locked only after read returns, so `has` is not kept waiting while the pipe is empty.
        std::lock_guard lock(mutex);
        text.append(buffer, static_cast<size_t>(n));
      }
    });
  }
  // May be called while the thread is still appending; after a join, `text` can be read directly.
  bool has(const std::string& part) {
    std::lock_guard lock(mutex);
    return text.find(part) != std::string::npos;
  }
  Pipe& pipe;
  std::mutex mutex;
  std::string text;
  std::thread thread;
};

// 2000 lines of 106 bytes are 212,000 bytes, while the pipe and the pending bound take 4096 each,
// so with nobody reading the budget has to run out.
TEST(PrintingSink, HoldsAPacedProducerForAtMostTheBudgetThenNotesWhatItSkipped) {
  constexpr int kLines = 2000;
  constexpr auto kBudget = 300ms;
  Pipe pipe;
  // The call returns the capacity really set, which the kernel rounds up to whole pages; a larger
  // pipe would take more lines before the producer is held.
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  std::atomic<int> failures = 0;
  PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                   .max_pending_bytes = 4096,
                                   .stall_budget = kBudget,
                                   .on_status = {},
                                   .on_output_failed = [&] { ++failures; }});
  // Nobody reads: the pipe, the batch being written and the pending text fill; the producer
  // waits for the budget, and then goes on without waiting while its lines are dropped.
  const auto began = std::chrono::steady_clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(sink.emit_paced("service-log", log_payload("s0", numbered(i)), {}));
    }
  });
  producer.join();
  const auto held = std::chrono::steady_clock::now() - began;
  EXPECT_GE(held, kBudget) << "the producer was never held";
  // The 10 s of slack allows for a busy machine but still catches a wait per dropped line: 300 ms
  // for each of 100 lines would already be 30 s.
  EXPECT_LT(held, kBudget + 10s) << "the producer was held past the budget";

  // Once the reader takes the text, the gap is noted where it is, and lines are printed again.
  SlowReader reader(pipe);
  reader.start();
  const std::string note_end = " lines skipped (this reader fell behind)\n";
  while (!reader.has(note_end)) std::this_thread::sleep_for(10ms);
  // Sent only after the note was read. Emitted earlier, this line could be dropped too and counted
  // in the gap.
  sink.emit_paced("service-log", log_payload("s0", "after"), {});
  sink.close();
  pipe.write_end.reset();
  reader.thread.join();
  EXPECT_EQ(failures, 0);

  std::istringstream lines(reader.text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  int printed = 0;
  while (printed < static_cast<int>(all.size()) && all[printed] == "s0 | " + numbered(printed)) {
    ++printed;
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(printed) + 2) << reader.text.substr(0, 2000);
  EXPECT_EQ(all[printed], "s0 | \u2026 " + std::to_string(kLines - printed) +
                              " lines skipped (this reader fell behind)");
  EXPECT_EQ(all[printed + 1], "s0 | after");
  EXPECT_GT(printed, 0);
  EXPECT_LT(printed, kLines);
}

TEST(PrintingSink, NeverHoldsWhatItDoesNotPrint) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  // With a budget of an hour, the held producer is not let go by the stall rule during the test;
  // it stays held until the stop request.
  PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                   .max_pending_bytes = 4096,
                                   .stall_budget = 1h,
                                   .on_status = {},
                                   .on_output_failed = {}});
  // A producer of a printed service, held by the output nobody reads.
  std::atomic<long> emitted = 0;
  std::stop_source stop;
  std::thread producer([&] {
    while (sink.emit_paced("service-log", log_payload("s0", numbered(0)), stop.get_token())) {
      ++emitted;
    }
  });
  long seen = -1;
  // The producer counts as held once its count has not moved for 200 ms. Starting `seen` at -1
  // forces at least one such pause.
  while (seen != emitted.load()) {
    seen = emitted.load();
    std::this_thread::sleep_for(200ms);
  }
  // Meanwhile another service's lines (not printed here) and statuses go on without waiting.
  auto others = std::async(std::launch::async, [&] {
    for (int i = 0; i < 10000; ++i) {
      if (!sink.emit_paced("service-log", log_payload("elsewhere", "x"), {})) return false;
    }
    return sink.emit_paced("service-status",
                           R"({"projectId":"p","serviceId":"s0","status":"running"})", {});
  });
  ASSERT_EQ(others.wait_for(10s), std::future_status::ready) << "a line not printed waited";
  EXPECT_TRUE(others.get());
  // An unchanged count shows that the output stayed blocked throughout, so the other events did
  // not get by because room had appeared.
  EXPECT_EQ(emitted.load(), seen) << "the printed service was not held";

  // The producer ends before the reader starts, or the drained pipe would let it emit again. The
  // reader in turn must run before close(), which waits for the pending text to be written.
  stop.request_stop();
  producer.join();
  SlowReader reader(pipe);
  reader.start();
  sink.close();
  pipe.write_end.reset();
  reader.thread.join();
  EXPECT_TRUE(reader.has("s0 * running\n"));
  EXPECT_FALSE(reader.has("elsewhere"));
}

TEST(PrintingSink, WaitsForRoomOnANonBlockingOutput) {
  // A parent may leave a shared terminal or pipe O_NONBLOCK: a full one is waited on, not taken
  // for an output that went away.
  constexpr int kLines = 20000;
  // About 209 KB pass through a 4 KiB pipe that is emptied at most 1 KiB at a time with pauses, so
  // the writer meets a full pipe, and EAGAIN, many times.
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
  ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
  std::atomic<int> failures = 0;
  std::string text;
  std::thread reader([&] {
    char buffer[1024];
    for (ssize_t n; (n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
      std::this_thread::sleep_for(100us);
    }
  });
  {
    PrintingSink sink(format_of(1), {.fd = pipe.write_end.get(),
                                     .max_pending_bytes = 64 * 1024,
                                     .stall_budget = kStallBudget,
                                     .on_status = {},
                                     .on_output_failed = [&] { ++failures; }});
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(sink.emit_paced("service-log", log_payload("s0", std::to_string(i)), {}));
    }
    sink.close();
    EXPECT_FALSE(sink.output_failed());
  }
  pipe.write_end.reset();
  reader.join();
  EXPECT_EQ(failures, 0);
  std::istringstream lines(text);
  int next = 0;
  for (std::string line; std::getline(lines, line); ++next) {
    // The numbers must run without a gap; a skip note in the output would fail here as well.
    ASSERT_EQ(line, "s0 | " + std::to_string(next));
  }
  EXPECT_EQ(next, kLines);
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
  // About 1 MB of lines against a bound of 1024 bytes: the loop gets through because a failed
  // output discards text, and emit_paced still returns true.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(sink.emit_paced("service-log", log_payload("s0", std::string(100, 'x')), {}));
  }
  sink.emit("service-status", R"({"projectId":"p","serviceId":"s0","status":"running"})");
  sink.close();
  EXPECT_TRUE(sink.output_failed());
  // close() has waited for the writer thread, which runs the callback, so the count is final here.
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(statuses, 1) << "statuses are still followed once nothing is printed";
}

}  // namespace
}  // namespace keldora::cli
