// tavrel-cli sync, run as the real program against the capture-station
// double: one cycle with --once, the service until a stop signal, and Ctrl-C
// in the middle of a copy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/sync_engine.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/instance_lock.hpp"
#include "core/platform/child_process.hpp"
#include "support/cli_station.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_line_ending(const std::string& text, const std::string& message) {
    return text.find("] " + message + "\n") != std::string::npos;
}

class CliSync : public test::CliStationTest {
protected:
    fs::path footage() const { return home / "footage"; }

    void use_station() {
        use_profile(station().password());
        fs::create_directories(footage());
        ASSERT_EQ(cli({"folder", footage().string()}).exit_code, 0);
    }

    // The real program running the service, as the operator starts it.
    platform::ChildProcess start_service() const {
        auto environment = platform::current_environment();
        for (const auto& [name, value] : cli_environment()) {
            if (value) {
                environment[name] = *value;
            } else {
                environment.erase(name);
            }
        }
        return platform::ChildProcess({test::built_program("tavrel-cli").string(), "sync"},
                                      environment);
    }

    // Standard output of a running child up to the line holding `wanted`.
    static std::string read_until(platform::ChildProcess& child, const std::string& wanted,
                                  std::chrono::seconds limit) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find(wanted) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            const auto n = child.read_output(buffer, std::chrono::milliseconds(200));
            if (!n) break;
            out.append(buffer, *n);
        }
        return out;
    }
};

