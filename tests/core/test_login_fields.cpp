/*
 * Checks that a user name or host a command line could misread gets the expected message, first
 * for single values and then for a whole profile object. login_field_problem judges one field and
 * gives either a message or nothing. validate_login_fields collects those messages for both login
 * fields, the host's before the user's. The message texts are compared exactly, so a changed
 * wording fails here.
 */
#include "core/config/login_fields.hpp"

#include <gtest/gtest.h>

using json = nlohmann::ordered_json;
using namespace tavrel;

namespace {

constexpr const char* USER_DASH = "'ssh_username' must not begin with \"-\".";
constexpr const char* USER_SPACE = "'ssh_username' must not contain spaces or control characters.";
constexpr const char* HOST_DASH = "'remote_ip' must not begin with \"-\".";
constexpr const char* HOST_SPACE = "'remote_ip' must not contain spaces or control characters.";

TEST(LoginFieldProblem, RefusesWhatACommandLineWouldMisread) {
    struct Case {
        const char* field;
        std::string value;
        std::optional<std::string> message;
    };
    // The value is trimmed before it is judged, and the dash rule comes before the space rule: "
    // -l root" becomes "-l root", which breaks both rules but gets the dash message. Spaces and
    // controls are found by character, not by byte, so the two-byte é passes while the two-byte
    // NEL is refused.
    const Case cases[] = {
        {"ssh_username", "dit", std::nullopt},
        {"ssh_username", "  dit  ", std::nullopt},  // used without the blanks
        {"ssh_username", "dit-2", std::nullopt},
        {"ssh_username", "caf\xC3\xA9", std::nullopt},
        {"ssh_username", "", std::nullopt},  // the required check says so
        {"ssh_username", "-oProxyCommand=touch owned", USER_DASH},
        {"ssh_username", " -l root", USER_DASH},
        {"ssh_username", "dit op", USER_SPACE},
        {"ssh_username", "dit\top", USER_SPACE},
        {"ssh_username", "dit\nop", USER_SPACE},
        {"ssh_username", "dit\x01", USER_SPACE},
        {"ssh_username", "dit\x7F", USER_SPACE},
        {"ssh_username", "dit\xC2\x85op", USER_SPACE},      // NEL
        {"ssh_username", "dit\xC2\xA0op", USER_SPACE},      // no-break space
        {"ssh_username", "dit\xE3\x80\x80op", USER_SPACE},  // ideographic space
        {"remote_ip", "10.0.0.5", std::nullopt},
        {"remote_ip", "station.local:2222", std::nullopt},
        {"remote_ip", "[fe80::1]:22", std::nullopt},
        {"remote_ip", "-oProxyCommand=sh", HOST_DASH},
        {"remote_ip", "10.0.0.5 -p 23", HOST_SPACE},
        {"remote_ip", "10.0.0.5\r", std::nullopt},  // a line end at the end is trimmed
        {"remote_ip", "10.0.\r0.5", HOST_SPACE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(login_field_problem(c.field, c.value), c.message) << c.field << ": " << c.value;
    }
}

TEST(ValidateLoginFields, HostFirstThenUserAndOnlyForText) {
    const json both = {{"remote_ip", "-x"}, {"ssh_username", "a b"}};
    EXPECT_EQ(validate_login_fields(both), (std::vector<std::string>{HOST_DASH, USER_SPACE}));
    const json fine = {{"remote_ip", "10.0.0.5"}, {"ssh_username", "dit"}};
    EXPECT_TRUE(validate_login_fields(fine).empty());
    // Values that are not text give no message here. validate_profile covers them instead,
    // reporting a numeric 'remote_ip' as required.
    const json not_text = {{"remote_ip", 10}, {"ssh_username", nullptr}};
    EXPECT_TRUE(validate_login_fields(not_text).empty());
    EXPECT_TRUE(validate_login_fields(json::array()).empty());
}

}  // namespace
