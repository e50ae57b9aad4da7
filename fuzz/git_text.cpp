// What reads git's text output, and the quoting of git's arguments: any bytes as the output of
// `git branch [-r] --format=%(refname:short)` (decoded as the runner decodes it), split into
// lines, trimmed, turned into branch names and sorted; every line also as a branch name to quote
// for the shell. The input's first line is the branch to sort first (when not empty); the rest
// is the output.
//
// Properties: the lines put back together are the output; trimming takes only Unicode white
// space, from both ends, never from invalid bytes; remote branch names are unique, named once,
// free of HEAD entries; sorting is a permutation in the promised order; the lowercase key of valid
// text is valid text; a quoted argument reads back as exactly the argument under POSIX shell
// quoting rules; the JSON of what was found reads back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "git/git_records.hpp"
#include "git/git_runner.hpp"
#include "git/git_text.hpp"
#include "git/inspection.hpp"
#include "git/shell_escape.hpp"
#include "lib/utf8.hpp"
#include "runner/text.hpp"

namespace {

using keldora::fuzz::inside;
namespace git = keldora::git;

// `text` trimmed by reading it character by character from the front (the function under test
// steps back from the end).
std::string_view trimmed_forward(std::string_view text) {
  struct Char {
    size_t begin;
    size_t end;
    bool white;
  };
  std::vector<Char> chars;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t begin = pos;
    const char32_t c = keldora::next_code_point(text, &pos);
    const bool valid = keldora::is_valid_utf8(text.substr(begin, pos - begin));
    chars.push_back({begin, pos, valid && keldora::is_white_space(c)});
  }
  size_t first = 0;
  while (first < chars.size() && chars[first].white) ++first;
  size_t last = chars.size();
  while (last > first && chars[last - 1].white) --last;
  if (first == last) return text.substr(text.size(), 0);
  return text.substr(chars[first].begin, chars[last - 1].end - chars[first].begin);
}

// Reads one shell word made only of unquoted safe characters and '...' quoted runs, with \'
// between them, as shell_escape writes it; nullopt for anything else.
std::optional<std::string> read_shell_word(std::string_view word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\'') {
      const size_t close = word.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out += word.substr(i + 1, close - i - 1);
      i = close + 1;
    } else if (word[i] == '\\' && i + 1 < word.size()) {
      out += word[i + 1];
      i += 2;
    } else {
      const auto c = static_cast<unsigned char>(word[i]);
      // Outside quotes only what no shell reads as syntax or expands.
      const bool plain = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
      if (!plain) return std::nullopt;
      out += word[i++];
    }
  }
  return out;
}

void check_lines(std::string_view output) {
  const std::vector<std::string_view> lines = keldora::runner::output_lines(output);
  // Put back together: each line, its "\r" if one was removed, and the line feed that ended it.
  size_t at = 0;
  for (const std::string_view line : lines) {
    FUZZ_CHECK(inside(line, output) && output.substr(at, line.size()) == line);
    at += line.size();
    // The carriage return removed before a line feed, or at the very end.
    if (at < output.size() && output[at] == '\r' &&
        (at + 1 == output.size() || output[at + 1] == '\n')) {
      at += 1;
    }
    if (at < output.size()) {
      FUZZ_CHECK(output[at] == '\n');
      at += 1;
    }
  }
  FUZZ_CHECK(at == output.size());
  for (const std::string_view line : lines) {
    const std::string_view trimmed = keldora::trim_whitespace(line);
    FUZZ_CHECK(inside(trimmed, line));
    FUZZ_CHECK(trimmed == trimmed_forward(line));
  }
}

void check_branches(std::string_view output, std::optional<std::string_view> first) {
  const std::string decoded = keldora::decode_lossy(output);
  std::vector<std::string> names = {"main"};
  git::append_remote_branch_names(decoded, names);
  FUZZ_CHECK(names.front() == "main");
  std::vector<std::string> sorted_names = names;
  std::sort(sorted_names.begin(), sorted_names.end());
  FUZZ_CHECK(std::adjacent_find(sorted_names.begin(), sorted_names.end()) == sorted_names.end());
  for (size_t i = 1; i < names.size(); ++i) {
    FUZZ_CHECK(names[i].find("HEAD") == std::string::npos &&
               names[i].find("->") == std::string::npos);
    FUZZ_CHECK(keldora::is_valid_utf8(names[i]));
  }

  std::vector<std::string> order = names;
  git::sort_branches(order, first);
  std::vector<std::string> sorted_order = order;
  std::sort(sorted_order.begin(), sorted_order.end());
  FUZZ_CHECK(sorted_order == sorted_names);
  const auto rank = [&](const std::string& name) {
    return first && name == *first ? 0 : name == "main" || name == "master" ? 1 : 2;
  };
  for (size_t i = 1; i < order.size(); ++i) {
    const int a = rank(order[i - 1]);
    const int b = rank(order[i]);
    FUZZ_CHECK(a <= b);
    if (a == b && a == 2) FUZZ_CHECK(git::lowercase(order[i - 1]) <= git::lowercase(order[i]));
  }

  git::GitInfo info{.git_root = decoded,
                    .current_branch = order.front(),
                    .branches = order,
                    .is_dirty = !order.empty()};
  const std::string json = keldora::to_json_text(git::to_json(info));
  FUZZ_CHECK(!keldora::Json::parse(json, nullptr, false).is_discarded());
}

void check_argument(std::string_view argument) {
  const std::string lower = git::lowercase(argument);
  if (keldora::is_valid_utf8(argument)) FUZZ_CHECK(keldora::is_valid_utf8(lower));
  const std::string quoted = git::shell_escape(argument);
  FUZZ_CHECK(!quoted.empty());
  FUZZ_CHECK(read_shell_word(quoted) == std::string(argument));
  const std::string line = git::git_command_line({"checkout", std::string(argument), "--"});
  FUZZ_CHECK(line == "git checkout " + quoted + " --");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = std::min(input.find('\n'), input.size());
  const std::string_view first = input.substr(0, newline);
  const std::string_view output = input.substr(std::min(newline + 1, input.size()));
  check_lines(output);
  check_branches(output, first.empty() ? std::nullopt : std::optional<std::string_view>(first));
  check_argument(first);
  for (const std::string_view line : keldora::runner::output_lines(output)) check_argument(line);
  return 0;
}
