/*
 * Turns the text of a run file into a project definition or a list of errors, and renders a
 * finished import as a preview. detect_format() gives the format by which read_import() picks a
 * reader, and preview_text() takes the same format to name the source. The readers here collect
 * the problems they can go on past and give a result only when that list is empty, so a caller
 * gets a whole import or errors, not a part of one. RunnerReader keeps errors and left-out keys as
 * members across its nested calls, so one reader serves one file.
 */
#include "project_file/imports.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "db/service_rules.hpp"
#include "db/text.hpp"
#include "lib/json.hpp"
#include "lib/utf8.hpp"
#include "project_file/mapping.hpp"
#include "project_file/yaml_reader.hpp"

namespace keldora::project_file {
namespace {

namespace fs = std::filesystem;

// The runner's conditions all come down to an order here: a service starts once what it depends
// on is ready, or has ended.
constexpr std::array<std::string_view, 5> kConditions = {"process_started", "process_healthy",
                                                         "process_completed_successfully",
                                                         "process_completed", "process_log_ready"};

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// ---- Procfile: `name: command` a line.

std::expected<ImportResult, std::vector<FileError>> read_procfile(std::string_view raw,
                                                                  const ImportContext& context) {
  // Lines and columns are counted in this decoded text, and a column is a byte offset plus one,
  // not a count of characters.
  const std::string text = decode_lossy(raw);
  ImportResult out;
  out.definition.name = context.folder_name;
  std::vector<FileError> errors;
  std::set<std::string> names;
  size_t start = 0;
  // The last line needs no newline: end then falls on text.size(), start moves past it and the
  // loop stops. Skipped and faulty lines still count, so the numbers match the file.
  for (int line = 1; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view content(text.data() + start, end - start);
    start = end + 1;
    // With CRLF endings a blank line would otherwise hold a lone carriage return, pass for content
    // and be reported as lacking a colon.
    if (content.ends_with('\r')) content.remove_suffix(1);
    const size_t first = content.find_first_not_of(" \t");
    if (first == std::string_view::npos || content[first] == '#') continue;
    const int column = static_cast<int>(first) + 1;
    // The first colon ends the name and later ones belong to the command: "worker: sidekiq -q
    // default:2" gives worker and "sidekiq -q default:2".
    const size_t colon = content.find(':', first);
    if (colon == std::string_view::npos) {
      errors.push_back({.line = line, .column = column, .message = "expected \"name: command\""});
      continue;
    }
    const std::string name = db::clean_text(content.substr(first, colon - first));
    const std::string command = db::clean_text(content.substr(colon + 1));
    if (name.empty()) {
      errors.push_back({.line = line, .column = column, .message = "Service name is required"});
      continue;
    }
    // The name is taken before the command is checked, so a later line with the same name is a
    // duplicate even if this one has no command.
    if (!names.insert(name).second) {
      errors.push_back({.line = line, .column = column, .path = name, .message = "duplicate name"});
      continue;
    }
    if (command.empty()) {
      // Points just past the colon, where the command would begin: in "  api:" the colon has index
      // 5, so the column is 7.
      errors.push_back({.line = line,
                        .column = static_cast<int>(colon) + 2,
                        .path = name,
                        .message = "At least one command is required to create a service"});
      continue;
    }
    out.definition.services.push_back(
        {.name = name,
         .directory = ".",
         .commands = {command},
         .env_file = context.env_file_beside ? std::optional<std::string>(".env") : std::nullopt});
  }
  // A file of blanks and comments has no line to point at, so this error carries no position. If
  // lines failed, their own errors already explain the lack of services.
  if (errors.empty() && out.definition.services.empty()) {
    errors.push_back({.message = "no services: expected a \"name: command\" line for each"});
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

// ---- A process runner's YAML: `processes:` with command, working_dir, depends_on, probes.

class RunnerReader : public YamlReader {
 public:
  // Key paths with no counterpart here. They are not errors: the import goes through and
  // read_runner() hands the list on. A map's own keys come before those of the maps inside it,
  // because entries() walks a whole map before its caller looks further.
  std::vector<std::string> not_imported;

  // The entries of a map with scalar keys; keys outside `known` are noted as not imported.
  std::vector<std::tuple<std::string, YAML::Node, YAML::Node>> entries(
      const YAML::Node& node, const std::string& path, std::string_view what,
      std::initializer_list<std::string_view> known) {
    std::vector<std::tuple<std::string, YAML::Node, YAML::Node>> out;
    // Null is a key written with nothing after it and counts as an empty map, without an error.
    // Callers that need content check for it themselves, as probe() and process() do.
    if (node.IsNull()) return out;
    if (!node.IsMap()) {
      fail(node, path, fmt::format("expected {}", what));
      return out;
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) {
        fail(it->first, path, "expected a text as key");
        continue;
      }
      const std::string key = decode_lossy(it->first.Scalar());
      // An empty `known` accepts any key, which the maps keyed by process name rely on.
      if (known.size() > 0 && std::ranges::find(known, key) == known.end()) {
        not_imported.push_back(join_path(path, key));
        continue;
      }
      out.emplace_back(key, it->first, it->second);
    }
    return out;
  }

  // Builds one readiness check from http_get or exec plus the timing fields. The fields may come
  // in any order, so the timing is worked out after the loop. A nullopt comes with at least one
  // new error, so the caller need not add its own.
  std::optional<db::Readiness> probe(const YAML::Node& node, const std::string& path) {
    const size_t before = errors.size();
    db::Readiness out;
    std::optional<int64_t> delay, period, failures;
    for (const auto& [key, key_node, value] : entries(node, path, "a map with http_get or exec",
                                                      {"http_get", "exec", "initial_delay_seconds",
                                                       "period_seconds", "failure_threshold"})) {
      const std::string key_path = join_path(path, key);
      if (key == "http_get") {
        std::string host = "127.0.0.1", scheme = "http", route = "/";
        std::optional<std::string> port;
        for (const auto& [field, field_key, field_value] :
             entries(value, key_path, "a map with host, port, path and scheme",
                     {"host", "port", "path", "scheme"})) {
          const std::string field_path = join_path(key_path, field);
          auto item = text(field_value, field_path);
          if (!item) continue;
          if (field == "host") host = *item;
          if (field == "port") port = *item;
          // The URL puts the route straight after the port, so it must start with a slash: without
          // this, port 3000 and "health" would run together as "3000health".
          if (field == "path") route = item->starts_with('/') ? *item : "/" + *item;
          if (field == "scheme") scheme = *item;
        }
        if (!port) {
          fail(value, join_path(key_path, "port"), "expected a port");
          continue;
        }
        out.kind = "http";
        out.target = fmt::format("{}://{}:{}{}", scheme, host, *port, route);
      } else if (key == "exec") {
        for (const auto& [field, field_key, field_value] :
             entries(value, key_path, "a map with command", {"command"})) {
          out.target = text(field_value, join_path(key_path, field));
        }
        out.kind = "command";
      } else if (key == "initial_delay_seconds") {
        delay = integer(value, key_path, 0, 86'400);
      } else if (key == "period_seconds") {
        period = integer(value, key_path, 1, 600);
      } else {
        failures = integer(value, key_path, 1, 1000);
      }
    }
    // Failures from the nested maps end here too, so a probe with a bad http_get is not also
    // reported as having neither http_get nor exec.
    if (errors.size() != before) return std::nullopt;
    if (out.kind.empty()) {
      fail(node, path, "expected http_get or exec");
      return std::nullopt;
    }
    if (period) out.interval_ms = *period * 1000;
    // The runner counts failed tries, while a check here has one time limit, so the fields fold
    // into delay + period * failures: 5, 2 and 10 give 5 + 2 * 10 = 25 seconds. Missing ones count
    // as 0, 10 and 3, so a threshold of 6 alone gives 60. The largest values allowed, 600 * 1000,
    // go far past a day, hence the clamp. With none of the three given, the timeout keeps its
    // default.
    if (delay || period || failures) {
      out.timeout_seconds = std::clamp<int64_t>(
          delay.value_or(0) + period.value_or(10) * failures.value_or(3), 1, 86'400);
    }
    // An exec without a command gets this far with a kind but no target, and is turned down here.
    auto clean = db::clean_readiness(std::move(out), std::nullopt);
    if (!clean) {
      fail(node, path, std::move(clean.error()));
      return std::nullopt;
    }
    return std::move(*clean);
  }

  // Reads a list of "NAME=value" texts, reporting a bad item and going on with the next. A name
  // given twice keeps its last value, since each item assigns into the map.
  db::EnvMap environment(const YAML::Node& node, const std::string& path) {
    db::EnvMap out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) {
      fail(node, path, "expected a list of \"NAME=value\"");
      return out;
    }
    for (size_t i = 0; i < node.size(); ++i) {
      const std::string item_path = fmt::format("{}[{}]", path, i);
      const auto item = text(node[i], item_path);
      if (!item) continue;
      // Only the first equals sign splits: GREETING=a=b gives the name GREETING and the value a=b.
      const size_t equals = item->find('=');
      if (equals == std::string::npos) {
        fail(node[i], item_path, "expected \"NAME=value\"");
        continue;
      }
      const std::string value = item->substr(equals + 1);
      auto name = db::clean_variable(item->substr(0, equals), value);
      if (!name) {
        fail(node[i], item_path, std::move(name.error()));
        continue;
      }
      out[std::move(*name)] = value;
    }
    return out;
  }

  // Gives back a service even after errors, so the caller must look at `errors` before using it.
  // Each dependency's key node goes into dependency_nodes, so that file() can report an unknown
  // name at its place once the other processes are known.
  ServiceDefinition process(const std::string& name, const YAML::Node& key_node,
                            const YAML::Node& node, const std::string& path,
                            std::map<std::string, YAML::Node>& dependency_nodes) {
    ServiceDefinition out{.name = db::clean_text(name), .directory = "."};
    if (out.name.empty()) fail(key_node, path, "Service name is required");
    bool has_command = false;
    for (const auto& [key, entry_key, value] :
         entries(node, path, "a map of the process's fields",
                 {"command", "working_dir", "depends_on", "readiness_probe", "ready_log_line",
                  "environment", "availability"})) {
      const std::string key_path = join_path(path, key);
      if (key == "command") {
        if (auto command = text(value, key_path)) {
          out.commands = db::clean_commands({*command});
          // Set even when cleaning leaves nothing, so the check after the loop does not report the
          // same command a second time.
          has_command = true;
          if (out.commands.empty()) {
            fail(value, key_path, "At least one command is required to create a service");
          }
        }
      } else if (key == "working_dir") {
        if (auto directory = db::clean_optional(text(value, key_path))) out.directory = *directory;
      } else if (key == "depends_on") {
        for (const auto& [other, other_key, condition_node] :
             entries(value, key_path, "a map of processes by name", {})) {
          const std::string other_path = join_path(key_path, other);
          for (const auto& [field, field_key, field_value] :
               entries(condition_node, other_path, "a map with condition", {"condition"})) {
            const auto condition = text(field_value, join_path(other_path, field));
            // The condition is checked but not kept, as depends_on holds names alone. A dependency
            // without a condition is accepted, and one with a wrong condition is still added, so
            // its name gets checked as well.
            if (condition && std::ranges::find(kConditions, *condition) == kConditions.end()) {
              fail(field_value, join_path(other_path, field),
                   "expected one of " + join({kConditions.begin(), kConditions.end()}, ", "));
            }
          }
          const std::string dependency = db::clean_text(other);
          if (!dependency.empty() &&
              std::ranges::find(out.depends_on, dependency) == out.depends_on.end()) {
            out.depends_on.push_back(dependency);
            dependency_nodes.emplace(out.name + "\n" + dependency, other_key);
          }
        }
      } else if (key == "readiness_probe") {
        // A service has one readiness check, and the probe outranks the log line in either order.
        // Here the log line came first and is about to be replaced; the next branch handles the
        // reverse.
        if (out.readiness) not_imported.push_back(join_path(path, "ready_log_line"));
        out.readiness = probe(value, key_path);
      } else if (key == "ready_log_line") {
        // A line of output, literally; the check takes a regular expression.
        auto line = text(value, key_path);
        if (line && out.readiness) not_imported.push_back(key_path);  // the probe says more
        if (line && !out.readiness) {
          std::string pattern;
          // A backslash goes before each character that a regular expression would interpret:
          // "ready (1.0)" becomes "ready \(1\.0\)".
          for (const char c : *line) {
            if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
              pattern += '\\';
            }
            pattern += c;
          }
          out.readiness = db::Readiness{.kind = "log", .target = pattern};
        }
      } else if (key == "environment") {
        out.env = environment(value, key_path);
      } else {
        for (const auto& [field, field_key, field_value] :
             entries(value, key_path, "a map with restart", {"restart"})) {
          const std::string field_path = join_path(key_path, field);
          const auto restart = text(field_value, field_path);
          if (!restart) continue;
          if (*restart == "always") {
            out.restart = "always";
          } else if (*restart == "on_failure") {
            out.restart = "on-failure";
          } else if (*restart == "no") {
            out.restart = "never";
          } else if (*restart == "exit_on_failure") {
            not_imported.push_back(field_path);  // ending the whole run is not ours to do
          } else {
            fail(field_value, field_path, "expected one of always, on_failure, no");
          }
        }
      }
    }
    // A process that is neither a map nor null already has an error from entries(). Null passes
    // there without one, so the missing command must be reported here.
    if (!has_command && (node.IsMap() || node.IsNull())) {
      fail(key_node, join_path(path, "command"),
           "At least one command is required to create a service");
    }
    return out;
  }

  // Works in two passes: first each process, then the dependencies against the complete set of
  // names, so a process may depend on one further down the file.
  ProjectDefinition file(const YAML::Node& root, const ImportContext& context) {
    ProjectDefinition out{.name = context.folder_name};
    std::map<std::string, YAML::Node> dependency_nodes;  // "service\ndependency" -> its key
    std::set<std::string> names;
    for (const auto& [key, key_node, value] :
         entries(root, "", "a map with processes", {"processes"})) {
      for (const auto& [name, name_node, process_node] :
           entries(value, key, "a map of processes by name", {})) {
        const std::string path = join_path(key, name);
        // Names are compared as they will be stored; two keys that clean to the same text would
        // otherwise become two services with one name.
        if (!names.insert(db::clean_text(name)).second) {
          fail(name_node, path, "duplicate key");
          continue;
        }
        out.services.push_back(process(name, name_node, process_node, path, dependency_nodes));
      }
    }
    if (errors.empty() && out.services.empty()) {
      fail(root, "processes", "no processes to import");
    }
    for (const auto& service : out.services) {
      for (const auto& dependency : service.depends_on) {
        if (names.contains(dependency)) continue;
        // at() finds its entry because process() records a node for each dependency it adds, under
        // the same cleaned service name.
        fail(dependency_nodes.at(service.name + "\n" + dependency),
             fmt::format("processes.{}.depends_on.{}", service.name, dependency),
             fmt::format("Unknown dependency \"{}\": no process with that name in this file",
                         dependency));
      }
    }
    return out;
  }
};

std::expected<ImportResult, std::vector<FileError>> read_runner(std::string_view text,
                                                                const ImportContext& context) {
  RunnerReader reader;
  ImportResult out;
  // A syntax error makes Load throw before file() starts, so it is reported alone.
  try {
    out.definition = reader.file(YAML::Load(std::string(text)), context);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from zero, while errors here count from one. A null mark
    // has no place and gives 0 for both.
    reader.errors.push_back({.line = e.mark.is_null() ? 0 : e.mark.line + 1,
                             .column = e.mark.is_null() ? 0 : e.mark.column + 1,
                             .message = e.msg});
  }
  if (!reader.errors.empty()) {
    // Unknown dependencies are found after the whole file is read, so an error at 6:7 can follow
    // one at 16:22 until this sort. Being stable, it keeps errors at one place in the order they
    // were found.
    std::ranges::stable_sort(reader.errors, {}, [](const FileError& error) {
      return std::pair(error.line, error.column);
    });
    return std::unexpected(std::move(reader.errors));
  }
  out.not_imported = std::move(reader.not_imported);
  return out;
}

// ---- package.json: the chosen scripts, each `npm run NAME` in the file's folder.

// The library's text after its own "parse error at line L, column C: ", placed by the byte it
// stopped at.
FileError json_error(std::string_view text, const nlohmann::json::parse_error& e) {
  // The library counts bytes from one and can stop one past the end, hence the min. `before` is
  // the text ahead of that byte: stopping at byte 31 with one newline at index 1 leaves 30 bytes,
  // so the line is 2 and the column 30 - 1 - 1 + 1 = 29.
  const size_t byte = std::min<size_t>(e.byte, text.size());
  const std::string_view before = text.substr(0, byte > 0 ? byte - 1 : 0);
  const size_t newline = before.rfind('\n');
  const int line = 1 + static_cast<int>(std::ranges::count(before, '\n'));
  const int column =
      static_cast<int>(newline == std::string_view::npos ? before.size()
                                                         : before.size() - newline - 1) +
      1;
  std::string message = e.what();
  if (const size_t at = message.find("column "); at != std::string::npos) {
    if (const size_t colon = message.find(": ", at); colon != std::string::npos) {
      message = message.substr(colon + 2);
    }
  }
  return {.line = line, .column = column, .message = std::move(message)};
}

std::expected<ImportResult, std::vector<FileError>> read_package(std::string_view text,
                                                                 const ImportContext& context) {
  Json root;
  // parse_error derives from the library's general exception, so its handler comes first; the
  // other way round, a syntax error would lose its line and column.
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(std::vector<FileError>{json_error(text, e)});
  } catch (const nlohmann::json::exception& e) {
    // A number too large for any type: the library says which, but not where.
    std::string message = e.what();
    if (const size_t end = message.find("] ");
        message.starts_with("[json.") && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    return std::unexpected(std::vector<FileError>{{.message = std::move(message)}});
  }
  if (!root.is_object()) {
    return std::unexpected(std::vector<FileError>{{.message = "expected an object"}});
  }
  ImportResult out;
  const auto name = root.find("name");
  // A name that is not a string, or that cleans to nothing, gives way to the folder's name instead
  // of failing the import.
  out.definition.name = name != root.end() && name->is_string()
                            ? db::clean_text(decode_lossy(name->get<std::string>()))
                            : std::string();
  if (out.definition.name.empty()) out.definition.name = context.folder_name;
  const auto scripts = root.find("scripts");
  if (scripts == root.end() || !scripts->is_object() || scripts->empty()) {
    return std::unexpected(std::vector<FileError>{
        {.path = "scripts", .message = "expected an object of scripts by name"}});
  }
  std::vector<FileError> errors;
  std::vector<std::string> names;
  // Scripts nobody chose are read too, so a command that is not text fails the import either way.
  // `names` serves the lookup and the error text below.
  for (const auto& [script, command] : scripts->items()) {
    if (!command.is_string()) {
      errors.push_back({.path = "scripts." + script, .message = "expected a text"});
      continue;
    }
    out.scripts.emplace_back(decode_lossy(script), decode_lossy(command.get<std::string>()));
    names.push_back(out.scripts.back().first);
  }
  // No choice and an empty choice differ: the first lists the scripts and makes nothing, the
  // second skips the loop and ends in "no scripts chosen".
  if (!context.scripts) {
    out.needs_choice = true;
  } else {
    std::set<std::string> chosen;
    for (const auto& script : *context.scripts) {
      if (std::ranges::find(names, script) == names.end()) {
        errors.push_back({.path = "scripts." + script,
                          .message = "no such script; expected one of " + join(names, ", ")});
        continue;
      }
      // Service names are trimmed; two scripts that differ only in spaces are one name.
      const std::string name = db::clean_text(script);
      if (name.empty()) {
        errors.push_back({.path = "scripts." + script, .message = "Service name is required"});
        continue;
      }
      // A script chosen twice makes one service, without an error.
      if (!chosen.insert(name).second) continue;
      // The name as a single shell word, whatever it holds.
      std::string quoted = "'";
      // Within single quotes a shell takes everything literally but the quote itself, so that one
      // closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      for (const char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      quoted += "'";
      // Such names need no quotes: lint:fix gives npm run lint:fix, while "my job" gives npm run
      // 'my job'. The cast is needed because isalnum() is undefined for negative values, which the
      // bytes of non-ASCII text can be where char is signed.
      const bool plain = std::ranges::all_of(script, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view(":-_./").contains(c);
      });
      out.definition.services.push_back(
          {.name = name, .directory = ".", .commands = {"npm run " + (plain ? script : quoted)}});
    }
    if (errors.empty() && out.definition.services.empty()) {
      errors.push_back({.message = "no scripts chosen"});
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return out;
}

// The timeout is shown only when it differs from the default, and the interval only when set, as
// in "command pg_isready, timeout 25 s, every 2000 ms".
std::string readiness_text(const db::Readiness& readiness) {
  std::string out = readiness.kind;
  if (readiness.target) out += " " + *readiness.target;
  if (readiness.timeout_seconds != db::kDefaultReadinessTimeoutSeconds) {
    out += fmt::format(", timeout {} s", readiness.timeout_seconds);
  }
  if (readiness.interval_ms) out += fmt::format(", every {} ms", *readiness.interval_ms);
  return out;
}

}  // namespace

std::string_view format_name(ImportFormat format) {
  // Without a default label, a compiler that checks switches over enums can point out a format
  // that has no case.
  switch (format) {
    case ImportFormat::kProcfile:
      return "Procfile";
    case ImportFormat::kProcessRunner:
      return "process runner YAML";
    case ImportFormat::kPackageJson:
      return "package.json";
    case ImportFormat::kProjectFile:
      break;
  }
  return kFileName;
}

ImportFormat detect_format(const fs::path& file, std::string_view text) {
  const std::string name = file.filename().string();
  if (name == "Procfile" || name.starts_with("Procfile.")) return ImportFormat::kProcfile;
  if (name == "package.json") return ImportFormat::kPackageJson;
  if (name == "keldora.yaml" || name == "keldora.yml") return ImportFormat::kProjectFile;
  try {
    // A name that settles nothing leaves it to the content. The map check keeps the subscript off
    // lists and scalars. A `processes` key with nothing after it still counts as present, so the
    // runner's reader gets to say that there is nothing to import.
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsMap() && root["processes"]) return ImportFormat::kProcessRunner;
  } catch (const YAML::Exception&) {
    // Not YAML: keldora.yaml's reader says where.
  }
  return ImportFormat::kProjectFile;
}

std::expected<ImportResult, std::vector<FileError>> read_import(ImportFormat format,
                                                                std::string_view text,
                                                                const ImportContext& context) {
  switch (format) {
    case ImportFormat::kProcfile:
      return read_procfile(text, context);
    case ImportFormat::kProcessRunner:
      return read_runner(text, context);
    case ImportFormat::kPackageJson:
      return read_package(text, context);
    case ImportFormat::kProjectFile:
      break;
  }
  auto definition = parse_project_file(text);
  if (!definition) return std::unexpected(std::move(definition.error()));
  return ImportResult{.definition = std::move(*definition)};
}

std::string preview_text(ImportFormat format, const ImportResult& result, const fs::path& folder) {
  std::string out;
  // Without a choice there is no service to show, so the list of scripts replaces the whole
  // preview.
  if (result.needs_choice) {
    out += fmt::format("Scripts in {} (choose with --scripts NAME,NAME):\n", format_name(format));
    for (const auto& [name, command] : result.scripts)
      out += fmt::format("  {}: {}\n", name, command);
    return out;
  }
  const auto& definition = result.definition;
  const size_t count = definition.services.size();
  out += fmt::format("Project \"{}\" from {}, {} service{}:\n", definition.name,
                     format_name(format), count, count == 1 ? "" : "s");
  for (const auto& service : definition.services) {
    out += fmt::format("  {}\n", service.display_name.value_or(service.name));
    // The folder turns a relative directory into an absolute one: "./db" in /work/stack shows as
    // /work/stack/db, while /srv/api stays as it is.
    if (service.directory) {
      out += fmt::format("    directory: {}\n", stored_directory(*service.directory, folder));
    }
    for (const auto& command : service.commands) out += fmt::format("    command: {}\n", command);
    if (!service.depends_on.empty()) {
      out += fmt::format("    dependsOn: {}\n", join(service.depends_on, ", "));
    }
    if (service.readiness)
      out += fmt::format("    readiness: {}\n", readiness_text(*service.readiness));
    if (service.restart != "never") out += fmt::format("    restart: {}\n", service.restart);
    if (!service.env.empty()) {
      std::vector<std::string> names;
      // Only the names are shown; the values stay out of the preview.
      for (const auto& [name, value] : service.env) names.push_back(name);
      out += fmt::format("    env: {}\n", join(names, ", "));
    }
    if (service.env_file) out += fmt::format("    envFile: {}\n", *service.env_file);
  }
  if (!result.not_imported.empty()) {
    out += fmt::format("not imported: {}\n", join(result.not_imported, ", "));
  }
  return out;
}

}  // namespace keldora::project_file
