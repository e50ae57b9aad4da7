/*
 * Answers `shell:` commands by comparing the name against one branch after another. Each branch
 * reads its arguments through `Args`, turns a bad one into an error reply, and then either replies
 * at once or moves the reply into the front end's `NativeUi`, which answers later. Test commands
 * are matched only when the options enable them, so otherwise they fall through to the
 * unknown-command error. The free functions below supply the home directory, path clean-up and
 * environment settings.
 */
#include "shell/facilities.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/args.hpp"
#include "lib/environment.hpp"
#include "lib/event_sink.hpp"
#include "lib/task_pool.hpp"
#include "shell/app_info.hpp"
#include "shell/url_policy.hpp"

namespace keldora::shell {
namespace {

// A non-object payload has nowhere to put a sequence number, so the same text is sent each time.
// An object is copied once and its "seq" overwritten per event, replacing one the caller supplied.
void emit_test_events(EventSink& events, const std::string& name, const Json& payload,
                      int64_t count) {
  const bool numbered = payload.is_object();
  const std::string fixed = to_json_text(payload);
  Json numbered_payload = payload;
  for (int64_t i = 0; i < count; ++i) {
    if (!numbered) {
      events.emit(name, fixed);
      continue;
    }
    numbered_payload["seq"] = i;
    events.emit(name, to_json_text(numbered_payload));
  }
}

}  // namespace

void Facilities::call(std::string_view name, const Json& args, ReplyFn reply) {
  const Args a(name, args);
  // Holds `reply` by reference, so it must not be used once a branch has moved `reply` away.
  auto fail = [&reply](std::string text) { reply(std::unexpected(std::move(text))); };

  if (name == "shell:open_url") {
    auto url = a.string("url");
    if (!url) return fail(url.error());
    if (!is_openable_url(*url)) {
      return fail("only http, https, mailto and tel URLs can be opened: " + *url);
    }
    return options_.ui.open_url(*url, std::move(reply));
  }
  if (name == "shell:pick_folder") {
    auto start = a.optional_string("defaultPath");
    if (!start) return fail(start.error());
    std::optional<std::string> dir = *start;
    // An empty `defaultPath` counts as none given.
    if (dir && dir->empty()) dir.reset();
    return options_.ui.pick_folder(dir, std::move(reply));
  }
  if (name == "shell:alert" || name == "shell:confirm") {
    auto message = a.optional_string("message");
    if (!message) return fail(message.error());
    const std::string text = message->value_or("");
    if (name == "shell:alert") return options_.ui.alert(text, std::move(reply));
    return options_.ui.confirm(text, std::move(reply));
  }
  if (name == "shell:notify") {
    auto title = a.string("title");
    if (!title) return fail(title.error());
    auto body = a.optional_string("body");
    if (!body) return fail(body.error());
    auto project = a.string("projectId");
    if (!project) return fail(project.error());
    auto service = a.string("serviceId");
    if (!service) return fail(service.error());
    return options_.ui.notify({.title = std::move(*title),
                               .body = body->value_or(""),
                               .project_id = std::move(*project),
                               .service_id = std::move(*service)},
                              std::move(reply));
  }
  if (name == "shell:version") return reply(Json(std::string(kVersion)));
  if (name == "shell:home_dir") return reply(Json(home_directory()));
  if (name == "shell:startup_report") {
    // Read the flag before setting it: with 3 stopped processes the first call reports 3 and later
    // ones 0.
    const size_t stopped = startup_report_taken_ ? 0 : options_.startup_stopped_processes;
    startup_report_taken_ = true;
    Json report = Json::object();
    report["stoppedProcesses"] = stopped;
    return reply(report);
  }
  if (name == "shell:normalize_path") {
    auto path = a.string("path");
    if (!path) return fail(path.error());
    return reply(Json(normalize_path(*path, home_directory())));
  }

  if (options_.test_hooks) {
    if (name == "shell:test_emit") {
      auto event = a.string("name");
      if (!event) return fail(event.error());
      auto count = a.optional_integer("count", 0, 10'000'000);
      if (!count) return fail(count.error());
      Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
      // The task outlives this call, so it captures the sink itself rather than `this`, and the
      // sink must live until the task ends. The reply below doesn't wait for the events.
      EventSink& events = options_.events;
      options_.pool.submit(
          [&events, event = *event, payload = std::move(payload), count = count->value_or(1)] {
            emit_test_events(events, event, payload, count);
          });
      return reply(Json(nullptr));
    }
    if (name == "shell:test_report") {
      std::printf("KELDORA_TEST_REPORT %s\n", to_json_text(args).c_str());
      std::fflush(stdout);
      return reply(Json(nullptr));
    }
    if (name == "shell:test_close") {
      // Reply first, so the answer is handed over before closing begins.
      reply(Json(nullptr));
      return options_.ui.request_close();
    }
  }
  fail(Dispatcher::unknown_command_text(name));
}

std::string home_directory() {
  // The qualified name picks the library's lookup; unqualified, this would call itself.
  return keldora::home_directory().value_or("/");
}

std::string normalize_path(std::string_view path, std::string_view home) {
  std::string expanded(path);
  // With home "/home/u", "~/x" keeps "/x" after the tilde and becomes "/home/u/x". "~bob" is left
  // as an ordinary relative name.
  if (path == "~" || path.starts_with("~/"))
    expanded = std::string(home) + std::string(path.substr(1));
  if (expanded.empty()) return ".";
  // Normalising "a/b/.." gives "a/", so the loop below trims the slash; its size check keeps "/"
  // whole.
  std::string out = std::filesystem::path(expanded).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

bool test_hooks_enabled() {
  const char* value = std::getenv("KELDORA_TEST_HOOKS");
  // Only the exact text "1" counts; "true" or "01" leaves the hooks off.
  return value && std::string_view(value) == "1";
}

}  // namespace keldora::shell

namespace keldora::shell {

bridge::OutboxLimits outbox_limits_from_environment() {
  bridge::OutboxLimits limits;
  const char* value = std::getenv("KELDORA_BRIDGE_MAX_BATCH");
  if (value && test_hooks_enabled()) {
    const long parsed = std::strtol(value, nullptr, 10);
    // Text without a leading number parses as 0, so it keeps the default limit, as negatives do.
    if (parsed > 0) limits.max_messages = static_cast<size_t>(parsed);
  }
  return limits;
}

}  // namespace keldora::shell
