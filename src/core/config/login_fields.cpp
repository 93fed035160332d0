/*
 * Judges the two login values after stripping white space at both ends, and returns the operator's
 * messages instead of throwing.
 */
#include "core/config/login_fields.hpp"

#include <fmt/format.h>

#include "core/text_utils.hpp"

namespace tavrel {

namespace {

constexpr const char* LEADING_DASH_MESSAGE = "'{}' must not begin with \"-\".";
constexpr const char* SPACE_OR_CONTROL_MESSAGE =
    "'{}' must not contain spaces or control characters.";

// Goes by code points, not bytes: the UTF-8 form of "À" ends in byte 0x80, which a byte test would
// take for a control character.
bool has_space_or_control(std::string_view text) {
    for (const char32_t c : utf8::code_points(text)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> login_field_problem(std::string_view field, std::string_view value) {
    const std::string used = strip_unicode(value);
    // Must come before front(), which is undefined on an empty string.
    if (used.empty()) return std::nullopt;
    if (used.front() == '-') return fmt::format(LEADING_DASH_MESSAGE, field);
    // Only inner white space is left by now: " root " passes, "ro ot" is refused.
    if (has_space_or_control(used)) return fmt::format(SPACE_OR_CONTROL_MESSAGE, field);
    return std::nullopt;
}

std::vector<std::string> validate_login_fields(const nlohmann::ordered_json& record) {
    std::vector<std::string> messages;
    if (!record.is_object()) return messages;
    for (const char* field : {"remote_ip", "ssh_username"}) {
        const auto member = record.find(field);
        if (member == record.end() || !member->is_string()) continue;
        if (auto problem = login_field_problem(field, member->get_ref<const std::string&>())) {
            messages.push_back(std::move(*problem));
        }
    }
    return messages;
}

}  // namespace tavrel
