/*
 * Checks how the output of an rsync child is cut into lines and summed up, and how such a child is
 * run to its end. The RsyncOutput tests feed bytes in directly through read_stream, with no
 * process involved; the RsyncRun tests let run_rsync start small shell scripts or sleep and
 * compare the exit code, the total, the error tail and the stalled flag. Lines of both streams
 * reach the callback, but the total and the tail come from the error stream alone.
 */
#include "core/sync_engine/rsync_run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Hands `bytes` to one stream in two pieces (a line may straddle them),
// then closes the output, and collects what it gave.
struct Collected {
    std::vector<std::string> lines;
    std::int64_t total_size = 0;
    std::string error_tail;
};
// Stream 1 is the output, stream 2 the error stream. The callback answers true while fewer than
// `accepted` lines are held, so the line that reaches the count is still kept and is the one
// answered with false.
Collected read_stream(int stream, const std::string& bytes, std::size_t accepted = 1000) {
    Collected run;
    RsyncOutput output([&](std::string_view, const std::string& line) {
        run.lines.push_back(line);
        return run.lines.size() < accepted;
    });
    const std::string_view all(bytes);
    output.take(stream, all.substr(0, all.size() / 2));
    output.take(stream, all.substr(all.size() / 2));
    // Must come before the results are read: a last line without a line end is handed over at the
    // close.
    output.close();
    run.total_size = output.total_size();
    run.error_tail = output.error_tail();
    return run;
}

TEST(RsyncOutput, LinesEndAtLineFeedCarriageReturnOrBoth) {
    // The blank lines that arise at "\n\r" and "\n\n\r\n" are not handed on, while the leading
    // blanks of the progress lines are kept.
    const std::string bytes =
        "receiving incremental file list\r\nDCIM/100CANON/IMG_0001.JPG\n"
        "\r      1,024   0%    0.00kB/s    0:00:00\r      2,048  45%    1.00MB/s\r"
        "      4,096 100%    2.00MB/s    0:00:00 (xfr#1, to-chk=1/2)\n\n\r\n"
        "total size is 4,096  speedup is 1.00\nno line end at the close";
    const std::vector<std::string> lines = {
        "receiving incremental file list",
        "DCIM/100CANON/IMG_0001.JPG",
        "      1,024   0%    0.00kB/s    0:00:00",
        "      2,048  45%    1.00MB/s",
        "      4,096 100%    2.00MB/s    0:00:00 (xfr#1, to-chk=1/2)",
        "total size is 4,096  speedup is 1.00",
        "no line end at the close"};
    const auto out = read_stream(1, bytes);
    EXPECT_EQ(out.lines, lines);
    EXPECT_EQ(out.total_size, 0) << "the output stream's total does not count";
    EXPECT_EQ(out.error_tail, "");

    const auto err = read_stream(2, bytes);
    EXPECT_EQ(err.lines, lines);
    EXPECT_EQ(err.total_size, 4096);
    // The last three lines, the blanks around them trimmed.
    EXPECT_EQ(err.error_tail,
              "4,096 100%    2.00MB/s    0:00:00 (xfr#1, to-chk=1/2) total size is 4,096  "
              "speedup is 1.00 no line end at the close");
}

TEST(RsyncOutput, BadBytesAreReplacedAndAFalseAnswerTakesNoMoreLines) {
    // With two lines accepted, the second one is answered with false, so "third" and "fourth"
    // never reach the callback. The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three
    // bytes EF BF BD.
    const auto run = read_stream(2, "first\n\xff bad byte\nthird\nfourth\n", 2);
    EXPECT_EQ(run.lines, (std::vector<std::string>{"first", "\xEF\xBF\xBD bad byte"}));
}

std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(RsyncRun, GivesExitCodeErrorTotalAndTheLastFiveHundredCharacters) {
    // 233 + 1 + 233 + 1 + 234 gives 702 characters once the three lines are joined by blanks. The
    // last 500 are kept, so the tail starts at index 202.
    const std::string a(233, 'a');
    const std::string b(233, 'b');
    const std::string c(234, 'c');
    // Three last lines of 702 characters joined; the total of the output
    // stream does not count.
    const std::string script = fmt::format(
        "echo 'total size is 9,999,999'; echo first >&2; echo 'total size is 2,048' >&2; "
        "echo 'total size is 1,024' >&2; echo {} >&2; echo {} >&2; printf '%s\\r' {} >&2; "
        "exit 12",
        a, b, c);
    std::vector<std::string> streams;
    const auto result =
        run_rsync(sh(script), platform::current_environment(), platform::current_platform(), 60s,
                  {}, [&](std::string_view stream, const std::string&) {
                      streams.emplace_back(stream);
                      return true;
                  });
    EXPECT_EQ(result.exit_code, 12);
    // The first total on the error stream is expected, although a smaller one, 1,024, follows it.
    EXPECT_EQ(result.total_size, 2048);
    EXPECT_FALSE(result.stalled);
    const std::string joined = a + " " + b + " " + c;
    ASSERT_EQ(joined.size(), 702u);
    EXPECT_EQ(result.stderr_tail, joined.substr(202));
    EXPECT_EQ(std::count(streams.begin(), streams.end(), "out"), 1);
    // The lines "first", two totals, a, b and c; the last ends in a carriage return instead of a
    // line feed.
    EXPECT_EQ(std::count(streams.begin(), streams.end(), "err"), 6);
}

TEST(RsyncRun, ChildEndedBySignalReportsTheNegatedSignal) {
    // The shell sends SIGTERM, number 15, to itself. The two empty arguments stand for a stop
    // token that is never triggered and for no line callback.
    const auto result = run_rsync(sh("kill -TERM $$; sleep 30"), platform::current_environment(),
                                  platform::current_platform(), 60s, {}, {});
    EXPECT_EQ(result.exit_code, -15);
    EXPECT_EQ(result.stderr_tail, "");
}

// Any byte counts as progress: a run that keeps writing, in any stream, is
// left alone however long it takes; one that falls silent for the limit is
// ended and reported stalled, whatever it printed before.
TEST(RsyncRun, OnlyARunSilentForTheNoProgressLimitIsEnded) {
    // The first two scripts write a dot every 0.1 s for about 3 s, three times the limit of 1 s,
    // and never end a line, so counting lines instead of bytes would stop them. In the third, exec
    // puts sleep in the place of the shell, so the signal meets the sleeping process itself.
    struct Case {
        const char* script;
        bool stalled;
        int exit_code;
    } cases[] = {
        {"for i in $(seq 30); do printf . ; sleep 0.1; done", false, 0},
        {"for i in $(seq 30); do printf . >&2; sleep 0.1; done; exit 3", false, 3},
        {"printf 'receiving incremental file list\n'; exec sleep 30", true, -15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = run_rsync(sh(c.script), platform::current_environment(),
                                      platform::current_platform(), 1s, {}, {});
        EXPECT_EQ(result.stalled, c.stalled);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
}

TEST(RsyncRun, StopEndsARunningChildAtOnce) {
    std::stop_source stop;
    // run_rsync blocks this thread, so the stop has to be requested from another one, once the
    // child has had time to start.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_rsync({"sleep", "30"}, platform::current_environment(),
                                  platform::current_platform(), 60s, stop.get_token(), {});
    stopper.join();
    // Well below the 30 s of the sleep and the 60 s limit, so neither of these can have ended the
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // A stopped and a stalled child both end with -15; this flag is what tells them apart.
    EXPECT_FALSE(result.stalled);
    EXPECT_EQ(result.exit_code, -15);
}

}  // namespace
}  // namespace tavrel
