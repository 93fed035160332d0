// Engine frame and shared state: construction, configuration, events out,
// status queries and the registries through which stop() tears work down.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

namespace {

// Often enough for a live line, rarely enough that a card of thousands of
// small files does not flood the window's event queue.
constexpr double CARD_PROGRESS_EVENT_STEP_SEC = 0.25;

}  // namespace

// ---------------------------------------------------------------------------
// StopEvent

void StopEvent::set() {
    {
        std::lock_guard lock(_mutex);
        _flag = true;
    }
    _changed.notify_all();
}

void StopEvent::clear() {
    std::lock_guard lock(_mutex);
    _flag = false;
}

bool StopEvent::is_set() const {
    std::lock_guard lock(_mutex);
    return _flag;
}

bool StopEvent::wait_for(std::chrono::duration<double> timeout) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _flag; });
}

// ---------------------------------------------------------------------------
// BackgroundThread

struct BackgroundThread::Status {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
};

BackgroundThread::BackgroundThread(const std::string& name, std::function<void()> body)
    : _status(std::make_shared<Status>()) {
    _thread = std::thread([status = _status, name, body = std::move(body)] {
        // The system may shorten the name; the full name is kept for our own
        // logs.
        platform::set_current_thread_name(name);
        try {
            body();
        } catch (const std::exception& e) {
            get_logger("sync_engine").error(fmt::format("Thread {} failed: {}", name, e.what()));
        } catch (...) {
            get_logger("sync_engine").error(fmt::format("Thread {} failed", name));
        }
        {
            std::lock_guard lock(status->mutex);
            status->ended = true;
        }
        status->ended_cv.notify_all();
    });
}

BackgroundThread::~BackgroundThread() {
    if (_thread.joinable()) _thread.join();
}

bool BackgroundThread::is_alive() const {
    std::lock_guard lock(_status->mutex);
    return !_status->ended;
}

bool BackgroundThread::wait_for(std::chrono::duration<double> timeout) {
    std::unique_lock lock(_status->mutex);
    return _status->ended_cv.wait_for(lock, timeout, [this] { return _status->ended; });
}

// ---------------------------------------------------------------------------
// Small shared helpers

namespace engine_detail {

void diagnostic_line(std::string_view message, std::string_view source, std::string_view level) {
    try {
        append_log(message, source, level);
    } catch (const std::exception&) {
        // The operation goes on without its diagnostics line.
    }
}

}  // namespace engine_detail

// ---------------------------------------------------------------------------
// Construction

SyncEngine::Impl::State::State(SyncCallbacks callbacks, SyncEngineOptions options)
    : _callbacks(std::move(callbacks)),
      _options(std::move(options)),
      _reports([clock = _options.monotonic_clock] {
          if (clock) return clock();
          return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }),
      _remote_shell(_options.platform, _ssh_helpers, _options.system_ssh_known_hosts_path) {}

SyncEngine::Impl::Impl(SyncCallbacks callbacks, SyncEngineOptions options)
    : _state(std::make_shared<State>(std::move(callbacks), std::move(options))) {}

SyncEngine::Impl::Impl(std::shared_ptr<State> state) : _state(std::move(state)) {}

bool read_back_from_environment() {
    const char* value = std::getenv("TAVREL_READ_BACK");
    return value == nullptr || std::string_view(value) != "off";
}

TransferEngine transfer_engine_from_environment() {
    const char* value = std::getenv("TAVREL_TRANSFER_ENGINE");
    const std::string choice = value ? lower_unicode(trimmed(value)) : std::string();
    if (choice == "rsync") return TransferEngine::Rsync;
    if (choice == "sftp") return TransferEngine::Sftp;
    if (choice == "libssh") return TransferEngine::LibsshSftp;
    return SyncEngineOptions{}.transfer_engine;
}

SyncEngine::Impl::~Impl() {
    // Owner going away with work still running (the service, an Activate &
    // Scan, an eject): tell it to end and release whatever it is blocked on.
    // The thread handles then join.
    const auto alive = [](const std::unique_ptr<BackgroundThread>& t) {
        return t && t->is_alive();
    };
    if (alive(_worker_thread) || alive(_activation_thread) || alive(_eject_thread)) {
        _request_stop();
        _terminate_active_rsync();
        _terminate_active_transfer();
    }
}

