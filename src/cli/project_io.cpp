/*
 * Moves a project between the store and a file. Export fetches the project options, resolves one
 * project among them and writes its definition; import parses a file, shows a preview and opens
 * the store only when told to go ahead. Both reach the store through Store::invoke, which hides
 * whether a running owner or a core in this process answers. Failures end as a message on stderr
 * and an exit status: 2 where the input or the chosen options are at fault, 1 where reading,
 * writing, the store or the project lookup fails.
 */
#include "cli/project_io.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "control/command_errors.hpp"
#include "control/command_line.hpp"
#include "control/name_resolver.hpp"
#include "core/core.hpp"
#include "project_file/imports.hpp"
#include "project_file/mapping.hpp"

namespace keldora::cli {
namespace {

namespace fs = std::filesystem;

// The store's commands through the owner, or through a core of this process without one.
class Store {
 public:
  // An error while connecting ends the attempt; it does not fall back to a core of this process.
  // Only a successful answer with a null client, meaning no owner, opens one here.
  static std::expected<Store, std::string> open(const fs::path& data_dir) {
    auto owner = control::connect_to_owner(data_dir);
    if (!owner) return std::unexpected(owner.error().text);
    Store store;
    store.client_ = std::move(*owner);
    if (!store.client_) {
      auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
      if (!core) return std::unexpected("keldora: fatal: " + core.error());
      store.core_ = std::move(*core);
    }
    return store;
  }

  // Relies on `open` having set exactly one of client_ and core_.
  std::expected<Json, std::string> invoke(const std::string& name, Json args) {
    auto result = client_ ? client_->invoke(name, std::move(args))
                          : core_->dispatcher().call_blocking(name, std::move(args));
    if (!result) return std::unexpected(control::error_text(result.error()));
    return std::move(*result);
  }

 private:
  std::unique_ptr<control::ControlClient> client_;
  std::unique_ptr<Core> core_;
};

// Falls back to the path as given when the current directory cannot be had. The normalising is
// textual, so "a/../b" becomes "b" without looking at symbolic links.
fs::path absolute_or_same(const fs::path& path) {
  std::error_code error;
  auto out = fs::absolute(path, error);
  return error ? path : out.lexically_normal();
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in.is_open()) text << in.rdbuf();
  // Only the input stream is checked: copying an empty file sets the fail bit on `text`, yet an
  // empty file is a valid read and gives an empty string.
  if (!in.is_open() || in.bad()) {
    std::cerr << "keldora: cannot read " << file.string() << "\n";
    return std::nullopt;
  }
  return std::move(text).str();
}

void say_errors(const fs::path& file, const std::vector<project_file::FileError>& errors) {
  for (const auto& error : errors) {
    // With a known line, the error's text starts with the position and follows the colon directly,
    // as in "FILE:3:5: ..."; without one, a space comes first.
    std::cerr << file.string() << (error.line > 0 ? ":" : ": ") << error.text() << "\n";
  }
}

}  // namespace

int run_export(const ExportOptions& o) {
  auto store = Store::open(o.data_dir);
  if (!store) {
    std::cerr << store.error() << "\n";
    return 1;
  }
  auto options = store->invoke("get_project_options", Json::object());
  if (!options) {
    std::cerr << "keldora: " << options.error() << "\n";
    return 1;
  }
  const auto project = control::resolve_project(*options, o.project, o.data_dir.string());
  if (!project) {
    std::cerr << "keldora: " << project.error() << "\n";
    return 1;
  }
  // resolve_project points at a "project" value inside *options, so the entry around it is found
  // by address, not by equality. *options must not be copied or changed between the two steps.
  const Json* option = nullptr;
  for (const auto& candidate : *options) {
    if (&candidate["project"] == *project) option = &candidate;
  }
  // Directories are written relative to where the file goes: its folder, or here for stdout.
  const fs::path folder =
      o.output ? absolute_or_same(*o.output).parent_path() : absolute_or_same(".");
  const std::string text =
      project_file::write_project_file(project_file::definition_from_option(*option, folder));
  if (!o.output) {
    std::cout << text;
    return std::cout.flush() ? 0 : 1;
  }
  std::ofstream out(*o.output, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check because buffered text may reach the disk only now; a full disk would
  // otherwise go unnoticed.
  out.close();
  if (!out) {
    std::cerr << "keldora: cannot write " << o.output->string() << "\n";
    return 1;
  }
  return 0;
}

std::expected<project_file::ProjectDefinition, int> read_project_file_or_say(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return std::unexpected(1);
  auto definition = project_file::parse_project_file(*text);
  if (!definition) {
    say_errors(file, definition.error());
    return std::unexpected(2);
  }
  return std::move(*definition);
}

int run_import(const ImportOptions& o) {
  const auto text = read_file(o.file);
  if (!text) return 1;
  const auto format = project_file::detect_format(o.file, *text);
  if (o.scripts && format != project_file::ImportFormat::kPackageJson) {
    std::cerr << "keldora: " << o.file.string() << ": --scripts is for a package.json only\n";
    return 2;
  }
  // Made absolute first, since a bare "Procfile" has no parent to take a folder name from, while
  // "/work/shop/Procfile" gives "shop".
  const fs::path folder = absolute_or_same(o.file).parent_path();
  std::error_code error;
  // The overload of exists that takes an error code returns false instead of throwing, so a .env
  // that cannot be examined counts as absent.
  const project_file::ImportContext context{
      .folder_name = folder.filename().string(),
      .env_file_beside =
          format == project_file::ImportFormat::kProcfile && fs::exists(folder / ".env", error),
      .scripts = o.scripts};
  const auto result = project_file::read_import(format, *text, context);
  if (!result) {
    say_errors(o.file, result.error());
    return 2;
  }
  const std::string preview = project_file::preview_text(format, *result, folder);
  // Tested before `yes`, so --yes cannot store a project whose scripts are still to be chosen. It
  // then exits 2, as the request was not carried out, while a plain preview exits 0.
  if (result->needs_choice) {
    std::cout << preview << std::flush;
    std::cerr << "keldora: nothing stored; choose the scripts with --scripts\n";
    return o.yes ? 2 : 0;
  }
  if (!o.yes) {
    std::cout << preview << std::flush;
    std::cerr << "keldora: nothing stored; run again with --yes to create the project\n";
    return 0;
  }
  std::cerr << preview;
  auto store = Store::open(o.data_dir);
  if (!store) {
    std::cerr << store.error() << "\n";
    return 1;
  }
  const auto imported = project_file::import_definition(
      result->definition, folder,
      [&](const std::string& name, Json args) { return store->invoke(name, std::move(args)); });
  if (!imported) {
    std::cerr << "keldora: " << o.file.string() << ": " << imported.error() << "\n";
    return 1;
  }
  std::cout << *imported << "\n";
  return 0;
}

}  // namespace keldora::cli
