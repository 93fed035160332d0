/*
 * Reads rsync's output one line at a time and keeps nothing between lines. One entry point decides
 * whether a line reaches the console and in what wording, the other draws progress figures from
 * it, and both use the same search for a percentage. The scanners look for a fixed marker and
 * check the digits beside it. Where the digits are missing they go on to the marker's next
 * occurrence.
 */
#include "core/sync_engine/rsync_output_parser.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/text_utils.hpp"

namespace tavrel {

namespace {

// Kept in lower case, because they are searched for in the lowered line.
constexpr std::string_view CONSOLE_ERROR_WORDS[] = {"permission denied", "authentication",
                                                    "connection", "error"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of RSYNC_PROGRESS_PERCENT_RE's first match: the first "%" that
// has digits right before it.
std::optional<std::string_view> first_percent_digits(std::string_view line) {
    for (auto pos = line.find('%'); pos != std::string_view::npos; pos = line.find('%', pos + 1)) {
        // Walks back from the sign over the digits: in "1,024 45% 2.00MB/s" it stops at the blank
        // and yields "45".
        std::size_t start = pos;
        while (start > 0 && is_digit(line[start - 1])) --start;
        if (start < pos) return line.substr(start, pos - start);
    }
    return std::nullopt;
}

std::string_view leading_digits(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    return text.substr(0, n);
}

// RSYNC_TO_CHK_RE: "to-chk=" followed by digits, "/" and digits.
std::optional<std::pair<double, double>> first_to_chk(std::string_view line) {
    constexpr std::string_view key = "to-chk=";
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        const auto rest = line.substr(pos + key.size());
        const auto remaining = leading_digits(rest);
        // The length is compared before the index is used, so a line that ends right after the
        // digits is not read past its end.
        if (remaining.empty() || rest.size() == remaining.size() || rest[remaining.size()] != '/') {
            continue;
        }
        const auto total = leading_digits(rest.substr(remaining.size() + 1));
        if (total.empty()) continue;
        return std::pair{std::strtod(std::string(remaining).c_str(), nullptr),
                         std::strtod(std::string(total).c_str(), nullptr)};
    }
    return std::nullopt;
}

// RSYNC_TOTAL_SIZE_RE: "total size is " followed by digits and commas.
std::optional<std::int64_t> first_total_size(std::string_view line) {
    constexpr std::string_view key = "total size is ";
    for (auto pos = line.find(key); pos != std::string_view::npos; pos = line.find(key, pos + 1)) {
        // Commas are dropped as group separators: "total size is 1,234,567 speedup" gives 1234567.
        std::string digits;
        bool matched = false;
        for (char c : line.substr(pos + key.size())) {
            if (c == ',') {
                matched = true;
            } else if (is_digit(c)) {
                matched = true;
                digits += c;
            } else {
                break;
            }
        }
        if (!matched) continue;
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // Commas alone, or a number beyond any disk: nothing usable.
        if (digits.empty() || error != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> rsync_console_line(const std::string& line, bool is_err) {
    if (!is_err) {
        // The line must not be empty here, as front() needs a character. Lines that begin with a
        // blank stay off the console.
        if (line.front() == ' ') return std::nullopt;
        return line;
    }
    // Tested before the words, so an error-stream line with a percentage is passed on with its
    // blanks intact.
    if (first_percent_digits(line)) return fmt::format("Rsync: {}", line);
    const std::string stripped = strip_unicode(line);
    const std::string lowered = lower_unicode(stripped);
    for (const auto word : CONSOLE_ERROR_WORDS) {
        if (lowered.find(word) != std::string::npos) return fmt::format("Rsync: {}", stripped);
    }
    return std::nullopt;
}

RsyncLineFacts parse_rsync_line(std::string_view line) {
    RsyncLineFacts facts;
    if (const auto digits = first_percent_digits(line)) {
        facts.file_percent = std::strtod(std::string(*digits).c_str(), nullptr);
    }
    // A total of zero is left out to avoid dividing by it. With "to-chk=25/100" the result is 75
    // percent, and a remainder above the total counts as 0.
    if (const auto chk = first_to_chk(line); chk && chk->second > 0) {
        const auto [remaining, total] = *chk;
        facts.total_percent = std::max(0.0, total - remaining) / total * 100.0;
    }
    facts.total_size = first_total_size(line);
    return facts;
}

}  // namespace tavrel
