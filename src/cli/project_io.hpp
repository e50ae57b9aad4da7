#pragma once
// `keldora export PROJECT [-o FILE]` and `keldora import FILE`: a project as a keldora.yaml file
// and back (or from a Procfile, a process runner's YAML or a package.json), through the
// directory's owner when one runs (so its window sees the new project at once) or on the database
// directly. Each returns the process's exit status.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "project_file/project_file.hpp"

namespace keldora::cli {

struct ExportOptions {
  std::filesystem::path data_dir = {};
  std::string project = {};                          // id or name, as `logs` and `up` resolve it
  std::optional<std::filesystem::path> output = {};  // standard output when absent
};

int run_export(const ExportOptions& options);

struct ImportOptions {
  std::filesystem::path data_dir = {};
  std::filesystem::path file = {};
  bool yes = false;  // store it; without, only the preview
  std::optional<std::vector<std::string>> scripts =
      {};  // package.json's scripts to make services of
};

// Prints the preview of what the file makes on stdout and stores nothing; with `yes`, the
// preview goes to stderr, the project is made and its id printed on stdout. A file that does
// not read prints each problem as "FILE:LINE:COLUMN: PATH: TEXT" (or "FILE: PATH: TEXT" where the
// place is unknown) and exits 2.
int run_import(const ImportOptions& options);

// keldora.yaml's definition, or its exit status once each problem is said on stderr as
// run_import says it (1: the file cannot be read; 2: it does not read as a project).
[[nodiscard]] std::expected<project_file::ProjectDefinition, int> read_project_file_or_say(
    const std::filesystem::path& file);

}  // namespace keldora::cli
