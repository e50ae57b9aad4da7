// Projects and services: reads, creation with identifier choice, updates and deletion.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/log_search.hpp"
#include "db/rows.hpp"
#include "db/service_rules.hpp"
#include "db/sql.hpp"
#include "db/text.hpp"
#include "lib/utf8.hpp"

namespace keldora::db {
namespace {

// Returns a bare std::unexpected, which converts to a DbResult of any value type, so the methods
// below can share it whatever they return on success.
std::unexpected<DbError> invalid(std::string message) {
  return std::unexpected(DbError::validation(std::move(message)));
}

}  // namespace

// Tests explicit ASCII ranges, so the answer does not depend on the locale and a byte of a
// non-ASCII letter fails. "PATH_2" passes, "2PATH" fails on its first character and "A-B" on the
// dash.
bool valid_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Works on its own copy of the check and returns it cleaned. The kind is settled first because it
// decides what the target means, and the later tests dereference the target only for kinds that
// have been shown to have one.
std::expected<Readiness, std::string> clean_readiness(Readiness readiness,
                                                      const std::optional<std::string>& port) {
  readiness.kind = clean_text(readiness.kind);
  readiness.target = clean_optional(readiness.target);
  const std::string& kind = readiness.kind;
  if (kind != "port" && kind != "http" && kind != "log" && kind != "command") {
    return std::unexpected(
        fmt::format("Unknown readiness kind \"{}\": expected port, http, log or command", kind));
  }
  if (kind == "port") {
    // The port is the check's target; a text port such as "CONVEX" has nothing to connect to.
    if (!port || !numeric_port(*port)) {
      return std::unexpected(std::string("A port readiness check needs a numeric port"));
    }
    // A target sent along with a port check is dropped, so the stored check cannot disagree with
    // the service's port.
    readiness.target.reset();
  } else if (!readiness.target) {
    return std::unexpected(std::string(
        kind == "http"  ? "An http readiness check needs a target (the address to poll)"
        : kind == "log" ? "A log readiness check needs a target (a regular expression)"
                        : "A command readiness check needs a target (the command to run)"));
  }
  if (kind == "http" && !readiness.target->starts_with("http://") &&
      !readiness.target->starts_with("https://")) {
    return std::unexpected(
        fmt::format("An http readiness check needs an http:// or https:// address, not \"{}\"",
                    *readiness.target));
  }
  // The pattern is compiled here just to learn whether it is valid, and the matcher is then
  // discarded. A bad expression is thus reported when the service is saved and not when it is
  // started.
  if (kind == "log") {
    if (auto matcher = LogMatcher::create(*readiness.target, /*regex=*/true, /*caseless=*/false);
        !matcher) {
      return std::unexpected(
          fmt::format("The readiness pattern \"{}\" is not a valid regular expression: {}",
                      *readiness.target, matcher.error()));
    }
    if (readiness.interval_ms) {
      return std::unexpected(std::string(
          "intervalMs applies only to the polling readiness checks (port, http, command)"));
    }
  }
  return readiness;
}

// The result is one of exactly three words, compared with case, so "Always" is an error and not a
// synonym.
std::expected<std::string, std::string> clean_restart(std::string_view restart) {
  std::string out = clean_text(restart);
  if (out.empty()) out = "never";
  if (out != "never" && out != "on-failure" && out != "always") {
    return std::unexpected(
        fmt::format("Unknown restart policy \"{}\": expected never, on-failure or always", out));
  }
  return out;
}

// Returns the name alone; the value is checked but left for the caller to store unchanged, spaces
// included. The messages quote the name and never the value.
std::expected<std::string, std::string> clean_variable(std::string_view name,
                                                       std::string_view value) {
  std::string key = clean_text(name);
  if (!valid_variable_name(key)) {
    return std::unexpected(fmt::format(
        "Invalid environment variable name \"{}\": use letters, digits and _, not starting "
        "with a digit",
        key));
  }
  // The environment holds C strings: a NUL would silently cut the value short.
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("The environment variable {} holds a NUL character", key));
  }
  return key;
}

