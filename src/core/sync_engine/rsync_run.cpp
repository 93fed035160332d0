/*
 * Runs one rsync child and boils its output down to a result. run_rsync pumps the child's bytes
 * into RsyncOutput, whose take splits each stream into lines and whose handle keeps the error tail
 * and the total size, then calls the line handler. Once the pump ends, close must run before the
 * totals are read, because a last line without a line end is still held in its splitter.
 */
#include "core/sync_engine/rsync_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/text_utils.hpp"

namespace tavrel {

namespace {

constexpr std::size_t STDERR_TAIL_LINES = 3;
constexpr std::size_t STDERR_TAIL_MAX_CHARS = 500;

// The last `max_chars` characters of UTF-8 text, never cutting one.
std::string last_chars(const std::string& text, std::size_t max_chars) {
    // Walks back one character per pass by skipping continuation bytes (10xxxxxx). In "aé" (61 C3
    // A9) the first pass stops at index 1, not 2, so a cut there keeps "é" whole.
    std::size_t start = text.size();
    for (std::size_t count = 0; start > 0 && count < max_chars; ++count) {
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    }
    return text.substr(start);
}

}  // namespace

RsyncOutput::RsyncOutput(LineHandler on_line) : _on_line(std::move(on_line)) {}

bool RsyncOutput::handle(int stream, std::string raw) {
    if (_ended) return false;
    // Blank lines, and the empty rest of a stream that ended on a line end, go no further, so they
    // cannot push real messages out of the tail.
    if (raw.empty()) return true;
    const std::string line = utf8::decode_lossy(raw);
    const bool is_err = stream == 2;
    if (is_err) {
        // Kept before the handler is asked, so the line on which the handler refuses still reaches
        // the tail.
        _err_tail.push_back(line);
        if (_err_tail.size() > STDERR_TAIL_LINES) _err_tail.pop_front();
        if (const auto total = parse_rsync_line(line).total_size) {
            // The largest size wins: 1,000 followed by 200 stays 1,000.
            _total_size = std::max(_total_size, *total);
        }
    }
    if (_on_line && !_on_line(is_err ? "err" : "out", line)) _ended = true;
    return !_ended;
}

void RsyncOutput::take(int stream, std::string_view bytes) {
    // Each stream has its own splitter, so pieces arriving in turns never mix into one line. The
    // index makes 1 and 2 the only valid stream numbers.
    _splitters[stream - 1].feed(bytes, [&](std::string raw) { return handle(stream, raw); });
}

void RsyncOutput::close() {
    for (int stream : {1, 2}) handle(stream, _splitters[stream - 1].rest());
}

std::string RsyncOutput::error_tail() const {
    return last_chars(strip_unicode(fmt::format("{}", fmt::join(_err_tail, " "))),
                      STDERR_TAIL_MAX_CHARS);
}

RsyncRunResult run_rsync(const std::vector<std::string>& cmd, const platform::Environment& env,
                         platform::Platform target, std::chrono::milliseconds no_progress_limit,
                         std::stop_token stop, RsyncOutput::LineHandler on_line) {
    auto child =
        std::make_unique<platform::ChildProcess>(cmd, env, platform::child_creation_flags(target));

    RsyncOutput output(std::move(on_line));
    RsyncRunResult result;
    // A handler's false only silences later lines, since take returns nothing; ending the pump is
    // left to the stop token and the limit.
    const auto output_end =
        child->pump_output([&](int stream, std::string_view bytes) { output.take(stream, bytes); },
                           stop, no_progress_limit);
    output.close();
    result.stalled = output_end == platform::ChildProcess::OutputEnd::Stalled;
    // Both streams closed: the child is ending. One that lingers without
    // them is silent too.
    std::optional<int> exit_code = child->wait_for(no_progress_limit, stop);
    if (!exit_code) {
        exit_code = child->end();
        result.stalled = true;
    }

    result.exit_code = *exit_code;
    result.total_size = output.total_size();
    result.stderr_tail = output.error_tail();
    return result;
}

}  // namespace tavrel
