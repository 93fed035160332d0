#include "core/utf8_text.hpp"

#include <algorithm>
#include <optional>

namespace tavrel::utf8 {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Decoded {
    std::optional<char32_t> code_point;  // absent for an ill-formed subpart
    std::size_t length = 0;              // bytes consumed, at least 1
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Decodes the sequence starting at text[pos]. The allowed second byte
// depends on the lead byte (no overlong forms, no surrogates, nothing past
// U+10FFFF); the rest must be plain continuation bytes.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t needed = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 1;
        value = lead & 0x1F;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos + length >= text.size()) {
            return {std::nullopt, length};
        }
        const auto byte = static_cast<unsigned char>(text[pos + length]);
        const bool fits =
            i == 0 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!fits) {
            return {std::nullopt, length};
        }
        value = (value << 6) | (byte & 0x3F);
        ++length;
    }
    return {value, length};
}

// White space as Unicode's White_Space property has it, plus the four
// ASCII separators 0x1C..0x1F that common string libraries also strip.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        if (decoded.code_point) {
            out.append(text.substr(pos, decoded.length));
        } else {
            out.append(REPLACEMENT_CHARACTER);
        }
        pos += decoded.length;
    }
    return out;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = decode_at(text, begin);
        if (!decoded.code_point || !is_white_space(*decoded.code_point)) {
            break;
        }
        begin += decoded.length;
    }
    // Scanning forward keeps every decode aligned on character starts; the
    // end is just after the last character that is not white space.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const Decoded decoded = decode_at(text, pos);
        pos += decoded.length;
        if (!decoded.code_point || !is_white_space(*decoded.code_point)) {
            end = pos;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        pos += decode_at(text, pos).length;
    }
    return std::string(text.substr(0, pos));
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
}

}  // namespace tavrel::utf8
