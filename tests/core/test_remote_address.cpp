/*
 * Feeds tables of address texts to parse_remote_address and compares the host, the port and
 * whether a port was given. Texts with an unusable port must throw a ValueError instead.
 */
#include "core/ssh/remote_address.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tavrel::ssh {
namespace {

TEST(ParseRemoteAddress, HostWithOptionalPort) {
    // The last value tells a written port from the default: "mac-studio:22" and "station.local"
    // both give port 22, but only the first gives true. Brackets are dropped from the host.
    struct Case {
        const char* text;
        RemoteAddress expected;
    } cases[] = {
        {"station.local", {"station.local", 22, false}},
        {"192.168.1.20", {"192.168.1.20", 22, false}},
        {"10.0.0.5:2222", {"10.0.0.5", 2222, true}},
        {"mac-studio:22", {"mac-studio", 22, true}},
        {"[fe80::1]:2200", {"fe80::1", 2200, true}},
        {"[::1]", {"::1", 22, false}},
        {"::1", {"::1", 22, false}},
        {"fe80::1:2222", {"fe80::1:2222", 22, false}},  // bare IPv6: all of it is the address
        {"host:65535", {"host", 65535, true}},
        {"", {"", 22, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_remote_address(c.text), c.expected);
    }
}

TEST(ParseRemoteAddress, BadPortIsAValueErrorNamingTheText) {
    // Ports run from 1 to 65535 and consist of digits alone, so a sign, a blank or a trailing
    // letter is refused, as is a number too large to hold.
    for (const char* text : {"host:", "host:0", "host:65536", "host:22a", "host:+22", "host: 22",
                             "[::1]:", "[::1]:x", "host:99999999999"}) {
        SCOPED_TRACE(text);
        try {
            parse_remote_address(text);
            ADD_FAILURE() << "accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Invalid port in remote address: ") + text);
        }
    }
}

}  // namespace
}  // namespace tavrel::ssh
