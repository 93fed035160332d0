// Engine frame and shared state: construction, the stop, configuration,
// status queries and prerequisites.

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine/engine_impl.hpp"
#include "core/sync_engine/engine_internal.hpp"
#include "core/sync_engine/volume_copy.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using namespace engine_detail;

// ---------------------------------------------------------------------------
// Engine threads

std::jthread start_engine_thread(std::string name, std::function<void(std::stop_token)> body) {
    // The closure owns the name and the body, so the caller's copies may go. The token is the
    // jthread's own: destroying the handle requests a stop and then waits for the body to return.
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        // The system may shorten the name; the full name is kept for our own
        // logs.
        platform::set_current_thread_name(name);
        // An exception that left the thread function would end the whole process through
        // std::terminate; here it ends only this thread, with a line in the log.
        try {
            body(std::move(stop));
        } catch (const std::exception& e) {
            get_logger("sync_engine").error(fmt::format("Thread {} failed: {}", name, e.what()));
        } catch (...) {
            get_logger("sync_engine").error(fmt::format("Thread {} failed", name));
        }
    });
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
    : _options(std::move(options)), _hooks(std::move(callbacks), _options), _link(_options) {}

// Creates the state that later instances can share.
SyncEngine::Impl::Impl(SyncCallbacks callbacks, SyncEngineOptions options)
    : _state(std::make_shared<State>(std::move(callbacks), std::move(options))) {}

// Joins an existing state: card, configuration, stop source and hooks are then common to both
// instances.
SyncEngine::Impl::Impl(std::shared_ptr<State> state) : _state(std::move(state)) {}

// On unless the variable is exactly "off". Case and spaces count here, so "OFF" leaves it on.
bool read_back_from_environment() {
    const char* value = std::getenv("TAVREL_READ_BACK");
    return value == nullptr || std::string_view(value) != "off";
}

// Case and surrounding blanks do not matter: " RSYNC " selects rsync. An unset variable or an
// unknown word gives the default of SyncEngineOptions.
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
    if (_worker_thread.joinable()) _request_stop();
}

// ---------------------------------------------------------------------------
// Stop

std::stop_token SyncEngine::Impl::_stop_token() const {
    // The token belongs to the source in place now. After _rearm_stop has replaced that source, an
    // older token stays stopped, so new work must ask for a new one.
    std::lock_guard lock(_state->_stop_source_lock);
    return _state->_stop_source.get_token();
}

void SyncEngine::Impl::_request_stop() {
    // These two threads also have stop sources of their own, which the shared source below does
    // not reach.
    _activation_thread.request_stop();
    _eject_thread.request_stop();
    std::stop_source source;
    {
        std::lock_guard lock(_state->_stop_source_lock);
        // A copied stop_source refers to the same stop state, so a request through the copy
        // reaches every token already handed out.
        source = _state->_stop_source;
    }
    // The callbacks registered on the token run here, outside the lock:
    // whatever blocks on it (a connection, a child, a pause) ends.
    source.request_stop();
}

void SyncEngine::Impl::_rearm_stop() const {
    std::lock_guard lock(_state->_stop_source_lock);
    // A stop_source cannot be reset, only replaced. One that has not been stopped stays in place;
    // replacing it would cut running work off from later stop requests.
    if (_state->_stop_source.stop_requested()) _state->_stop_source = std::stop_source();
}

// ---------------------------------------------------------------------------
// Configuration

void SyncEngine::Impl::set_active_config(std::optional<RuntimeConfig> config) {
    std::lock_guard lock(_state->_config_lock);
    _state->_active_config = std::move(config);
}

// Returns a copy taken under the lock. A later set_active_config does not change what the caller
// already holds.
std::optional<RuntimeConfig> SyncEngine::Impl::_get_runtime_config() const {
    std::lock_guard lock(_state->_config_lock);
    return _state->_active_config;
}

// ---------------------------------------------------------------------------
// Events out

const EngineHooks& SyncEngine::Impl::_hooks() const { return _state->_hooks; }

// Tells of the skip twice: as a log line to read and as a problem event with the bare reason.
void SyncEngine::Impl::_skip_cycle(const std::string& reason) const {
    _hooks().emit_log("Sync skipped: " + reason);
    _hooks().emit_service_problem(ServiceProblemKind::CycleSkipped, reason);
}

// ---------------------------------------------------------------------------
// Status queries

bool SyncEngine::Impl::is_activating() const { return _state->_activating.load(); }

bool SyncEngine::Impl::is_ejecting() const { return _state->_ejecting.load(); }

// The returned pointer shares ownership, so the card stays alive while a status query reads it,
// even if the engine lets go of it meanwhile.
std::shared_ptr<const VolumeCopy> SyncEngine::Impl::_current_card() const {
    std::lock_guard lock(_state->_card_lock);
    return _state->_card;
}

bool SyncEngine::Impl::is_transfer_active() const { return _current_card() != nullptr; }

JobProgress SyncEngine::Impl::job_progress() const {
    // Taken once and then tested: a second call could return null if the card ended in between.
    // Without a card the figures are the defaults.
    const auto card = _current_card();
    return card ? card->job_progress() : JobProgress{};
}

TransferProgress SyncEngine::Impl::transfer_progress() const {
    const auto card = _current_card();
    return card ? card->transfer_progress() : TransferProgress{};
}

// ---------------------------------------------------------------------------
// Prerequisites

bool SyncEngine::Impl::_ensure_transfer_stack_available() const {
    // The rsync engine has its own check; only the SFTP engines depend on the SSH library here.
    if (_state->_options.transfer_engine == TransferEngine::Rsync) {
        return _ensure_rsync_stack_available();
    }
    if (SSH_LIBRARY_AVAILABLE) return true;
    _skip_cycle("the SSH library is required for SFTP transfer.");
    return false;
}

}  // namespace tavrel
