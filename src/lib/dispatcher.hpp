#pragma once
// The command table: every page request arrives here as (name, JSON arguments) and leaves as a
// JSON result or one error text. Sync commands run in the caller's thread; async commands run on
// the task pool and reply from there. Modules register their commands at start-up, before the
// first call; after that the table is read-only, so `call` needs no lock.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace keldora {

class TaskPool;

using CommandResult = std::expected<Json, std::string>;
using CommandHandler = std::function<CommandResult(const Json& args)>;
using ReplyFn = std::function<void(CommandResult)>;

enum class CommandKind { kSync, kAsync };

class Dispatcher {
 public:
  explicit Dispatcher(TaskPool& pool) : pool_(pool) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void add(std::string name, CommandKind kind, CommandHandler handler);

  // Replies exactly once: before returning for sync commands and unknown names, later from a
  // pool thread for async commands (or on the caller's, once the pool is shutting down). Never
  // throws: a handler that throws, or a call that cannot be queued, replies with the error text.
  void call(std::string_view name, Json args, ReplyFn reply) const noexcept;

  // Waits for the reply; for the command line and tests.
  [[nodiscard]] CommandResult call_blocking(std::string_view name, Json args) const;

  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

  // The error a name outside the table gets.
  [[nodiscard]] static std::string unknown_command_text(std::string_view name);

 private:
  struct Entry {
    CommandKind kind;
    CommandHandler handler;
  };
  TaskPool& pool_;
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace keldora
