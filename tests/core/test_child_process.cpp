#include "core/platform/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <thread>

#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The argument vector that starts the child double with these steps.
std::vector<std::string> child_double(std::initializer_list<std::string> steps) {
    std::vector<std::string> argv{path_to_utf8(test::built_program("tavrel-child-double"))};
    argv.insert(argv.end(), steps);
    return argv;
}

class ProgramLookUp : public ::testing::Test {
protected:
    fs::path make_file(const fs::path& dir, const std::string& name, fs::perms mode) {
        fs::create_directories(dir);
        test::write_file(dir / name, "#!/bin/sh\n");
        fs::permissions(dir / name, mode);
        return dir / name;
    }

    TempDir root{"tavrel-lookup"};
    fs::path first = root / "first";
    fs::path second = root / "second";
};

TEST_F(ProgramLookUp, PosixTakesTheFirstExecutableInPathOrder) {
    if (current_platform() == Platform::Windows)
        GTEST_SKIP() << "Windows files have no execute bit";
    make_file(first, "rsync", fs::perms::owner_read | fs::perms::owner_write);  // not executable
    const auto wanted = make_file(second, "rsync", fs::perms::owner_all);
    make_file(root / "third", "rsync", fs::perms::owner_all);
    const std::string path =
        first.string() + "::" + second.string() + ":" + (root / "third").string();
    for (const auto target : {Platform::Linux, Platform::MacOS}) {
        EXPECT_EQ(find_program_in("rsync", path, target), wanted);
        EXPECT_EQ(find_program_in("ssh", path, target), std::nullopt);
    }
    EXPECT_EQ(find_program_in("rsync", "", Platform::Linux), std::nullopt);
}

TEST_F(ProgramLookUp, WindowsTriesTheExtensionsOfPathext) {
    if (current_platform() == Platform::Windows)
        GTEST_SKIP() << "the cases need a disk that tells upper from lower case";
    // Windows needs no execute bit, separates folders with ";" and finds
    // "rsync" as rsync.exe.
    const auto exe = make_file(second, "rsync.exe", fs::perms::owner_read);
    make_file(first, "rsync", fs::perms::owner_all);  // no extension: not a Windows program
    const std::string path = first.string() + ";" + second.string();
    const struct {
        std::string name;
        std::string pathext;
        std::optional<fs::path> found;
    } cases[] = {
        {"rsync", ".com;.exe", exe},
        {"rsync", ".COM;.BAT", std::nullopt},
        {"rsync.EXE", ".com;.exe", std::nullopt},  // exact name, and this disk cares about case
        {"rsync.exe", ".COM;.EXE", exe},           // already has an extension of PATHEXT
        {"rsync", "", std::nullopt},               // default list is upper case, this disk is not
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_program_in(c.name, path, Platform::Windows, c.pathext), c.found)
            << c.name << " with PATHEXT " << c.pathext;
    }
    // Not the POSIX separator.
    EXPECT_EQ(
        find_program_in("rsync", first.string() + ":" + second.string(), Platform::Windows, ".exe"),
        std::nullopt);
}

TEST(ChildCreationFlags, OnlyWindowsStartsChildrenWithoutAConsoleWindow) {
    EXPECT_EQ(child_creation_flags(Platform::Windows), 0x08000000u);
    EXPECT_EQ(child_creation_flags(Platform::MacOS), 0u);
    EXPECT_EQ(child_creation_flags(Platform::Linux), 0u);
}

TEST(ChildProcess, ReadOutputTakesStandardOutputUntilItEnds) {
    ChildProcess child(child_double({"out:out", "err:err", "sleep:1000"}), current_environment());
    std::string out;
    char buffer[16];
    while (const auto n = child.read_output(buffer, std::chrono::milliseconds(100)))
        out.append(buffer, *n);
    EXPECT_EQ(out, "out\n");  // standard error is a stream of its own
    EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), 0);
    EXPECT_EQ(child.read_output(buffer, std::chrono::milliseconds(0)), std::nullopt);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any stop may take: only keeps a broken stop from hanging.
constexpr auto HANG_GUARD = 20s;

