/*
 * Trims, joins and converts text for the window; a missing member or blank text comes back as an
 * empty string, not as an error.
 */
#include "app/text_utils.hpp"

namespace tavrel::app {

namespace {

constexpr std::string_view WHITE_SPACE = " \t\n\r\f\v";

}  // namespace

std::string strip(std::string_view text) {
    const auto first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(WHITE_SPACE);
    // For "  ab " first is 2 and last is 3, so 2 characters are kept.
    return std::string(text.substr(first, last - first + 1));
}

std::string strip_url(std::string_view text) {
    std::string url = strip(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

std::string json_text(const nlohmann::ordered_json& record, const std::string& key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end()) return {};
    const auto& value = *it;
    if (value.is_string()) return value.get<std::string>();
    // Strings have returned already, so the text "0" survives while the number 0, 0.0, [] and {}
    // give empty text; true reaches dump() and gives "true".
    if (value.is_null() || value == false || value == 0 || value.empty()) return {};
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    return value.dump();
}

std::filesystem::path to_path(const QString& text) {
    // Going through char8_t keeps the path from being read in the platform's narrow encoding.
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), utf8.size()));
}

}  // namespace tavrel::app
