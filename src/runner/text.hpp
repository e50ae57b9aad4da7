#pragma once
// Text helpers shared by the runner, one-off commands and git: captured output splits into lines
// as `stream_reader` splits a stream. Keys and header lines are trimmed by the core's one
// Unicode-aware trim, so that a pasted no-break space does not make a second key for one
// service. Pure functions; any thread.
#include <string_view>
#include <vector>

#include "lib/utf8.hpp"

namespace keldora::runner {

using keldora::trim_whitespace;

// The pieces between line feeds, each without one trailing carriage return. A final line feed
// does not start another (empty) line.
[[nodiscard]] std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace keldora::runner
