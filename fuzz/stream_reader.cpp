// The output line splitter: any bytes a child writes, through a real pipe, into stream_reader,
// which cuts lines at "\n", repairs invalid UTF-8 and splits lines longer than 64 KiB into
// pieces. The first input byte says whether the sink gives up after a few lines; the rest
// describes the stream as records, so that a small input can make lines far longer than 64 KiB:
//   [repeat][length][bytes]  the bytes (1 to 32 of them) once, or up to 63001 times for
//                            repeat >= 0xF8; the stream stops at 160 KiB (past two reads).
// A long stream costs tens of milliseconds under the sanitizers, so only one input in 64 (by a
// hash of the input, so that a finding reproduces) may grow past 8 KiB.
//
// Properties: the lines come out in order, each valid UTF-8; one line's pieces put together are
// the line decoded (the bytes where they were valid, U+FFFD where not), so no byte is lost,
// added or moved between lines; a piece holds at most 64 KiB of the line's bytes, and is empty
// only for an empty line; a sink that gives up gets no further line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"
#include "runner/stream_reader.hpp"

namespace {

using keldora::UniqueFd;
using keldora::runner::kMaxLineBytes;

// Room for lines of several pieces; more only slows each run (every line is a few allocations).
constexpr size_t kMaxStream = size_t{160} << 10;
constexpr size_t kShortStream = size_t{8} << 10;
constexpr size_t kLongEvery = 64;

std::string expand(std::string_view input, size_t limit) {
  std::string stream;
  while (input.size() >= 2 && stream.size() < limit) {
    const auto repeat_code = static_cast<unsigned char>(input[0]);
    const size_t length = static_cast<unsigned char>(input[1]) % 32 + 1;
    input.remove_prefix(2);
    const std::string_view bytes = input.substr(0, length);
    input.remove_prefix(bytes.size());
    const size_t repeat = repeat_code < 0xF8 ? 1 : 1 + size_t{repeat_code - 0xF8u} * 9000;
    for (size_t i = 0; i < repeat && stream.size() < limit; ++i) stream += bytes;
  }
  return stream;
}

// The lines the reader must produce, before decoding.
std::vector<std::string_view> lines_of(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(stream);  // the last line, unterminated: kept as it is
      break;
    }
    std::string_view line = stream.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    stream.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const size_t give_up_after = data[0] < 16 ? data[0] + 1u : SIZE_MAX;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const bool long_stream = std::hash<std::string_view>{}(whole) % kLongEvery == 0;
  std::string stream = expand(whole.substr(1), long_stream ? kMaxStream : kShortStream);

  int ends[2];
  FUZZ_CHECK(::pipe2(ends, O_CLOEXEC) == 0);
  UniqueFd read_end(ends[0]);
  {
    // All of it fits the pipe, so one thread writes it and then reads it back.
    UniqueFd write_end(ends[1]);
    const int capacity = ::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(kMaxStream));
    if (capacity <= 0) return 0;
    if (stream.size() > static_cast<size_t>(capacity)) stream.resize(capacity);
    FUZZ_CHECK(::write(write_end.get(), stream.data(), stream.size()) ==
               static_cast<ssize_t>(stream.size()));
  }

  std::vector<std::string> pieces;
  keldora::runner::stream_reader(std::move(read_end), [&](std::string_view piece) {
    FUZZ_CHECK(pieces.size() < give_up_after);
    pieces.emplace_back(piece);
    return pieces.size() < give_up_after;
  });

  const std::vector<std::string_view> lines = lines_of(stream);
  const bool gave_up = pieces.size() >= give_up_after;
  size_t next = 0;
  size_t line = 0;
  for (; line < lines.size() && next < pieces.size(); ++line) {
    const bool valid = keldora::is_valid_utf8(lines[line]);
    const std::string decoded =
        valid ? std::string(lines[line]) : keldora::decode_lossy(lines[line]);
    std::string joined;
    do {
      const std::string& piece = pieces[next++];
      FUZZ_CHECK(keldora::is_valid_utf8(piece));
      FUZZ_CHECK(piece.empty() == decoded.empty());
      // At most 64 KiB of the line's bytes; a byte repaired to U+FFFD takes three.
      FUZZ_CHECK(piece.size() <= (valid ? kMaxLineBytes : 3 * kMaxLineBytes));
      joined += piece;
    } while (joined.size() < decoded.size() && next < pieces.size());
    if (joined.size() < decoded.size()) {
      // Only a sink that gave up may miss the rest of a line.
      FUZZ_CHECK(gave_up && decoded.starts_with(joined));
      ++line;
      break;
    }
    FUZZ_CHECK(joined == decoded);
  }
  // Nothing beyond the lines, and every line unless the sink gave up.
  FUZZ_CHECK(next == pieces.size());
  if (!gave_up) FUZZ_CHECK(line == lines.size());
  return 0;
}