namespace {

// How a service runs, as it will be stored, or the first rule it breaks.
struct RunSettings {
  // Empty when the service has no readiness check.
  std::optional<Readiness> readiness;
  std::string restart;
  // Once cleaned, the keys are trimmed and valid variable names.
  EnvMap env;
  std::optional<std::string> env_file;
};

// Takes the settings by value so that their strings can be moved into the result. The port is
// passed in because a port readiness check depends on it, and it must already be cleaned. The
// first broken rule ends the work, in the order readiness, restart, environment.
std::expected<RunSettings, std::string> clean_run_settings(RunSettings in,
                                                           const std::optional<std::string>& port) {
  RunSettings out;
  if (in.readiness) {
    auto readiness = clean_readiness(std::move(*in.readiness), port);
    if (!readiness) return std::unexpected(std::move(readiness.error()));
    out.readiness = std::move(*readiness);
  }
  auto restart = clean_restart(in.restart);
  if (!restart) return std::unexpected(std::move(restart.error()));
  out.restart = std::move(*restart);
  for (auto& [raw_key, value] : in.env) {
    auto key = clean_variable(raw_key, value);
    if (!key) return std::unexpected(std::move(key.error()));
    // Two raw names may trim to the same key, such as "PORT" and " PORT"; the one visited later
    // replaces the other.
    out.env[std::move(*key)] = std::move(value);
  }
  out.env_file = clean_optional(in.env_file);
  return out;
}

// Tags trimmed, blanks and repeats dropped, order kept.
std::vector<std::string> clean_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& raw : tags) {
    std::string tag = clean_text(raw);
    // Compared after trimming, so " api" and "api" count as a repeat and the first place is kept.
    // The linear search suits short lists and needs no second container.
    if (!tag.empty() && std::ranges::find(out, tag) == out.end()) out.push_back(std::move(tag));
  }
  return out;
}

// The project's dependency lists, by service id.
std::map<std::string, std::vector<std::string>> dependency_graph(SQLite::Database& db,
                                                                 const std::string& project_id) {
  // Has an entry for each service of the project, even one without dependencies, because
  // clean_dependencies uses the keys as the list of ids that exist.
  std::map<std::string, std::vector<std::string>> graph;
  SQLite::Statement query(db, "SELECT id, depends_on FROM services WHERE project_id = ?");
  query.bind(1, project_id);
  while (query.executeStep()) {
    // A stored list that does not decode counts as empty, so one unreadable row does not stop the
    // other services from being checked.
    graph[text_column(query, 0)] =
        decode_string_list(text_column(query, 1)).value_or(std::vector<std::string>{});
  }
  return graph;
}

// `depends_on` cleaned (blanks and repeats dropped, order kept), or the first rule it breaks:
// every id names a service of the project, and no chain of dependencies leads back to `self`.
// `self` is empty for a service not yet created, which nothing can depend on.
std::expected<std::vector<std::string>, std::string> clean_dependencies(
    std::map<std::string, std::vector<std::string>> graph, const std::string& self,
    const std::vector<std::string>& depends_on) {
  std::vector<std::string> out;
  for (const auto& raw : depends_on) {
    std::string id = clean_text(raw);
    // Skipping a repeat here, before the lookup, means an unknown id is reported at its first
    // mention.
    if (id.empty() || std::ranges::find(out, id) != out.end()) continue;
    if (!graph.contains(id)) {
      return std::unexpected(
          fmt::format("Unknown dependency \"{}\": no service with that id in this project", id));
    }
    out.push_back(std::move(id));
  }
  if (self.empty()) return out;
  // The proposed list replaces the stored one before the search, so the cycle test judges the
  // graph as it would be after the save. The graph is the caller's copy, so nothing outside
  // changes.
  graph[self] = out;
  // Depth-first from `self` in list order; the path back to it, if any, is the cycle to name.
  std::vector<std::string> path{self};
  std::set<std::string> seen{self};
  // Runs parallel to `path`: next[i] is the index of the edge to try next from path[i]. The two
  // must be pushed and popped together.
  std::vector<size_t> next{0};
  while (!path.empty()) {
    const auto& edges = graph[path.back()];
    if (next.back() == edges.size()) {
      path.pop_back();
      next.pop_back();
      continue;
    }
    // The index advances before the edge is followed, so on return to this node the search goes on
    // with the following edge.
    const std::string& to = edges[next.back()++];
    // Suppose b already depends on a, and a is now given [b]. The path grows from a to a, b; the
    // edge from b is a again, and the message reads "dependency cycle: a → b → a". A service that
    // lists itself is caught at its first edge.
    if (to == self) {
      std::string text = "dependency cycle: ";
      for (const auto& id : path) text += id + " \u2192 ";
      return std::unexpected(text + self);
    }
    // `seen` lets a node be entered once, which keeps shared dependencies cheap and stops the walk
    // from circling in a loop that does not include `self`. A stored id that names no service is
    // not entered.
    if (seen.insert(to).second && graph.contains(to)) {
      path.push_back(to);
      next.push_back(0);
    }
  }
  return out;
}

}  // namespace

