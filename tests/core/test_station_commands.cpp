/*
 * Pins the exact text that the station helpers produce, without opening a connection: an error
 * message chosen from a command's output and exit status, a volume list filtered and sorted from a
 * listing, and an eject command whose path is quoted when needed.
 */
#include "core/sync_engine/station_commands.hpp"

#include <gtest/gtest.h>

namespace tavrel::station {
namespace {

TEST(RemoteFailureText, ClassifiesTheDetail) {
    const std::string auth =
        "SSH authentication failed for op@cam. Check ssh_username and ssh_password in the "
        "project profile.";
    // The first row matches both classifiers, so it fixes their order: authentication is decided
    // before volume access. Later rows show stderr preferred to stdout, and the status used when
    // both are empty.
    const struct {
        std::string out, err;
        int status;
        std::string text;
    } cases[] = {
        {"", "Permission denied, please try again. Operation not permitted", 255,
         auth + " Detail: Permission denied, please try again. Operation not permitted"},
        {"", "ls: /Volumes: Operation not permitted\n", 1,
         "Remote macOS security policy blocked the requested operation (TCC/volume access). "
         "Detail: ls: /Volumes: Operation not permitted"},
        {"  Resource busy  ", "", 1, "Resource busy"},
        {"ignored", " disk busy\n", 1, "disk busy"},
        {"", "", 2, "ssh exited with code 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_command_failure_text("op", "cam", c.out, c.err, c.status), c.text);
    }
    EXPECT_FALSE(is_ssh_auth_error(""));
    EXPECT_FALSE(is_tcc_or_volume_access_error(""));
    EXPECT_TRUE(is_tcc_or_volume_access_error("Can't open directory"));
    EXPECT_TRUE(is_ssh_auth_error("Too many AUTHENTICATION failures"));
}

TEST(CameraVolumeListing, SortsByCharacterCodeKeepsBlanksAndDropsSystemVolumes) {
    // A space sorts before "E", and "E" before "c". The carriage return goes, but padding stays.
    EXPECT_EQ(filter_camera_volumes(
                  "Macintosh HD\n.timemachine\nData\ncard 2\r\nEOS_DIGITAL\n  padded  \n\n"),
              (std::vector<std::string>{"  padded  ", "EOS_DIGITAL", "card 2"}));
    EXPECT_TRUE(filter_camera_volumes("VM\nPreboot\n.hidden\n").empty());
}

TEST(EjectCommand, QuotesTheVolumePath) {
    // A single-quoted string cannot hold an apostrophe, so the quotes close, add "'" and reopen.
    EXPECT_EQ(eject_command("Bob's Card"), "diskutil eject '/Volumes/Bob'\"'\"'s Card'");
    EXPECT_EQ(eject_command("EOS_DIGITAL"), "diskutil eject /Volumes/EOS_DIGITAL");
}

}  // namespace
}  // namespace tavrel::station
