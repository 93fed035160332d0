/*
 * Throttles progress reports and sends them either on the calling thread or through a one-slot
 * mailbox that a worker thread empties, so a slow server costs skipped reports and not a growing
 * queue. A generation number is compared when a report is made and again when the worker takes it,
 * which drops reports overtaken by a newer generation. File records gather under a lock of their
 * own and are swapped out before the network call. Exceptions from background reports and record
 * batches end in a debug log line, while those of a report sent on the calling thread reach the
 * caller.
 */
#include "core/sync_engine/session_reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "core/app_logger.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine.hpp"

namespace tavrel {

namespace {

constexpr double UNFORCED_PROGRESS_INTERVAL_SEC = 2.0;
constexpr double MIN_SPEED_SAMPLE_SEC = 0.001;
constexpr double MB = 1048576.0;

void send_progress(const ReporterPtr& reporter, const ProgressReport& report,
                   std::stop_token stop = {}) {
    // With the default token no stop can ever be requested, so a report sent directly runs until
    // the reporter returns.
    reporter->session_progress(report.session_id, report.status, report.progress_percent,
                               report.active_file, report.speed_mbs, std::move(stop));
}

}  // namespace

// ---------------------------------------------------------------------------
// ProgressPoster

struct ProgressPoster::Core {
    struct Pending {
        ReporterPtr reporter;
        ProgressReport report;
        std::int64_t generation;
    };

    // Atomic because callers read and change it through the reference from generation() without
    // taking the mutex.
    std::atomic<std::int64_t> generation{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Pending> pending;
    bool sending = false;
    bool stopping = false;
    std::stop_source send_stop;  // ends the send under way

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [this] { return stopping || pending.has_value(); });
            if (stopping) return;
            Pending next = std::move(*pending);
            pending.reset();
            // The generation may have moved on while the report sat in the slot; a stale one is
            // discarded here unsent.
            if (next.generation == generation.load()) {
                sending = true;
                // A stop source stays stopped once asked, so each send needs a new one; otherwise
                // a single cancel would also end all later reports.
                send_stop = std::stop_source();
                const std::stop_token stop = send_stop.get_token();
                // Sending without the lock lets post() refill the slot and cancel() reach the stop
                // source meanwhile.
                lock.unlock();
                try {
                    send_progress(next.reporter, next.report, stop);
                } catch (const std::exception& e) {
                    get_logger("sync_engine")
                        .debug(fmt::format("Background SaaS progress report failed: {}", e.what()));
                }
                // Gives up the reporter before sending is cleared, so that once wait_idle()
                // succeeds this thread no longer holds a reference to it.
                next = {};
                lock.lock();
                sending = false;
            }
            // Also reached for a discarded report, since wait_idle() may be waiting for just that
            // slot to empty.
            changed.notify_all();
        }
    }

    // Drops what is pending and ends the send under way; with `for_good` the
    // thread ends too.
    void cancel(bool for_good) {
        {
            std::lock_guard lock(mutex);
            // Once set, stopping stays set: a later cancel(false) cannot bring the thread back.
            stopping = stopping || for_good;
            pending.reset();
            send_stop.request_stop();
        }
        changed.notify_all();
    }
};

ProgressPoster::ProgressPoster() : _core(std::make_unique<Core>()) {}

ProgressPoster::~ProgressPoster() {
    // Must come before the join: it wakes the idle thread and sets the flag that lets run()
    // return.
    _core->cancel(true);
    if (_thread.joinable()) _thread.join();
}

std::atomic<std::int64_t>& ProgressPoster::generation() { return _core->generation; }

void ProgressPoster::post(ReporterPtr reporter, ProgressReport report, std::int64_t generation) {
    {
        // Keeps two first callers from both seeing no thread and each starting one.
        std::lock_guard lock(_start_lock);
        if (!_thread.joinable()) {
            _thread = std::jthread([core = _core.get()] {
                platform::set_current_thread_name("SaasProgress");
                core->run();
            });
        }
    }
    {
        std::lock_guard lock(_core->mutex);
        if (_core->stopping) return;
        _core->pending = Core::Pending{std::move(reporter), std::move(report), generation};
    }
    _core->changed.notify_all();
}

void ProgressPoster::cancel() { _core->cancel(false); }

bool ProgressPoster::wait_idle(std::chrono::duration<double> timeout) {
    std::unique_lock lock(_core->mutex);
    // The result is the condition itself, so false means the timeout passed with a report still
    // pending or being sent.
    return _core->changed.wait_for(lock, timeout,
                                   [this] { return !_core->pending && !_core->sending; });
}

