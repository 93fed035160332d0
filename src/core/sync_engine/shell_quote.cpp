/*
 * Turns one string into one POSIX shell word, byte by byte.
 */
#include "core/sync_engine/shell_quote.hpp"

#include <algorithm>

namespace tavrel {

std::string quote_posix_shell(std::string_view word) {
    if (word.empty()) return "''";
    const bool safe = std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (safe) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds a double-quoted single quote and reopens them: it's becomes
            // 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

}  // namespace tavrel
