// tavrel-cli.exe, the Windows build's command line, under Wine against the
// station double and the reporting double (both run here, the Windows
// program reaches them on the loopback): a card whose volume, folder and
// file names are not ASCII copied into a Windows folder, verified, recorded
// and ejected, once over the SSH library and once over the OpenSSH transfer
// (a stand-in ssh.exe relaying to this machine's ssh); and Ctrl-C in the
// middle of a copy. scripts/test-windows runs it; elsewhere it is skipped.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/child_process.hpp"
#include "windows/wine_station.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::files_named;
using test::has_line_ending;
using test::WinePrefix;

constexpr const char* VOLUME = "Kärtchen";

// Processes of this machine whose command line holds `text` (Wine's
// Windows programs among them).
std::vector<std::string> processes_with(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), {});
        for (char& c : line)
            if (c == '\0') c = ' ';
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

class WineCli : public test::WineStationTest {
protected:
    fs::path card_copy() const { return footage() / VOLUME; }

    // A card as a camera and a wrangler name it.
    void insert_card() {
        station().create_file(std::string("/Volumes/") + VOLUME + "/DCIM/100カード/Bild_ä.JPG",
                              "picture", 1700000000);
        station().create_file(std::string("/Volumes/") + VOLUME + "/カード/Clip Ø 1.MOV",
                              std::string(3 << 20, 'm'), 1700000001);
        station().create_file(std::string("/Volumes/") + VOLUME + "/README.TXT", "plain",
                              1700000002);
    }

    // The copy equals the card, with its history and report, and the card
    // left the station.
    void expect_card_copied_and_ejected(const test::ProgramResult& result) {
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(has_line_ending(result.out, std::string("Success: ") + VOLUME +
                                                    " sync completed. Total size: 0.00 GB."))
            << result.out;
        ASSERT_TRUE(station().is_ejected(VOLUME)) << result.out;
        const fs::path ejected = station().root() / "Ejected" / VOLUME;
        for (const char* name :
             {"DCIM/100カード/Bild_ä.JPG", "カード/Clip Ø 1.MOV", "README.TXT"}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(fs::is_regular_file(card_copy() / name)) << result.out;
            EXPECT_EQ(test::read_file(card_copy() / name), test::read_file(ejected / name));
        }
        EXPECT_TRUE(fs::is_regular_file(card_copy() / "ascmhl/ascmhl_chain.xml"));
        EXPECT_EQ(files_named(card_copy() / "ascmhl", ".mhl").size(), 1u);
        EXPECT_EQ(files_named(card_copy(), ".html").size(), 1u) << "the offload report";
        EXPECT_TRUE(files_named(card_copy(), ".tavrel-part").empty());
        EXPECT_EQ(result.out.find(station().password()), std::string::npos);
        EXPECT_FALSE(reporting().requests("/api/session/complete").empty());

        // The Windows program's own verification of what it wrote.
        const auto verified = cli({"verify", WinePrefix::windows_path(card_copy())});
        EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    }
};

TEST_F(WineCli, SyncOnceOverTheSshLibraryCopiesACardWithNonAsciiNamesIntoAWindowsFolder) {
    insert_card();
    const auto result = cli({"sync", "--once"}, false, {{"TAVREL_TRANSFER_ENGINE", "libssh"}});
    EXPECT_TRUE(has_line_ending(result.out, "Sync worker started (SFTP engine).")) << result.out;
    expect_card_copied_and_ejected(result);
}

TEST_F(WineCli, SyncOnceOverOpenSshThroughTheStandInCopiesTheSameCard) {
    insert_card();
    const auto runs_before = relay().runs().size();
    const auto with_password_before = relay().runs_with_password();
    const auto result = cli({"sync", "--once"}, true);
    EXPECT_TRUE(has_line_ending(result.out, "Sync worker started (SFTP engine over OpenSSH)."))
        << result.out << result.err;
    expect_card_copied_and_ejected(result);

    // ssh -V for the version, then at least one session that got the
    // password from tavrel-askpass.exe, never as an argument.
    const auto runs = relay().runs();
    ASSERT_GT(runs.size(), runs_before + 1);
    EXPECT_EQ(runs[runs_before], (std::vector<std::string>{"ssh", "-V"}));
    EXPECT_GT(relay().runs_with_password(), with_password_before);
    for (const auto& run : runs)
        for (const auto& argument : run)
            EXPECT_EQ(argument.find(station().password()), std::string::npos) << argument;
    EXPECT_EQ(relay().running(), 0);
}

