#include "runner/stream_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "lib/utf8.hpp"
#include "runner/line_text.hpp"

namespace keldora::runner {
namespace {

// Large reads keep a chatty service at a few thousand system calls per second.
constexpr size_t kReadSize = 64 * 1024;

bool deliver(std::string_view line, const LineSink& sink) {
  if (is_ascii(line) || is_valid_utf8(line)) return sink(line);
  return sink(decode_lossy(line));
}

// Where a piece of at most kMaxLineBytes may end: never inside a UTF-8 sequence, so that a long
// line of valid text stays valid in every piece.
size_t piece_end(std::string_view text) {
  if (text.size() <= kMaxLineBytes) return text.size();
  size_t end = kMaxLineBytes;
  // Back off over at most three continuation bytes; beyond that it is not text anyway.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? kMaxLineBytes : end;
}

// Emits `line` in pieces of at most kMaxLineBytes. False when the sink gave up.
bool deliver_pieces(std::string_view line, const LineSink& sink) {
  while (line.size() > kMaxLineBytes) {
    const size_t end = piece_end(line);
    if (!deliver(line.substr(0, end), sink)) return false;
    line.remove_prefix(end);
  }
  return deliver(line, sink);
}

// False at end of file, on a read error or on cancellation.
bool wait_readable(int fd, int cancel_fd) {
  if (cancel_fd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return true;  // let the read decide
  }
  return fds[1].revents == 0;
}

}  // namespace

void stream_reader(UniqueFd pipe, const LineSink& sink, int cancel_fd, const ReadDone& read_done) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::string partial;  // a line that began in an earlier read; never more than a cap and a read
  bool sent_pieces = false;  // pieces of the line in `partial` went out already
  for (;;) {
    if (read_done && !read_done()) return;
    if (!wait_readable(pipe.get(), cancel_fd)) return;
    const ssize_t n = ::read(pipe.get(), buffer.get(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* cursor = buffer.get();
    const char* const end = cursor + n;
    while (cursor < end) {
      const auto* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
      if (newline == nullptr) {
        partial.append(cursor, end);
        // A progress bar redrawn with "\r" for hours, or binary output, never ends a line: what
        // has piled up goes out in full pieces, and only the rest waits for more.
        if (partial.size() > kMaxLineBytes) {
          std::string_view pending = partial;
          while (pending.size() > kMaxLineBytes) {
            const size_t cut = piece_end(pending);
            if (!deliver(pending.substr(0, cut), sink)) return;
            pending.remove_prefix(cut);
          }
          partial.erase(0, partial.size() - pending.size());
          sent_pieces = true;
        }
        break;
      }
      std::string_view line;
      if (partial.empty()) {
        line = std::string_view(cursor, newline);
      } else {
        partial.append(cursor, newline);
        line = partial;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      // When a cut left only the "\r" of the line's "\r\n", the line has gone out in full: the
      // "\r" is no empty line of its own.
      const bool rest_is_ending = sent_pieces && line.empty();
      if (!rest_is_ending && !deliver_pieces(line, sink)) return;
      partial.clear();
      sent_pieces = false;
      cursor = newline + 1;
    }
  }
  if (!partial.empty() && !deliver_pieces(partial, sink)) return;
  if (read_done) (void)read_done();
}

}  // namespace keldora::runner
