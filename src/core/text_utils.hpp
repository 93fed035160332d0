#pragma once

// Text rules shared by the configuration, the engine and the reporting
// client. All text is UTF-8.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrel {

// True for the characters that count as white space at the ends of a
// setting: ASCII blanks and line breaks, the file/group/record/unit
// separators, NEL, no-break spaces and the Unicode space separators.
bool is_unicode_space(char32_t c);

// Removes white space (as above) at both ends. Bytes that are not valid
// UTF-8 end the stripping, so such text is never cut inside a character.
std::string strip_unicode(std::string_view text);

// strip_unicode, then every "/" at the end: the form URLs are stored in.
std::string strip_url(std::string_view text);

// Full Unicode lower-casing ("İ" becomes "i" and a combining dot).
std::string lower_unicode(std::string_view text);

bool is_valid_utf8(std::string_view text);
bool is_ascii(std::string_view text);

// A JSON value as the text the operator sees: text unchanged, null as empty
// text, anything else as its compact JSON form.
std::string json_to_text(const nlohmann::ordered_json& value);

// False for null, false, 0, empty text, empty list and empty object.
bool json_truthy(const nlohmann::ordered_json& value);

}  // namespace tavrel

// Text that comes from outside (server replies, file names) made safe to
// send and to log. Lengths are counted in characters (Unicode code points),
// never in bytes, and text is never cut inside a character.
namespace tavrel::utf8 {

// The text with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (the usual decoder rule, so a
// truncated three-byte character gives one replacement, not three).
std::string decode_lossy(std::string_view text);

// The characters of the text; each ill-formed subpart reads as U+FFFD, as
// decode_lossy replaces it.
std::u32string code_points(std::string_view text);

// The first max_chars characters of well-formed text.
std::string first_chars(std::string_view text, std::size_t max_chars);

// ASCII letters upper-cased; every other byte kept.
std::string ascii_upper(std::string_view text);

}  // namespace tavrel::utf8