// Runs one query over the projects and loads the services and lines of each through
// hydrate_project_option while that query is still open. The lock is held throughout, so no other
// locked call can change the rows between those reads.
DbResult<std::vector<ProjectOptionPayload>> Database::project_options() {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::vector<ProjectOptionPayload>> {
    auto& db = *connection_;
    std::vector<ProjectOptionPayload> options;
    SQLite::Statement query(
        db, "SELECT id, name, description, tags, file FROM projects ORDER BY name ASC");
    while (query.executeStep()) {
      options.push_back(hydrate_project_option(db, text_column(query, 0), text_column(query, 1),
                                               text_column(query, 2), text_column(query, 3),
                                               optional_column(query, 4)));
    }
    return options;
  });
}

DbResult<std::optional<ProjectOptionPayload>> Database::project_option(
    std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::optional<ProjectOptionPayload>> {
    auto& db = *connection_;
    SQLite::Statement query(db,
                            "SELECT id, name, description, tags, file FROM projects WHERE id = ?");
    query.bind(1, std::string(project_id));
    // An unknown project is a successful empty result here; the error side is kept for database
    // failures.
    if (!query.executeStep()) return std::nullopt;
    return hydrate_project_option(db, text_column(query, 0), text_column(query, 1),
                                  text_column(query, 2), text_column(query, 3),
                                  optional_column(query, 4));
  });
}

DbResult<void> Database::set_project_file(std::string_view project_id,
                                          const std::optional<std::string>& file) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement update(*connection_, "UPDATE projects SET file = ? WHERE id = ?");
    // An empty value is bound as NULL and so removes the link.
    bind_optional(update, 1, file);
    update.bind(2, std::string(project_id));
    // SQLite counts the rows an UPDATE matches, even if the new value equals the old, so 0 means
    // that no project has this id.
    if (update.exec() == 0) return invalid("Project not found");
    return {};
  });
}

// Replaces name, description and tags together: a description left out is stored as empty text,
// not kept. The id was derived from the name at creation and does not follow a rename, so
// references to the project still hold.
DbResult<void> Database::update_project(std::string_view project_id,
                                        const CreateProjectPayload& payload) {
  std::lock_guard lock(mutex_);
  const std::string name = clean_text(payload.name);
  if (name.empty()) return invalid("Project name is required");
  const std::string description = clean_text(payload.description.value_or(""));
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement update(
        *connection_, "UPDATE projects SET name = ?, description = ?, tags = ? WHERE id = ?");
    update.bind(1, name);
    update.bind(2, description);
    update.bind(3, encode_string_list(clean_tags(payload.tags)));
    update.bind(4, std::string(project_id));
    if (update.exec() == 0) return invalid("Project not found");
    return {};
  });
}

DbResult<ProjectOptionPayload> Database::create_project(const CreateProjectPayload& payload) {
  std::lock_guard lock(mutex_);
  const std::string name = clean_text(payload.name);
  if (name.empty()) return invalid("Project name is required");
  const std::string description = clean_text(payload.description.value_or(""));
  return guarded([&]() -> DbResult<ProjectOptionPayload> {
    auto& db = *connection_;
    const std::string tags = encode_string_list(clean_tags(payload.tags));
    // The callback tells choose_id whether a candidate is taken. The answer stays true until the
    // insert because the lock is held from before this check.
    const std::string id = choose_id(name, kProjectIds, [&](const std::string& candidate) {
      return project_exists(db, candidate);
    });
    // Declared before the statement, so when an error unwinds, the statement is finalised first
    // and the rollback follows.
    Transaction transaction(db);
    SQLite::Statement insert(db, kInsertProject);
    insert.bind(1, id);
    insert.bind(2, name);
    insert.bind(3, description);
    insert.bind(4, tags);
    insert.exec();
    transaction.commit();
    // Built from the values just written, with the tags in their stored encoding, so the new
    // project passes through the same code as one read from the table.
    return hydrate_project_option(db, id, name, description, tags);
  });
}

