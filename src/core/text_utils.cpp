/*
 * Handles text as UTF-8 bytes: trimming, lowercasing, validating, decoding and cutting it, and
 * turning JSON values into text or a yes or no. Most of the UTF-8 work rests on one measuring step
 * that tells whether a well-formed character starts at a position and how many bytes to move on if
 * not. Strict callers stop at the first ill-formed byte, while lossy ones put a replacement
 * character there and continue. Lowercasing is left to Qt, and the functions share no mutable
 * state.
 */
#include "core/text_utils.hpp"

#include <QString>
#include <algorithm>
#include <optional>

namespace tavrel {

namespace {

// U+FFFD takes three bytes, so lossy output can be longer than its input.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The length is set for ill-formed input too. As it is never 0, a loop that adds it to its
// position always reaches the end.
struct Sequence {
    bool well_formed = false;
    std::size_t length = 0;  // bytes of the character or of the ill-formed subpart, at least 1
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Measures the sequence starting at text[pos]. The allowed second byte
// depends on the lead byte (no overlong forms, no surrogates, nothing past
// U+10FFFF); the rest must be plain continuation bytes.
Sequence sequence_at(std::string_view text, std::size_t pos) {
    // `pos` must lie inside the text; there is no check for an empty rest.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t needed = 0;
    // Only the second byte has a range that varies. E0 80 is refused because after E0 it must be
    // at least A0, and ED A0 because after ED it may be at most 9F, which keeps surrogates out.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 1;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 2;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 3;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character and is
        // passed over alone.
        return {false, 1};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos + length >= text.size()) {
            // Text cut off inside a character: E2 82 at the end gives length 2, so both bytes
            // become one replacement.
            return {false, length};
        }
        const auto byte = static_cast<unsigned char>(text[pos + length]);
        const bool fits =
            i == 0 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!fits) {
            // The byte that does not fit is left out of the length, so it is looked at again as a
            // possible start. In E2 41 the E2 is ill-formed alone and the letter A survives.
            return {false, length};
        }
        ++length;
    }
    return {true, length};
}

struct Decoded {
    char32_t code_point;
    size_t length;
};

// The character at text[pos], when a well-formed one starts there.
std::optional<Decoded> decode_at(std::string_view text, size_t pos) {
    const Sequence sequence = sequence_at(text, pos);
    if (!sequence.well_formed) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Strips the length marker from the lead byte, indexed by sequence length. For C3 A9 the lead
    // gives 3, and 3 * 64 + 0x29 is 0xE9.
    constexpr unsigned char LEAD_BITS[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = lead & LEAD_BITS[sequence.length - 1];
    for (size_t i = 1; i < sequence.length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return Decoded{cp, sequence.length};
}

// The start of the last character of text[0, end), if it decodes cleanly.
std::optional<std::pair<size_t, char32_t>> last_char(std::string_view text, size_t end) {
    // Walks back over continuation bytes to a possible lead byte, at most four bytes, the longest
    // a character can be.
    size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    if (start == end) return std::nullopt;
    auto decoded = decode_at(text, start);
    // The character must end exactly at `end`. For "a" followed by a stray 80 the walk stops at
    // "a", whose length 1 does not reach the end, so there is no clean last character.
    if (!decoded || start + decoded->length != end) return std::nullopt;
    return std::pair{start, decoded->code_point};
}

}  // namespace

// A fixed list, independent of the locale. It takes in the separators 1C to 1F but not the
// zero-width space U+200B or the byte order mark U+FEFF.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// An ill-formed byte counts as text and ends the trimming on its side, so damaged input is kept as
// it is. Text made up of spaces gives an empty string.
std::string strip_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_at(text, begin);
        if (!decoded || !is_unicode_space(decoded->code_point)) break;
        begin += decoded->length;
    }
    size_t end = text.size();
    while (end > begin) {
        auto last = last_char(text, end);
        if (!last || !is_unicode_space(last->second)) break;
        end = last->first;
    }
    return std::string(text.substr(begin, end - begin));
}

// Spaces go first, since they would hide the slashes: " a/b// " becomes "a/b". A space in front of
// the removed slashes stays.
std::string strip_url(std::string_view text) {
    std::string url = strip_unicode(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Goes through UTF-16, so ill-formed bytes come back as replacement characters and the byte length
// may change. Offsets into the original text do not hold for the result.
std::string lower_unicode(std::string_view text) {
    QString lowered = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower();
    QByteArray bytes = lowered.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        auto decoded = decode_at(text, pos);
        if (!decoded) return false;
        pos += decoded->length;
    }
    return true;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// A string comes back without quotes and null as empty text; anything else becomes compact JSON,
// such as [1,2]. The replace handler keeps ill-formed UTF-8 inside a nested string from throwing,
// and non-ASCII characters are left unescaped.
std::string json_to_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Null, false, zero and empty strings, arrays or objects are false. The string "0" is true because
// only its length counts, and so is an array holding a single null.
bool json_truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
            return false;
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::ordered_json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

}  // namespace tavrel

namespace tavrel::utf8 {

// Well-formed text passes through unchanged. Each ill-formed stretch becomes one replacement: "a",
// E2 82, "z" gives "a", U+FFFD, "z".
std::string decode_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Sequence sequence = sequence_at(text, pos);
        if (sequence.well_formed) {
            out.append(text.substr(pos, sequence.length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        pos += sequence.length;
    }
    return out;
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    // An upper bound, as each code point takes up at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto decoded = decode_at(text, pos);
        out.push_back(decoded ? decoded->code_point : U'\uFFFD');
        // decode_at gives no length on failure, so the ill-formed stretch is measured again. This
        // yields the same number of replacements as decode_lossy.
        pos += decoded ? decoded->length : sequence_at(text, pos).length;
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    // In well-formed text every character starts with a byte that is not a
    // continuation byte (10xxxxxx); cut before the first one past the limit.
    std::size_t starts = 0;
    // For "héllo" and a limit of 2, the starts are at bytes 0, 1 and 3; the third start finds the
    // count at 2 and cuts there, keeping the three bytes of "hé". A limit of 0 cuts at the first
    // start. Characters here are code points, so a combining accent counts as one of its own.
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80 && starts++ == max_chars) {
            return std::string(text.substr(0, pos));
        }
    }
    return std::string(text);
}

// Bytes outside a to z stay as they are, including those of multi-byte characters, so UTF-8 stays
// intact and the length does not change.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return out;
}

}  // namespace tavrel::utf8
