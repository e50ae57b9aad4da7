#include "cli/logs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "cli/log_format.hpp"
#include "cli/since_time.hpp"
#include "control/command_errors.hpp"
#include "control/command_line.hpp"
#include "control/name_resolver.hpp"
#include "db/log_records.hpp"
#include "db/log_search.hpp"
#include "lib/errno_text.hpp"
#include "lib/write_all.hpp"

namespace keldora::cli {
namespace {

// Bytes of output gathered before a write even while more keeps coming.
constexpr size_t kOutputChunk = 64 * 1024;
constexpr std::string_view kDemoNote = "(demonstration lines, not output of a real run)";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<int64_t> integer_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<int64_t>();
}

// One line of --json output: `projectId`, then the stored line's form.
std::string json_line(std::string_view project_id, const Json& line) {
  Json out = {{"projectId", project_id}};
  for (const char* key : {"seq", "serviceId", "run", "stream", "time", "line", "demo"}) {
    if (const auto found = line.find(key); found != line.end()) out[key] = *found;
  }
  std::string text = to_json_text(out);
  text += '\n';
  return text;
}

// The options as typed, checked before anything is asked of the owner.
struct Checked {
  std::optional<uint64_t> lines;
  std::optional<int64_t> since_ms;
  std::optional<db::LogMatcher> matcher;
};

std::expected<Checked, std::string> check_options(const LogsOptions& o) {
  Checked checked;
  if (o.lines) {
    uint64_t n = 0;
    const std::string& text = *o.lines;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::unexpected("keldora: invalid -n value '" + text +
                             "': expected a number of lines");
    }
    checked.lines = n;
  }
  if (o.since) {
    auto since = parse_since(*o.since, now_ms());
    if (!since) {
      return std::unexpected("keldora: invalid --since value '" + *o.since + "': " + since.error());
    }
    checked.since_ms = *since;
  }
  if (o.grep && !o.grep->empty()) {
    auto matcher = db::LogMatcher::create(*o.grep, true);
    if (!matcher) {
      return std::unexpected("keldora: " + std::string(db::kInvalidPatternText) + matcher.error());
    }
    checked.matcher.emplace(std::move(*matcher));
  }
  return checked;
}

}  // namespace

