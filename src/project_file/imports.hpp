#pragma once
// Files a team already has, read as a project definition: a Procfile, another process runner's
// YAML (`processes:`), a package.json's scripts, and keldora.yaml itself. Each gives the services
// it would make, plus what of the file was left behind, so a person sees a preview before
// anything is stored. Directories are relative to the file's folder, as in keldora.yaml. Pure
// functions; any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_file/project_file.hpp"

namespace keldora::project_file {

enum class ImportFormat { kProjectFile, kProcfile, kProcessRunner, kPackageJson };

// "keldora.yaml", "Procfile", "process runner YAML", "package.json".
[[nodiscard]] std::string_view format_name(ImportFormat format);

// By the file's name (Procfile, package.json, keldora.yaml/.yml), else by its text: a YAML map
// with `processes` at the top is a runner's file; anything else reads as keldora.yaml, whose
// errors then say what is wrong.
[[nodiscard]] ImportFormat detect_format(const std::filesystem::path& file, std::string_view text);

struct ImportContext {
  std::string folder_name = {};  // the project's name when the file gives none
  bool env_file_beside = false;  // a `.env` in the file's folder (a Procfile's services use it)
  // package.json: the scripts to make services of; none chosen lists them and makes nothing.
  std::optional<std::vector<std::string>> scripts = {};
};

struct ImportResult {
  ProjectDefinition definition = {.name = {}};
  std::vector<std::string> not_imported = {};  // key paths of the file that have no place here
  // package.json: every script (name, command) in the file's order.
  std::vector<std::pair<std::string, std::string>> scripts = {};
  bool needs_choice = false;  // package.json without chosen scripts: nothing to store
};

// The definition, or every problem found with its line and column where the reader knows them.
[[nodiscard]] std::expected<ImportResult, std::vector<FileError>> read_import(
    ImportFormat format, std::string_view text, const ImportContext& context);

// What a person reads before saying yes: the project, then per service its directory (absolute
// against `folder`), commands, dependencies, readiness, restart, env names and env file; last,
// what was not imported. For a package.json without chosen scripts, the scripts to choose from.
[[nodiscard]] std::string preview_text(ImportFormat format, const ImportResult& result,
                                       const std::filesystem::path& folder);

}  // namespace keldora::project_file
