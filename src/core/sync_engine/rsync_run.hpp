#pragma once

// One rsync child run to its end: both output streams taken in as they come
// and split into lines, the error stream's last lines and total size kept.
// Any byte counts as progress (with --progress a file being copied keeps
// saying how far it has got); a run that writes nothing for the no-progress
// limit is ended and reported stalled. A stop ends it too.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine/rsync_output_parser.hpp"

namespace tavrel {

// How one rsync run ended: the child's exit code (minus the signal number
// when a signal ended it), the largest "total size is" of its error stream
// (0 when none) and the last lines of its error stream. `stalled` when it
// was ended for writing nothing for the no-progress limit.
struct RsyncRunResult {
    int exit_code = 0;
    std::int64_t total_size = 0;
    std::string stderr_tail;
    bool stalled = false;
};

// The lines of rsync's two streams, "out" and "err". The bytes arrive in
// pieces as the child writes them; a line ends at LF, CR or CR LF.
class RsyncOutput {
public:
    // Sees each non-empty line of a stream in order, invalid UTF-8 replaced;
    // false takes no further line of either stream (a stop).
    using LineHandler = std::function<bool(std::string_view stream, const std::string& line)>;

    explicit RsyncOutput(LineHandler on_line);

    // `stream` is 1 (output) or 2 (errors).
    void take(int stream, std::string_view bytes);
    // The unfinished last line of each stream.
    void close();

    // The largest "total size is" of the error stream; the output stream's
    // own summary does not count.
    std::int64_t total_size() const { return _total_size; }
    // The error stream's last three lines joined by blanks, at most its last
    // 500 characters.
    std::string error_tail() const;

private:
    bool handle(int stream, std::string raw);

    LineHandler _on_line;
    LineSplitter _splitters[2];
    std::deque<std::string> _err_tail;
    std::int64_t _total_size = 0;
    bool _ended = false;
};

// Runs `cmd` to its end.
RsyncRunResult run_rsync(const std::vector<std::string>& cmd, const platform::Environment& env,
                         platform::Platform target, std::chrono::milliseconds no_progress_limit,
                         std::stop_token stop, RsyncOutput::LineHandler on_line);

}  // namespace tavrel
