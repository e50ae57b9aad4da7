#pragma once
// Quoting of one argument for a POSIX shell, so that a git argument (a branch name typed by the
// user) reaches git as exactly one word, never as shell syntax.
#include <string>
#include <string_view>

namespace keldora::git {

// "" → '' ; letters, digits (Unicode) and - . / _ only → unchanged; anything else → the text in
// apostrophes, each apostrophe inside written as '\''.
[[nodiscard]] std::string shell_escape(std::string_view text);

}  // namespace keldora::git