// ---------------------------------------------------------------------------
// SessionReports

SessionReports::SessionReports(std::function<double()> monotonic_clock)
    : _clock(std::move(monotonic_clock)) {}

void SessionReports::send(const ReporterPtr& reporter, const ProgressReport& report) {
    send_progress(reporter, report);
}

std::atomic<std::int64_t>& SessionReports::generation() { return _poster.generation(); }

void SessionReports::cancel_background() { _poster.cancel(); }

bool SessionReports::wait_idle(std::chrono::duration<double> timeout) {
    return _poster.wait_idle(timeout);
}

void SessionReports::reset_speed_sampling() {
    // A time of zero marks that there is no previous sample, so the next call gives 0 and sets a
    // new baseline.
    _last_speed_sample_at.store(0.0);
    _last_speed_sample_bytes.store(0);
}

// Example: after a sample of 1048576 bytes at 10.0 s, a call with 4194304 bytes at 12.0 s gives 3
// MB over 2 s, which is 1.5.
double SessionReports::instant_speed_mbs(std::int64_t transferred) {
    const double now = _clock();
    const double previous_at = _last_speed_sample_at.load();
    const std::int64_t previous_bytes = _last_speed_sample_bytes.load();
    // Stored before the early return, so that a first call still leaves a baseline for the second.
    _last_speed_sample_at.store(now);
    _last_speed_sample_bytes.store(std::max<std::int64_t>(transferred, 0));
    if (transferred <= 0 || previous_at <= 0.0) return 0.0;
    // The lower bound avoids dividing by zero when two samples fall on the same clock reading.
    const double span = std::max(now - previous_at, MIN_SPEED_SAMPLE_SEC);
    // A count below the previous one, as after a restarted copy, counts as no progress and not as
    // a negative speed.
    const double bytes =
        static_cast<double>(std::max<std::int64_t>(transferred - previous_bytes, 0));
    return std::max(bytes / MB / span, 0.0);
}

void SessionReports::report_progress(const ReporterPtr& reporter, const std::string& session_id,
                                     double percent, std::int64_t bytes_done, bool force,
                                     bool in_background, std::optional<std::int64_t> generation) {
    if (session_id.empty() || !reporter || !reporter->enabled()) return;
    auto& current = _poster.generation();
    if (generation && *generation != current.load()) return;
    const double now = _clock();
    if (!force && now - _last_report_at.load() < UNFORCED_PROGRESS_INTERVAL_SEC) return;
    ProgressReport report;
    report.session_id = session_id;
    report.progress_percent = percent;
    // Sampled after the throttle, so calls held back do not shorten the span the speed is measured
    // over.
    report.speed_mbs = instant_speed_mbs(bytes_done);
    _last_report_at.store(now);
    if (in_background) {
        // Without a generation from the caller the report takes the current one, so a change
        // before the worker picks it up still drops it.
        _poster.post(reporter, std::move(report), generation.value_or(current.load()));
        return;
    }
    send_progress(reporter, report);
}

void SessionReports::record_file(const ReporterPtr& reporter, const std::string& session_id,
                                 FileLogEntry entry) {
    bool full = false;
    {
        std::lock_guard lock(_files_lock);
        _files.push_back(std::move(entry));
        full = _files.size() >= TRANSFER_LOG_BATCH_SIZE;
    }
    // Called after the lock is released, because flush_files() takes the same non-recursive mutex.
    if (full) flush_files(reporter, session_id, false);
}

void SessionReports::flush_files(const ReporterPtr& reporter, const std::string& session_id,
                                 bool force) {
    std::vector<FileLogEntry> batch;
    {
        std::lock_guard lock(_files_lock);
        if (_files.empty()) return;
        // Checked again under the lock: another thread may have taken the full batch since
        // record_file() looked.
        if (!force && _files.size() < TRANSFER_LOG_BATCH_SIZE) return;
        // Takes all the records at once and leaves the list free for new ones during the post. A
        // batch whose post fails is not put back.
        batch.swap(_files);
    }
    // Tested after the swap, so records do not pile up while reporting is off.
    if (session_id.empty() || !reporter || !reporter->enabled()) return;
    try {
        reporter->log_files_batch(session_id, batch);
    } catch (const std::exception& e) {
        get_logger("sync_engine")
            .debug(fmt::format("Transfer log batch post failed: {}", e.what()));
    }
}

void SessionReports::clear_files() {
    std::lock_guard lock(_files_lock);
    _files.clear();
}

std::size_t SessionReports::files_waiting() const {
    std::lock_guard lock(_files_lock);
    return _files.size();
}

}  // namespace tavrel
