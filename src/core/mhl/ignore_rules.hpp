#pragma once

// The ignore patterns of an ASC MHL generation: the git-style wildcard
// patterns naming what a generation leaves out. A pattern without a "/"
// (a trailing one aside) matches a name at any depth, and everything below
// a folder it matches; a pattern with one matches the path from the
// history's folder on. "*" and "?" stay within one name, "**" crosses
// folders, "[...]" is a class; a trailing "/" matches folders only.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::mhl {

// Tavrel's offload reports, written beside a card's files after its copy.
inline constexpr std::string_view OFFLOAD_REPORT_PATTERN = "/tavrel_report_*.html";

// What Tavrel leaves out of a copy, as patterns: the history's own folder,
// the names the engine never copies from a card (hidden names, which also
// covers the temporary names of files being written, and the system names
// of Windows), and its own reports at the top of the card's folder.
std::vector<std::string> transfer_ignore_patterns();

class IgnoreRules {
public:
    explicit IgnoreRules(std::vector<std::string> patterns);
    // Whether the file at `relative_path` ("/" between the parts) is left
    // out.
    bool ignores(std::string_view relative_path) const;

private:
    std::vector<std::string> _patterns;
};

// Wildcard match of a whole text, as described above.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tavrel::mhl