// What the engine reads of a failed ssh reaches it through the stand-in:
// ssh's own standard error and its exit status.
TEST_F(WineCli, StandInCarriesSshsErrorOutputAndExitStatus) {
    auto env = program_environment(false);
    const auto result = test::run_program(
        "wine",
        WinePrefix::wine_argv(WinePrefix::built("ssh-stand-in/ssh.exe"),
                              {"-F", "NUL", "-o", "BatchMode=yes", "-p", "1", "127.0.0.1", "true"}),
        env);
    EXPECT_EQ(result.exit_code, 255) << result.err;
    EXPECT_NE(result.err.find("port 1: Connection refused"), std::string::npos) << result.err;
    EXPECT_EQ(relay().runs().back(),
              (std::vector<std::string>{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-p", "1",
                                        "127.0.0.1", "true"}));
}

// Ctrl-C in the middle of a large clip, as a Windows console delivers it to
// the program (Wine turns the SIGINT of its process into CTRL_C_EVENT): the
// program stops as the window's Stop does and exits at once; the clip stays
// hidden with the record of what reached the disk, nothing takes a real
// name, and no ssh is left running.
TEST_F(WineCli, CtrlCDuringACopyExitsPromptlyAndLeavesOnlyTheHiddenStagedFile) {
    station().create_random_file(std::string("/Volumes/") + VOLUME + "/CLIP/A001.MOV", 256ull << 20,
                                 11);
    const fs::path copy = card_copy() / "CLIP/A001.MOV";
    platform::ChildProcess child(
        [&] {
            auto argv = WinePrefix::wine_argv(WinePrefix::built("tavrel-cli.exe"), {"sync"});
            argv.insert(argv.begin(), "wine");
            return argv;
        }(),
        test::environment_with(program_environment(true)));
    std::string out;
    const auto read_some = [&](std::chrono::milliseconds wait) {
        char buffer[4096];
        const auto n = child.read_output(buffer, wait);
        if (n) out.append(buffer, *n);
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (files_named(footage(), ".tavrel-part").empty() &&
           std::chrono::steady_clock::now() < deadline)
        read_some(200ms);
    ASSERT_FALSE(files_named(footage(), ".tavrel-part").empty()) << out;
    ASSERT_FALSE(fs::exists(copy)) << "the copy is still under way";
    ASSERT_EQ(relay().running(), 1) << "the copy runs through the stand-in ssh.exe";
    ASSERT_FALSE(processes_with("ssh-stand-in").empty()) << "the process list shows ssh.exe";

    // To the program alone: its ssh.exe has no console of its own (the
    // engine starts it without one), so no console event reaches it.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    // Far longer than the stop may take: only keeps a broken stop from
    // hanging the suite.
    const auto status = child.wait_for(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("[ figure ] tavrel-cli.exe sync exited %lld ms after Ctrl-C under Wine\n",
                static_cast<long long>(took.count()));
    for (int i = 0; i < 10; ++i) read_some(100ms);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 0) << out;
    EXPECT_TRUE(has_line_ending(out, std::string("Sync interrupted for ") + VOLUME + ".")) << out;
    EXPECT_TRUE(has_line_ending(out, "Sync worker stopped.")) << out;
    EXPECT_EQ(files_named(footage(), ".tavrel-part"),
              std::vector<fs::path>{card_copy() / "CLIP/.A001.MOV.tavrel-part"});
    EXPECT_TRUE(fs::exists(card_copy() / "CLIP/.A001.MOV.tavrel-resume"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(station().is_ejected(VOLUME));

    // The stand-in's end closes its relay connection, which ends the real
    // ssh; give that a moment.
    for (int i = 0; i < 50 && relay().running() > 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay().running(), 0) << "a real ssh still runs for the stopped program";
    EXPECT_EQ(processes_with("ssh-stand-in"), std::vector<std::string>{})
        << "ssh.exe outlived the program";
}

}  // namespace
}  // namespace tavrel
