/*
 * Finds a handler by name and turns whatever it does, returning or throwing, into one result for
 * the reply. `call` answers unknown names and sync commands on the calling thread and hands async
 * ones to the pool; `call_blocking` is built on `call` and waits on a future. Lookups take no
 * lock, so every `add` and `wrap` has to be finished before calls begin.
 */
#include "lib/dispatcher.hpp"

#include <fmt/format.h>
#include <exception>
#include <future>
#include <memory>

#include "lib/log.hpp"
#include "lib/task_pool.hpp"

namespace keldora {
namespace {

CommandResult error_text(const char* text) noexcept {
  try {
    return std::unexpected(std::string(text));
  } catch (...) {
    return std::unexpected(std::string());  // no memory even for the text: an empty one
  }
}

CommandResult run_guarded(const CommandHandler& handler, const Json& args) noexcept {
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return error_text(e.what());
  } catch (...) {
    return error_text("internal error");
  }
}

// The reply is the caller's: if it throws, that is logged, and it is never answered twice.
void answer(const ReplyFn& reply, CommandResult result) noexcept {
  try {
    reply(std::move(result));
  } catch (const std::exception& e) {
    log::error("[Keldora] reply failed: {}", e.what());
  } catch (...) {
    log::error("[Keldora] reply failed");
  }
}

}  // namespace

void Dispatcher::add(std::string name, CommandKind kind, CommandHandler handler) {
  // A second `add` under the same name replaces the first entry, its kind included.
  commands_.insert_or_assign(std::move(name), Entry{kind, std::move(handler)});
}

bool Dispatcher::wrap(std::string_view name,
                      const std::function<CommandHandler(CommandHandler)>& make) {
  const auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  it->second.handler = make(std::move(it->second.handler));
  return true;
}

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

void Dispatcher::call(std::string_view name, Json args, ReplyFn reply) const noexcept {
  const auto it = commands_.find(name);
  if (it == commands_.end()) {
    // Made first as the fallback: formatting the name and building the code can throw, and then
    // the reply still carries this plain text, without a code.
    CommandResult unknown = error_text("command not found");
    try {
      unknown = std::unexpected(
          CommandError(unknown_command_text(name), std::string(error_code::kUnknownCommand)));
    } catch (...) {
    }
    answer(reply, std::move(unknown));
    return;
  }
  // The async task keeps this reference after `call` returns. Map nodes do not move when others
  // are inserted, so it holds as long as the dispatcher lives and the entry is not erased.
  const Entry& entry = it->second;
  if (entry.kind == CommandKind::kSync) {
    answer(reply, run_guarded(entry.handler, args));
    return;
  }
  std::function<void()> task;
  try {
    // `reply` is copied, not moved, so that it is still ours to answer with if this throws.
    task = [&entry, args = std::move(args), reply] {
      answer(reply, run_guarded(entry.handler, args));
    };
  } catch (const std::exception& e) {
    answer(reply, error_text(e.what()));
    return;
  }
  pool_.submit(std::move(task));
}

CommandResult Dispatcher::call_blocking(std::string_view name, Json args) const {
  // Shared because a std::function must be copyable and a promise is not; `call` also copies the
  // reply into its task.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  call(name, std::move(args),
       [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

bool Dispatcher::has(std::string_view name) const {
  return commands_.contains(name);
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

}  // namespace keldora
