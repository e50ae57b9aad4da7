#pragma once
// Reading a child's output pipe line by line. A line ends at "\n" (removed, with one "\r" before
// it); a "\r" elsewhere stays. Bytes after the last "\n" at end of file are one last line. Each
// line is decoded lossily (every invalid UTF-8 sequence becomes U+FFFD), so one stray Latin-1
// byte neither ends the stream nor leaves the child writing into a closed pipe. A line longer
// than kMaxLineBytes goes out in pieces of at most that size, cut between UTF-8 characters, so a
// reader holds at most about two reads whatever the child writes.
#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace keldora::runner {

inline constexpr size_t kMaxLineBytes = 64 * 1024;

// Called once per line, in output order, before the next line is read. The view is valid only
// for the call. Returning false ends the reader at once (whoever consumes the lines gave up).
using LineSink = std::function<bool(std::string_view line)>;

// Called after the lines of each read went to the LineSink, before the reader waits for more
// (and once at the end): a sink that gathers lines sends them on here. False ends the reader.
using ReadDone = std::function<bool()>;

// Reads `pipe` to end of file (or the first read error, or the sink giving up) and closes it. When
// `cancel_fd` is a descriptor, the reader also stops as soon as it becomes readable, dropping what
// is unread. Runs on the calling thread; each stream gets a thread of its own.
void stream_reader(UniqueFd pipe, const LineSink& sink, int cancel_fd = -1,
                   const ReadDone& read_done = {});

}  // namespace keldora::runner
