#pragma once
// The command table: every page request arrives here as (name, JSON arguments) and leaves as a
// JSON result or one error text. Sync commands run in the caller's thread; async commands run on
// the task pool and reply from there. Modules register their commands at start-up, before the
// first call; after that the table is read-only, so `call` needs no lock.
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace keldora {

class TaskPool;

// Why a command failed: the text the user reads, and for the failures a client acts on, a stable
// code (so that nobody matches on texts, which may change).
struct CommandError {
  std::string text;
  std::string code;  // empty when there is none

  CommandError() = default;
  CommandError(std::string text_, std::string code_ = {})  // NOLINT: a bare text is an error
      : text(std::move(text_)), code(std::move(code_)) {}
  CommandError(const char* text_) : text(text_) {}  // NOLINT

  // The text's own reading operations, for callers that only show or test the text.
  [[nodiscard]] const char* c_str() const { return text.c_str(); }
  [[nodiscard]] bool starts_with(std::string_view prefix) const { return text.starts_with(prefix); }
  [[nodiscard]] bool contains(std::string_view part) const {
    return text.find(part) != std::string::npos;
  }
  [[nodiscard]] size_t find(std::string_view part, size_t from = 0) const {
    return text.find(part, from);
  }
  [[nodiscard]] bool empty() const { return text.empty(); }
  operator std::string_view() const { return text; }  // NOLINT: reads as its text
  friend std::string operator+(std::string_view before, const CommandError& error) {
    return std::string(before) + error.text;
  }
  friend std::string operator+(const CommandError& error, std::string_view after) {
    return error.text + std::string(after);
  }
  friend bool operator==(const CommandError& error, std::string_view text) {
    return error.text == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const CommandError& error) {
    return out << error.text;
  }
};

// Codes that clients act on.
namespace error_code {
inline constexpr std::string_view kAlreadyRunning = "already-running";
inline constexpr std::string_view kNotFound = "not-found";
inline constexpr std::string_view kPortInUse = "port-in-use";
inline constexpr std::string_view kUnknownCommand = "unknown-command";
}  // namespace error_code

using CommandResult = std::expected<Json, CommandError>;
using CommandHandler = std::function<CommandResult(const Json& args)>;
using ReplyFn = std::function<void(CommandResult)>;

enum class CommandKind { kSync, kAsync };

class Dispatcher {
 public:
  explicit Dispatcher(TaskPool& pool) : pool_(pool) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void add(std::string name, CommandKind kind, CommandHandler handler);
  // Replaces a registered command's handler with one made from it (same kind), for behaviour
  // that follows a command of another module; false when no command has that name.
  bool wrap(std::string_view name, const std::function<CommandHandler(CommandHandler)>& make);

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