// Validates the whole payload before it opens a transaction, so a refused service writes nothing.
// Text is cleaned first and then tested, which makes a name of blanks count as missing. The
// service is returned as read back from the table.
DbResult<Service> Database::create_service(const CreateServicePayload& payload) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<Service> {
    auto& db = *connection_;
    const std::string project_id = clean_text(payload.project_id);
    if (project_id.empty()) return invalid("Project id is required");
    if (!project_exists(db, project_id)) return invalid("Project not found");
    const std::string display_name = clean_text(payload.name);
    if (display_name.empty()) return invalid("Service name is required");
    const std::string description = clean_text(payload.description.value_or(""));
    const std::vector<std::string> commands = clean_commands(payload.commands);
    if (commands.empty()) return invalid("At least one command is required to create a service");
    const auto directory = clean_optional(payload.directory);
    const auto port = clean_optional(payload.port);
    // The cleaned port goes in, not the payload's, because the readiness rule expects it trimmed.
    // A payload without a restart policy gets "never".
    auto settings = clean_run_settings(
        {payload.readiness, payload.restart.value_or("never"), payload.env, payload.env_file},
        port);
    if (!settings) return invalid(std::move(settings.error()));
    auto depends_on = clean_dependencies(dependency_graph(db, project_id), "", payload.depends_on);
    if (!depends_on) return invalid(std::move(depends_on.error()));

    // Ids need to be unique within one project only, matching the (project_id, id) key, so two
    // projects may each have a "backend".
    const std::string id = choose_id(display_name, kServiceIds, [&](const std::string& candidate) {
      return service_exists(db, project_id, candidate);
    });
    Transaction transaction(db);
    SQLite::Statement insert(
        db,
        "INSERT INTO services (project_id, id, name, display_name, description, directory, port, "
        "command, commands, status, depends_on, tags, readiness, restart, env, env_file) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, project_id);
    insert.bind(2, id);
    // `name` takes the chosen id, as in the seed; the text the user typed is kept in
    // `display_name`.
    insert.bind(3, id);
    insert.bind(4, display_name);
    insert.bind(5, description);
    bind_optional(insert, 6, directory);
    bind_optional(insert, 7, port);
    // The last command also goes into `command`. The empty-list check above is what makes back()
    // valid.
    insert.bind(8, commands.back());
    insert.bind(9, encode_string_list(commands));
    // A new service has not been run, whatever the payload says.
    insert.bind(10, "stopped");
    insert.bind(11, encode_string_list(*depends_on));
    insert.bind(12, encode_string_list(clean_tags(payload.tags)));
    bind_optional(
        insert, 13,
        settings->readiness ? std::optional(encode_readiness(*settings->readiness)) : std::nullopt);
    insert.bind(14, settings->restart);
    insert.bind(15, encode_env(settings->env));
    bind_optional(insert, 16, settings->env_file);
    insert.exec();
    transaction.commit();
    auto stored = read_service(db, project_id, id);
    if (!stored) return std::unexpected(DbError::no_rows());
    return std::move(*stored);
  });
}

