/*
 * Checks how a connection profile becomes a .vesk file and how such a file is read back. On export
 * the profile is validated, written as one line of JSON, scrambled by XOR with a 25-byte key and
 * encoded as base64. Import decodes and parses that line, coerces the values and validates the
 * result. Where a call passes no key, the key comes from the environment variable or else from the
 * build. The tests cover the single steps first, then whole files, and last the key itself.
 */
#include "core/config/profile_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>

#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavrel;
using tavrel::test::permission_bits;
using tavrel::test::read_file;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::write_file;

namespace {

// It has exactly 25 bytes, the length that scramble_key_problem demands and after which the
// scrambling starts over.
constexpr const char* TEST_KEY = "Test-Key-For-Profiles-025";

json valid_profile() {
    return json{{"license_id", "LIC-7"},
                {"profile_name", "Studio A"},
                {"remote_ip", "10.0.0.5"},
                {"ssh_username", "dit"},
                {"ssh_password", "secret"},
                {"check_interval_mins", 5},
                {"saas_api_url", "https://r.example"}};
}

// Every test runs with a known key, whatever the build's default is.
class ProfileFile : public ::testing::Test {
protected:
    // Set before any test body runs, so calls that pass no key, such as export_profile and
    // import_profile_file, use the test key. The plain TEST cases on payloads lack this fixture
    // and pass the key themselves.
    ScopedEnv key{PROFILE_KEY_ENV, TEST_KEY};
    TempDir dir{"tavrel-profiles"};

