#pragma once
// Placeholder until the registry of running services lands.
#include "lib/event_sink.hpp"
#include "lib/task_pool.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::runner {

class ServiceRunner {
 public:
  ServiceRunner(db::Database& db, EventSink& events, TaskPool& pool) : db_(db), events_(events), pool_(pool) {}
  void stop_all() {}

 private:
  [[maybe_unused]] db::Database& db_;
  [[maybe_unused]] EventSink& events_;
  [[maybe_unused]] TaskPool& pool_;
};

}  // namespace keldora::runner
