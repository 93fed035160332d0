// The rsync output parser on arbitrary bytes, split into lines and decoded
// the way the engine reads rsync's streams (in reads that cut lines
// anywhere). No line may keep a line end; a percentage must be a number
// (never NaN, which no clamp brings back into range) of at least 0, the
// volume's at most 100; a total size is never negative. These values drive
// the progress bars, the reports and the time-left figures.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/sync_engine/rsync_output_parser.hpp"
#include "core/text_utils.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "rsync output fuzzer: %s\nline: %s\n", what, line.c_str());
    std::abort();
}

bool is_percent(double value) { return !std::isnan(value) && value >= 0; }

bool check_line(const std::string& raw) {
    if (raw.find_first_of("\r\n") != std::string::npos) fail("line end inside a line", raw);
    const std::string line = tavrel::utf8::decode_lossy(raw);
    const tavrel::RsyncLineFacts facts = tavrel::parse_rsync_line(line);
    if (facts.file_percent && !is_percent(*facts.file_percent)) fail("file percent", line);
    if (facts.total_percent && !(is_percent(*facts.total_percent) && *facts.total_percent <= 100)) {
        fail("total percent", line);
    }
    if (facts.total_size && *facts.total_size < 0) fail("negative total size", line);
    if (!line.empty()) {
        (void)tavrel::rsync_console_line(line, true);
        (void)tavrel::rsync_console_line(line, false);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte sets the chunk size: rsync's output arrives in reads
    // that cut lines anywhere.
    const size_t chunk = 1 + data[0] % 64;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    tavrel::LineSplitter splitter;
    for (size_t at = 0; at < stream.size(); at += chunk) {
        splitter.feed(stream.substr(at, chunk), check_line);
    }
    check_line(splitter.rest());
    return 0;
}