TEST(ChildProcess, StopRequestEndsTheChildInEveryWait) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::function<bool(ChildProcess&, std::stop_token)> wait;  // true: it saw the stop
    } cases[] = {
        {"wait_for",
         {"sleep:60000"},
         [](ChildProcess& child, std::stop_token stop) {
             return child.wait_for(HANG_GUARD, stop).has_value();
         }},
        {"pump_output",
         {"out:started", "sleep:60000"},
         [](ChildProcess& child, std::stop_token stop) {
             return child.pump_output([](int, std::string_view) {}, stop) ==
                    ChildProcess::OutputEnd::Stopped;
         }},
        // A child that shrugs off SIGTERM is killed after the grace.
        {"wait_for, TERM ignored",
         {"ignore-term", "sleep:60000"},
         [](ChildProcess& child, std::stop_token stop) {
             return child.wait_for(HANG_GUARD, stop).has_value();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = child_double({});
        argv.insert(argv.end(), c.steps.begin(), c.steps.end());
        ChildProcess child(argv, current_environment());
        std::stop_source source;
        std::jthread stopper([&source] {
            std::this_thread::sleep_for(200ms);
            source.request_stop();
        });
        const auto t0 = Clock::now();
        EXPECT_TRUE(c.wait(child, source.get_token()));
        EXPECT_LT(Clock::now() - t0, HANG_GUARD);
        EXPECT_FALSE(child.running());
    }
}

TEST(ChildProcess, RunCapturedEndsOnAStopRequestKeepingWhatCameBefore) {
    // The stop comes once the child has written, however slowly it started
    // (a Windows program under Wine takes a second or more).
    TempDir dir{"tavrel-child-mark"};
    const fs::path mark = dir / "written";
    std::stop_source source;
    std::jthread stopper([&source, &mark](std::stop_token cancelled) {
        const auto give_up = Clock::now() + HANG_GUARD;
        while (!fs::exists(mark) && !cancelled.stop_requested() && Clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        source.request_stop();
    });
    const auto result =
        run_captured(child_double({"out:before", "mark:" + path_to_utf8(mark), "sleep:60000"}),
                     current_environment(), HANG_GUARD, source.get_token());
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "before\n");
    EXPECT_LT(result.exit_status, 0);  // ended by us, never an exit status of its own
}

TEST(ChildProcess, NoOutputLimitEndsOnlyASilentChild) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        ChildProcess::OutputEnd end;
        const char* out;
    } cases[] = {
        {"falls silent", {"out:start", "sleep:60000"}, ChildProcess::OutputEnd::Stalled, "start\n"},
        // Each line restarts the count, so a long but lively run is never cut.
        {"slow but lively",
         {"err:1", "sleep:200", "err:2", "sleep:200", "err:3", "sleep:200", "err:4", "sleep:200",
          "err:5", "sleep:200", "err:6"},
         ChildProcess::OutputEnd::Closed,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = child_double({});
        argv.insert(argv.end(), c.steps.begin(), c.steps.end());
        ChildProcess child(argv, current_environment());
        std::string out;
        std::string err;
        const auto end = child.pump_output(
            [&](int stream, std::string_view bytes) { (stream == 1 ? out : err).append(bytes); },
            {}, 700ms);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(child.wait_for(HANG_GUARD).has_value());
    }
}

TEST(ChildProcess, KillEndsTheChildsOwnChildrenToo) {
    // The grandchild holds standard output open: the stream ends only when
    // it is gone as well.
    ChildProcess child(child_double({"grandchild", "out:started", "sleep:60000"}),
                       current_environment());
    std::string out;
    char buffer[64];
    while (out.find('\n') == std::string::npos) {
        const auto n = child.read_output(buffer, 100ms);
        ASSERT_TRUE(n.has_value());
        out.append(buffer, *n);
    }
    child.kill();
    const auto guard = Clock::now() + HANG_GUARD;
    std::optional<std::size_t> n;
    while ((n = child.read_output(buffer, 100ms)) && Clock::now() < guard) {
    }
    EXPECT_EQ(n, std::nullopt) << "a child of the child still holds the stream";
    EXPECT_LT(child.wait_for(HANG_GUARD).value_or(0), 0);  // ended by us
}

// A child spoken to over its standard input and output, as sftp over ssh.
class DuplexChild : public ::testing::Test {
protected:
    static ChildProcess start(std::initializer_list<std::string> steps) {
        return ChildProcess(child_double(steps), current_environment(), 0,
                            ChildProcess::Streams::Duplex);
    }

    // Sends `out` (then the end of input) while taking in what comes back,
    // until the child's output ends.
    static std::string talk(ChildProcess& child, const std::string& out) {
        std::string received;
        std::vector<char> in(1 << 16);
        std::size_t sent = 0;
        bool input_closed = false;
        const auto guard = Clock::now() + HANG_GUARD;
        while (Clock::now() < guard) {
            const auto moved = child.exchange(std::span(out).subspan(sent), in, 100ms);
            sent += moved.written;
            received.append(in.data(), moved.read);
            if (sent == out.size() && !input_closed) {
                child.close_input();
                input_closed = true;
            }
            if (moved.output_ended) break;
        }
        return received;
    }
};

TEST_F(DuplexChild, BytesGoBothWaysAndTheEndOfInputReachesTheChild) {
    // More than the channel buffers hold, so both directions must move
    // within the same exchanges.
    std::string sent(12 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    auto child = start({"cat", "err:done"});
    EXPECT_EQ(talk(child, sent) == sent, true);
    EXPECT_EQ(child.wait_for(HANG_GUARD), 0);
    child.collect_error_output(HANG_GUARD);
    EXPECT_EQ(child.error_output(), "done\n");
}

TEST_F(DuplexChild, ErrorOutputKeepsItsLastPart) {
    auto child = start({"err-fill:100000", "err:END"});
    child.collect_error_output(HANG_GUARD);
    const auto& err = child.error_output();
    EXPECT_EQ(err.size(), 64u * 1024);
    EXPECT_EQ(err.substr(err.size() - 5), "xEND\n");
}

TEST_F(DuplexChild, WritingToAChildThatHasEndedEndsItsOutputNotTheProgram) {
    auto child = start({"exit:3"});
    ASSERT_EQ(child.wait_for(HANG_GUARD), 3);
    // A broken pipe must not raise a signal that would end this program.
    EXPECT_EQ(talk(child, std::string(1 << 20, 'a')), "");
}

}  // namespace
}  // namespace tavrel::platform
