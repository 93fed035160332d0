#pragma once

// The ignore patterns of an ASC MHL generation: the git-style wildcard
// patterns naming what a generation leaves out. A pattern without a "/"
// (a trailing one aside) matches a name at any depth, and everything below
// a folder it matches; a pattern with one matches the path from the
// history's folder on. "*" and "?" stay within one name, "**" crosses
// folders, "[...]" is a class; a trailing "/" matches folders only.

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::mhl {

// Tavrel's offload reports, written beside a card's files after its copy.
// Not anchored with a leading "/": the ASC's reference verifier matches
// patterns against absolute paths, where an anchored one never matches, and
// would call every report a new file and fail the whole folder. A card file
// of this name deeper down is left out too, as the verifier would leave it.
inline constexpr std::string_view OFFLOAD_REPORT_PATTERN = "tavrel_report_*.html";

// What Tavrel leaves out of a copy, as patterns: the history's own folder,
// the names the engine never copies from a card (hidden names, which also
// covers the temporary names of files being written, and the system names
// of Windows), and its own reports.
std::vector<std::string> transfer_ignore_patterns();

// One wildcard pattern, read once. Patterns come from generations other
// tools wrote, so a match follows every place in the pattern the text may
// have reached at once instead of trying them one after another: the work
// is bounded by the pattern's length times the text's, whatever the
// pattern ("*a*a*a*a*b" against a long name included).
class Wildcard {
public:
    explicit Wildcard(std::string_view pattern);

    // Whether the whole text matches. `steps`, when given, learns how many
    // pattern places were visited.
    bool matches(std::string_view text, std::size_t* steps = nullptr) const;
    // Whether the text up to one of its "/" matches, or the whole text when
    // `whole_text` is set.
    bool matches_a_folder_of(std::string_view text, bool whole_text) const;

private:
    // "**/" is three places: a fork that either skips the whole group or
    // enters it, any text, then the "/": so that text once read must end in
    // a "/".
    enum class Kind { Literal, AnyChar, Class, Star, AnyDepth, SkipGroup };
    struct Token {
        Kind kind = Kind::Literal;
        char literal = 0;
        std::bitset<256> members;  // for a class
    };

    // The places reachable without reading: a star may match nothing.
    void _close(std::vector<char>& places) const;
    // The places after reading `c` from `places`; whether any is left.
    bool _advance(const std::vector<char>& places, char c, std::vector<char>& next,
                  std::size_t* steps) const;

    std::vector<Token> _tokens;
};

class IgnoreRules {
public:
    explicit IgnoreRules(std::vector<std::string> patterns);
    // Whether the file at `relative_path` ("/" between the parts) is left
    // out.
    bool ignores(std::string_view relative_path) const;

private:
    struct Rule {
        Wildcard wildcard;
        bool folders_only;
        // Holds a "/": matched against the path from the top, not a name.
        bool anchored;
    };
    std::vector<Rule> _rules;
};

// Wildcard match of a whole text, as described above.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tavrel::mhl
