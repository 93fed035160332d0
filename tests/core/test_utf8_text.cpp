/*
 * Checks the UTF-8 helpers on raw bytes: lossy decoding, cutting after a number of characters, and
 * upper-casing that touches ASCII letters alone.
 */
#include "core/utf8_text.hpp"

#include <gtest/gtest.h>

using namespace tavrel;

namespace {

constexpr const char* FFFD = "\xEF\xBF\xBD";

TEST(Utf8Text, IllFormedSubpartsBecomeOneReplacementEach) {
    // C0 can't begin a character, so C0 AF gives two replacements, whereas the valid beginning E2
    // 82 gives one. The "(" after a lone C3 is kept, not swallowed as its second byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"K\xC3\xA4rt \xE6\x97\xA5 \xF0\x9F\x8E\xA5", "K\xC3\xA4rt \xE6\x97\xA5 \xF0\x9F\x8E\xA5"},
        {"bad\xC3(\xFF.mov", std::string("bad") + FFFD + "(" + FFFD + ".mov"},
        {"\xF0\x9F\x8E", FFFD},                             // cut-off 4-byte character
        {"\xE2\x82", FFFD},                                 // cut-off 3-byte character
        {"\xC0\xAF", std::string(FFFD) + FFFD},             // overlong "/"
        {"\xED\xA0\x80", std::string(FFFD) + FFFD + FFFD},  // surrogate
        {"a\xF4\x90\x80\x80z",
         std::string("a") + FFFD + FFFD + FFFD + FFFD + "z"},  // past U+10FFFF
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(utf8::decode_lossy(given), expected) << given;
    }
}

TEST(Utf8Text, FirstCharsCountsCharactersNotBytes) {
    EXPECT_EQ(utf8::first_chars("abc", 2), "ab");
    EXPECT_EQ(utf8::first_chars("abc", 5), "abc");
    // Three characters take 2 + 3 + 4 = 9 bytes; a cut by bytes would split the second one.
    EXPECT_EQ(utf8::first_chars("\xC3\xA4\xE6\x97\xA5\xF0\x9F\x8E\xA5x", 3),
              "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x8E\xA5");
    EXPECT_EQ(utf8::first_chars("\xE6\x97\xA5\xE6\x97\xA5", 1), "\xE6\x97\xA5");
    EXPECT_EQ(utf8::first_chars("abc", 0), "");
}

TEST(Utf8Text, AsciiUpperLeavesOtherBytesAlone) {
    // Mapping the whole of Unicode would turn C3 A4 into C3 84; here both bytes must pass
    // unchanged.
    EXPECT_EQ(utf8::ascii_upper("rename_copy \xC3\xA4"), "RENAME_COPY \xC3\xA4");
}

}  // namespace
