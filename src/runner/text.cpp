/*
 * Splits text into views of its lines without copying any bytes, so the results stay usable only
 * as long as the buffer behind the argument does.
 */
#include "runner/text.hpp"

namespace keldora::runner {

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

}  // namespace keldora::runner