// ---------------------------------------------------------------------------
// Stop

std::stop_token SyncEngine::Impl::_stop_token() const {
    std::lock_guard lock(_state->_stop_source_lock);
    return _state->_stop_source.get_token();
}

bool SyncEngine::Impl::_stop_requested(const std::stop_token& stop) const {
    return stop.stop_requested() || _state->_stop_event.is_set();
}

void SyncEngine::Impl::_request_stop() const {
    _state->_stop_event.set();
    std::stop_source source;
    {
        std::lock_guard lock(_state->_stop_source_lock);
        source = _state->_stop_source;
    }
    // The callbacks registered on the token run here, outside the lock.
    source.request_stop();
    // A report still on its way to the server is stale now.
    _state->_reports.cancel_background();
}

void SyncEngine::Impl::_rearm_stop() const {
    _state->_stop_event.clear();
    std::lock_guard lock(_state->_stop_source_lock);
    if (_state->_stop_source.stop_requested()) _state->_stop_source = std::stop_source();
}

// ---------------------------------------------------------------------------
// Configuration

void SyncEngine::Impl::set_active_config(std::optional<RuntimeConfig> config) {
    std::lock_guard lock(_state->_config_lock);
    _state->_active_config = std::move(config);
}

std::optional<RuntimeConfig> SyncEngine::Impl::_get_runtime_config() const {
    std::lock_guard lock(_state->_config_lock);
    return _state->_active_config;
}

// ---------------------------------------------------------------------------
// Events out

void SyncEngine::Impl::_emit_log(const std::string& message) const {
    const auto& clock = _state->_options.wall_clock;
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const std::string line = fmt::format("[{:%H:%M:%S}] {}", fmt::localtime(seconds), message);
    get_logger("sync_engine").info(line);
    if (_state->_callbacks.on_log) _state->_callbacks.on_log(line);
}

void SyncEngine::Impl::_emit_connection_status(bool connected) const {
    if (_state->_callbacks.on_connection_status) _state->_callbacks.on_connection_status(connected);
}

void SyncEngine::Impl::_emit_file_progress(double percent) const {
    const double clamped = std::clamp(percent, 0.0, 100.0);
    if (_state->_callbacks.on_file_progress) _state->_callbacks.on_file_progress(clamped);
}

void SyncEngine::Impl::_emit_total_progress(double percent) const {
    const double clamped = std::clamp(percent, 0.0, 100.0);
    _state->_last_total_percent.store(clamped);
    _trace_volume_bytes();
    if (_state->_callbacks.on_total_progress) _state->_callbacks.on_total_progress(clamped);
    _emit_card_progress();
}

void SyncEngine::Impl::_emit_volumes_listed(const std::vector<std::string>& volumes) const {
    if (_state->_callbacks.on_volumes_listed) _state->_callbacks.on_volumes_listed({volumes});
}

void SyncEngine::Impl::_emit_card_started(const std::string& volume) const {
    {
        std::lock_guard lock(_state->_progress_event_lock);
        _state->_progress_speed.reset();
        _state->_last_progress_event = -1.0;
    }
    if (_state->_callbacks.on_card_started) _state->_callbacks.on_card_started({volume});
}

void SyncEngine::Impl::_emit_card_progress(bool force) const {
    if (!_state->_callbacks.on_card_progress) return;
    CardProgress event;
    event.job = job_progress();
    if (event.job.volume.empty()) return;
    const double now = _monotonic_now();
    {
        std::lock_guard lock(_state->_progress_event_lock);
        _state->_progress_speed.add(now, event.job.bytes_done);
        const double last = _state->_last_progress_event;
        if (!force && last >= 0.0 && now - last < CARD_PROGRESS_EVENT_STEP_SEC) return;
        _state->_last_progress_event = now;
        event.bytes_per_second = _state->_progress_speed.bytes_per_second();
    }
    _state->_callbacks.on_card_progress(event);
}

