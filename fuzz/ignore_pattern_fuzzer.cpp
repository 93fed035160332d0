// The ignore-pattern matcher on arbitrary patterns and names. The first
// line of the input is the pattern, the rest the path. The matcher must
// agree with a plain recursive reading of the same rules (memoised, so it
// stays cheap on the short inputs compared here), and its work must stay
// within the pattern's length times the text's: patterns come from
// generations other tools wrote.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/mhl/ignore_rules.hpp"

namespace {

constexpr std::size_t LONGEST_COMPARED_PATTERN = 64;
constexpr std::size_t LONGEST_COMPARED_TEXT = 256;

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view text) {
    std::fprintf(stderr, "ignore pattern fuzzer: %s\npattern: %.*s\ntext: %.*s\n", what,
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

// The rules read straight from the pattern text, trying every split.
class Reference {
public:
    Reference(std::string_view pattern, std::string_view text)
        : _p(pattern), _t(text), _memo((pattern.size() + 1) * (text.size() + 1), -1) {}

    bool match(std::size_t i = 0, std::size_t j = 0) {
        if (i == _p.size()) return j == _t.size();
        signed char& known = _memo[i * (_t.size() + 1) + j];
        if (known >= 0) return known != 0;
        const bool result = _step(i, j);
        known = result ? 1 : 0;
        return result;
    }

private:
    bool _step(std::size_t i, std::size_t j) {
        const std::string_view rest = _p.substr(i);
        if (rest.starts_with("**/")) {
            if (match(i + 3, j)) return true;
            for (std::size_t k = j; k < _t.size(); ++k) {
                if (_t[k] == '/' && match(i + 3, k + 1)) return true;
            }
            return false;
        }
        if (rest.starts_with("**")) {
            for (std::size_t k = j; k <= _t.size(); ++k) {
                if (match(i + 2, k)) return true;
            }
            return false;
        }
        if (rest.front() == '*') {
            for (std::size_t k = j; k <= _t.size(); ++k) {
                if (match(i + 1, k)) return true;
                if (k < _t.size() && _t[k] == '/') break;
            }
            return false;
        }
        if (j == _t.size()) return false;
        const unsigned char c = static_cast<unsigned char>(_t[j]);
        if (rest.front() == '?') return c != '/' && match(i + 1, j + 1);
        if (rest.front() == '[') {
            std::size_t length = 0;
            const bool member = in_class(rest, c, length);
            if (length > 0) return member && c != '/' && match(i + length, j + 1);
        }
        if (rest.front() == '\\' && rest.size() > 1) return rest[1] == _t[j] && match(i + 2, j + 1);
        return rest.front() == _t[j] && match(i + 1, j + 1);
    }

    static bool in_class(std::string_view rest, unsigned char c, std::size_t& length) {
        std::size_t k = 1;
        const bool negated = k < rest.size() && (rest[k] == '!' || rest[k] == '^');
        if (negated) ++k;
        const std::size_t first = k;
        bool member = false;
        while (k < rest.size() && (k == first || rest[k] != ']')) {
            const auto low = static_cast<unsigned char>(rest[k]);
            if (k + 2 < rest.size() && rest[k + 1] == '-' && rest[k + 2] != ']') {
                const auto high = static_cast<unsigned char>(rest[k + 2]);
                member = member || (low <= c && c <= high);
                k += 3;
            } else {
                member = member || low == c;
                k += 1;
            }
        }
        if (k >= rest.size()) {
            length = 0;
            return false;
        }
        length = k + 1;
        return member != negated;
    }

    std::string_view _p;
    std::string_view _t;
    std::vector<signed char> _memo;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view pattern = input.substr(0, end);
    const std::string_view text = input.substr(end + 1);

    const tavrel::mhl::Wildcard wildcard(pattern);
    std::size_t steps = 0;
    const bool matched = wildcard.matches(text, &steps);
    if (steps > (pattern.size() + 1) * text.size())
        fail("more steps than the bound", pattern, text);
    if (pattern.size() <= LONGEST_COMPARED_PATTERN && text.size() <= LONGEST_COMPARED_TEXT &&
        Reference(pattern, text).match() != matched)
        fail("matcher and reference disagree", pattern, text);

    // A whole rule set on the text as a path must not fail either.
    (void)tavrel::mhl::IgnoreRules({std::string(pattern), "ascmhl/", "/" + std::string(pattern)})
        .ignores(text);
    return 0;
}
