/*
 * Reads git-style wildcard patterns into token lists and decides whether a relative path is left
 * out. `IgnoreRules` sorts each pattern into a name rule, tried on single parts of the path, or an
 * anchored rule, tried on the joined path. `Wildcard` keeps a set of places while it reads the
 * text: place i set means the tokens before i have matched what was read, and the one extra place
 * at the back means the whole pattern has. Both match methods open place 0, call `_close`, then
 * take one `_advance` and a swap per character.
 */
#include "core/mhl/ignore_rules.hpp"

#include <algorithm>

namespace tavrel::mhl {

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The parts are views into `path`, whose
// text must outlive them.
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

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// A "[...]" class at the start of `pattern`: its members and how much of
// the pattern it takes, 0 when it is not closed (then "[" is itself).
std::size_t read_class(std::string_view pattern, std::bitset<256>& members) {
    std::size_t i = 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    // A "]" in first position is a member, not the end: "[]a]" holds "]" and "a".
    bool first = true;
    for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
        // A "-" just before the closing "]" is a plain member, so "[a-]" holds "a" and "-". A
        // range written backwards adds nothing.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            for (unsigned c = byte(pattern[i]); c <= byte(pattern[i + 2]); ++c) members.set(c);
            i += 2;
        } else {
            members.set(byte(pattern[i]));
        }
    }
    if (i >= pattern.size()) return 0;
    if (negated) members.flip();
    // A class stays within one name.
    members.reset(byte('/'));
    return i + 1;
}

}  // namespace

Wildcard::Wildcard(std::string_view pattern) {
    while (!pattern.empty()) {
        Token token;
        std::size_t length = 1;
        if (pattern.starts_with("**/")) {
            // Any folders, none included.
            _tokens.push_back(Token{Kind::SkipGroup, 0, {}});
            _tokens.push_back(Token{Kind::AnyDepth, 0, {}});
            token.literal = '/';
            length = 3;
        } else if (pattern.starts_with("**")) {
            token.kind = Kind::AnyDepth;
            length = 2;
        } else if (pattern.front() == '*') {
            token.kind = Kind::Star;
        } else if (pattern.front() == '?') {
            token.kind = Kind::AnyChar;
        } else if (pattern.front() == '[' && (length = read_class(pattern, token.members)) > 0) {
            token.kind = Kind::Class;
        } else if (pattern.front() == '\\' && pattern.size() > 1) {
            token.literal = pattern[1];
            length = 2;
        } else {
            token.literal = pattern.front();
            // An unclosed class has left `length` at 0. Without this reset the pattern would not
            // shrink and the loop would not end.
            length = 1;
        }
        _tokens.push_back(token);
        pattern.remove_prefix(length);
    }
}

// One pass upwards is enough, because a place only opens later ones, which the loop still reaches.
// The jump of three stays in range since the constructor pushes the whole group together.
void Wildcard::_close(std::vector<char>& places) const {
    for (std::size_t i = 0; i < _tokens.size(); ++i) {
        if (!places[i]) continue;
        const Kind kind = _tokens[i].kind;
        if (kind == Kind::Star || kind == Kind::AnyDepth || kind == Kind::SkipGroup)
            places[i + 1] = 1;
        if (kind == Kind::SkipGroup) places[i + 3] = 1;
    }
}

// `next` must be another vector than `places`, of the same size. A star only keeps its own place
// here; leaving it is the work of `_close`. A false result means no place is left, so no further
// text can match.
bool Wildcard::_advance(const std::vector<char>& places, char c, std::vector<char>& next,
                        std::size_t* steps) const {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < _tokens.size(); ++i) {
        if (!places[i]) continue;
        if (steps != nullptr) ++*steps;
        const Token& token = _tokens[i];
        bool stay = false;
        bool on = false;
        switch (token.kind) {
            case Kind::Literal:
                on = c == token.literal;
                break;
            case Kind::AnyChar:
                on = c != '/';
                break;
            case Kind::Class:
                on = token.members.test(byte(c));
                break;
            case Kind::Star:
                stay = c != '/';
                break;
            case Kind::AnyDepth:
                stay = true;
                break;
            case Kind::SkipGroup:
                break;
        }
        if (stay) next[i] = 1;
        if (on) next[i + 1] = 1;
        any = any || stay || on;
    }
    _close(next);
    return any;
}

// For "a*b" against "axb" the open places go from 0 to 1,2 after "a", stay 1,2 after "x", and
// become 1,2,3 after "b". Place 3 is the back, so it matches.
bool Wildcard::matches(std::string_view text, std::size_t* steps) const {
    std::vector<char> places(_tokens.size() + 1, 0);
    std::vector<char> next(places.size(), 0);
    places[0] = 1;
    _close(places);
    for (const char c : text) {
        if (!_advance(places, c, next, steps)) return false;
        places.swap(next);
    }
    return places.back() != 0;
}

bool Wildcard::matches_a_folder_of(std::string_view text, bool whole_text) const {
    std::vector<char> places(_tokens.size() + 1, 0);
    std::vector<char> next(places.size(), 0);
    places[0] = 1;
    _close(places);
    for (const char c : text) {
        // Tested before the "/" is read, while the places still describe the text in front of it:
        // "a/b" matches "a/b/c.mov" at the second slash.
        if (c == '/' && places.back()) return true;
        if (!_advance(places, c, next, nullptr)) return false;
        places.swap(next);
    }
    return whole_text && places.back();
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
    return Wildcard(pattern).matches(text);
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

IgnoreRules::IgnoreRules(std::vector<std::string> patterns) {
    for (std::string_view pattern : patterns) {
        // Patterns starting with "!" are dropped, not applied as exceptions.
        if (pattern.empty() || pattern.starts_with('#') || pattern.starts_with('!')) continue;
        const bool folders_only = pattern.ends_with('/');
        if (folders_only) pattern.remove_suffix(1);
        // The order matters: the trailing "/" is already gone, so "ascmhl/" stays a name rule,
        // while the leading one is still there, so "/a" counts as anchored.
        const bool anchored = pattern.find('/') != std::string_view::npos;
        if (pattern.starts_with('/')) pattern.remove_prefix(1);
        _rules.push_back(Rule{Wildcard(pattern), folders_only, anchored});
    }
}

bool IgnoreRules::ignores(std::string_view relative_path) const {
    const std::vector<std::string_view> parts = split_parts(relative_path);
    if (parts.empty()) return false;
    std::string joined;
    for (const std::string_view part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    for (const Rule& rule : _rules) {
        // The last part is the file itself, which a folder pattern misses.
        if (rule.anchored) {
            if (rule.wildcard.matches_a_folder_of(joined, !rule.folders_only)) return true;
            continue;
        }
        // For "ascmhl/x.mhl" a folder rule tries only "ascmhl". The subtraction cannot wrap,
        // because an empty list of parts has returned above.
        const std::size_t candidates = rule.folders_only ? parts.size() - 1 : parts.size();
        for (std::size_t i = 0; i < candidates; ++i) {
            if (rule.wildcard.matches(parts[i])) return true;
        }
    }
    return false;
}

}  // namespace tavrel::mhl
