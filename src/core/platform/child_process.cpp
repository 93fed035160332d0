// The parts of the child-process unit that every system shares: program
// look-up by the rules of each system, and running a child to its end.

#include "core/platform/child_process.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>

namespace tavrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Given both ends, `std::equal` also compares the lengths, so a shorter text is unequal and not
// read past its end. The casts are needed because `std::tolower` is undefined for negative values.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // The length test comes first: without it the subtraction would wrap and `substr` would throw.
    return suffix.size() <= text.size() &&
           equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// Empty entries are dropped, so "/a::/b" gives two folders. An empty PATH entry, which POSIX
// shells read as the current folder, is therefore not searched. The parts are views into `text`.
std::vector<std::string_view> split_list(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(separator);
        if (const auto part = text.substr(0, end); !part.empty()) parts.push_back(part);
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

bool may_execute(const std::filesystem::path& file) {
#ifdef _WIN32
    (void)file;
    return true;  // a POSIX look-up asked on Windows can only go by the file's presence
#else
    return ::access(file.c_str(), X_OK) == 0;
#endif
}

// Windows spells its variable names in any case ("Path").
std::string variable(const Environment& env, std::string_view name, Platform target) {
    // The exact spelling wins, and only Windows goes on to compare without case. A variable that
    // is not set and one set to nothing both come back empty.
    if (const auto it = env.find(std::string(name)); it != env.end()) return it->second;
    if (target != Platform::Windows) return {};
    for (const auto& [key, value] : env)
        if (equal_ignoring_case(key, name)) return value;
    return {};
}

}  // namespace

// The rules follow `target`, not the system this was built for: separator, endings and the execute
// check all depend on it.
std::optional<std::filesystem::path> find_program_in(std::string_view name,
                                                     std::string_view path_value, Platform target,
                                                     std::string_view pathext) {
    if (name.empty()) return std::nullopt;
    const bool windows = target == Platform::Windows;
    std::vector<std::string> names;
    if (windows) {
        const auto extensions = split_list(pathext.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext, ';');
        // With the default endings "tool.exe" is looked for as it stands, while "tool.v2" ends in
        // none of them and is tried as "tool.v2.COM", "tool.v2.EXE" and so on.
        const bool has_extension =
            std::any_of(extensions.begin(), extensions.end(),
                        [&](std::string_view ext) { return ends_with_ignoring_case(name, ext); });
        if (has_extension) {
            names.emplace_back(name);
        } else {
            for (const auto ext : extensions) names.push_back(std::string(name) + std::string(ext));
        }
    } else {
        names.emplace_back(name);
    }
    // Folders come before endings: a "tool.CMD" in the first folder wins over a "tool.EXE" in the
    // second.
    for (const auto dir : split_list(path_value, windows ? ';' : ':')) {
        for (const auto& file : names) {
            const std::filesystem::path candidate = path_from_utf8(dir) / path_from_utf8(file);
            // With an error code, a folder that is missing or cannot be read counts as holding no
            // file instead of throwing.
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(candidate, ignored)) continue;
            if (windows || may_execute(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name, Platform target) {
    const auto env = current_environment();
    // The variables are this process's own, so they are read by the rules of the current system
    // even when `target` is another one.
    const auto path = variable(env, "PATH", current_platform());
    if (path.empty()) return std::nullopt;
    return find_program_in(name, path, target, variable(env, "PATHEXT", current_platform()));
}

// Asks first, waits for `grace`, then kills and wats once more. An answer of -1 means no exit
// status arrived even after the kill.
int ChildProcess::end(std::chrono::milliseconds grace) {
    // Long enough for any system to take a killed process down.
    constexpr std::chrono::seconds KILL_WAIT_LIMIT{5};
    terminate();
    auto status = wait_for(grace);
    if (!status) {
        kill();
        status = wait_for(KILL_WAIT_LIMIT);
    }
    return status.value_or(-1);
}

ChildProcess::OutputEnd ChildProcess::pump_output(
    const std::function<void(int stream, std::string_view bytes)>& sink, std::stop_token stop,
    std::optional<std::chrono::milliseconds> no_output_limit,
    std::optional<Clock::time_point> deadline) {
    // Short enough that a stop is seen at once, long enough not to spin.
    constexpr std::chrono::milliseconds STREAM_POLL_INTERVAL{100};
    // The silence is counted from the start, so a child that never writes anything can stall too.
    auto last_output = Clock::now();
    while (true) {
        const auto step = _pump_step(sink, STREAM_POLL_INTERVAL);
        if (step.moved) last_output = Clock::now();
        // Closed output is tested before the stop and the limits, so a child that finishes its
        // output in the same step is not ended for them.
        if (!step.open) return OutputEnd::Closed;
        if (stop.stop_requested()) return _end_and_drain(sink, OutputEnd::Stopped);
        if (no_output_limit && Clock::now() - last_output >= *no_output_limit) {
            return _end_and_drain(sink, OutputEnd::Stalled);
        }
        // Unlike the silence limit, the deadline also ends a child that is still writing.
        if (deadline && Clock::now() >= *deadline) {
            return _end_and_drain(sink, OutputEnd::TimedOut);
        }
    }
}

ChildProcess::OutputEnd ChildProcess::_end_and_drain(
    const std::function<void(int stream, std::string_view bytes)>& sink, OutputEnd why) {
    // What the child wrote before it was ended still waits in the pipes and
    // tells the operator how far it came. Bounded: a process that escaped the
    // end may hold the pipes open.
    constexpr int DRAIN_STEPS = 10;
    constexpr std::chrono::milliseconds DRAIN_WAIT{50};
    end();
    // The first step that brings nothing ends the drain, and so does closed output.
    for (int i = 0; i < DRAIN_STEPS; ++i) {
        const auto step = _pump_step(sink, DRAIN_WAIT);
        if (!step.open || !step.moved) break;
    }
    return why;
}

CapturedOutput run_captured(const std::vector<std::string>& argv, const Environment& env,
                            std::chrono::duration<double> limit, std::stop_token stop) {
    // One deadline covers both reading the output and waiting for the exit. The cast brings the
    // fractional seconds to the clock's own ticks.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    ChildProcess child(argv, env, child_creation_flags(current_platform()));
    CapturedOutput result;
    const auto outcome = child.pump_output(
        [&result](int stream, std::string_view bytes) {
            (stream == 1 ? result.out : result.err).append(bytes);
        },
        stop, std::nullopt, deadline);
    std::optional<int> status;
    if (outcome == ChildProcess::OutputEnd::Closed) {
        // A child can close its output and still run, so the exit is waited for with what is left:
        // with a limit of 10 s and output closed after 7, that is 3 s. Time already overrun counts
        // as zero.
        const auto left = std::chrono::duration<double>(deadline - Clock::now());
        status = child.wait_for(std::max(left, std::chrono::duration<double>(0)), stop);
    }
    // The stop is tested first, so a run is never marked both stopped and timed out. A stop that
    // arrives late counts even when the exit status is known.
    if (stop.stop_requested()) {
        result.stopped = true;
    } else if (outcome != ChildProcess::OutputEnd::Closed || !status) {
        result.timed_out = true;
    }
    // After a stop or a timeout `pump_output` has already called `end()` and dropped its status,
    // so this second call must work on a child that has ended.
    if (!status) status = child.end();
    result.exit_status = *status;
    return result;
}

}  // namespace tavrel::platform