// Mixes two kinds of field. Display name, description, directory, port and commands are replaced
// by what the payload holds, while readiness, restart, env, env_file, depends_on and tags fall
// back to the stored value when absent. The id, `name` and status are not touched, so an edit does
// not disturb the recorded state of a running service.
DbResult<Service> Database::update_service(const UpdateServicePayload& payload) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<Service> {
    auto& db = *connection_;
    const std::string project_id = clean_text(payload.project_id);
    if (project_id.empty()) return invalid("Project id is required");
    const std::string service_id = clean_text(payload.service_id);
    if (service_id.empty()) return invalid("Service id is required");
    if (!service_exists(db, project_id, service_id)) return invalid("Service not found");
    const std::string display_name = clean_text(payload.display_name);
    if (display_name.empty()) return invalid("Service name is required");
    const std::string description = clean_text(payload.description.value_or(""));
    const auto directory = clean_optional(payload.directory);
    const auto port = clean_optional(payload.port);
    const std::vector<std::string> commands = clean_commands(payload.commands);
    // A service without a command could never start again; refuse rather than store one.
    if (commands.empty()) return invalid("At least one command is required to update a service");
    // Keys the payload leaves out keep their stored values, and the result is checked whole (a
    // kept port readiness check needs the new port to be numeric too).
    auto current = read_service(db, project_id, service_id);
    if (!current) return invalid("Service not found");
    auto settings = clean_run_settings(
        {payload.readiness.value_or(current->readiness), payload.restart.value_or(current->restart),
         payload.env.value_or(current->env), payload.env_file.value_or(current->env_file)},
        port);
    if (!settings) return invalid(std::move(settings.error()));
    // The service's own id is passed as `self`, which turns on the cycle search that creation does
    // not need.
    auto depends_on = clean_dependencies(dependency_graph(db, project_id), service_id,
                                         payload.depends_on.value_or(current->depends_on));
    if (!depends_on) return invalid(std::move(depends_on.error()));

    Transaction transaction(db);
    SQLite::Statement update(
        db,
        "UPDATE services SET display_name = ?, description = ?, directory = ?, "
        "port = ?, command = ?, commands = ?, depends_on = ?, readiness = ?, restart = ?, "
        "env = ?, env_file = ?, tags = ? WHERE project_id = ? AND id = ?");
    update.bind(1, display_name);
    update.bind(2, description);
    bind_optional(update, 3, directory);
    bind_optional(update, 4, port);
    update.bind(5, commands.back());
    update.bind(6, encode_string_list(commands));
    update.bind(7, encode_string_list(*depends_on));
    bind_optional(
        update, 8,
        settings->readiness ? std::optional(encode_readiness(*settings->readiness)) : std::nullopt);
    update.bind(9, settings->restart);
    update.bind(10, encode_env(settings->env));
    bind_optional(update, 11, settings->env_file);
    // New tags are cleaned; kept ones are written back as they were read.
    update.bind(12, encode_string_list(payload.tags ? clean_tags(*payload.tags) : current->tags));
    update.bind(13, project_id);
    update.bind(14, service_id);
    update.exec();
    transaction.commit();
    // Read again after the commit, so the caller gets the stored form, including the status that
    // this update did not set.
    auto stored = read_service(db, project_id, service_id);
    if (!stored) return std::unexpected(DbError::no_rows());
    return std::move(*stored);
  });
}

DbResult<void> Database::delete_project(std::string_view project_id) {
  // The trimming and the empty check touch no shared state, so they come before the lock.
  const std::string id(trim_whitespace(project_id));
  if (id.empty()) return invalid("Project id is required");
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement remove(*connection_, "DELETE FROM projects WHERE id = ?");
    remove.bind(1, id);
    // The foreign keys take the project's services and their stored lines with it.
    if (remove.exec() == 0) return invalid("Project not found");
    // Reached only once a project row has been deleted. The `_locked` call relies on the mutex
    // taken above, so it must stay inside this scope.
    forget_segments_locked(id, std::nullopt);
    return {};
  });
}

DbResult<void> Database::delete_service(std::string_view project_id, std::string_view service_id) {
  const std::string project(trim_whitespace(project_id));
  const std::string service(trim_whitespace(service_id));
  if (project.empty()) return invalid("Project id is required");
  if (service.empty()) return invalid("Service id is required");
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement remove(*connection_, "DELETE FROM services WHERE project_id = ? AND id = ?");
    remove.bind(1, project);
    remove.bind(2, service);
    // The id is matched together with its project, so a service of the same id in another project
    // is neither deleted nor counted.
    if (remove.exec() == 0) return invalid("Service not found");
    forget_segments_locked(project, service);
    return {};
  });
}

DbResult<std::optional<Service>> Database::service(std::string_view project_id,
                                                   std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::optional<Service>> {
    // A missing service comes back as an empty optional, not as an error.
    return read_service(*connection_, project_id, service_id);
  });
}

}  // namespace keldora::db
