/*
 * Checks the three steps that turn rsync's raw output into information: splitting the stream into
 * lines, reading figures from a line, and choosing the text for the console. The first two tests
 * use tables of lines; the splitter test feeds one object twice, because it carries unfinished
 * text between calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sync_engine/rsync_output_parser.hpp"

namespace tavrel {
namespace {

// Puts the facts into one text, with "-" for a missing value, so that a failure is readable: 70
// percent alone gives "- 70.000000 -".
std::string shown(const RsyncLineFacts& facts) {
    const auto text = [](const auto& value) {
        return value ? std::to_string(*value) : std::string("-");
    };
    return text(facts.file_percent) + " " + text(facts.total_percent) + " " +
           text(facts.total_size);
}

TEST(ParseRsyncLine, FindsFilePercentVolumePercentAndTotalSize) {
    // The total percentage is the share already checked: 3 of 10 left gives 70. More left than the
    // total gives 0 instead of -20, and a total of 0 gives nothing. Unreadable counts are passed
    // over for a later one, and a size too large to hold is dropped.
    const struct {
        std::string line;
        RsyncLineFacts facts;
    } cases[] = {
        {"to-chk=3/10", {{}, 70.0, {}}},
        {"to-chk=0/10", {{}, 100.0, {}}},
        {"to-chk=5/0", {{}, {}, {}}},
        {"to-chk=12/10", {{}, 0.0, {}}},
        {"         32,768  45%   31.25MB/s    0:00:01", {45.0, {}, {}}},
        {"  1,024 100%  1.00MB/s  0:00:00 (xfr#1, to-chk=1/4)", {100.0, 75.0, {}}},
        {"ir-chk=1/4 to-chk=x/4 to-chk=2/4", {{}, 50.0, {}}},
        {"a12b34% 56%", {34.0, {}, {}}},
        {"total size is 1,234,567  speedup is 1.00", {{}, {}, 1234567}},
        {"total size is ,", {{}, {}, {}}},
        {"total size is 99999999999999999999999", {{}, {}, {}}},
        {"100 percent", {{}, {}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(parse_rsync_line(c.line)), shown(c.facts)) << c.line;
    }
}

TEST(RsyncConsoleLine, OutputShowsUnindentedLinesErrorsShowProgressAndTrouble) {
    // On the error stream a progress line keeps its indentation, while a trouble message is
    // trimmed; "error" is recognised in capitals too.
    const struct {
        std::string line;
        bool is_err;
        std::optional<std::string> console;
    } cases[] = {
        {"DCIM/100CANON/IMG_0001.JPG", false, "DCIM/100CANON/IMG_0001.JPG"},
        {"      2,048  45%    1.00MB/s", false, std::nullopt},
        {"   45% of something", true, "Rsync:    45% of something"},
        {"  Permission denied, please try again.  ", true,
         "Rsync: Permission denied, please try again."},
        {"rsync: connection unexpectedly closed", true,
         "Rsync: rsync: connection unexpectedly closed"},
        {"RSYNC ERROR: code 255", true, "Rsync: RSYNC ERROR: code 255"},
        {"Warning: Permanently added host", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rsync_console_line(c.line, c.is_err), c.console) << c.line;
    }
}

TEST(LineSplitter, LinesEndAtLineFeedCarriageReturnOrBoth) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    const auto collect = [&](std::string line) {
        lines.push_back(std::move(line));
        return true;
    };
    // CR LF split across two reads is still one line end.
    splitter.feed("a\r", collect);
    // The leading line feed belongs to the "\r" of the first call and adds no line. The doubled
    // one after "c" gives an empty line, and "d" waits in rest() for its line end.
    splitter.feed("\nb\rc\n\nd", collect);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", ""}));
    EXPECT_EQ(splitter.rest(), "d");
}

}  // namespace
}  // namespace tavrel
