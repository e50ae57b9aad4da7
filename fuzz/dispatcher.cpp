// Every command's argument decoding, through the dispatcher of a whole Core on a scratch data
// directory. An input is a few calls, one per line: `name {json args}` (arguments that are not
// JSON arrive as a JSON string). Only commands that cannot start a process or touch anything
// outside the data directory are called; names the table does not know are called too (they must
// be refused). The store starts empty for every input, so a call may refer to what an earlier
// line of the same input created (ids are slugs of the names).
//
// Properties: every call replies; a result is JSON that reads back, in valid UTF-8; an error has
// a text; a refused call leaves the stored projects as they were.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/core.hpp"
#include "fuzz_support.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"

namespace {

using keldora::Json;

// Store commands, and service commands that act on a stored or running service without starting
// one (nothing runs here, so a stop finds nothing). Not here: start_service, pty_*,
// run_terminal_command and every git command, which start processes.
const std::set<std::string, std::less<>> kSafeCommands = {
    "get_project_options",   "get_project",       "create_project",     "create_service",
    "update_service",        "get_project_logs",  "set_service_status", "bulk_set_service_statuses",
    "list_running_services", "get_service_usage", "stop_service",       "delete_project",
    "delete_service",        "query_logs",
};

std::filesystem::path* g_data_dir = nullptr;
keldora::Core* g_core = nullptr;  // lives as long as the process; reachable, so not a leak

void remove_data_dir() {
  if (g_data_dir == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*g_data_dir, ignored);
}

std::filesystem::path make_data_dir() {
  // A RAM disk when there is one: the store syncs on commit.
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) {
    base = std::filesystem::temp_directory_path();
  }
  std::string templ = (base / "keldora-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(templ.data()) != nullptr);
  return templ;
}

std::string stored_projects() {
  const auto options = g_core->dispatcher().call_blocking("get_project_options", Json::object());
  FUZZ_CHECK(options.has_value());
  return keldora::to_json_text(*options);
}

void call(std::string_view name, Json args) {
  const keldora::Dispatcher& dispatcher = g_core->dispatcher();
  if (dispatcher.has(name) && !kSafeCommands.contains(name)) return;
  const std::string before = stored_projects();
  const auto reply = dispatcher.call_blocking(name, std::move(args));
  if (reply) {
    const std::string text = keldora::to_json_text(*reply);
    FUZZ_CHECK(keldora::is_valid_utf8(text));
    FUZZ_CHECK(!Json::parse(text, nullptr, false).is_discarded());
  } else {
    FUZZ_CHECK(!reply.error().empty());
    FUZZ_CHECK(stored_projects() == before);
  }
}

// Back to an empty store.
void reset_store() {
  const auto options = g_core->dispatcher().call_blocking("get_project_options", Json::object());
  FUZZ_CHECK(options.has_value());
  for (const auto& option : *options) {
    const auto deleted = g_core->dispatcher().call_blocking(
        "delete_project", Json{{"projectId", option.at("project").at("id")}});
    FUZZ_CHECK(deleted.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keldora::log::init_from_environment();
  g_data_dir = new std::filesystem::path(make_data_dir());
  std::atexit(remove_data_dir);
  auto core = keldora::Core::open({.data_dir = *g_data_dir, .events = nullptr});
  FUZZ_CHECK(core.has_value());
  g_core = core->release();
  for (const auto& name : kSafeCommands) FUZZ_CHECK(g_core->dispatcher().has(name));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  int calls = 0;
  while (!rest.empty() && calls++ < 16) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t space = std::min(line.find(' '), line.size());
    const std::string_view name = line.substr(0, space);
    const std::string_view args_text = line.substr(std::min(space + 1, line.size()));
    Json args = Json::parse(args_text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) args = Json(std::string(args_text));
    call(name, std::move(args));
  }
  reset_store();
  return 0;
}
