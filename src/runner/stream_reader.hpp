#pragma once
// Reading a child's output pipe line by line. A line ends at "\n" (removed, with one "\r" before
// it); a "\r" elsewhere stays. Bytes after the last "\n" at end of file are one last line. Each
// line is decoded lossily (every invalid UTF-8 sequence becomes U+FFFD), so one stray Latin-1
// byte neither ends the stream nor leaves the child writing into a closed pipe.
#include <functional>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace keldora::runner {

// Called once per line, in output order, before the next line is read. The view is valid only
// for the call.
using LineSink = std::function<void(std::string_view line)>;

// Reads `pipe` to end of file (or the first read error) and closes it. When `cancel_fd` is a
// descriptor, the reader also stops as soon as it becomes readable, dropping what is unread.
// Runs on the calling thread; each stream gets a thread of its own.
void stream_reader(UniqueFd pipe, const LineSink& sink, int cancel_fd = -1);

}  // namespace keldora::runner
