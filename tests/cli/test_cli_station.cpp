// tavrel-cli scan and eject, run as the real program against the
// capture-station double.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli_station.hpp"

namespace tavrel {
namespace {

using CliStation = test::CliStationTest;

// The volumes are created out of order and the output is expected sorted by byte value, so
// "EOS_DIGITAL" comes before "card 2" because upper case sorts first. "Macintosh HD" must appear
// in neither the paths nor the count of 2.
TEST_F(CliStation, ScanPrintsVolumesAndLogsOnStandardError) {
    use_profile(station().password());
    for (const auto* name : {"Macintosh HD", "card 2", "EOS_DIGITAL"})
        station().create_volume(name);
    const auto result = cli({"scan"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "/Volumes/EOS_DIGITAL\n/Volumes/card 2\n");
    EXPECT_NE(result.err.find("] Detected 2 volume(s) under /Volumes: EOS_DIGITAL, card 2\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(station().password()), std::string::npos);
}

TEST_F(CliStation, ScanWithWrongPasswordFailsWithTheAuthenticationMessage) {
    use_profile("wrong password");
    const auto result = cli({"scan"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string message = "SSH authentication failed for " + station().user() + "@" +
                                station().address() +
                                ". Check ssh_username and ssh_password in the project profile.\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw. Only the tail is compared, so log lines may come before the message.
    ASSERT_GE(result.err.size(), message.size());
    EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message) << result.err;
}

TEST_F(CliStation, EjectEjectsAListedVolumeOnly) {
    use_profile(station().password());
    station().create_volume("Bob's Card");
    station().create_volume("Macintosh HD");

    // The station does have this volume mounted, but eject accepts only what scan would list, so
    // the refusal must leave it mounted.
    auto result = cli({"eject", "Macintosh HD"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Volume 'Macintosh HD' is not mounted on the remote Mac."),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(station().is_mounted("Macintosh HD"));

    // The apostrophe would end a single-quoted shell word early if the name reached a remote
    // command unescaped.
    result = cli({"eject", "Bob's Card"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(station().is_ejected("Bob's Card"));
    EXPECT_NE(result.err.find("] Manual eject completed for Bob's Card.\n"), std::string::npos);

    // A missing argument is a usage error with its own code, 2, apart from the 1 of a failed
    // eject.
    EXPECT_EQ(cli({"eject"}).exit_code, 2);
}

}  // namespace
}  // namespace tavrel
