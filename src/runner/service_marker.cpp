/*
 * Builds the marker text for a service's processes and reads it back. new_marker_owner fixes the
 * first two parts, service_marker appends the two ids, and parse_marker splits the result at its
 * slashes. instance_alive compares the pid and start time in the instance part with the process
 * that has that pid now.
 */
#include "runner/service_marker.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <system_error>

#include "lib/uuid.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

// FNV-1a: stable across builds and versions, unlike std::hash.
uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::string data_dir_tag(const std::filesystem::path& data_dir) {
  std::error_code error;
  // Resolves symbolic links and dot parts even when the end of the path does not exist yet, so
  // different spellings of one directory give one tag.
  std::filesystem::path absolute = std::filesystem::weakly_canonical(data_dir, error);
  if (error) absolute = std::filesystem::absolute(data_dir, error).lexically_normal();
  return fmt::format("{:016x}", fnv1a(absolute.string()));
}

MarkerOwner new_marker_owner(const std::filesystem::path& data_dir) {
  const pid_t self = ::getpid();
  return {.data_dir_tag = data_dir_tag(data_dir),
          .instance = fmt::format("{}-{}-{}", self, process_start_time(self).value_or(0),
                                  uuid_v4_simple().substr(0, 12))};
}

std::string service_marker(const MarkerOwner& owner, std::string_view project_id,
                           std::string_view service_id) {
  return fmt::format("{}/{}/{}/{}", owner.data_dir_tag, owner.instance, project_id, service_id);
}

std::optional<MarkerFields> parse_marker(std::string_view marker) {
  MarkerFields fields;
  std::string_view* const parts[] = {&fields.data_dir_tag, &fields.instance, &fields.project_id};
  for (auto* part : parts) {
    const size_t slash = marker.find('/');
    // An empty part or a missing slash rejects the marker; only the service id may hold slashes,
    // so a/b/c/d/e gives d/e. The fields view into the caller's text, which must outlive them.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    *part = marker.substr(0, slash);
    marker.remove_prefix(slash + 1);
  }
  if (marker.empty()) return std::nullopt;
  fields.service_id = marker;
  return fields;
}

bool instance_alive(std::string_view instance) {
  const size_t first = instance.find('-');
  // Without a first dash the search starts at npos and finds nothing, so one check covers both
  // dashes.
  const size_t second = instance.find('-', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos) return false;
  pid_t pid = 0;
  unsigned long long start = 0;
  const std::string_view pid_text = instance.substr(0, first);
  const std::string_view start_text = instance.substr(first + 1, second - first - 1);
  if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec != std::errc() ||
      std::from_chars(start_text.data(), start_text.data() + start_text.size(), start).ec !=
          std::errc()) {
    return false;
  }
  // A killed instance its parent has not reaped yet is gone: it runs nothing any more.
  const auto now = process_start_time(pid, /*live_only=*/true);
  // A pid reused by a later process shows another start time.
  return now && *now == start;
}

}  // namespace keldora::runner