    // Takes raw JSON text rather than a profile, so a test can store payloads that export_profile
    // would refuse, such as broken JSON or a list.
    fs::path write_profile_line(const std::string& name, const std::string& json_text) {
        fs::path path = dir / name;
        write_file(path, encrypt_profile_payload(json_text) + "\n");
        return path;
    }
};

std::string import_error(const fs::path& path) {
    return tavrel::test::value_error_of([&] { import_profile_file(path); });
}

TEST(ProfileSlug, FollowsTheSlugRule) {
    // Runs of other characters become one underscore, and underscores at the ends are dropped: "
    // #" in the second name gives a single "_", and "__Unit__7__" gives "unit_7". É counts as such
    // a character too, so "Élan" loses its first letter. A name with nothing left becomes
    // "profile".
    const std::pair<const char*, const char*> cases[] = {
        {"Studio A", "studio_a"},  {"  Main Stage #2 ", "main_stage_2"},
        {"Élan Nord", "lan_nord"}, {"###", "profile"},
        {"", "profile"},           {"\u00a0Set\u3000B\u00a0", "set_b"},
        {"__Unit__7__", "unit_7"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(_slugify_profile_name(name), slug) << name;
}

TEST(ProfileCoerce, IntervalBecomesWholeNumberOfAtLeastOne) {
    struct Case {
        json value;
        int expected;
    };
    // Numbers are cut towards zero, then raised to at least 1, so 2.9 gives 2 while -0.5 gives 0
    // and then 1. Text must be a whole number: "2.5" is not cut but falls back to the default 5,
    // as null and lists do. Values too large for an int stop at INT_MAX instead of overflowing.
    const Case cases[] = {
        {" 12 ", 12},
        {"+7", 7},
        {0, 1},
        {-4, 1},
        {2.9, 2},
        {-0.5, 1},
        {"2.5", 5},
        {"ten", 5},
        {"", 5},
        {nullptr, 5},
        {json::array(), 5},
        {true, 1},
        {false, 1},
        {json::object(), 5},
        {1e30, INT_MAX},
        {"99999999999999999999", INT_MAX},
    };
    for (const Case& c : cases) {
        json raw = valid_profile();
        raw["check_interval_mins"] = c.value;
        EXPECT_EQ(_coerce_profile(raw)["check_interval_mins"], c.expected) << c.value.dump();
    }
    json raw = valid_profile();
    raw.erase("check_interval_mins");
    EXPECT_EQ(_coerce_profile(raw)["check_interval_mins"], 5);
}

TEST(ProfileCoerce, NormalisesTextKeepsOtherValuesAndFixesOrder) {
    json raw = {{"saas_api_url", " https://r.example/api/// "},
                {"extra", "dropped"},
                {"ssh_password", "  pass word \n"},
                {"remote_ip", "\u3000studio.local\u00a0"},
                {"license_id", 42},
                {"ssh_username", nullptr},
                {"profile_name", "Studio A"}};
    json profile = _coerce_profile(raw);
    // Comparing the dumped text checks key order along with the values. All trailing slashes go
    // from the address, the blank inside the password stays, null becomes empty text, the numeric
    // license is kept and the unknown key is dropped.
    EXPECT_EQ(profile.dump(), json({{"license_id", 42},
                                    {"profile_name", "Studio A"},
                                    {"remote_ip", "studio.local"},
                                    {"ssh_username", ""},
                                    {"ssh_password", "pass word"},
                                    {"check_interval_mins", 5},
                                    {"saas_api_url", "https://r.example/api"}})
                                  .dump());
    EXPECT_EQ(_coerce_profile(json{{"saas_api_url", 7}})["saas_api_url"], 7);
    // Input that is not an object still yields a complete profile with every field present.
    EXPECT_EQ(_coerce_profile(json::array()).size(), PROFILE_FIELDS.size());
}

TEST(ProfileValidate, GivesTheMessagesInOrder) {
    struct Case {
        const char* name;
        json profile;
        std::vector<std::string> expected;
    };
    json numeric_ip = valid_profile();
    numeric_ip["remote_ip"] = 10;
    json slash_url = valid_profile();
    slash_url["saas_api_url"] = "///";
    // Coercing strips all three slashes and leaves an empty address, so the message is that it is
    // required.
    slash_url = _coerce_profile(slash_url);
    json text_interval = valid_profile();
    // This profile is not coerced, since that would turn "often" into 5 and hide the error.
    text_interval["check_interval_mins"] = "often";
    json zero_interval = valid_profile();
    zero_interval["check_interval_mins"] = 0;
    json blank_password = valid_profile();
    blank_password["ssh_password"] = " \t ";
    json option_user = valid_profile();
    option_user["ssh_username"] = "-oProxyCommand=touch owned";
    option_user["check_interval_mins"] = 0;

    // A missing interval is reported as below 1, not as a wrong type. 'license_id' may be absent
    // without a message. The login field messages come before the one about the interval, as the
    // last case shows.
    const Case cases[] = {
        {"valid", valid_profile(), {}},
        {"empty",
         json::object(),
         {"'profile_name' is required.", "'remote_ip' is required.", "'ssh_username' is required.",
          "'ssh_password' is required.", "'saas_api_url' is required.",
          "'check_interval_mins' must be at least 1."}},
        {"numeric_ip", numeric_ip, {"'remote_ip' is required."}},
        {"slash_url", slash_url, {"'saas_api_url' is required."}},
        {"text_interval", text_interval, {"'check_interval_mins' must be a positive integer."}},
        {"zero_interval", zero_interval, {"'check_interval_mins' must be at least 1."}},
        {"blank_password", blank_password, {"'ssh_password' is required."}},
        {"option_user",
         option_user,
         {"'ssh_username' must not begin with \"-\".",
          "'check_interval_mins' must be at least 1."}},
    };
    for (const Case& c : cases) EXPECT_EQ(validate_profile(c.profile), c.expected) << c.name;
}

TEST(ProfilePayload, JsonTextIsOneLineWithPythonSeparators) {
    json profile = valid_profile();
    // Assigning to a key that exists keeps its place in an ordered_json, so the expected text
    // still has the usual field order. Accented letters are written as they are, while control
    // characters are escaped.
    profile["profile_name"] = "Café \"A\"";
    profile["ssh_password"] = "p\\w\x01\t";
    profile["license_id"] = json{{"site", {1, 2}}, {"empty", json::object()}};
    EXPECT_EQ(profile_json_text(profile),
              R"({"license_id": {"site": [1, 2], "empty": {}}, "profile_name": "Café \"A\"", )"
              R"("remote_ip": "10.0.0.5", "ssh_username": "dit", "ssh_password": "p\\w\u0001\t", )"
              R"("check_interval_mins": 5, "saas_api_url": "https://r.example"})");
}

TEST(ProfilePayload, ScramblingRestartsTheKeyEveryTwentyFiveBytes) {
    // XOR with zero gives the key byte itself, so the output shows the key directly. Byte 25 is
    // the first after a full pass and must equal key byte 0.
    const std::string zeros(26, '\0');
    std::string scrambled = _xor_bytes(zeros, TEST_KEY);
    EXPECT_EQ(scrambled.substr(0, 25), TEST_KEY);
    EXPECT_EQ(scrambled[25], TEST_KEY[0]);
}

TEST(ProfilePayload, EncodingRoundTripsAnyText) {
    const std::string texts[] = {"", "{}", "Café ✓ 日本", std::string(1000, 'x'), "a\nb\0c"};
    for (const std::string& text : texts) {
        EXPECT_EQ(decrypt_profile_payload(encrypt_profile_payload(text, TEST_KEY), TEST_KEY), text);
    }
}

TEST(ProfilePayload, DecodingSkipsLineBreaksAndBlanks) {
    std::string line = encrypt_profile_payload(R"({"a": 1})", TEST_KEY);
    // The second break falls after seven characters, inside the second group of four, so blanks
    // have to be removed before the text is split into groups.
    std::string wrapped = line.substr(0, 4) + "\r\n" + line.substr(4, 3) + " \t" + line.substr(7);
    EXPECT_EQ(decrypt_profile_payload(wrapped, TEST_KEY), R"({"a": 1})");
}

TEST(ProfilePayload, DecodingRefusesBadInput) {
    const std::string good = encrypt_profile_payload("{}", TEST_KEY);
    const std::string bad_inputs[] = {
        "Zm9v\xC3\xA9",  // non-ASCII
        "Zm9vY",         // incomplete group
        "Zm=9v",         // padding inside
        "Z===",          // too much padding
        good.substr(0, good.size() - 1),
    };
    for (const std::string& input : bad_inputs) {
        EXPECT_THROW(decrypt_profile_payload(input, TEST_KEY), ValueError) << input;
    }
    // "\xff" unscrambled with this key is not UTF-8.
    std::string invalid = encrypt_profile_payload("\xff", TEST_KEY);
    EXPECT_THROW(decrypt_profile_payload(invalid, TEST_KEY), ValueError);
}

TEST_F(ProfileFile, WrittenFileMatchesTheIssuerFormatByteForByte) {
    json profile = valid_profile();
    profile["profile_name"] = "Café \"A\"";
    profile["ssh_password"] = "p\\w\x01\tq";
    // The path has no extension, so the file read below is "cafe.vesk". The fixed text pins down
    // field order, separators, escapes, scrambling and encoding together, and a change in any of
    // them would break exchange with the issuer's tool.
    export_profile(profile, dir / "cafe");

    // Made with the issuer's tool for the same record and key.
    EXPECT_EQ(read_file(dir / "cafe.vesk"),
              "L0cfHU4uCwpIGQYWD2pSTSogL0hEDxwSFyQXHBJEJwAmQycCFw9qUk0lCAqm2g1sEHQIR1FYDWkXHEApGxdy"
              "OQJNXElO"
              "VEMDABwFelBRWA1pFgpFGRoBSCIcDgsMTl9TD1RbQXZJU1ZeOA0mXSccAVo/"
              "AAtEU0xHA3FsRWkhVUNEHBcRCA9qT1BO"
              "OBcMDTYFCwdIQkRUODoeHUM4R0MNc0NSDyMTDhU2DRUackVAWXZfU1ZFPxEJXnxAXV9+FxcHBBwJFg9N" +
                  std::string(platform::line_end()));
    // Where ownership rights cannot be determined the test stops here, after the bytes have been
    // compared, so that check still counts.
    if (const std::string why = test::owner_only_unknowable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(test::is_owner_only(dir / "cafe.vesk", 0600u))
        << test::permission_bits(dir / "cafe.vesk");
}

TEST_F(ProfileFile, WindowsFileEndsWithCarriageReturnLineFeed) {
    // The platform is an argument, so the Windows line end is checked on every system. The first
    // "\n" being the last byte also shows that the encoded text is not wrapped.
    std::string bytes =
        profile_file_bytes(_coerce_profile(valid_profile()), platform::Platform::Windows);
    EXPECT_TRUE(bytes.ends_with("\r\n"));
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);
}

TEST_F(ProfileFile, ImportAcceptsAnyObjectLayoutAndNormalises) {
    // The keys are in another order, 'license_id' and the interval are missing, and the JSON holds
    // a line break of its own. Import has to fill in "" and 5 and restore the field order.
    fs::path path = write_profile_line(
        "spaced.vesk",
        "{\n \"saas_api_url\" : \"https://r.example/\",\"profile_name\":\"  Studio A \", "
        "\"remote_ip\": "
        "\"10.0.0.5\", \"ssh_username\": \"dit\", \"ssh_password\": \" secret \", \"extra\": [1]}");
    json profile = import_profile_file(path);
    EXPECT_EQ(profile.dump(), json({{"license_id", ""},
                                    {"profile_name", "Studio A"},
                                    {"remote_ip", "10.0.0.5"},
                                    {"ssh_username", "dit"},
                                    {"ssh_password", "secret"},
                                    {"check_interval_mins", 5},
                                    {"saas_api_url", "https://r.example"}})
                                  .dump());
}

TEST_F(ProfileFile, ImportAcceptsALineWrappedOverSeveralLines) {
    std::string line = encrypt_profile_payload(profile_json_text(valid_profile()));
    std::string wrapped;
    for (size_t i = 0; i < line.size(); i += 20) wrapped += line.substr(i, 20) + "\n";
    write_file(dir / "wrapped.vesk", "  " + wrapped + "\n\n");
    EXPECT_EQ(import_profile_file(dir / "wrapped.vesk")["profile_name"], "Studio A");
}

TEST_F(ProfileFile, UnreadableFilesAreInvalidProfileFiles) {
    std::string line = encrypt_profile_payload(profile_json_text(valid_profile()));
    write_file(dir / "empty.vesk", "");
    write_file(dir / "blank.vesk", " \n\t\n");
    write_file(dir / "bom.vesk", "\xEF\xBB\xBF" + line + "\n");
    write_file(dir / "inner_non_ascii.vesk", line.substr(0, 10) + "é" + line.substr(10) + "\n");
    write_file(dir / "latin1.vesk", "\xE9" + line);
    write_profile_line("bad_json.vesk", "{\"profile_name\": ");
    // The files fail at different stages: reading for the missing one, decoding for empty or
    // non-ASCII content, parsing for the cut-off JSON. All must lead to the same opening words. A
    // byte order mark is refused too, not skipped.
    const char* names[] = {"empty.vesk",  "blank.vesk",    "bom.vesk",    "inner_non_ascii.vesk",
                           "latin1.vesk", "bad_json.vesk", "missing.vesk"};
    for (const char* name : names) {
        std::string error = import_error(dir / name);
        EXPECT_TRUE(error.starts_with("Invalid profile file: ")) << name << ": " << error;
    }
}

TEST_F(ProfileFile, NumberBeyondAnyDoubleIsInvalidJson) {
    // The largest double is about 1.8e308, so 1e309 cannot be held. The third payload has its
    // number inside "extra", a key that coercing drops, which shows that parsing refuses it before
    // any field is dropped.
    const char* payloads[] = {
        R"({"license_id": 1e309, "profile_name": "A"})",
        R"({"check_interval_mins": -2.5E400})",
        R"({"profile_name": "A", "extra": [0, {"deep": 1e99999}]})",
    };
    for (const char* payload : payloads) {
        std::string error = import_error(write_profile_line("huge.vesk", payload));
        EXPECT_TRUE(error.starts_with("Invalid profile file: '")) << payload << ": " << error;
        EXPECT_NE(error.find("(it is not valid JSON: number overflow"), std::string::npos) << error;
    }
}

TEST_F(ProfileFile, ListPayloadIsRefusedAsNotAnObject) {
    fs::path path = write_profile_line("list.vesk", "[]");
    EXPECT_EQ(import_error(path),
              "Invalid profile file: the profile payload must be a JSON object.");
}

TEST_F(ProfileFile, ImportJoinsValidationMessages) {
    // Nothing is said about the missing interval, because import coerces it to 5 before
    // validating. The number in 'remote_ip' is kept by coercing and then counts as missing.
    fs::path path = write_profile_line("partial.vesk", R"({"profile_name": "A", "remote_ip": 10})");
    EXPECT_EQ(import_error(path),
              "'remote_ip' is required.; 'ssh_username' is required.; 'ssh_password' is required.; "
              "'saas_api_url' is required.");
}

TEST_F(ProfileFile, NumericLicenseIdSurvivesTheRoundTrip) {
    json profile = valid_profile();
    profile["license_id"] = 1234;
    export_profile(profile, dir / "numeric");
    json back = import_profile_file(dir / "numeric.vesk");
    // The type is checked as well, since an id turned into the text "1234" would no longer match
    // the issued record.
    EXPECT_TRUE(back["license_id"].is_number_integer());
    EXPECT_EQ(back["license_id"], 1234);
}

TEST_F(ProfileFile, ExportPathGetsExtensionOnlyWithoutOne) {
    // A leading dot alone is no extension, so ".hidden" gains one. A single dot at the end does
    // not count either and gives "name..vesk", but "a.b." is left as it is. An extension other
    // than .vesk is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"studio", "studio.vesk"},  {".hidden", ".hidden.vesk"}, {"name.", "name..vesk"},
        {"notes.txt", "notes.txt"}, {"x.json", "x.json"},        {"a.b.", "a.b."},
        {"ab", "ab.vesk"},
    };
    for (const auto& [given, written] : cases) {
        EXPECT_EQ(profile_export_path(dir / "sub" / given), dir / "sub" / written) << given;
    }
    // Neither "deep" nor "er" exists yet, so export has to create the missing parent folders.
    export_profile(valid_profile(), dir / "deep" / "er" / "x.json");
    EXPECT_TRUE(fs::is_regular_file(dir / "deep" / "er" / "x.json"));
}

TEST_F(ProfileFile, InvalidExportWritesNothing) {
    json profile = valid_profile();
    profile["remote_ip"] = "";
    profile["ssh_password"] = nullptr;
    try {
        export_profile(profile, dir / "bad");
        FAIL() << "export accepted an invalid profile";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "'remote_ip' is required.; 'ssh_password' is required.");
    }
    // Not even a temporary file may appear, so validation has to come before anything is written.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(ProfileFile, ExportReplacesAnOlderFileAndLeavesNoTemporaryFile) {
    write_file(dir / "studio.vesk",
               "old content that is much longer than the new one would ever be");
    export_profile(valid_profile(), dir / "studio");
    EXPECT_EQ(import_profile_file(dir / "studio.vesk")["profile_name"], "Studio A");
    // Exactly one entry means that the new file took the old one's place and that no helper file
    // stayed beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(ProfileFile, ExportIntoReadOnlyFolderFailsWithFileSystemError) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's read-only attribute does not keep files out of it on Windows";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
#endif
    fs::create_directories(dir / "locked");
    // Without the write right the folder can be listed and entered, but no file can be created in
    // it. Root is not bound by this, hence the skip above. The error must be the file system's own
    // and not a ValueError, which stands for bad profile data.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(export_profile(valid_profile(), dir / "locked" / "p"), fs::filesystem_error);
}

TEST(ScrambleKey, MustBeTwentyFivePrintableAsciiBytes) {
    EXPECT_EQ(scramble_key_problem(TEST_KEY), "");
    EXPECT_EQ(scramble_key_problem("short"),
              "must be exactly 25 printable ASCII characters, not 5 bytes");
    // The length is counted in bytes: 23 ASCII characters and the two-byte é make 25, so the key
    // passes the length check and fails on its characters. The key with a tab below does the same,
    // while a space counts as printable.
    EXPECT_EQ(scramble_key_problem("Test-Key-For-Profiles-0é"),
              "must hold printable ASCII characters only");
    EXPECT_EQ(scramble_key_problem(std::string(24, 'k') + "\t"),
              "must hold printable ASCII characters only");
    EXPECT_EQ(scramble_key_problem(std::string(25, ' ')), "");
}

TEST(ScrambleKey, EnvironmentOverridesTheBuildKey) {
    std::string built;
    {
        // Removes any override from the caller's environment, so the build's own key is the one
        // checked. The key has to be looked up at each call, as the override set further down must
        // take effect in the same process.
        ScopedEnv unset(PROFILE_KEY_ENV, std::nullopt);
        built = profile_scramble_key();
        EXPECT_EQ(scramble_key_problem(built), "");
    }
    ScopedEnv env(PROFILE_KEY_ENV, TEST_KEY);
    EXPECT_EQ(profile_scramble_key(), TEST_KEY);
    EXPECT_NO_THROW(check_profile_scramble_key());
}

TEST(ScrambleKey, UnusableOverrideIsRefusedWithoutShowingIt) {
    // The message may give the length and the name of the variable, but not the value, because
    // error text can end up in logs.
    ScopedEnv env(PROFILE_KEY_ENV, "my-secret-key");
    try {
        check_profile_scramble_key();
        FAIL() << "a 13-byte key was accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(
            e.what(),
            "The profile scramble key from TAVREL_PROFILE_KEY must be exactly 25 printable "
            "ASCII characters, not 13 bytes.");
    }
}

TEST_F(ProfileFile, FileMadeWithAnotherKeyIsRefused) {
    fs::path path = dir / "other.vesk";
    // The other key also has 25 bytes, so decoding itself works but yields wrong text. The first
    // byte "{" (0x7B) becomes 0x7B ^ 0x41 ^ 0x54 = 0x6E, which is "n", and the next becomes ")",
    // so the result cannot be JSON.
    write_file(path, encrypt_profile_payload(profile_json_text(valid_profile()),
                                             "Another-Issuer-Key-000000") +
                         "\n");
    EXPECT_TRUE(import_error(path).starts_with("Invalid profile file: "));
}

}  // namespace
