#pragma once
// Stores every line the services print, without a service ever waiting on the disk.
//
// `record` (called by the runner's output readers and chains, any thread) numbers a read's lines
// with consecutive seqs from one counter (started past every seq the table holds), stamps them
// with the time and copies them into an in-memory queue as one chunk, a row to be; nothing else.
// One writer thread, started with the first line, takes the whole queue every `interval` (or
// sooner once `batch_lines` wait, or when asked to flush) and stores it, a transaction per 4 MiB.
// Past `max_pending_bytes` of queued text, lines are numbered but not queued: storage drops them,
// the live events do not, and once there is room again one system row "… N lines not stored" stands
// where they were. The writer then prunes each service it wrote to the newest lines within the
// retention, once the service is an eighth past a bound (so pruning is amortised over many
// batches); `close` prunes to the bound exactly.
//
// Seqs and queue entries are assigned under one lock, so every line with a smaller seq than a
// queued one is queued too: a `flush` therefore makes the table hold every line numbered before
// it, which is what lets a client subscribe, then read the stored lines, and keep only the live
// lines past the last stored seq.
//
// Locks: the queue's mutex, never held across a database call; the Database's own mutex is taken
// by the calls the writer makes (so a flush must not be asked for while holding it).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/log_records.hpp"

namespace keldora::db {

class Database;

class LogWriter {
 public:
  struct Options {
    bool store = true;  // false: lines are numbered and stamped, never stored (benchmarks)
    LogRetention retention = {};
    std::chrono::milliseconds interval{100};
    size_t batch_lines = 4096;
    size_t max_pending_bytes = size_t{64} << 20;
  };

  // The options of a Database opened by the application: the defaults, except that with
  // KELDORA_TEST_HOOKS=1, KELDORA_TEST_LOG_RETENTION=LINES[:BYTES] sets the retention and
  // KELDORA_TEST_LOG_STORAGE=off turns storage off (tests and benchmarks).
  [[nodiscard]] static Options options_from_environment();

  LogWriter(Database& db, Options options);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The number of a new run of the service: one past the last stored or handed out.
  [[nodiscard]] int64_t begin_run(std::string_view project_id, std::string_view service_id);

  struct Stamp {
    int64_t first_seq = 0;  // the lines' seqs are first_seq, first_seq + 1, ...
    int64_t time_ms = 0;    // ms since the epoch
  };
  // Numbers, stamps and queues `lines` (of one source, in order). Never blocks on the disk.
  Stamp record(const std::shared_ptr<const LogSource>& source,
               std::span<const std::string_view> lines);

  // Returns once every line recorded before the call is stored (or failed to be). Must not be
  // called while holding the Database's lock.
  void flush();
  // Flushes, prunes to the retention exactly and stops the thread. Later lines are numbered but
  // not stored. Safe to call more than once.
  void close();

  [[nodiscard]] const Options& options() const { return options_; }

 private:
  struct Chunk {
    int64_t first_seq;
    int64_t time_ms;
    uint32_t source;  // index into Queue::sources
    uint32_t count;   // lines
    size_t offset;    // of the lines, joined by "\n", in Queue::text
    size_t length;
  };
  struct Queue {
    std::string text;
    std::vector<Chunk> chunks;
    std::vector<std::shared_ptr<const LogSource>> sources;
    size_t lines = 0;
    void clear() {
      text.clear();
      chunks.clear();
      sources.clear();
      lines = 0;
    }
  };
  struct Dropped {
    std::shared_ptr<const LogSource> source;  // the newest dropped line's
    uint64_t lines = 0;
  };
  using ServiceKey = std::pair<std::string, std::string>;

  void start_thread_locked();
  // Queues lines as chunks: consecutive seqs from next_seq_, one chunk but where a line holds
  // "\n" (it gets a chunk of its own).
  void queue_locked(const std::shared_ptr<const LogSource>& source, int64_t time_ms,
                    std::span<const std::string_view> lines);
  void note_dropped_locked(int64_t time_ms);
  void run();
  void write(Queue& batch);
  void write_slice(const Queue& batch, size_t begin, size_t end);
  void prune(bool exact);

  Database& db_;
  const Options options_;

  std::mutex mutex_;  // guards everything below but the writer's own tallies
  std::condition_variable wake_;
  std::condition_variable written_;
  std::thread thread_;
  bool started_ = false;
  bool closing_ = false;
  bool closed_ = false;
  int64_t next_seq_ = 1;
  std::map<ServiceKey, int64_t> runs_;  // the last run handed out per service
  Queue queue_;
  std::chrono::steady_clock::time_point first_queued_;
  std::map<ServiceKey, Dropped> dropped_;
  uint64_t recorded_ = 0;  // lines queued so far (notes included)
  uint64_t stored_ = 0;    // of those, the ones the writer is done with
  uint64_t flushes_wanted_ = 0;

  // The writer thread's own (and close's, after joining it).
  std::map<ServiceKey, LogTally> tallies_;
  std::vector<ServiceKey> touched_;
};

}  // namespace keldora::db
