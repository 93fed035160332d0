#include "core/mhl/ignore_rules.hpp"

namespace tavrel::mhl {

namespace {

std::vector<std::string_view> split_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// A "[...]" class at the start of `pattern` against `c`; `length` learns
// how much of the pattern it took, 0 when it is not a closed class.
bool class_match(std::string_view pattern, char c, std::size_t& length) {
    std::size_t i = 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    bool matched = false;
    bool first = true;
    for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            if (pattern[i] <= c && c <= pattern[i + 2]) matched = true;
            i += 2;
        } else if (pattern[i] == c) {
            matched = true;
        }
    }
    if (i >= pattern.size()) {
        length = 0;
        return false;
    }
    length = i + 1;
    return matched != negated;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.starts_with("**")) {
        std::string_view rest = pattern.substr(2);
        // "**/" also matches no folder at all.
        if (rest.starts_with('/') && wildcard_match(rest.substr(1), text)) return true;
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (wildcard_match(rest, text.substr(i))) return true;
        }
        return false;
    }
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
            if (i < text.size() && text[i] == '/') break;
        }
        return false;
    }
    if (text.empty()) return false;
    if (pattern.front() == '?') {
        return text.front() != '/' && wildcard_match(pattern.substr(1), text.substr(1));
    }
    if (pattern.front() == '[') {
        std::size_t length = 0;
        const bool matched = class_match(pattern, text.front(), length);
        if (length > 0) {
            return matched && text.front() != '/' &&
                   wildcard_match(pattern.substr(length), text.substr(1));
        }
    }
    if (pattern.front() == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
    return pattern.front() == text.front() && wildcard_match(pattern.substr(1), text.substr(1));
}

std::vector<std::string> transfer_ignore_patterns() {
    return {".DS_Store",
            "ascmhl",
            "ascmhl/",
            ".*",
            "Thumbs.db",
            "desktop.ini",
            "$RECYCLE.BIN/",
            "System Volume Information/",
            std::string(OFFLOAD_REPORT_PATTERN)};
}

IgnoreRules::IgnoreRules(std::vector<std::string> patterns) : _patterns(std::move(patterns)) {}

bool IgnoreRules::ignores(std::string_view relative_path) const {
    const std::vector<std::string_view> parts = split_parts(relative_path);
    for (std::string_view pattern : _patterns) {
        if (pattern.empty() || pattern.starts_with('#') || pattern.starts_with('!')) continue;
        const bool folders_only = pattern.ends_with('/');
        if (folders_only) pattern.remove_suffix(1);
        // The last part is the file itself, which a folder pattern misses.
        const std::size_t candidates = folders_only ? parts.size() - 1 : parts.size();
        if (pattern.find('/') == std::string_view::npos) {
            for (std::size_t i = 0; i < candidates && i < parts.size(); ++i) {
                if (wildcard_match(pattern, parts[i])) return true;
            }
            continue;
        }
        if (pattern.starts_with('/')) pattern.remove_prefix(1);
        // Anchored: the pattern names the file or one of its folders.
        std::string prefix;
        for (std::size_t i = 0; i < candidates && i < parts.size(); ++i) {
            if (i > 0) prefix += '/';
            prefix += parts[i];
            if (wildcard_match(pattern, prefix)) return true;
        }
    }
    return false;
}

}  // namespace tavrel::mhl
