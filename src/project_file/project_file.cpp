/*
 * Turns YAML text into a ProjectDefinition and back. To parse, yaml-cpp builds a node tree, Reader
 * walks it and adds problems to its inherited `errors` list instead of throwing, and the
 * dependency check runs last, only if that list is still empty. The result is either the
 * definition or the errors sorted by position. Writing walks the same fields through an emitter
 * and leaves out those that would read back as their default. The keys written must stay in step
 * with the key lists in Reader, which refuses names it does not know.
 */
#include "project_file/project_file.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>
#include <set>

#include "db/service_rules.hpp"
#include "db/text.hpp"
#include "lib/utf8.hpp"
#include "project_file/yaml_reader.hpp"

namespace keldora::project_file {
namespace {

constexpr std::string_view kReadinessKinds = "expected one of port, http, log, command";

// Collects every problem instead of stopping at the first, so a person fixes a file in one go.
class Reader : public YamlReader {
 public:
  // The entries of a map, each key checked: a text, given once, one of `known`. Null reads as
  // an empty map.
  std::vector<std::pair<std::string, YAML::Node>> map_entries(
      const YAML::Node& node, const std::string& path, std::string_view what,
      std::initializer_list<std::string_view> known = {}) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    if (node.IsNull()) return out;
    if (!node.IsMap()) {
      fail(node, path, fmt::format("expected {}", what));
      return out;
    }
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      if (!key.IsScalar()) {
        fail(key, path, "expected a text as key");
        continue;
      }
      const std::string name = key.Scalar();
      const std::string key_path = join_path(path, name);
      // yaml-cpp iterates over both entries of a repeated key, so the repeat has to be caught
      // here. The first entry stays and the later one is reported and skipped; callers count on
      // meeting a key at most once.
      if (!seen.insert(name).second) {
        fail(key, key_path, "duplicate key");
        continue;
      }
      if (known.size() > 0 && std::ranges::find(known, name) == known.end()) {
        std::string expected;
        for (const auto k : known) expected += fmt::format("{}{}", expected.empty() ? "" : ", ", k);
        fail(key, key_path, fmt::format("unknown key; expected one of {}", expected));
        continue;
      }
      out.emplace_back(name, it->second);
    }
    return out;
  }

  // A list of texts; null reads as empty.
  std::vector<std::string> texts(const YAML::Node& node, const std::string& path) {
    std::vector<std::string> out;
    if (node.IsNull()) return out;
    if (!node.IsSequence()) {
      fail(node, path, "expected a list of texts");
      return out;
    }
    for (size_t i = 0; i < node.size(); ++i) {
      const YAML::Node item = node[i];
      if (!item.IsScalar()) {
        // The index is the position in the file, not in `out`: `[a, [b], c]` reports index 1 and
        // gives a, c. An empty item is null and not a scalar, so it fails too, although a null
        // list passes.
        fail(item, fmt::format("{}[{}]", path, i), "expected a text");
        continue;
      }
      out.push_back(file_text(item.Scalar()));
    }
    return out;
  }