TEST_F(CliSync, OnceCopiesEveryVolumeAndExitsZero) {
    use_station();
    station().create_file("/Volumes/CARD/DCIM/A.JPG", "picture", 1700000000);
    station().create_file("/Volumes/TAKE 2/B.MOV", "movie", 1700000001);

    const auto result = cli({"sync", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(has_line_ending(
        result.out,
        fmt::format("Sync worker started ({}).", transfer_engine_label(TransferEngine::Sftp))));
    EXPECT_TRUE(has_line_ending(result.out, "Success: CARD sync completed. Total size: 0.00 GB."));
    EXPECT_TRUE(
        has_line_ending(result.out, "Success: TAKE 2 sync completed. Total size: 0.00 GB."));
    EXPECT_TRUE(has_line_ending(result.out, "Sync worker stopped.")) << result.out;
    // Not a terminal: log lines only, no progress line.
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
    EXPECT_EQ(result.out.find(station().password()), std::string::npos);
    EXPECT_EQ(test::read_file(footage() / "CARD/DCIM/A.JPG"), "picture");
    EXPECT_EQ(test::read_file(footage() / "TAKE 2/B.MOV"), "movie");
    EXPECT_TRUE(station().is_ejected("CARD"));
}

TEST_F(CliSync, TransferEngineFromTheEnvironmentCopiesWithRsync) {
    use_station();
    station().create_file("/Volumes/CARD/DCIM/A.JPG", "picture", 1700000000);
    test::ScopedEnv engine("TAVREL_TRANSFER_ENGINE", "rsync");

    const auto result = cli({"sync", "--once"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(has_line_ending(result.out, "Sync worker started (rsync engine)."));
    EXPECT_TRUE(has_line_ending(result.out, "Rsync attempt 1/3 for CARD..."));
    EXPECT_TRUE(has_line_ending(result.out, "Success: CARD sync completed. Total size: 0.00 GB."))
        << result.out;
    EXPECT_EQ(result.out.find(station().password()), std::string::npos);
    EXPECT_EQ(test::read_file(footage() / "CARD/DCIM/A.JPG"), "picture");
    EXPECT_TRUE(station().is_ejected("CARD"));
}

TEST_F(CliSync, OnceExitsOneWhenTheStationCannotBeReached) {
    use_station();
    station().stop_hard();
    const auto result = cli({"sync", "--once"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.out.find("] SSH connection failed: "), std::string::npos) << result.out;
    EXPECT_TRUE(has_line_ending(result.out, "Sync worker stopped."));
}

TEST_F(CliSync, OnceRefusesAnIncompleteSetup) {
    use_profile(station().password());
    const auto result = cli({"sync", "--once"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
}

TEST_F(CliSync, RefusesWhileAWindowHoldsTheApplicationFolder) {
    use_station();
    station().create_file("/Volumes/CARD/DCIM/A.JPG", "picture", 1700000000);
    InstanceLock window(app.path());
    ASSERT_TRUE(window.try_lock());

    const auto result = cli({"sync", "--once"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Tavrel is already running for the application folder"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(footage() / "CARD"));
    EXPECT_FALSE(station().is_ejected("CARD"));
}

TEST_F(CliSync, ServiceRunsUntilSigtermAndStopsLikeTheWindow) {
    use_station();
    platform::ChildProcess child = start_service();
    std::string out = read_until(child, "Waiting 5 minute(s) before the next drive scan...", 120s);
    ASSERT_TRUE(has_line_ending(out, "Waiting 5 minute(s) before the next drive scan...")) << out;

    child.terminate();
    const auto status = child.wait_for(60s);
    out += read_until(child, "Sync worker stopped.", 5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(has_line_ending(out, "Sync worker stopped.")) << out;
}

// Ctrl-C in the middle of a large file: the program stops as the window's
// Stop does and exits at once, leaving neither the unfinished copy (under
// its staged name or the card's) nor a password helper behind.
// The clip cut short by the stop stays hidden, with the record of what
// reached the disk, for the next copy to take up; nothing takes its name.
TEST_F(CliSync, CtrlCDuringACopyExitsPromptlyAndLeavesOnlyTheHiddenUnfinishedCopy) {
    use_station();
    station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", 384ull << 20, 11);
    const fs::path copy = footage() / "CARD/CLIP/A001.MOV";
    const auto staged = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(footage(), ec), end; it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(".tavrel-part"))
                found.push_back(it->path());
        return found;
    };
    platform::ChildProcess child = start_service();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (staged().empty() && std::chrono::steady_clock::now() < deadline)
        out += read_until(child, "\n", 1s);
    ASSERT_FALSE(staged().empty()) << out;
    ASSERT_FALSE(fs::exists(copy)) << "the copy is still under way";

    // As the terminal does: the signal goes to the program and its children.
    const auto asked = std::chrono::steady_clock::now();
    child.interrupt();
    // Far longer than the stop may take: only keeps a broken stop from
    // hanging the suite.
    const auto status = child.wait_for(20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("[ figure ] tavrel-cli sync exited %lld ms after Ctrl-C\n",
                static_cast<long long>(took.count()));
    out += read_until(child, "Sync worker stopped.", 5s);
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status, 0) << out;
    EXPECT_TRUE(has_line_ending(out, "Sync interrupted for CARD.")) << out;
    EXPECT_TRUE(has_line_ending(out, "Sync worker stopped.")) << out;
    EXPECT_EQ(staged(), std::vector<fs::path>{footage() / "CARD/CLIP/.A001.MOV.tavrel-part"});
    EXPECT_TRUE(fs::exists(footage() / "CARD/CLIP/.A001.MOV.tavrel-resume"));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(station().is_ejected("CARD"));
    std::vector<std::string> helpers;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        helpers.push_back(entry.path().filename().string());
    EXPECT_EQ(helpers, std::vector<std::string>{}) << "helper files left in the temp folder";
}

// tavrel-cli killed outright in the middle of a large clip, once a record of
// its first stretch reached the disk: the next run takes the clip up from
// that record and ends with the card's bytes.
TEST_F(CliSync, KilledInTheMiddleOfAClipTheNextRunResumesIt) {
    use_station();
    const fs::path card =
        station().create_random_file("/Volumes/CARD/CLIP/A001.MOV", 320ull << 20, 12, 1765900000);
    const fs::path copy = footage() / "CARD/CLIP/A001.MOV";
    const fs::path record = footage() / "CARD/CLIP/.A001.MOV.tavrel-resume";
    platform::ChildProcess child = start_service();
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(record) && !fs::exists(copy) && std::chrono::steady_clock::now() < deadline)
        out += read_until(child, "\n", 1s);
    ASSERT_TRUE(fs::exists(record)) << out;
    ASSERT_FALSE(fs::exists(copy)) << "the copy is still under way";
    child.kill();
    ASSERT_TRUE(child.wait_for(20s).has_value());

    const auto again = cli({"sync", "--once"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("] Resuming CLIP/A001.MOV at "), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("] Starting CLIP/A001.MOV again"), std::string::npos) << again.out;
    ASSERT_TRUE(station().is_ejected("CARD")) << again.out;
    EXPECT_EQ(test::read_file(copy),
              test::read_file(station().root() / "Ejected/CARD/CLIP/A001.MOV"));
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace tavrel
