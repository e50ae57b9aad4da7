/*
 * Keeps log text in files named by segment id, written at explicit offsets and read back by byte
 * range. A writer creates a segment, then passes its OpenSegment to each write, which reopens the
 * file when the descriptor is closed. Creating and writing throw on failure, while removal ignores
 * errors and reading returns nullopt.
 */
#include "db/log_segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace keldora::db {
namespace {

constexpr size_t kOpenFilesKept = 16;

std::filesystem::path segment_file(const std::filesystem::path& directory, int64_t id) {
  return directory / (std::to_string(id) + ".log");
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The id of a file named `<id>.log`, else nullopt.
std::optional<int64_t> segment_id(const std::string& name) {
  constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  int64_t id = 0;
  const char* end = name.data() + name.size() - kSuffix.size();
  const auto [stop, error] = std::from_chars(name.data(), end, id);
  // The number must fill the whole stem: "12.log" gives 12, while "12a.log" stops at the "a" and
  // is refused.
  if (error != std::errc() || stop != end) return std::nullopt;
  return id;
}

}  // namespace

std::filesystem::path log_segments_directory(const std::filesystem::path& db_file) {
  return db_file.parent_path() / "logs";
}

OpenSegment create_segment(const std::filesystem::path& directory, int64_t id) {
  // The lines may hold whatever a service printed, secrets included: only this user reads them.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw_errno("cannot create " + directory.string());
  }
  const std::filesystem::path path = segment_file(directory, id);
  // O_NOFOLLOW fails on a symlink in the file's place, so O_TRUNC cannot empty the link's target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw_errno("cannot create " + path.string());
  return OpenSegment{.id = id, .size = 0, .fd = UniqueFd(fd)};
}

// Leaves `segment.size` unchanged and the descriptor open; accounting and closing are up to the
// caller.
void write_to_segment(const std::filesystem::path& directory, OpenSegment& segment, uint64_t offset,
                      std::string_view text) {
  if (!segment.fd) {
    const std::filesystem::path path = segment_file(directory, segment.id);
    // Without O_CREAT a removed file is an error, not a new file with a hole before `offset`.
    segment.fd.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!segment.fd) throw_errno("cannot open " + path.string());
  }
  while (!text.empty()) {
    const ssize_t n =
        ::pwrite(segment.fd.get(), text.data(), text.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write log segment " + std::to_string(segment.id));
    }
    // A write may be partial: if 4 of 10 bytes go in at offset 100, the next round writes 6 at
    // 104.
    offset += static_cast<uint64_t>(n);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void remove_segment_files(const std::filesystem::path& directory, const std::set<int64_t>& ids) {
  for (const int64_t id : ids) ::unlink(segment_file(directory, id).c_str());
}

void remove_orphan_segment_files(const std::filesystem::path& directory,
                                 const std::set<int64_t>& known, int64_t highest) {
  // With the error_code overloads a missing directory just ends the loop instead of throwing.
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const auto id = segment_id(it->path().filename().string());
    if (id && *id <= highest && !known.contains(*id)) ::unlink(it->path().c_str());
  }
}

std::optional<std::string_view> SegmentTexts::read(int64_t id, int64_t offset, int64_t bytes) {
  if (offset < 0 || bytes < 0) return std::nullopt;
  auto file = files_.find(id);
  if (file == files_.end()) {
    // The map is ordered by id, so the file dropped is the one with the lowest id, not the least
    // recently used.
    if (files_.size() >= kOpenFilesKept) files_.erase(files_.begin());
    const int fd = ::open(segment_file(directory_, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    file = files_.emplace(id, UniqueFd(fd)).first;
  }
  buffer_.resize(static_cast<size_t>(bytes));
  size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::pread(file->second.get(), buffer_.data() + done, buffer_.size() - done,
                              static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before the range does; the part already read is discarded, so
    // callers never get a shortened text.
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return std::string_view(buffer_);
}

}  // namespace keldora::db
