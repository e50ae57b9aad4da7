/*
 * Reads scalars from parsed YAML nodes and turns what does not fit into entries in `errors`.
 * `integer` builds on `text`, which passes each scalar through `file_text`. An empty result does
 * not by itself mean a problem: null gives one without an entry, so a caller that needs the value
 * has to report its absence itself.
 */
#include "project_file/yaml_reader.hpp"

#include <fmt/format.h>

#include <charconv>

#include "lib/utf8.hpp"

namespace keldora::project_file {

std::string join_path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string file_text(std::string_view raw) {
  const std::string valid = decode_lossy(raw);
  std::string out;
  out.reserve(valid.size());
  size_t pos = 0;
  while (pos < valid.size()) {
    const size_t start = pos;
    const char32_t code_point = next_code_point(valid, &pos);
    // Besides the block U+FDD0 to U+FDEF, the last two code points of each plane are
    // noncharacters: 0x1FFFE and 0x1FFFF both give 0xFFFE under the mask.
    if ((code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE) {
      out += "\uFFFD";
    } else {
      out.append(valid, start, pos - start);
    }
  }
  return out;
}

void YamlReader::fail(const YAML::Mark& mark, std::string path, std::string message) {
  const bool known = !mark.is_null();
  // yaml-cpp counts lines and columns from 0, so 1 is added; 0 is left to mean an unknown
  // position.
  errors.push_back({.line = known ? mark.line + 1 : 0,
                    .column = known ? mark.column + 1 : 0,
                    .path = std::move(path),
                    .message = std::move(message)});
}

void YamlReader::fail(const YAML::Node& node, std::string path, std::string message) {
  fail(node.Mark(), std::move(path), std::move(message));
}

std::optional<std::string> YamlReader::text(const YAML::Node& node, const std::string& path) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) {
    fail(node, path, "expected a text");
    return std::nullopt;
  }
  return file_text(node.Scalar());
}

std::optional<int64_t> YamlReader::integer(const YAML::Node& node, const std::string& path,
                                           int64_t min, int64_t max) {
  const auto value = text(node, path);
  if (!value) return std::nullopt;
  int64_t out = 0;
  const auto* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, out);
  // `from_chars` stops at the first character it cannot use, so `ptr != end` refuses "12px" and
  // "1.5".
  if (ec != std::errc() || ptr != end || out < min || out > max) {
    fail(node, path, fmt::format("expected an integer from {} to {}", min, max));
    return std::nullopt;
  }
  return out;
}

}  // namespace keldora::project_file
