// The capture-station double answers the commands a macOS station is sent
// the way the engine relies on; checked through the system OpenSSH client.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "support/station_double.hpp"
#include "support/station_login.hpp"

namespace tavrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The volume scan as the engine sends it for /Volumes/SCAN.
constexpr const char* SCAN_COMMAND =
    "ROOT=/Volumes/SCAN; if [ ! -d \"$ROOT\" ]; then exit 1; fi; find \"$ROOT\" \\( -name "
    "'.Spotlight-V100' -o -name '.fseventsd' -o -name '.Trashes' -o -name '.TemporaryItems' -o "
    "-name '.DocumentRevisions-V100' -o -name '$RECYCLE.BIN' -o -name 'System Volume "
    "Information' \\) -prune -o -mindepth 1 -print 2>/dev/null | while IFS= read -r p; do if [ "
    "-f \"$p\" ]; then sz=$(stat -f '%z' \"$p\" 2>/dev/null || echo 0); mt=$(stat -f '%m' \"$p\" "
    "2>/dev/null || echo 0); printf 'FILE|%s|%s|%s\\n' \"$p\" \"$sz\" \"$mt\"; fi; done";

// Tests here take back the volumes and switches they set on the station, because others compare
// the whole listing of /Volumes and a leftover volume would show up there.
class StationDoubleTest : public StationTest {};

TEST_F(StationDoubleTest, ListsVolumesAsTheStationUser) {
    station().create_volume("EOS_DIGITAL");
    station().create_volume("Bob's Card");
    StationLogin login(station());
    // The exit status is that of id, the last command, so a failing ls would show only in the
    // output.
    auto r = login.ssh("ls -1 /Volumes 2>/dev/null; id -un");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Bob's Card\nEOS_DIGITAL\n" + station().user() + "\n");
    station().remove_volume("EOS_DIGITAL");
    station().remove_volume("Bob's Card");
}

TEST_F(StationDoubleTest, WrongPasswordIsRefused) {
    StationLogin login(station(), "not the password");
    auto r = login.ssh("true");
    // ssh exits with 255 for its own failures, while the remote "true" would have given 0.
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(StationDoubleTest, BsdStatGivesSizeAndMtimeOfTheEntryItself) {
    station().create_file("/Volumes/STAT/clip.mov", "12345", 1600000000);
    // A link's own size is the length of its target text: "clip.mov" has 8 characters, against 5
    // bytes in the file. The link also gets an older time, so each answer shows which of the two
    // was described.
    station().create_symlink("clip.mov", "/Volumes/STAT/link.mov");
    ::timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, station().host_path("/Volumes/STAT/link.mov").c_str(), times,
                AT_SYMLINK_NOFOLLOW);
    StationLogin login(station());
    auto r = login.ssh(
        "cd /Volumes/STAT && stat -f '%z' clip.mov && stat -f '%m' clip.mov && "
        "stat -f '%z' link.mov && stat -f '%m' link.mov && stat -f '%z %m %N' clip.mov && "
        "stat -L -f '%z %m' link.mov");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // -L describes what the link points to.
    EXPECT_EQ(r.out, "5\n1600000000\n8\n1500000000\n5 1600000000 clip.mov\n5 1600000000\n");
    // The failure matters because the scan command relies on it: its "|| echo 0" steps in only
    // when stat returns non-zero.
    EXPECT_NE(login.ssh("stat -f '%z' /Volumes/STAT/missing").exit_code, 0);
    station().remove_volume("STAT");
}

TEST_F(StationDoubleTest, ScanCommandListsRegularFilesWithSizeAndTime) {
    // The name contains the character that also separates the fields, and the scan prints it
    // unescaped. Only the last two bars in the line are sure to be separators.
    station().create_file("/Volumes/SCAN/DCIM/100/A|B.MOV", "abc", 1700000001);
    // This file and the next lie in folders that the find expression prunes, so neither may appear
    // in the output.
    station().create_file("/Volumes/SCAN/.Trashes/old.MOV", "x", 1700000002);
    station().create_file("/Volumes/SCAN/System Volume Information/x", "x", 1700000003);
    station().create_file("/Volumes/SCAN/top.txt", "", 1700000004);
    StationLogin login(station());
    auto r = login.ssh(SCAN_COMMAND);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string a = "FILE|/Volumes/SCAN/DCIM/100/A|B.MOV|3|1700000001\n";
    const std::string top = "FILE|/Volumes/SCAN/top.txt|0|1700000004\n";
    // find promises no order between entries, so both sequences are accepted.
    EXPECT_TRUE(r.out == a + top || r.out == top + a) << r.out;
    station().remove_volume("SCAN");

    // With the volume gone, the check on ROOT exits with 1 before find runs. An empty card would
    // also print nothing but end with 0, so the status tells the two apart.
    auto missing = login.ssh(SCAN_COMMAND);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
}

