/*
 * Keeps a project in the database and the project file it is linked to in step, in both
 * directions. Commands preview or import a file, report how its services differ from the stored
 * ones, and apply the file to the store. After a successful create, update or delete of a service,
 * a wrapper around the command writes the stored project back to its file. A background thread
 * watches the folders of linked files and sends an event when a file's text differs from the text
 * last remembered for it. That remembered text is the shared state that ties it together: it keeps
 * the program's own writes from being reported and unread edits from being overwritten.
 */
#include "project_file/linked_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ranges>

#include "db/database.hpp"
#include "db/db_error.hpp"
#include "lib/args.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "lib/write_all.hpp"
#include "project_file/imports.hpp"
#include "project_file/mapping.hpp"

namespace keldora::project_file {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each new event for a file starts this wait again, so a burst of writes is handled once, after it
// ends.
constexpr auto kSettleTime = std::chrono::milliseconds(300);

// Read with a close-on-exec descriptor: services are started from other threads meanwhile.
std::optional<std::string> read_text(const fs::path& file) {
  // An empty file gives an empty string; nullopt means that the open or a read failed. Callers
  // rely on the difference.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got == 0) return text;
    if (got < 0) {
      // A signal interrupted the read before any data came, so the read is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
}

// Joins all errors into one text, one per line, each starting with the path. An error that has a
// line number follows the path after a bare colon, one without gets a colon and a space.
CommandError invalid_file(const fs::path& file, const std::vector<FileError>& errors) {
  // The lines `keldora import` prints.
  std::string text;
  for (const auto& error : errors) {
    if (!text.empty()) text += '\n';
    text += file.string() + (error.line > 0 ? ":" : ": ") + error.text();
  }
  return CommandError(std::move(text), std::string(kInvalidFileCode));
}

// Shares its error code with files that fail to parse, so a caller tells the two apart by the text
// alone.
CommandError unreadable(const fs::path& file) {
  return CommandError("cannot read " + file.string(), std::string(kInvalidFileCode));
}

// A file given to preview or open, read in the format its name or text says.
struct Loaded {
  fs::path file;
  ImportFormat format = ImportFormat::kProjectFile;
  ImportResult result = {};
};

// Resolves the path, reads the text, detects the format and parses, in that order, because the
// parser needs to know the format and what surrounds the file. A folder stands for the project
// file of the usual name inside it. The path kept in the result is the resolved one, which later
// serves as the key for linking.
std::expected<Loaded, CommandError> load(const fs::path& given,
                                         const std::optional<std::vector<std::string>>& scripts) {
  std::error_code error;
  fs::path file = link_path(given);
  if (fs::is_directory(file, error)) file = file / kFileName;
  const auto text = read_text(file);
  if (!text) return std::unexpected(unreadable(file));
  Loaded out{.file = file, .format = detect_format(file, *text)};
  const fs::path folder = file.parent_path();
  // What a parser can't learn from the text alone. The .env check applies only to a Procfile and
  // the chosen scripts only to a package.json; the other formats get false and nullopt, even if
  // the caller sent scripts.
  const ImportContext context{
      .folder_name = folder.filename().string(),
      .env_file_beside =
          out.format == ImportFormat::kProcfile && fs::exists(folder / ".env", error),
      .scripts = out.format == ImportFormat::kPackageJson ? scripts : std::nullopt};
  auto result = read_import(out.format, *text, context);
  if (!result) return std::unexpected(invalid_file(file, result.error()));
  out.result = std::move(*result);
  return out;
}

// The outer result carries an argument error, the inner optional tells whether scripts were given
// at all. A missing or null `scripts` gives nullopt, which is not the same as an empty list: `[]`
// is passed on as a choice of no scripts.
ArgResult<std::optional<std::vector<std::string>>> scripts_of(const Args& args, const Json& json) {
  if (!json.is_object() || !json.contains("scripts") || json["scripts"].is_null()) {
    return std::optional<std::vector<std::string>>();
  }
  auto scripts = args.string_list("scripts");
  if (!scripts) return std::unexpected(scripts.error());
  return std::optional(std::move(*scripts));
}

// The file a command's `path` names, with its `scripts` for a package.json.
std::expected<Loaded, CommandError> load_named_file(std::string_view command, const Json& json) {
  const Args args(command, json);
  auto path = args.string("path");
  if (!path) return std::unexpected(path.error());
  auto scripts = scripts_of(args, json);
  if (!scripts) return std::unexpected(scripts.error());
  return load(*path, *scripts);
}

// Builds the preview from the parsed file alone, without touching the store. Only the names of
// environment variables go out, not their values. Directories are shown as the store would keep
// them, and a missing directory or readiness becomes null.
Json preview_json(const Loaded& loaded) {
  const fs::path folder = loaded.file.parent_path();
  Json services = Json::array();
  for (const auto& service : loaded.result.definition.services) {
    Json env_keys = Json::array();
    for (const auto& [name, value] : service.env) env_keys.push_back(name);
    services.push_back({
        {"name", service.display_name.value_or(service.name)},
        {"directory",
         service.directory ? Json(stored_directory(*service.directory, folder)) : Json(nullptr)},
        {"commands", service.commands},
        {"dependsOn", service.depends_on},
        {"readiness", service.readiness ? db::to_json(*service.readiness) : Json(nullptr)},
        {"restart", service.restart},
        {"envKeys", std::move(env_keys)},
    });
  }
  Json out = {{"file", loaded.file.string()},
              {"format", std::string(format_name(loaded.format))},
              {"name", loaded.result.definition.name},
              {"services", std::move(services)},
              {"notImported", loaded.result.not_imported}};
  // The scripts are listed only when the caller still has to choose among them;
  // `open_project_file` refuses such a file until it gets that choice.
  if (loaded.result.needs_choice) {
    Json scripts = Json::object();
    for (const auto& [name, command] : loaded.result.scripts) scripts[name] = command;
    out["scripts"] = std::move(scripts);
  }
  return out;
}

// Adapts the dispatcher to the callback that the import expects. Only the error text gets through,
// the error code is dropped. The dispatcher is held by reference, so it must outlive the returned
// function.
Invoke invoke_through(const Dispatcher& dispatcher) {
  return [&dispatcher](const std::string& name, Json args) -> std::expected<Json, std::string> {
    auto result = dispatcher.call_blocking(name, std::move(args));
    if (!result) return std::unexpected(std::move(result.error().text));
    return std::move(*result);
  };
}

// Reads the project again, so a command that has just changed it answers with the stored state.
// The outer check is for a database error, the inner one for an id that has no project.
CommandResult option_json(db::Database& db, const std::string& project_id) {
  auto option = db.project_option(project_id);
  if (!option) return std::unexpected(db::map_err(option.error()));
  if (!*option) return std::unexpected(CommandError("Project not found"));
  return db::to_json(**option);
}

// The definition with what decides how a service runs made comparable: directories as the store
// keeps them (absolute against the file's folder), dependencies in one order.
ProjectDefinition comparable(ProjectDefinition definition, const fs::path& folder) {
  for (auto& service : definition.services) {
    if (service.directory) service.directory = stored_directory(*service.directory, folder);
    // Order carries no meaning in dependencies: `[db, cache]` in the file and `[cache, db]` in the
    // store must compare equal.
    std::ranges::sort(service.depends_on);
  }
  return definition;
}

// The same project whatever the order of its services (the store lists them by name, a file as
// written).
bool same_project(ProjectDefinition a, ProjectDefinition b) {
  // Both arguments are copies, so sorting here leaves the callers' order alone. `write_back` needs
  // that, as it later restores the order of the file.
  std::ranges::sort(a.services, {}, &ServiceDefinition::name);
  std::ranges::sort(b.services, {}, &ServiceDefinition::name);
  return a == b;
}

// Returns a pointer into `definition`, or null if no service has that key. The pointer holds only
// while the list of services is left unmodified.
const ServiceDefinition* find_service(const ProjectDefinition& definition, const std::string& key) {
  for (const auto& service : definition.services) {
    if (service.name == key) return &service;
  }
  return nullptr;
}

// A linked project as stored and as its file has it, both comparable; `ids` are the stored
// services' ids in the order of `stored.services`.
struct Linked {
  fs::path file;
  // The exact text that was parsed. A reload remembers this one rather than reading again, so an
  // edit saved during the reload still counts as a change.
  std::string text;
  ProjectDefinition stored = {.name = {}};
  ProjectDefinition from_file = {.name = {}};
  std::map<std::string, std::string> id_of;  // stored key → id
};

// Loads both sides and makes them comparable, so that `==` on two services means that they run the
// same way. Fails if the project is missing or not linked, or if its file can't be read or parsed;
// nothing is changed in any of these cases.
std::expected<Linked, CommandError> read_linked(db::Database& db, const std::string& project_id) {
  auto option = db.project_option(project_id);
  if (!option) return std::unexpected(db::map_err(option.error()));
  if (!*option) return std::unexpected(CommandError("Project not found"));
  if (!(*option)->file) {
    return std::unexpected(CommandError("The project is not linked to a file", "not-linked"));
  }
  Linked out;
  out.file = *(*option)->file;
  const auto text = read_text(out.file);
  if (!text) return std::unexpected(unreadable(out.file));
  auto parsed = parse_project_file(*text);
  if (!parsed) return std::unexpected(invalid_file(out.file, parsed.error()));
  out.text = *text;
  const fs::path folder = out.file.parent_path();
  out.from_file = comparable(std::move(*parsed), folder);
  const Json option_record = db::to_json(**option);
  // Directories stay as stored (no folder to make them relative to).
  out.stored = comparable(definition_from_option(option_record, fs::path()), fs::path());
  const auto& services = (*option)->project.services;
  // Pairs keys with ids by position, so the definition must list its services in the same order as
  // the stored project. The second bound guards against lists of different length.
  for (size_t i = 0; i < services.size() && i < out.stored.services.size(); ++i) {
    out.id_of[out.stored.services[i].name] = services[i].id;
  }
  return out;
}

// Service keys by what a reload would do with them; a key appears in at most one of the lists.
struct Changes {
  std::vector<std::string> added, changed, removed;
};

// Matches services by key, so a renamed key shows up as one removed and one added. With `api` and
// `db` stored, and an edited `api` and a new `web` in the file, the result is added `web`, changed
// `api`, removed `db`. The project's own name, description and tags are not compared here.
Changes changes_of(const Linked& linked) {
  Changes out;
  for (const auto& service : linked.from_file.services) {
    const ServiceDefinition* stored = find_service(linked.stored, service.name);
    if (!stored) {
      out.added.push_back(service.name);
    } else if (!(*stored == service)) {
      out.changed.push_back(service.name);
    }
  }
  for (const auto& service : linked.stored.services) {
    if (!find_service(linked.from_file, service.name)) out.removed.push_back(service.name);
  }
  return out;
}

// Makes the store match the file: project fields first, then new services, updates in two passes,
// and removals last. It stops at the first failure and the steps already done stay in place. The
// service commands go through the dispatcher, so their wrappers run too; the caller must have
// marked the project as reloading to keep them from writing the file.
std::expected<void, CommandError> apply(const Dispatcher& dispatcher, db::Database& db,
                                        const std::string& project_id, Linked& linked) {
  auto updated = db.update_project(project_id, {.name = linked.from_file.name,
                                                .description = linked.from_file.description,
                                                .tags = linked.from_file.tags});
  if (!updated) return std::unexpected(db::map_err(updated.error()));
  const Changes changes = changes_of(linked);
  // Puts the service key in front, as in `services.api: ...`, and keeps the error code so that
  // callers can still act on it.
  const auto failed = [](const std::string& key, const CommandError& error) {
    return std::unexpected(CommandError("services." + key + ": " + error.text, error.code));
  };
  for (const auto& key : changes.added) {
    Json payload = service_payload(project_id, *find_service(linked.from_file, key));
    auto made = dispatcher.call_blocking("create_service", Json{{"payload", std::move(payload)}});
    if (!made) return failed(key, made.error());
    // New ids join the map here, because the second update pass turns dependency keys into ids and
    // may point at a service that was just created.
    linked.id_of[key] = (*made)["id"].get<std::string>();
  }
  // Every field but the dependencies first, then the dependencies once every service exists;
  // the ones whose dependencies change are cleared in between, so that turning an edge around
  // never meets the old edge as a cycle.
  const auto ids_of = [&](const ServiceDefinition& service) {
    std::vector<std::string> ids;
    for (const auto& key : service.depends_on) {
      if (const auto it = linked.id_of.find(key); it != linked.id_of.end())
        ids.push_back(it->second);
    }
    return ids;
  };
  // Added services are updated as well: their dependencies can only be set once all services have
  // ids.
  std::vector<std::string> to_update = changes.changed;
  to_update.insert(to_update.end(), changes.added.begin(), changes.added.end());
  // Say the store has `a` depending on `b` and the file has it the other way round. Pass 0 sends
  // an empty list for both. Pass 1 skips `a`, whose list is empty in the file, and gives `b` the
  // id of `a`. At no point do both edges exist.
  for (const int pass : {0, 1}) {
    for (const auto& key : to_update) {
      const ServiceDefinition& service = *find_service(linked.from_file, key);
      const ServiceDefinition* stored = find_service(linked.stored, key);
      // False for an added service, which has no stored entry, so it takes part in both passes if
      // it has dependencies.
      const bool same_dependencies = stored && stored->depends_on == service.depends_on;
      if (pass == 1 && (same_dependencies || service.depends_on.empty())) continue;
      Json payload = service_payload(project_id, service);
      payload.erase("name");
      payload["serviceId"] = linked.id_of[key];
      // An update sends the shown name in place of the key. If the file gives no display name, the
      // key is used, which also replaces one set earlier.
      payload["displayName"] = service.display_name.value_or(service.name);
      if (pass == 1) {
        payload["dependsOn"] = ids_of(service);
      } else if (!same_dependencies) {
        payload["dependsOn"] = Json::array();
      }
      auto done = dispatcher.call_blocking("update_service", Json{{"payload", std::move(payload)}});
      if (!done) return failed(key, done.error());
    }
  }
  // Removals come last, when the services that stay already have the dependencies the file gives
  // them.
  for (const auto& key : changes.removed) {
    auto gone = dispatcher.call_blocking(
        "delete_service", Json{{"projectId", project_id}, {"serviceId", linked.id_of[key]}});
    if (!gone) return failed(key, gone.error());
  }
  return {};
}

// Replaces `file` with `text` in one step: a temporary file beside it, renamed over it, so that
// an editor or a reader never sees half a file. The file keeps its permissions.
std::expected<void, std::string> write_atomically(const fs::path& file, const std::string& text) {
  // The temporary file must be in the same folder, since a rename can't cross file systems.
  // mkostemp fills in the six X in place, which is why the name is a mutable string. The watcher
  // sees events for this name too, but drops them because no project is linked to it.
  std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return std::unexpected("cannot write beside " + file.string() + ": " + errno_text(errno));
  struct stat info {};
  // mkostemp creates the file with mode 0600, so the old mode is copied over; a regular file's
  // `0100644 & 07777` gives `0644`. If there is no old file, 0600 stays.
  if (stat(file.c_str(), &info) == 0) (void)fchmod(fd.get(), info.st_mode & 07777);
  // The data is flushed to disk before the rename, so that a crash can't leave the new name
  // pointing at content that was not yet written.
  const bool written = write_all(fd.get(), text) == 0 && fsync(fd.get()) == 0;
  // Closed by hand rather than by the destructor, because close can report a write error and the
  // rename must not happen then.
  const int closed = close(fd.release());
  if (!written || closed != 0 || rename(temp.c_str(), file.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int error = errno;
    (void)unlink(temp.c_str());
    return std::unexpected("cannot write " + file.string() + ": " + errno_text(error));
  }
  return {};
}

// After a store command changed a linked project: the file gets the stored project, its services
// in the order the file had them (new ones last). yaml-cpp keeps no comments, so a file that
// already says what the store holds is left alone. A file changed on disk since the core last
// read it (not reloaded yet), or one that does not read, is the user's work in progress and is
// never overwritten.
void write_back(db::Database& db, LinkedFiles& files, const std::string& project_id) {
  // During a reload the store is only partly updated, and writing it out would replace the very
  // file being applied.
  if (project_id.empty() || files.reloading(project_id)) return;
  auto option = db.project_option(project_id);
  if (!option || !*option || !(*option)->file) return;
  const fs::path file = *(*option)->file;
  const fs::path folder = file.parent_path();
  ProjectDefinition definition = definition_from_option(db::to_json(**option), folder);
  // If the file is gone there is nothing to compare or to keep in order, and it is written anew
  // from the store.
  if (const auto text = read_text(file)) {
    if (!files.known(file, *text)) {
      log::warn("[Keldora][ProjectFile] {} changed on disk; not written back until reloaded",
                file.string());
      return;
    }
    auto current = parse_project_file(*text);
    if (!current) {
      log::warn("[Keldora][ProjectFile] {} does not read; not written back", file.string());
      return;
    }
    // Both sides get absolute directories and sorted dependencies first, so a mere difference in
    // notation doesn't cause a rewrite.
    if (same_project(comparable(*current, folder), comparable(definition, folder))) return;
    // Takes the services in the file's order, then appends what is left. With `web, db` in the
    // file and `api, db, web` in the store, the result is `web, db, api`. Services that the store
    // no longer has are dropped.
    std::vector<ServiceDefinition> ordered;
    for (const auto& service : current->services) {
      const auto it =
          std::ranges::find(definition.services, service.name, &ServiceDefinition::name);
      if (it == definition.services.end()) continue;
      ordered.push_back(std::move(*it));
      definition.services.erase(it);
    }
    for (auto& service : definition.services) ordered.push_back(std::move(service));
    definition.services = std::move(ordered);
  }
  const std::string text = write_project_file(definition);
  // Must come before the write: the watcher may handle the rename at once, and finding the text
  // already known keeps it from reporting the program's own write as a change.
  files.remember(file, text);
  if (auto written = write_atomically(file, text); !written) {
    log::warn("[Keldora][ProjectFile] {}", written.error());
  }
}

// Accepts both argument shapes in use, `{"payload": {"projectId": ...}}` and a plain
// `{"projectId": ...}`. Returns an empty string if there is no such string, which `write_back`
// takes as nothing to do.
std::string project_id_in(const Json& args) {
  const Json* where = &args;
  if (args.is_object() && args.contains("payload") && args["payload"].is_object()) {
    where = &args["payload"];
  }
  const auto it = where->find("projectId");
  return it != where->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Brings different spellings of a path, including ones through symbolic links, to one form,
// because links are looked up by comparing paths. The part of the path that doesn't exist yet is
// kept as given. If resolving fails, the absolute path is used.
fs::path link_path(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) out = fs::absolute(path, error);
  return out.lexically_normal();
}

// Without `watch`, or if either descriptor can't be made, no thread starts, but linking and
// remembering texts still work.
LinkedFiles::LinkedFiles(EventSink& events, bool watch) : events_(events) {
  if (!watch) return;
  inotify_ = UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify_ || !wake_) {
    log::warn("[Keldora][ProjectFile] linked files are not watched: {}", errno_text(errno));
    // An empty descriptor tells `link` to add no watches, also when only the eventfd failed.
    inotify_ = UniqueFd();
    return;
  }
  thread_ = std::thread([this] { run(); });
}

LinkedFiles::~LinkedFiles() {
  stop();
}

// Wakes the thread through the eventfd and waits for it to end. A second call does nothing,
// because the thread is no longer joinable; the destructor depends on that.
void LinkedFiles::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void LinkedFiles::link(const std::string& project_id, const fs::path& file) {
  // Read before taking the lock, so that a slow disk doesn't hold up the other users of the mutex.
  const auto text = read_text(file);
  std::lock_guard lock(mutex_);
  projects_of_[file].insert(project_id);
  // A text already remembered is kept. Otherwise linking a second project to the same file could
  // hide an edit that the first one has not been told of.
  if (!known_.contains(file)) known_[file] = text.value_or("");
  const fs::path folder = file.parent_path();
  if (!inotify_ || watched_folders_.contains(folder)) return;
  // The folder is watched, not the file: many editors save by renaming a new file over the old
  // one, and a watch on the file would stay with the old one. The lock is held until `folders_` is
  // filled, so the thread can't look up this watch before its entry exists.
  const int wd = inotify_add_watch(
      inotify_.get(), folder.c_str(),
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR);
  if (wd < 0) {
    log::warn("[Keldora][ProjectFile] cannot watch {}: {}", folder.string(), errno_text(errno));
    return;
  }
  folders_[wd] = folder;
  watched_folders_.insert(folder);
}

// The file's entry and its folder watch stay in place. With no project left in the set, later
// changes to the file send no event.
void LinkedFiles::unlink(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  for (auto& [file, projects] : projects_of_) projects.erase(project_id);
}

void LinkedFiles::remember(const fs::path& file, std::string text) {
  std::lock_guard lock(mutex_);
  known_[file] = std::move(text);
}

// A file with no remembered text counts as known, so `write_back` isn't blocked for it.
bool LinkedFiles::known(const fs::path& file, const std::string& text) const {
  std::lock_guard lock(mutex_);
  const auto it = known_.find(file);
  return it == known_.end() || it->second == text;
}

// Each call needs a matching `end_reload`; until then `write_back` does nothing for this project.
void LinkedFiles::begin_reload(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  reloading_.insert(project_id);
}

void LinkedFiles::end_reload(const std::string& project_id) {
  std::lock_guard lock(mutex_);
  // Erases by iterator, which removes a single entry, and does nothing if there is none.
  if (const auto it = reloading_.find(project_id); it != reloading_.end()) reloading_.erase(it);
}

bool LinkedFiles::reloading(const std::string& project_id) const {
  std::lock_guard lock(mutex_);
  return reloading_.contains(project_id);
}

// Thread body: sleeps until an event, a due file or the wake-up from `stop`. `due` is local to
// this thread and needs no lock.
void LinkedFiles::run() {
  std::map<fs::path, Clock::time_point> due;
  while (true) {
    // With nothing due, poll waits without limit.
    int timeout = -1;
    if (!due.empty()) {
      // Sleeps until the earliest due time. Rounding up matters: with 0.4 ms left, rounding down
      // would give a timeout of 0 and poll would spin until the time is reached. A time already
      // past gives 0.
      const auto first = std::ranges::min(due | std::views::values);
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count()));
    }
    std::array<pollfd, 2> fds{pollfd{.fd = inotify_.get(), .events = POLLIN, .revents = 0},
                              pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    // After EINTR the `revents` are still 0, so the loop just goes on to the due files.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      log::warn("[Keldora][ProjectFile] watching stopped: {}", errno_text(errno));
      return;
    }
    // Checked first, so stopping doesn't wait for files that are still settling.
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) take_events(due);
    const auto now = Clock::now();
    for (auto it = due.begin(); it != due.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      settle(it->first);
      it = due.erase(it);
    }
  }
}

