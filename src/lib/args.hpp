#pragma once
// Decoding of command arguments. Every failure is the one argument-error text, naming the
// command and the key, and happens before the command body runs:
//   invalid args `projectId` for command `get_project`: missing required key projectId
//   invalid args `payload` for command `create_service`: invalid type for field `port`: expected
//   string or null
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace keldora {

template <typename T>
using ArgResult = std::expected<T, std::string>;

class Args {
 public:
  // `args` is the whole arguments value of a call; anything but an object (or null, which counts
  // as no arguments) fails every read.
  Args(std::string_view command, const Json& args);

  // Top-level plain arguments.
  [[nodiscard]] ArgResult<std::string> string(std::string_view key) const;
  // A record argument (`payload`), read field by field with the same error conventions.
  [[nodiscard]] ArgResult<Args> record(std::string_view key) const;
  // An array of records (`updates`).
  [[nodiscard]] ArgResult<std::vector<Args>> record_list(std::string_view key) const;

  // Fields of a record.
  [[nodiscard]] ArgResult<std::string> required_string(std::string_view field) const;
  // Absent or null → nullopt.
  [[nodiscard]] ArgResult<std::optional<std::string>> optional_string(std::string_view field) const;
  // Absent or null → empty list.
  [[nodiscard]] ArgResult<std::vector<std::string>> string_list(std::string_view field) const;
  // Whether the record has the field at all (null counts as present).
  [[nodiscard]] bool has(std::string_view field) const;
  // Absent or null → nullopt; otherwise an object, read with the same error conventions.
  [[nodiscard]] ArgResult<std::optional<Args>> optional_record(std::string_view field) const;
  // Absent or null → empty map; otherwise an object whose values are all strings.
  [[nodiscard]] ArgResult<std::map<std::string, std::string>> string_map(
      std::string_view field) const;
  // Absent or null → nullopt; must be an integer within [min, max].
  [[nodiscard]] ArgResult<std::optional<int64_t>> optional_integer(std::string_view field,
                                                                   int64_t min, int64_t max) const;
  [[nodiscard]] ArgResult<int64_t> required_integer(std::string_view field, int64_t min,
                                                    int64_t max) const;

  // The argument-error text for a problem with `field`.
  [[nodiscard]] std::string error(std::string_view field, std::string_view problem) const;

 private:
  Args(std::string command, std::string record_key, const Json* object, bool is_object);
  [[nodiscard]] const Json* find(std::string_view field) const;

  std::string command_;
  std::string record_key_;  // empty for the top level
  const Json* object_;
  bool is_object_;
};

}  // namespace keldora