TEST_F(StationDoubleTest, DiskutilEjectMovesTheVolumeOutOfVolumes) {
    station().create_volume("Bob's Card");
    StationLogin login(station());
    auto r = login.ssh("diskutil eject '/Volumes/Bob'\"'\"'s Card'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Disk /Volumes/Bob's Card ejected\n");
    EXPECT_TRUE(station().is_ejected("Bob's Card"));

    // The first eject took the volume out of /Volumes, so the same command now has nothing to find
    // and must fail.
    auto again = login.ssh("diskutil eject '/Volumes/Bob'\"'\"'s Card'");
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("Unable to find disk"), std::string::npos) << again.err;
}

TEST_F(StationDoubleTest, EjectFailureSwitchKeepsTheVolumeMounted) {
    station().create_volume("BUSY");
    station().set_eject_failure(true);
    StationLogin login(station());
    auto r = login.ssh("diskutil eject /Volumes/BUSY");
    // The switch goes back before the checks, so that later tests can eject again whatever the
    // result here.
    station().set_eject_failure(false);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Resource busy"), std::string::npos) << r.err;
    EXPECT_TRUE(station().is_mounted("BUSY"));
    station().remove_volume("BUSY");
}

TEST_F(StationDoubleTest, StationWithoutVolumesFolderFailsListingSilently) {
    station().remove_volumes_folder();
    StationLogin login(station());
    // The redirect hides the error text of ls, which leaves the exit status as the only sign that
    // the folder is missing rather than empty.
    auto r = login.ssh("ls -1 /Volumes 2>/dev/null");
    station().restore_volumes_folder();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(StationDoubleTest, CommandDelayHoldsTheAnswerBack) {
    station().set_command_delay(2s);
    StationLogin login(station());
    // Timing starts after the login has been built, so its setup cannot count towards the two
    // seconds. Only a lower bound is checked, since a busy machine may take longer.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = login.ssh("ls -1 /Volumes");
    const auto waited = std::chrono::steady_clock::now() - t0;
    station().set_command_delay(0s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(waited, 2s);
}

TEST_F(StationDoubleTest, KillSessionsEndsRunningCommandsWhileSshdKeepsListening) {
    StationLogin login(station());
    // The ssh call blocks until its session ends, so it runs on a thread of its own while this one
    // watches the log.
    auto running = std::async(std::launch::async, [&] { return login.ssh("echo up; sleep 60"); });
    // Polls for at most 200 times 50 ms, which is 10 seconds.
    for (int i = 0; i < 200 && station().sshd_log().find("Accepted password") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    // The log line marks the login, not the start of the command, so the command gets a moment to
    // begin.
    std::this_thread::sleep_for(500ms);
    station().kill_sessions();
    // The limit of 20 seconds is shorter than the remote sleep of 60, so a result by then means
    // the session was cut off.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(running.get().exit_code, 255);
    EXPECT_EQ(login.ssh("echo still here").out, "still here\n");
}

TEST_F(StationDoubleTest, RestartWithNewHostKeyKeepsPortAndVolumes) {
    station().create_volume("KEEP");
    const auto key = station().host_public_key();
    const int port = station().port();
    station().restart_with_new_host_key("ecdsa");
    EXPECT_NE(station().host_public_key(), key);
    // A public key line begins with its key type; rfind from position 0 tests for that prefix
    // alone.
    EXPECT_EQ(station().host_public_key().rfind("ecdsa-sha2-nistp256 ", 0), 0u);
    EXPECT_EQ(station().port(), port);
    StationLogin login(station());
    EXPECT_EQ(login.ssh("ls -1 /Volumes").out, "KEEP\n");
    station().restart_with_new_host_key();
    station().remove_volume("KEEP");
}

TEST_F(StationDoubleTest, StopHardTakesTheStationAwayUntilResumed) {
    const auto key = station().host_public_key();
    station().stop_hard();
    StationLogin login(station());
    auto gone = login.ssh("true");
    // The refusal must come from a port where nothing listens, which ssh reports as its own
    // failure, 255.
    EXPECT_EQ(gone.exit_code, 255);
    EXPECT_NE(gone.err.find("Connection refused"), std::string::npos) << gone.err;
    station().resume();
    EXPECT_EQ(station().host_public_key(), key);
    // The same login object is used again, so the station must come back where it was and with the
    // same key.
    EXPECT_EQ(login.ssh("echo back").out, "back\n");
}

// Uses a station of its own instead of the fixture's, because this one is stopped for good.
TEST(StationDoubleLifecycle, StopLeavesNoProcessAndNoFolder) {
    if (auto reason = StationDouble::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    StationDouble station;
    station.start();
    const fs::path state = station.root().parent_path();
    std::string pid_text;
    // The process number has to be read now, since stopping the station deletes the folder that
    // holds it.
    std::ifstream(state / "sshd.pid") >> pid_text;
    const pid_t sshd = std::stoi(pid_text);
    // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended
    // but was not yet reaped would still answer, so the check after stop also covers the reaping.
    ASSERT_EQ(::kill(sshd, 0), 0);
    station.stop();
    EXPECT_NE(::kill(sshd, 0), 0);
    EXPECT_FALSE(fs::exists(state));
}

}  // namespace
}  // namespace tavrel::test
