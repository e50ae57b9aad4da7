#pragma once
// Projects linked to their keldora.yaml: opening a file (or a folder holding one) as a project,
// telling what reloading the file would change and applying it, writing the page's edits back to
// the file, and noticing when someone else changes it on disk (`project-file-changed`).
//
// Commands (all async):
// - `preview_project_file {path, scripts?}`: what `open_project_file` would store.
// - `open_project_file {path, scripts?}`: stores it; a keldora.yaml becomes linked. A file
//   already linked gives its project instead of a second one.
// - `project_file_changes {projectId}`: `{added, changed, removed}` service names.
// - `reload_project_file {projectId}`: applies the file to the stored project.
// A file that does not read fails with the code "invalid-file" and its problems, one a line.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/event_sink.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::project_file {

inline constexpr std::string_view kProjectFileChangedEvent = "project-file-changed";
inline constexpr std::string_view kInvalidFileCode = "invalid-file";

// The linked files of one core: the text each was last known to hold (read when linked, read by
// a reload, or written by the core itself), and a watcher thread that sends
// `project-file-changed {projectId, file}` once a file's text differs from that, about 300 ms
// after the last change (a save is often several writes and a rename). Comparing texts rather
// than timing is what keeps the core's own write-back quiet. Thread-safe.
class LinkedFiles {
 public:
  // `watch`: only the data directory's owner watches; a core of the command line has nobody to
  // tell.
  LinkedFiles(EventSink& events, bool watch);
  ~LinkedFiles();
  LinkedFiles(const LinkedFiles&) = delete;
  LinkedFiles& operator=(const LinkedFiles&) = delete;

  // Follows `file` for the project (its text now becomes the known one, unless already known).
  void link(const std::string& project_id, const std::filesystem::path& file);
  // The project is gone: no more events for it.
  void unlink(const std::string& project_id);
  // The text the core has read or written itself: no event for it.
  void remember(const std::filesystem::path& file, std::string text);

  // Whether `text` is what the file was last known to hold (true when nothing is known of it).
  [[nodiscard]] bool known(const std::filesystem::path& file, const std::string& text) const;

  // While a reload applies a file to its project, the store commands it runs must not write the
  // half-applied project back over the file.
  void begin_reload(const std::string& project_id);
  void end_reload(const std::string& project_id);
  [[nodiscard]] bool reloading(const std::string& project_id) const;

  // Ends the watcher thread; later links are recorded but not watched. Idempotent.
  void stop();

 private:
  void run();
  void take_events(std::map<std::filesystem::path, std::chrono::steady_clock::time_point>& due);
  void settle(const std::filesystem::path& file);

  EventSink& events_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::set<std::string>> projects_of_;  // file → project ids
  std::map<std::filesystem::path, std::string> known_;                  // file → text
  std::map<int, std::filesystem::path> folders_;                        // watch → folder
  std::set<std::filesystem::path> watched_folders_;
  std::multiset<std::string> reloading_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::thread thread_;
};

// `path` as the link names it: absolute, symbolic links resolved as far as the path exists.
[[nodiscard]] std::filesystem::path link_path(const std::filesystem::path& path);

// Registers the four commands above and makes `create_service`, `update_service` and
// `delete_service` (already registered) write a linked project back to its file, and
// `delete_project` end its project's events. `dispatcher`,
// `db` and `files` must outlive every call.
void register_project_file_commands(Dispatcher& dispatcher, db::Database& db, LinkedFiles& files);

// Starts following the files of the projects stored as linked.
void link_stored_projects(db::Database& db, LinkedFiles& files);

}  // namespace keldora::project_file