  // Reads the keys first, then lets db::clean_readiness judge the check as a whole against the
  // service's port. An empty result means either no check or a refused one; only `errors` tells
  // them apart.
  std::optional<db::Readiness> readiness(const YAML::Node& node, const std::string& path,
                                         const std::optional<std::string>& port) {
    if (node.IsNull()) return std::nullopt;
    db::Readiness out;
    bool has_kind = false;
    // `errors` may already hold problems of earlier services, so growth since this point, not
    // emptiness, tells whether this check failed.
    const size_t before = errors.size();
    for (const auto& [key, value] :
         map_entries(node, path, "a map with kind and target",
                     {"kind", "target", "timeoutSeconds", "intervalMs"})) {
      const std::string key_path = join_path(path, key);
      if (key == "kind") {
        const auto kind = text(value, key_path);
        if (!kind) {
          // text() gives nothing for null as well as for a list or map, but reports only the
          // latter itself, so null gets its message here.
          if (value.IsNull()) fail(value, key_path, std::string(kReadinessKinds));
          continue;
        }
        out.kind = db::clean_text(*kind);
        if (out.kind != "port" && out.kind != "http" && out.kind != "log" &&
            out.kind != "command") {
          fail(value, key_path, std::string(kReadinessKinds));
          continue;
        }
        has_kind = true;
      } else if (key == "target") {
        out.target = text(value, key_path);
      } else if (key == "timeoutSeconds") {
        out.timeout_seconds =
            integer(value, key_path, 1, 86'400).value_or(db::kDefaultReadinessTimeoutSeconds);
      } else {
        out.interval_ms = integer(value, key_path, 10, 600'000);
      }
    }
    // Has to come before the has_kind test. With `kind: tcp` the error is recorded but has_kind is
    // still false, so the other order would report the kind twice.
    if (errors.size() != before) return std::nullopt;
    if (!has_kind) {
      fail(node, join_path(path, "kind"), std::string(kReadinessKinds));
      return std::nullopt;
    }
    auto clean = db::clean_readiness(std::move(out), port);
    if (!clean) {
      fail(node, path, std::move(clean.error()));
      return std::nullopt;
    }
    return std::move(*clean);
  }

  db::EnvMap env(const YAML::Node& node, const std::string& path) {
    db::EnvMap out;
    for (const auto& [key, value] : map_entries(node, path, "a map of variables")) {
      const std::string key_path = join_path(path, key);
      // `NAME:` with nothing after it is an empty value, as in other runners' files.
      // Kept untrimmed as the store keeps it, but UTF-8 as every text of the file.
      const std::string text_value = text(value, key_path).value_or("");
      auto name = db::clean_variable(key, text_value);
      if (!name) {
        fail(value, key_path, std::move(name.error()));
        continue;
      }
      out[std::move(*name)] = text_value;
    }
    return out;
  }

  ServiceDefinition service(const std::string& name, const YAML::Node& key_node,
                            const YAML::Node& node, const std::string& path) {
    // Without a directory a service runs in the file's folder, which is what a file shared in a
    // repository means; `directory: null` asks for none (wherever Keldora runs).
    ServiceDefinition out{.name = db::clean_text(name), .directory = "."};
    if (out.name.empty()) fail(key_node, path, "Service name is required");
    // Assigning to a yaml-cpp Node that already points into the tree changes the tree instead of
    // the variable. Each of these is assigned at most once because map_entries lets a key through
    // once; code that reassigns them needs Node::reset. The elements of depends_nodes in project()
    // rely on the same rule.
    YAML::Node readiness_node, commands_node;
    bool has_commands = false;
    for (const auto& [key, value] :
         map_entries(node, path, "a map of the service's fields",
                     {"displayName", "description", "directory", "commands", "port", "dependsOn",
                      "readiness", "restart", "env", "envFile", "tags"})) {
      const std::string key_path = join_path(path, key);
      if (key == "displayName") {
        out.display_name = db::clean_optional(text(value, key_path));
      } else if (key == "description") {
        out.description = db::clean_text(text(value, key_path).value_or(""));
      } else if (key == "directory") {
        out.directory = db::clean_optional(text(value, key_path));
      } else if (key == "commands") {
        out.commands = db::clean_commands(texts(value, key_path));
        // Kept so that `commands: []` is reported at the list itself, while a service without the
        // key is reported at its name.
        commands_node = value;
        has_commands = true;
      } else if (key == "port") {
        out.port = db::clean_optional(text(value, key_path));
      } else if (key == "dependsOn") {
        for (auto& dependency : texts(value, key_path)) {
          dependency = db::clean_text(dependency);
          // Empty names and repeats drop out without a message, and the first mention keeps its
          // place: `[db, cache, db]` gives db, cache.
          if (!dependency.empty() &&
              std::ranges::find(out.depends_on, dependency) == out.depends_on.end()) {
            out.depends_on.push_back(std::move(dependency));
          }
        }
      } else if (key == "readiness") {
        readiness_node = value;
      } else if (key == "restart") {
        auto restart = db::clean_restart(text(value, key_path).value_or(""));
        if (restart) {
          out.restart = std::move(*restart);
        } else {
          fail(value, key_path, std::move(restart.error()));
        }
      } else if (key == "env") {
        out.env = env(value, key_path);
      } else if (key == "envFile") {
        out.env_file = db::clean_optional(text(value, key_path));
      } else {
        // Only `tags` is left for this branch, because map_entries lets no other name through. A
        // key added to that list without a branch of its own would be read as tags.
        for (auto& tag : texts(value, key_path)) {
          tag = db::clean_text(tag);
          if (!tag.empty() && std::ranges::find(out.tags, tag) == out.tags.end()) {
            out.tags.push_back(std::move(tag));
          }
        }
      }
    }
    // Makes `displayName: api` under the key `api` compare equal to leaving the field out.
    if (out.display_name == out.name) out.display_name.reset();
    // A service given as a scalar or a list was already reported by map_entries and gets no second
    // message. An empty one (`api:`) is null, passes map_entries and is caught here.
    if (out.commands.empty() && (node.IsMap() || node.IsNull())) {
      const std::string key_path = join_path(path, "commands");
      fail(has_commands ? commands_node : key_node, key_path,
           "At least one command is required to create a service");
    }
    // Read last: a port check needs the port, wherever it stands among the keys.
    if (readiness_node)
      out.readiness = readiness(readiness_node, join_path(path, "readiness"), out.port);
    return out;
  }

  // Every dependency names a service of the file, and none leads back to where it started.
  void check_dependencies(const std::vector<ServiceDefinition>& services,
                          const std::map<std::string, YAML::Node>& depends_nodes) {
    std::map<std::string, const ServiceDefinition*> by_name;
    for (const auto& service : services) by_name.emplace(service.name, &service);
    bool unknown = false;
    for (const auto& service : services) {
      for (const auto& dependency : service.depends_on) {
        if (by_name.contains(dependency)) continue;
        unknown = true;
        fail(depends_nodes.at(service.name), join_path("services", service.name) + ".dependsOn",
             fmt::format("Unknown dependency \"{}\": no service with that name in this file",
                         dependency));
      }
    }
    // The walk below looks names up with by_name.at(), which throws on a missing name, so it may
    // run only when each dependency is known.
    if (unknown) return;
    for (const auto& service : services) {
      // Depth-first from the service in list order; the path back to it is the cycle to name.
      std::vector<const ServiceDefinition*> path{&service};
      // `next[i]` is the index of the next dependency to follow from `path[i]`, so both grow and
      // shrink together. With a → b and b → a, the walk from a holds a, then a and b; b's first
      // edge leads to the start, and the message reads a → b → a.
      std::vector<size_t> next{0};
      std::set<std::string> seen{service.name};
      while (!path.empty()) {
        const auto& edges = path.back()->depends_on;
        if (next.back() == edges.size()) {
          path.pop_back();
          next.pop_back();
          continue;
        }
        const std::string& to = edges[next.back()++];
        // Compared before the `seen` test, because the start is in `seen` from the outset. Only a
        // cycle through the start counts: with c → a → b → a, the walk from c meets a again, skips
        // it and ends; the walk from a then reports the loop.
        if (to == service.name) {
          std::string text = "dependency cycle: ";
          for (const auto* step : path) text += step->name + " \u2192 ";
          fail(depends_nodes.at(service.name), join_path("services", service.name) + ".dependsOn",
               text + service.name);
          return;
        }
        if (seen.insert(to).second) {
          path.push_back(by_name.at(to));
          next.push_back(0);
        }
      }
    }
  }

  ProjectDefinition project(const YAML::Node& root) {
    ProjectDefinition out;
    if (!root.IsMap()) {
      fail(root, "", "expected a map with name, description, tags and services");
      return out;
    }
    bool has_name = false;
    std::map<std::string, YAML::Node> depends_nodes;
    for (const auto& [key, value] :
         map_entries(root, "", "a map", {"name", "description", "tags", "services"})) {
      if (key == "name") {
        out.name = db::clean_text(text(value, key).value_or(""));
        if (out.name.empty() && (value.IsNull() || value.IsScalar())) {
          fail(value, key, "Project name is required");
        }
        // Set even when the name is bad, so the test after the loop does not add a second message.
        has_name = true;
      } else if (key == "description") {
        out.description = db::clean_text(text(value, key).value_or(""));
      } else if (key == "tags") {
        for (auto& tag : texts(value, key)) {
          tag = db::clean_text(tag);
          if (!tag.empty() && std::ranges::find(out.tags, tag) == out.tags.end()) {
            out.tags.push_back(std::move(tag));
          }
        }
      } else {
        if (!value.IsNull() && !value.IsMap()) {
          fail(value, key, "expected a map of services by name");
          continue;
        }
        // Walked here and not through map_entries because names are compared after clean_text: two
        // keys that differ as written but clean to the same name are duplicates. The IsMap test
        // lets a null `services:` read as no services.
        for (auto it = value.begin(); value.IsMap() && it != value.end(); ++it) {
          if (!it->first.IsScalar()) {
            fail(it->first, key, "expected a text as key");
            continue;
          }
          const std::string name = file_text(it->first.Scalar());
          const std::string path = join_path(key, name);
          if (depends_nodes.contains(db::clean_text(name))) {
            fail(it->first, path, "duplicate key");
            continue;
          }
          out.services.push_back(service(name, it->first, it->second, path));
          // Const, so that looking up a missing `dependsOn` leaves the tree as it is. IsMap is
          // asked first because subscripting a scalar throws.
          const YAML::Node service_node = it->second;
          depends_nodes[out.services.back().name] =
              service_node.IsMap() && service_node["dependsOn"] ? service_node["dependsOn"]
                                                                : it->first;
        }
      }
    }
    if (!has_name) fail(root, "name", "Project name is required");
    // Held back while there are other problems, so a service skipped by an earlier error does not
    // turn up as an unknown dependency. Dependency problems therefore show only once the rest of
    // the file reads without errors.
    if (errors.empty()) check_dependencies(out.services, depends_nodes);
    return out;
  }
};

// A text as the file holds it. yaml-cpp writes a text ending in a carriage return (or holding
// another control character) plain, and reading it back drops the \r as a line ending: such
// texts are written double-quoted, with escapes.
struct Text {
  const std::string& value;
};

YAML::Emitter& operator<<(YAML::Emitter& out, Text text) {
  const bool control = std::ranges::any_of(text.value, [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative (0xC3 is -61) and would pass
    // as below 0x20; the cast keeps such texts from being taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n') || byte == 0x7f;
  });
  if (control) out << YAML::DoubleQuoted;
  return out << text.value;
}

void write_texts(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& items,
                 bool flow) {
  if (items.empty()) return;
  out << YAML::Key << std::string(key) << YAML::Value;
  if (flow) out << YAML::Flow;
  out << YAML::BeginSeq;
  for (const auto& item : items) out << Text{item};
  out << YAML::EndSeq;
}

void write_text(YAML::Emitter& out, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  out << YAML::Key << std::string(key) << YAML::Value << Text{*text};
}

}  // namespace

std::string FileError::text() const {
  std::string out = line > 0 ? fmt::format("{}:{}: ", line, column) : std::string();
  if (!path.empty()) out += path + ": ";
  return out + message;
}

std::expected<ProjectDefinition, std::vector<FileError>> parse_project_file(std::string_view text) {
  Reader reader;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    reader.fail(e.mark, "", e.msg);
    return std::unexpected(std::move(reader.errors));
  }
  try {
    auto out = reader.project(root);
    if (reader.errors.empty()) return out;
    // Some checks wait for the whole service (a port check needs the port); the person reads
    // the problems top to bottom.
    std::ranges::stable_sort(reader.errors, {}, [](const FileError& error) {
      return std::pair(error.line, error.column);
    });
    return std::unexpected(std::move(reader.errors));
  } catch (const YAML::Exception& e) {
    // The reader asks only what each node is before reading it; this is the library's own
    // refusal (an alias loop, say), reported like a syntax error.
    reader.fail(e.mark, "", e.msg);
    return std::unexpected(std::move(reader.errors));
  }
}

