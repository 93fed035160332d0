#include "core/text_utils.hpp"

#include <QString>
#include <optional>

namespace tavrel {

namespace {

struct Decoded {
    char32_t code_point;
    size_t length;
};

std::optional<Decoded> decode_at(std::string_view text, size_t pos) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) return Decoded{lead, 1};
    size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, length};
}

// The start of the last character of text[0, end), if it decodes cleanly.
std::optional<std::pair<size_t, char32_t>> last_char(std::string_view text, size_t end) {
    size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    if (start == end) return std::nullopt;
    auto decoded = decode_at(text, start);
    if (!decoded || start + decoded->length != end) return std::nullopt;
    return std::pair{start, decoded->code_point};
}

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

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

std::string strip_url(std::string_view text) {
    std::string url = strip_unicode(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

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

std::string json_to_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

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
