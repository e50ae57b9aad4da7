/*
 * Builds the list of variables for a service's commands from its optional .env file and its own
 * entries. The file is read whole into memory and parsed line by line, and the service's entries
 * are then put over the result, so they win. Both sources insert through the same helper, which
 * keeps each name unique. The first error ends the work and no partial list is returned; the
 * parser adds the line number to a message and the caller the file's path.
 */
#include "runner/env_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "lib/errno_text.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::runner {
namespace {

// A .env file is a handful of lines; anything this large is not one.
constexpr size_t kMaxEnvFileBytes = 1 << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

// Takes everything after the first equals sign. The first character that is not a blank decides
// the form, so a quote further in is ordinary text: a'b' keeps both quotes.
std::expected<std::string, std::string> parse_value(std::string_view raw) {
  raw = trim_blanks(raw);
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote == '\'') {
    const size_t end = raw.find('\'', 1);
    if (end == std::string_view::npos) return std::unexpected(std::string("unclosed '"));
    if (!only_comment_left(raw.substr(end + 1))) {
      return std::unexpected(std::string("text after the closing '"));
    }
    // The closing quote's index counts the opening one: for 'ab' it is 3, so two characters are
    // taken from index 1, and for '' it is 1, which gives an empty value.
    return std::string(raw.substr(1, end - 1));
  }
  if (quote == '"') {
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') {
        if (!only_comment_left(raw.substr(i + 1))) {
          return std::unexpected(std::string("text after the closing \""));
        }
        return value;
      }
      // A backslash that is the last character has nothing to escape. It is added as it stands and
      // the loop then ends in the unclosed-quote error.
      if (c == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case '"':
          case '\\':
          case '$':
            value += next;
            break;
          default:
            // An unknown escape keeps its backslash, so \q stays \q.
            value += '\\';
            value += next;
        }
        continue;
      }
      value += c;
    }
    return std::unexpected(std::string("unclosed \""));
  }
  // Unquoted: a comment starts at a # after a blank.
  for (size_t i = 1; i < raw.size(); ++i) {
    // The search starts at index 1, so a leading # belongs to the value. For "two # note" the # is
    // at index 4, and the four characters before it are trimmed to "two".
    if (raw[i] == '#' && is_blank(raw[i - 1])) return std::string(trim_blanks(raw.substr(0, i)));
  }
  return std::string(raw);
}

// Replaces the value of a known name in its old place, or appends a new pair: A=1, B=2, A=3 gives
// A=3, B=2.
void put(Variables& variables, std::string name, std::string value) {
  const auto it = std::ranges::find(variables, name, &Variables::value_type::first);
  if (it != variables.end()) {
    it->second = std::move(value);
  } else {
    variables.emplace_back(std::move(name), std::move(value));
  }
}

// The error is an errno value, which the caller turns into text.
std::expected<std::string, int> read_env_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it got data; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each block, so memory use stays within one buffer of the limit even if the
    // file grows or never ends. Exactly the limit is still accepted.
    if (text.size() > kMaxEnvFileBytes) return std::unexpected(EFBIG);
  }
}

}  // namespace

bool is_variable_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::expected<Variables, std::string> parse_env_text(std::string_view text) {
  Variables variables;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Removed before trimming, since the carriage return of a CRLF ending does not count as a
    // blank there.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    // The blank after the word is required, so "export=1" sets a variable named export and
    // "exported=2" is left whole.
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
      line = trim_blanks(line.substr(7));
    }
    // Only the first equals sign splits the line; later ones belong to the value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(fmt::format("line {}: expected KEY=value", line_number));
    }
    const std::string_view name = trim_blanks(line.substr(0, equals));
    if (!is_variable_name(name)) {
      return std::unexpected(
          fmt::format("line {}: \"{}\" is not a valid variable name", line_number, name));
    }
    auto value = parse_value(line.substr(equals + 1));
    if (!value) return std::unexpected(fmt::format("line {}: {}", line_number, value.error()));
    // Environment strings end at the first NUL, so the value would be cut short there.
    if (value->find('\0') != std::string::npos) {
      return std::unexpected(fmt::format("line {}: the value holds a NUL character", line_number));
    }
    put(variables, std::string(name), std::move(*value));
  }
  return variables;
}

std::expected<Variables, std::string> service_variables(const db::Service& service) {
  Variables variables;
  if (service.env_file) {
    std::filesystem::path path = *service.env_file;
    // Joining with an absolute path discards the directory, so an absolute env file is used as it
    // is.
    if (service.directory) path = std::filesystem::path(*service.directory) / path;
    const auto text = read_env_file(path);
    if (!text) {
      return std::unexpected(
          fmt::format("Env file {} cannot be read: {}", path.string(), errno_text(text.error())));
    }
    auto parsed = parse_env_text(*text);
    if (!parsed)
      return std::unexpected(fmt::format("Env file {}, {}", path.string(), parsed.error()));
    variables = std::move(*parsed);
  }
  for (const auto& [name, value] : service.env) {
    // The store refuses such names; a row written behind its back must not put one in a script.
    if (!is_variable_name(name)) {
      return std::unexpected(fmt::format("\"{}\" is not a valid variable name", name));
    }
    put(variables, name, value);
  }
  return variables;
}

}  // namespace keldora::runner
