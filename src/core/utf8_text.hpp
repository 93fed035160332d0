#pragma once

// UTF-8 text helpers. Lengths that operators and servers see are counted in
// characters (Unicode code points), never in bytes, and text is never cut
// inside a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::utf8 {

// The text with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the usual decoder rule).
std::string decode_lossy(std::string_view text);

// The text without Unicode white space at both ends (line breaks, no-break
// space, ideographic space and the like included).
std::string trim(std::string_view text);

// The first max_chars characters of well-formed text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// ASCII letters changed case; every other byte kept.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace tavrel::utf8
