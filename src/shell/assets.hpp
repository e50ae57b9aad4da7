#pragma once
// Files built into the executable: the page (ui/dist, or the placeholder page when the page has
// not been built) and the shell's own files (bridge scripts, window icons). The bytes live in
// read-only data, placed there by the assembler (see embed_assets.cmake); nothing is copied.
#include <optional>
#include <span>
#include <string_view>

namespace keldora::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-3f2a.js"
  std::string_view data;
};

// Generated tables.
[[nodiscard]] std::span<const EmbeddedFile> page_files();
[[nodiscard]] std::span<const EmbeddedFile> shell_files();
// True when the page tables hold the placeholder page (ui/dist was not built).
[[nodiscard]] bool page_is_placeholder();

struct Asset {
  std::string_view path;
  std::string_view data;
  std::string_view content_type;
};

// Resolves the path of a request URL (query and fragment ignored, percent-escapes decoded, "/"
// meaning "/index.html") against `files`. Only exact table entries match, so ".." or other
// tricks cannot reach anything outside the table.
[[nodiscard]] std::optional<Asset> find_asset(std::span<const EmbeddedFile> files,
                                              std::string_view url_path);

// A shell file by its path ("/bridge-desktop.js"); empty when absent.
[[nodiscard]] std::string_view shell_file(std::string_view path);

}  // namespace keldora::shell