void LinkedFiles::take_events(std::map<fs::path, Clock::time_point>& due) {
  // The bytes are read as `inotify_event` structs, so the buffer needs their alignment.
  alignas(inotify_event) std::array<char, 8192> buffer{};
  while (true) {
    const ssize_t got = read(inotify_.get(), buffer.data(), buffer.size());
    // The descriptor is non-blocking, so this is the normal way out once all queued events are
    // read.
    if (got <= 0) return;
    std::lock_guard lock(mutex_);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // One read can return several events of different size: `len` is the length of the padded
      // name after the 16-byte header, so an event with `len` 16 moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = folders_.find(event->wd);
      // Events without a name concern the folder itself, and a queue overflow comes with a watch
      // number that is not in the map.
      if (folder == folders_.end() || event->len == 0) continue;
      const fs::path file = folder->second / event->name;
      // Sets the time anew on each event: with events at 0 and 200 ms the file is due at 500 ms.
      if (projects_of_.contains(file)) due[file] = Clock::now() + kSettleTime;
    }
  }
}

// Compares content, not events, so a save without a change and the program's own writes end here.
// A file that can't be read counts as empty, so deleting one that had text is reported.
void LinkedFiles::settle(const fs::path& file) {
  std::string text = read_text(file).value_or("");
  std::vector<std::string> projects;
  {
    std::lock_guard lock(mutex_);
    auto& known = known_[file];
    if (known == text) return;
    known = std::move(text);
    const auto it = projects_of_.find(file);
    if (it != projects_of_.end()) projects.assign(it->second.begin(), it->second.end());
  }
  // Sent after the lock is released, so a receiver can call back into this class without blocking
  // on it.
  for (const auto& project_id : projects) {
    events_.emit_json(kProjectFileChangedEvent,
                      Json{{"projectId", project_id}, {"file", file.string()}});
  }
}

