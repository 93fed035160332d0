#include "core/utf8_text.hpp"

#include <algorithm>

namespace tavrel::utf8 {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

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
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        return {true, 1};
    }
    std::size_t needed = 0;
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
        return {false, 1};
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (pos + length >= text.size()) {
            return {false, length};
        }
        const auto byte = static_cast<unsigned char>(text[pos + length]);
        const bool fits =
            i == 0 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!fits) {
            return {false, length};
        }
        ++length;
    }
    return {true, length};
}

}  // namespace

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

std::string first_chars(std::string_view text, std::size_t max_chars) {
    // In well-formed text every character starts with a byte that is not a
    // continuation byte (10xxxxxx); cut before the first one past the limit.
    std::size_t starts = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80 && starts++ == max_chars) {
            return std::string(text.substr(0, pos));
        }
    }
    return std::string(text);
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
    return out;
}

}  // namespace tavrel::utf8
