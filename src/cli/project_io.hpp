#pragma once
// `keldora export PROJECT [-o FILE]` and `keldora import FILE`: a project as a keldora.yaml file
// and back, through the directory's owner when one runs (so its window sees the new project at
// once) or on the database directly. Each returns the process's exit status.
#include <filesystem>
#include <optional>
#include <string>

namespace keldora::cli {

struct ExportOptions {
  std::filesystem::path data_dir = {};
  std::string project = {};                          // id or name, as `logs` and `up` resolve it
  std::optional<std::filesystem::path> output = {};  // standard output when absent
};

int run_export(const ExportOptions& options);

// Prints the new project's id; a file that does not read prints each problem as
// "FILE:LINE:COLUMN: PATH: TEXT" and exits 2.
int run_import(const std::filesystem::path& data_dir, const std::filesystem::path& file);

}  // namespace keldora::cli