// Takes up the links kept in the database. If the projects can't be read, none is linked.
void link_stored_projects(db::Database& db, LinkedFiles& files) {
  auto options = db.project_options();
  if (!options) return;
  for (const auto& option : *options) {
    if (option.file) files.link(option.project.id, *option.file);
  }
}

// The handlers hold all three arguments by reference, so these must outlive every call through the
// dispatcher.
void register_project_file_commands(Dispatcher& dispatcher, db::Database& db, LinkedFiles& files) {
  dispatcher.add("preview_project_file", CommandKind::kAsync,
                 [](const Json& json) -> CommandResult {
                   auto loaded = load_named_file("preview_project_file", json);
                   if (!loaded) return std::unexpected(std::move(loaded.error()));
                   return preview_json(*loaded);
                 });

  dispatcher.add("open_project_file", CommandKind::kAsync,
                 [&dispatcher, &db, &files](const Json& json) -> CommandResult {
                   auto loaded = load_named_file("open_project_file", json);
                   if (!loaded) return std::unexpected(std::move(loaded.error()));
                   if (loaded->result.needs_choice) {
                     return std::unexpected(CommandError(
                         "choose the scripts of package.json to import", "needs-scripts"));
                   }
                   const bool linked = loaded->format == ImportFormat::kProjectFile;
                   if (linked) {
                     // A project file belongs to one project: opening it again returns the project
                     // already linked to it instead of importing a second copy. Other formats are
                     // imported each time and not linked.
                     auto options = db.project_options();
                     if (!options) return std::unexpected(db::map_err(options.error()));
                     for (const auto& option : *options) {
                       if (option.file && fs::path(*option.file) == loaded->file)
                         return db::to_json(option);
                     }
                   }
                   auto imported =
                       import_definition(loaded->result.definition, loaded->file.parent_path(),
                                         invoke_through(dispatcher));
                   if (!imported) return std::unexpected(CommandError(std::move(imported.error())));
                   if (linked) {
                     // The link is set only after the import is complete. Until then the project
                     // has no file, so the `create_service` wrapper finds nothing to write back
                     // and can't overwrite the file with a half-imported project.
                     auto set = db.set_project_file(*imported, loaded->file.string());
                     if (!set) return std::unexpected(db::map_err(set.error()));
                     files.link(*imported, loaded->file);
                   }
                   return option_json(db, *imported);
                 });

  dispatcher.add(
      "project_file_changes", CommandKind::kAsync, [&db](const Json& json) -> CommandResult {
        const Args args("project_file_changes", json);
        auto project_id = args.string("projectId");
        if (!project_id) return std::unexpected(project_id.error());
        auto linked = read_linked(db, *project_id);
        if (!linked) return std::unexpected(std::move(linked.error()));
        // Only compares and changes nothing; the lists name the services that
        // `reload_project_file` would create, update and delete.
        const Changes changes = changes_of(*linked);
        return Json{
            {"added", changes.added}, {"changed", changes.changed}, {"removed", changes.removed}};
      });

  dispatcher.add("reload_project_file", CommandKind::kAsync,
                 [&dispatcher, &db, &files](const Json& json) -> CommandResult {
                   const Args args("reload_project_file", json);
                   auto project_id = args.string("projectId");
                   if (!project_id) return std::unexpected(project_id.error());
                   auto linked = read_linked(db, *project_id);
                   if (!linked) return std::unexpected(std::move(linked.error()));
                   // The mark is set after the file has been read and is removed before the result
                   // is checked, so a failed reload doesn't leave write-back switched off.
                   files.begin_reload(*project_id);
                   auto applied = apply(dispatcher, db, *project_id, *linked);
                   files.end_reload(*project_id);
                   files.remember(linked->file, linked->text);
                   if (!applied) return std::unexpected(std::move(applied.error()));
                   return option_json(db, *project_id);
                 });

  dispatcher.wrap("delete_project", [&files](CommandHandler handler) -> CommandHandler {
    return [&files, handler = std::move(handler)](const Json& args) -> CommandResult {
      CommandResult result = handler(args);
      // Only after a successful delete; a project that could not be deleted keeps its link.
      if (result) files.unlink(project_id_in(args));
      return result;
    };
  });
  for (const char* name : {"create_service", "update_service", "delete_service"}) {
    dispatcher.wrap(name, [&db, &files](CommandHandler handler) -> CommandHandler {
      return [&db, &files, handler = std::move(handler)](const Json& args) -> CommandResult {
        CommandResult result = handler(args);
        // Runs after the command has succeeded, so the file gets the new state. A failed write is
        // only logged, and the command still returns its own result.
        if (result) write_back(db, files, project_id_in(args));
        return result;
      };
    });
  }
}

}  // namespace keldora::project_file
