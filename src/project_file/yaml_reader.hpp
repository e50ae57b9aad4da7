#pragma once
// What the readers of YAML files (keldora.yaml, a process runner's file) share: problems
// collected with line, column and key path instead of stopping at the first, so a person fixes a
// file in one go, and texts and integers read the same way.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project_file/project_file.hpp"

namespace keldora::project_file {

// "services.api" and "port" → "services.api.port".
[[nodiscard]] std::string join_path(std::string_view parent, std::string_view key);

// A text as a file can hold it: UTF-8, with the noncharacters (which the writer does not keep)
// replaced by U+FFFD as invalid bytes are, so that what is read is what a written file reads as.
[[nodiscard]] std::string file_text(std::string_view raw);

class YamlReader {
 public:
  std::vector<FileError> errors;

  void fail(const YAML::Mark& mark, std::string path, std::string message);
  void fail(const YAML::Node& node, std::string path, std::string message);

  // A text; null reads as absent.
  std::optional<std::string> text(const YAML::Node& node, const std::string& path);
  // A whole number from `min` to `max`, written as one.
  std::optional<int64_t> integer(const YAML::Node& node, const std::string& path, int64_t min,
                                 int64_t max);
};

}  // namespace keldora::project_file