int run_logs(const LogsOptions& o) {
  auto checked = check_options(o);
  if (!checked) {
    std::cerr << checked.error() << "\n";
    return 2;
  }

  // What the client's reader thread shares with this one; declared before the client, whose
  // reader uses it until the client is gone. Live lines are held back until the stored ones are
  // out, so the subscription can start first and nothing falls between the two.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stored_out = false;
    bool closed = false;
    int output_error = 0;  // the errno that ended writing to stdout
    std::optional<uint64_t> fell_behind;
    std::vector<std::string> held;  // live payloads that came before the stored lines were out
    int64_t last_stored_seq = 0;
    // Lines not yet written: one write per burst rather than per line, flushed whenever the
    // reader is about to wait for more, so a quiet service's line still shows at once.
    std::string unwritten;

    // mutex held
    void flush() {
      if (output_error == 0 && !unwritten.empty()) {
        output_error = keldora::write_all(STDOUT_FILENO, unwritten);
        if (output_error != 0) changed.notify_all();
      }
      unwritten.clear();
    }
  } shared;

  auto commands = control::OwnerOrCore::open(o.data_dir, o.follow);
  if (!commands) {
    std::cerr << commands.error() << "\n";
    return 1;
  }
  const auto invoke = [&commands](std::string_view name, Json args) {
    return commands->invoke(name, std::move(args));
  };

  // The project and the services shown, by id as `keldora up` names them.
  auto project_options = invoke("get_project_options", Json::object());
  if (!project_options) {
    std::cerr << control::error_text(project_options.error()) << "\n";
    return 1;
  }
  const auto project = control::resolve_project(*project_options, o.project, o.data_dir.string());
  if (!project) {
    std::cerr << "keldora: " << project.error() << "\n";
    return 1;
  }
  const std::string project_id = control::text_at(**project, "id");
  std::vector<PrintedService> printed;
  const auto add = [&](const Json& service) {
    const std::string id = control::text_at(service, "id");
    if (std::ranges::any_of(printed, [&](const auto& p) { return p.service_id == id; })) return;
    printed.push_back({.project_id = project_id, .service_id = id, .name = id});
  };
  if (o.services.empty()) {
    if (const auto list = (*project)->find("services");
        list != (*project)->end() && list->is_array()) {
      for (const auto& s : *list) add(s);
    }
  } else {
    for (const std::string& wanted : o.services) {
      const auto chosen = control::resolve_service(**project, wanted);
      if (!chosen) {
        std::cerr << "keldora: " << chosen.error() << "\n";
        return 1;
      }
      add(**chosen);
    }
  }
  std::map<std::string, size_t, std::less<>> index_of;
  for (size_t i = 0; i < printed.size(); ++i) index_of.emplace(printed[i].service_id, i);
  LogFormat format(printed, o.colour);

  // A live line, as the stored ones are filtered. The shared mutex held.
  std::string unescaped;
  const auto print_live = [&](std::string_view payload) {
    const FormatEvent event = format.read("service-log", payload);
    if (event.kind != FormatEvent::Kind::kLog) return;
    if (event.seq && *event.seq <= shared.last_stored_seq) return;
    if (o.stderr_only && !event.is_stderr) return;
    if (checked->since_ms && event.time_ms && *event.time_ms < *checked->since_ms) return;
    const std::string_view escaped = event.line_is_owned ? event.owned_line : event.escaped_line;
    if (checked->matcher || o.json) {
      unescaped.clear();
      append_unescaped(unescaped, escaped);
      if (checked->matcher && !checked->matcher->matches(unescaped)) return;
    }
    if (o.json) {
      const Json full = Json::parse(payload, nullptr, false);
      if (!full.is_object()) return;
      shared.unwritten += json_line(project_id, full);
    } else {
      format.append(shared.unwritten, event);
    }
    if (shared.unwritten.size() >= kOutputChunk) shared.flush();
  };

  // The client's reader thread calls into the locals above: it goes first.
  struct ClientFirst {
    control::OwnerOrCore& commands;
    ~ClientFirst() { commands.close_owner(); }
  } client_first{*commands};
  if (o.follow) {
    control::Subscription subscription{
        .on_event =
            [&](std::string_view name, std::string_view payload) {
              if (name != "service-log") return;
              std::lock_guard lock(shared.mutex);
              if (!shared.stored_out) {
                shared.held.emplace_back(payload);
                return;
              }
              if (shared.output_error == 0) print_live(payload);
            },
        .on_idle =
            [&] {
              std::lock_guard lock(shared.mutex);
              if (shared.stored_out) shared.flush();
            },
        .on_error =
            [&](const Json& message) {
              if (control::text_at(message, "code") != "fell-behind") return;
              const auto skipped = message.find("skipped");
              std::lock_guard lock(shared.mutex);
              shared.fell_behind = skipped != message.end() && skipped->is_number_unsigned()
                                       ? skipped->get<uint64_t>()
                                       : 0;
            },
        .on_closed =
            [&] {
              std::lock_guard lock(shared.mutex);
              shared.closed = true;
              shared.changed.notify_all();
            },
        .keep_every_line = true,
        .when_behind = control::WhenBehind::kClose,
        .projects = {},
        .services = {},
        .sessions = {},
    };
    if (o.services.empty()) {
      subscription.projects.push_back(project_id);
    } else {
      for (const auto& p : printed) {
        subscription.services.push_back({.project_id = project_id, .service_id = p.service_id});
      }
    }
    auto subscribed = commands->owner()->subscribe(std::move(subscription));
    if (!subscribed) {
      std::cerr << subscribed.error() << "\n";
      return 1;
    }
  }

  // The stored lines, newest page first; each page is formatted as it comes.
  std::vector<std::string> pages;
  bool demo = false;
  int64_t last_seq = 0;
  uint64_t remaining = checked->lines.value_or(UINT64_MAX);
  std::optional<int64_t> before;
  while (remaining > 0) {
    Json args = {{"projectId", project_id},
                 {"limit", std::min<uint64_t>(remaining, db::kMaxQueryLimit)}};
    if (!o.services.empty()) {
      Json ids = Json::array();
      for (const auto& p : printed) ids.push_back(p.service_id);
      args["serviceIds"] = std::move(ids);
    }
    if (before) args["beforeSeq"] = *before;
    if (checked->since_ms) args["since"] = *checked->since_ms;
    if (checked->matcher) {
      args["grep"] = *o.grep;
      args["regex"] = true;
    }
    if (o.stderr_only) args["stderrOnly"] = true;
    auto page = invoke("query_logs", std::move(args));
    if (!page) {
      std::cerr << "keldora: " << control::error_text(page.error()) << "\n";
      return control::error_code(page.error()) == db::kInvalidPatternCode ? 2 : 1;
    }
    const Json& lines = (*page)["lines"];
    if (!lines.is_array() || lines.empty()) break;
    if (last_seq == 0) last_seq = integer_at(lines.back(), "seq").value_or(0);
    std::string text;
    for (const Json& line : lines) {
      demo = demo || line.value("demo", false);
      if (o.json) {
        text += json_line(project_id, line);
        continue;
      }
      const auto index = index_of.find(control::text_at(line, "serviceId"));
      if (index == index_of.end()) continue;
      format.append_line(text, index->second, control::text_at(line, "stream") == "stderr",
                         control::text_at(line, "line"));
    }
    pages.push_back(std::move(text));
    remaining -= std::min<uint64_t>(remaining, lines.size());
    if (!page->value("more", false)) break;
    before = integer_at(lines.front(), "seq");
    if (!before) break;
  }
  if (demo) std::cerr << kDemoNote << std::endl;

  // Written without the lock: the reader thread only gathers live lines meanwhile.
  int output_error = 0;
  for (auto page = pages.rbegin(); page != pages.rend() && output_error == 0; ++page) {
    output_error = keldora::write_all(STDOUT_FILENO, *page);
  }
  pages.clear();

  std::unique_lock lock(shared.mutex);
  shared.output_error = output_error;
  shared.last_stored_seq = last_seq;
  for (const std::string& payload : shared.held) {
    if (shared.output_error != 0) break;
    print_live(payload);
  }
  shared.held.clear();
  shared.flush();
  shared.stored_out = true;
  // Until Ctrl-C, the owner stops or cuts this reader off, or the output goes.
  if (o.follow) {
    shared.changed.wait(lock, [&] { return shared.closed || shared.output_error != 0; });
    shared.flush();
  }
  // A reader that went away (`keldora logs p | head`) is the normal end of a filter.
  if (shared.output_error == EPIPE) return 0;
  if (shared.output_error != 0) {
    std::cerr << "keldora: cannot write the output: " << errno_text(shared.output_error) << "\n";
    return 1;
  }
  if (shared.fell_behind) {
    std::cerr << "keldora: fell behind the service's output; " << *shared.fell_behind
              << " lines were not shown\n";
    return 1;
  }
  return 0;
}

}  // namespace keldora::cli
