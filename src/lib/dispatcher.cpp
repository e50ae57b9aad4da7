#include "lib/dispatcher.hpp"

#include <exception>
#include <fmt/format.h>
#include <future>
#include <memory>

#include "lib/task_pool.hpp"

namespace keldora {
namespace {

CommandResult run_guarded(const CommandHandler& handler, const Json& args) {
  try {
    return handler(args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal error"));
  }
}

}  // namespace

void Dispatcher::add(std::string name, CommandKind kind, CommandHandler handler) {
  commands_.insert_or_assign(std::move(name), Entry{kind, std::move(handler)});
}

std::string Dispatcher::unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

void Dispatcher::call(std::string_view name, Json args, ReplyFn reply) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(std::unexpected(unknown_command_text(name)));
    return;
  }
  const Entry& entry = it->second;
  if (entry.kind == CommandKind::kSync) {
    reply(run_guarded(entry.handler, args));
    return;
  }
  pool_.submit([&entry, args = std::move(args), reply = std::move(reply)] {
    reply(run_guarded(entry.handler, args));
  });
}

CommandResult Dispatcher::call_blocking(std::string_view name, Json args) const {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  call(name, std::move(args), [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

bool Dispatcher::has(std::string_view name) const { return commands_.contains(name); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

}  // namespace keldora
