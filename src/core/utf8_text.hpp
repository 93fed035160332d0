#pragma once

// Text that comes from outside (server replies, file names) made safe to
// send and to log. Lengths are counted in characters (Unicode code points),
// never in bytes, and text is never cut inside a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::utf8 {

// The text with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the usual decoder rule, so a
// truncated three-byte character gives one replacement, not three).
std::string decode_lossy(std::string_view text);

// The first max_chars characters of well-formed text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// ASCII letters upper-cased; every other byte kept.
std::string ascii_upper(std::string_view text);

}  // namespace tavrel::utf8