void SyncEngine::Impl::_emit_service_state(ServicePhase phase, int wait_minutes) const {
    if (!_state->_callbacks.on_service_state) return;
    ServiceState state;
    state.phase = phase;
    state.wait_minutes = wait_minutes;
    if (phase == ServicePhase::Waiting) {
        const auto& clock = _state->_options.wall_clock;
        state.wait_until = (clock ? clock() : std::chrono::system_clock::now()) +
                           std::chrono::minutes(wait_minutes);
    }
    _state->_callbacks.on_service_state(state);
}

void SyncEngine::Impl::_emit_service_problem(ServiceProblemKind kind, std::string detail) const {
    if (_state->_callbacks.on_service_problem)
        _state->_callbacks.on_service_problem({kind, std::move(detail)});
}

void SyncEngine::Impl::_skip_cycle(const std::string& reason) const {
    _emit_log("Sync skipped: " + reason);
    _emit_service_problem(ServiceProblemKind::CycleSkipped, reason);
}

double SyncEngine::Impl::_monotonic_now() const {
    if (_state->_options.monotonic_clock) return _state->_options.monotonic_clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// Status queries

bool SyncEngine::Impl::is_activating() const {
    return _activation_thread && _activation_thread->is_alive();
}

bool SyncEngine::Impl::is_ejecting() const { return _eject_thread && _eject_thread->is_alive(); }

bool SyncEngine::Impl::is_transfer_active() const {
    if (_state->_card_transfer_running.load()) return true;
    {
        std::lock_guard lock(_state->_active_transfer_lock);
        if (_state->_active_ssh_client) return true;
    }
    return _get_active_session_id().has_value();
}

std::optional<std::string> SyncEngine::Impl::_get_active_session_id() const {
    std::lock_guard lock(_state->_session_id_lock);
    return _state->_active_session_id;
}

void SyncEngine::Impl::_set_active_session_id(std::optional<std::string> session_id) const {
    std::lock_guard lock(_state->_session_id_lock);
    _state->_active_session_id = std::move(session_id);
}

// ---------------------------------------------------------------------------
// Prerequisites

bool SyncEngine::Impl::_sshlib_available() const {
    // The SSH library is linked into every build.
    return true;
}

bool SyncEngine::Impl::_ensure_transfer_stack_available() const {
    if (_state->_options.transfer_engine == TransferEngine::Rsync) {
        return _ensure_rsync_stack_available();
    }
    if (_sshlib_available()) return true;
    _skip_cycle("the SSH library is required for SFTP transfer.");
    return false;
}

// ---------------------------------------------------------------------------
// Helper-file registry

// Only this thread's files: another thread's ssh child may be reading its
// password file right now.
void SyncEngine::Impl::_cleanup_ssh_helpers() const { _state->_ssh_helpers.remove_mine(); }

// ---------------------------------------------------------------------------
// Child-process slot and active-transfer registry

void SyncEngine::Impl::_terminate_active_rsync() const {
    std::shared_ptr<platform::ChildProcess> child;
    {
        std::lock_guard lock(_state->_rsync_lock);
        child = _state->_rsync_process;
    }
    if (!child || !child->running()) return;
    child->terminate();
    if (!child->wait_for(std::chrono::seconds(5))) child->kill();
}

void SyncEngine::Impl::_set_active_transfer(std::shared_ptr<ssh::Session> client,
                                            std::shared_ptr<ssh::Session> transport,
                                            std::shared_ptr<ssh::Sftp> sftp) const {
    std::lock_guard lock(_state->_active_transfer_lock);
    _state->_active_ssh_client = std::move(client);
    _state->_active_transport = std::move(transport);
    _state->_active_sftp = std::move(sftp);
}

void SyncEngine::Impl::_terminate_active_transfer() const {
    std::shared_ptr<ssh::Session> client;
    std::shared_ptr<ssh::Session> transport;
    std::shared_ptr<ssh::Sftp> sftp;
    {
        std::lock_guard lock(_state->_active_transfer_lock);
        client = std::move(_state->_active_ssh_client);
        transport = std::move(_state->_active_transport);
        sftp = std::move(_state->_active_sftp);
        _state->_active_ssh_client.reset();
        _state->_active_transport.reset();
        _state->_active_sftp.reset();
    }
    if (sftp) abort_ssh_handle(*sftp);
    if (transport) abort_ssh_handle(*transport);
    if (client) abort_ssh_handle(*client);
}

}  // namespace tavrel
