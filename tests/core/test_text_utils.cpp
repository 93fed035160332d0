/*
 * Pins down the text helpers with literal inputs: stripping, lower-casing, strict UTF-8 checks,
 * decoding to code points, JSON values as text, and lossy decoding. The tests share no state and
 * run in any order. Ill-formed input is approached in two ways: validation refuses it, while the
 * decoders put U+FFFD in its place and carry on.
 */
#include "core/text_utils.hpp"

#include <gtest/gtest.h>

using json = nlohmann::ordered_json;
using namespace tavrel;

namespace {

TEST(StripUnicode, RemovesEveryKindOfWhiteSpaceAtBothEnds) {
    // U+200B is not white space in Unicode, so the zero width row must come back whole, while the
    // no-break and ideographic spaces go.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\x1c\x1f", "x"},
        {"\u00a0\u3000\u2028name\u205f\u202f\u0085", "name"},
        {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},
        {"   ", ""},
        {"", ""},
        {" caf\xC3\xA9 ", "caf\xC3\xA9"},
        {" broken\xC3 ", "broken\xC3"},  // a cut character ends the stripping
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_unicode(in), out) << in;
}

TEST(StripUrl, AlsoRemovesTrailingSlashes) {
    EXPECT_EQ(strip_url(" https://r.example/api/// "), "https://r.example/api");
    EXPECT_EQ(strip_url("///"), "");
    // White space goes first and slashes second: the space laid bare by the last slash stays,
    // because no second round follows.
    EXPECT_EQ(strip_url("/ /"), "/ ");
}

TEST(LowerUnicode, UsesFullCaseMapping) {
    EXPECT_EQ(lower_unicode("Alpha ÉCLAIR"), "alpha éclair");
    // One character becomes two here, and two bytes become three, so the result can't be written
    // over the input in place.
    EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");
}

TEST(Utf8, StrictValidation) {
    EXPECT_TRUE(is_valid_utf8("plain Café 日本 \U0001F3AC"));
    // In order: an overlong "/", the surrogate U+D800, U+110000 just past the limit, a cut-off
    // three-byte character, and a byte that UTF-8 never uses.
    const std::string invalid[] = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                                   "\xFF"};
    for (const std::string& text : invalid) EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_TRUE(is_ascii("abc~"));
    EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

TEST(Utf8, CodePointsReadIllFormedPartsAsReplacements) {
    EXPECT_EQ(utf8::code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"),
              U"a\u00E9\u20AC\U0001F3AC");
    // The cut-off pair E2 82 counts as one replacement, and the "y" that broke it off is kept.
    EXPECT_EQ(utf8::code_points("x\xE2\x82y\xFF"), U"x\uFFFDy\uFFFD");
    EXPECT_EQ(utf8::code_points(""), U"");
}

TEST(JsonText, TextFormAndTruthOfValues) {
    struct Case {
        json value;
        const char* text;
        bool truthy;
    };
    // Text and truth are separate: 0.0 and the empty containers are false yet have a text, while
    // null and "" give no text.
    const Case cases[] = {
        {"x", "x", true},
        {"", "", false},
        {nullptr, "", false},
        {true, "true", true},
        {false, "false", false},
        {0, "0", false},
        {5, "5", true},
        {0.0, "0.0", false},
        {json::array(), "[]", false},
        {json{1, 2}, "[1,2]", true},
        {json::object(), "{}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_to_text(c.value), c.text) << c.value.dump();
        EXPECT_EQ(json_truthy(c.value), c.truthy) << c.value.dump();
    }
}

constexpr const char* FFFD = "\xEF\xBF\xBD";

TEST(Utf8Text, IllFormedSubpartsBecomeOneReplacementEach) {
    // A run that could still have become a character gives one replacement, so F0 9F 8E yields
    // one. ED can't be followed by A0, so ED A0 80 yields three.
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
    EXPECT_EQ(utf8::first_chars("\xC3\xA4\xE6\x97\xA5\xF0\x9F\x8E\xA5x", 3),
              "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x8E\xA5");
    EXPECT_EQ(utf8::first_chars("\xE6\x97\xA5\xE6\x97\xA5", 1), "\xE6\x97\xA5");
    EXPECT_EQ(utf8::first_chars("abc", 0), "");
}

TEST(Utf8Text, AsciiUpperLeavesOtherBytesAlone) {
    EXPECT_EQ(utf8::ascii_upper("rename_copy \xC3\xA4"), "RENAME_COPY \xC3\xA4");
}

}  // namespace
