#pragma once
// The shared state every command body may use. Owned by Core; lives until the process ends.
namespace keldora {

class EventSink;
class TaskPool;
namespace db {
class Database;
}
namespace runner {
class ServiceRunner;
}
namespace pty {
class PtyManager;
}

struct AppContext {
  db::Database& db;
  runner::ServiceRunner& runner;
  pty::PtyManager& pty;
  EventSink& events;
  TaskPool& pool;
};

}  // namespace keldora
