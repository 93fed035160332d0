// tavrel-cli sync: the sync service without a window. It runs until SIGINT
// or SIGTERM, which stop it as the window's Stop does; with --once it runs
// one cycle and exits 0 when every volume was copied, 1 otherwise. Engine
// log lines go to standard output; on a terminal a live line below them
// shows the file and volume progress, the speed and the time left.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "cli/cli.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"
#include "core/instance_lock.hpp"
#include "core/job_figures.hpp"
#include "core/platform/console.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

double seconds_since_start() {
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Standard output shared by the engine's threads: whole log lines, and on a
// terminal one progress line kept below them.
class Console {
public:
    Console(bool live, std::function<JobProgress()> source)
        : _live(live), _source(std::move(source)) {}

    void line(const std::string& text) {
        std::lock_guard lock(_mutex);
        _erase();
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        if (_shown_active) _draw();
        std::fflush(stdout);
    }

    // The engine reports the file first and the volume right after it, so
    // the line is drawn when the volume's figure arrives.
    void file_percent(double percent) {
        std::lock_guard lock(_mutex);
        _file_percent = percent;
    }
    void volume_percent(double percent) { _progress(percent); }

    // The copy has paused or ended: the progress line goes away.
    void idle() {
        std::lock_guard lock(_mutex);
        _erase();
        _shown_active = false;
        _speed.reset();
        std::fflush(stdout);
    }

private:
    void _progress(double percent) {
        if (!_live) return;
        std::lock_guard lock(_mutex);
        _shown_active = true;
        const auto now = Clock::now();
        if (now - _last_draw < REDRAW_INTERVAL && percent < 100.0) return;
        _last_draw = now;
        _erase();
        _draw();
        std::fflush(stdout);
    }

    void _erase() {
        if (_live && _line_shown) std::fputs("\r\033[K", stdout);
        _line_shown = false;
    }

    void _draw() {
        if (!_live) return;
        // The same figures as under the window's progress bars.
        const JobProgress job = _source();
        if (job.volume.empty()) return;
        _speed.add(seconds_since_start(), job.bytes_done);
        const auto speed = _speed.bytes_per_second();
        std::fputs(
            fmt::format("File {:5.1f}%  {}", _file_percent, job_progress_line(job, speed)).c_str(),
            stdout);
        _line_shown = true;
    }

    const bool _live;
    const std::function<JobProgress()> _source;
    std::mutex _mutex;
    bool _line_shown = false;
    bool _shown_active = false;
    double _file_percent = 0.0;
    Clock::time_point _last_draw{};
    SpeedMeter _speed;
};

// Why the command stops: the operator's signal, or (with --once) the end of
// the first cycle.
class StopReason {
public:
    void signalled() { _set(_signalled); }
    void cycle_ended() { _set(_cycle_ended); }
    bool was_signalled() const {
        std::lock_guard lock(_mutex);
        return _signalled;
    }
    void wait(bool until_cycle_end) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _signalled || (until_cycle_end && _cycle_ended); });
    }

private:
    void _set(bool& flag) {
        {
            std::lock_guard lock(_mutex);
            flag = true;
        }
        _changed.notify_all();
    }
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _signalled = false;
    bool _cycle_ended = false;
};

bool every_volume_copied(const CycleSummary& cycle) {
    if (!cycle.reached_station) return false;
    for (const auto& volume : cycle.volumes) {
        if (std::find(cycle.copied.begin(), cycle.copied.end(), volume) == cycle.copied.end())
            return false;
    }
    return true;
}

}  // namespace

int sync_command(Args args) {
    const Options options = parse_options(args, {}, {"once"});
    expect_positional(options, 0);
    const bool once = options.has("once");
    const RuntimeConfig config = build_runtime_config();
    if (const auto problems = validate_runtime_config(config); !problems.empty()) {
        std::string text;
        for (const auto& problem : problems) text += (text.empty() ? "" : "\n") + problem;
        throw ValueError(text);
    }
    // The window holds the same lock: two services never copy into the same
    // folder or rewrite the same state file at once.
    InstanceLock lock(get_app_dir());
    if (!lock.try_lock()) {
        throw RuntimeError(fmt::format(
            "Tavrel is already running for the application folder {}: close the Tavrel window "
            "or stop the other tavrel-cli sync first.",
            platform::path_to_utf8(get_app_dir())));
    }

    StopReason reason;
    // Made before any engine thread, so that none of them is ended by a
    // signal.
    platform::StopSignals signals([&reason] { reason.signalled(); });
    SyncEngine* engine_view = nullptr;
    Console console(platform::stdout_is_terminal(), [&engine_view] {
        return engine_view ? engine_view->job_progress() : JobProgress{};
    });
    SyncCallbacks callbacks;
    callbacks.on_log = [&console](const std::string& line) { console.line(line); };
    callbacks.on_file_progress = [&console](double percent) { console.file_percent(percent); };
    callbacks.on_total_progress = [&console](double percent) { console.volume_percent(percent); };
    callbacks.on_connection_status = [&console](bool connected) {
        if (!connected) console.idle();
    };
    callbacks.on_interval_wait_started = [&reason](int) { reason.cycle_ended(); };

    SyncEngine engine(callbacks, engine_options());
    engine_view = &engine;
    engine.set_active_config(config);
    engine.start();
    reason.wait(once);
    engine.stop();
    console.idle();
    if (!once) return EXIT_OK;
    return !reason.was_signalled() && every_volume_copied(engine.last_cycle()) ? EXIT_OK
                                                                               : EXIT_FAILED;
}

}  // namespace tavrel::cli
