/*
 * Finds embedded files by scanning tables of path and bytes. find_asset turns a request path into
 * a table key by cutting, decoding and completing it, while shell_file compares the path as given.
 */
#include "shell/assets.hpp"

#include <string>

#include "shell/content_type.hpp"

namespace keldora::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: in "/a%4" the escape sits at index 2 and 2 + 2 >= 4, so the
    // whole path is refused instead of reading past its end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<Asset> find_asset(std::span<const EmbeddedFile> files, std::string_view url_path) {
  // Cut before decoding, so that an escaped "%3F" stays part of the file name and does not start a
  // query.
  url_path = url_path.substr(0, url_path.find_first_of("?#"));
  auto path = percent_decode(url_path);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  if (path->back() == '/') *path += "index.html";
  for (const auto& file : files) {
    if (file.path == *path) {
      return Asset{
          .path = file.path, .data = file.data, .content_type = content_type_for(file.path)};
    }
  }
  return std::nullopt;
}

std::string_view shell_file(std::string_view path) {
  for (const auto& file : shell_files()) {
    if (file.path == path) return file.data;
  }
  return {};
}

}  // namespace keldora::shell