// Checks nothing itself: a service without commands is written without the key, and
// parse_project_file then refuses the file. A definition that came from the parser meets these
// rules already.
std::string write_project_file(const ProjectDefinition& definition) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << Text{definition.name};
  if (!definition.description.empty()) {
    out << YAML::Key << "description" << YAML::Value << Text{definition.description};
  }
  write_texts(out, "tags", definition.tags, true);
  out << YAML::Key << "services" << YAML::Value << YAML::BeginMap;
  for (const auto& service : definition.services) {
    out << YAML::Key << Text{service.name} << YAML::Value << YAML::BeginMap;
    write_text(out, "displayName", service.display_name);
    if (!service.description.empty()) write_text(out, "description", service.description);
    if (service.directory) {
      write_text(out, "directory", service.directory);
    } else {
      // Has to be written out, unlike other absent fields: a missing `directory` reads back as
      // ".", not as none.
      out << YAML::Key << "directory" << YAML::Value << YAML::Null;
    }
    write_texts(out, "commands", service.commands, false);
    write_text(out, "port", service.port);
    write_texts(out, "dependsOn", service.depends_on, true);
    if (service.readiness) {
      const auto& readiness = *service.readiness;
      out << YAML::Key << "readiness" << YAML::Value << YAML::BeginMap;
      out << YAML::Key << "kind" << YAML::Value << readiness.kind;
      write_text(out, "target", readiness.target);
      if (readiness.timeout_seconds != db::kDefaultReadinessTimeoutSeconds) {
        out << YAML::Key << "timeoutSeconds" << YAML::Value << readiness.timeout_seconds;
      }
      if (readiness.interval_ms) {
        out << YAML::Key << "intervalMs" << YAML::Value << *readiness.interval_ms;
      }
      out << YAML::EndMap;
    }
    // The literal has to match the initial value of ServiceDefinition::restart, which is what a
    // file without the key reads back as.
    if (service.restart != "never") write_text(out, "restart", service.restart);
    if (!service.env.empty()) {
      out << YAML::Key << "env" << YAML::Value << YAML::BeginMap;
      for (const auto& [name, value] : service.env)
        out << YAML::Key << Text{name} << YAML::Value << Text{value};
      out << YAML::EndMap;
    }
    write_text(out, "envFile", service.env_file);
    write_texts(out, "tags", service.tags, true);
    out << YAML::EndMap;
  }
  out << YAML::EndMap << YAML::EndMap;
  return fmt::format("# yaml-language-server: $schema={}\n{}\n", KELDORA_SCHEMA_PATH, out.c_str());
}

}  // namespace keldora::project_file
