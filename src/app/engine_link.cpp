// The window's one engine: its creation with the marshalling hooks, and
// the calls that also make sense before the engine exists.

#include <mutex>
#include <type_traits>

#include "app/media_sync_app.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {

namespace {

SyncEngineOptions engine_options_from_environment() {
    SyncEngineOptions options;
    options.transfer_engine = transfer_engine_from_environment();
    // Sites whose disks are the bottleneck may skip reading copies back.
    options.read_back_copies = read_back_from_environment();
    return options;
}

}  // namespace

// The link between engine threads and the window. Hooks hold the relay rather than the window, so
// a hook that fires after the window is gone finds a null pointer instead of a dangling one.
struct MediaSyncApp::HookRelay {
    std::mutex lock;
    MediaSyncApp* window = nullptr;

    template <typename Call>
    void to_window(Call&& call) {
        // The lock is held during the call, so the window cannot be detached between the null
        // check and the posting of the event.
        std::lock_guard<std::mutex> guard(lock);
        if (window) call(*window);
    }
};

// Shared ownership lets the hooks keep the relay alive beyond the window. No lock is taken, as no
// hook has a copy of it yet.
void MediaSyncApp::_open_hook_relay() {
    _relay = std::make_shared<HookRelay>();
    _relay->window = this;
}

void MediaSyncApp::_close_hook_relay() {
    // Waits for a hook that is inside to_window; later ones see null.
    std::lock_guard<std::mutex> guard(_relay->lock);
    _relay->window = nullptr;
}

MediaSyncApp::~MediaSyncApp() {
    // Engine threads may outlive the window (an Activate & Scan still
    // running); from here on their hooks reach nobody.
    _close_hook_relay();
}

// Creates the engine on first use. The relay must be open by then, because the hooks copy the
// pointer to it.
SyncEngine& MediaSyncApp::_ensure_engine() {
    if (!_engine) {
        _engine =
            std::make_unique<SyncEngine>(_make_engine_hooks(), engine_options_from_environment());
    }
    return *_engine;
}

// Wraps a handler so that the engine may call it from any thread: the call is queued and runs in
// the window's thread.
template <typename Arg>
std::function<void(Arg)> MediaSyncApp::_relay_hook(std::shared_ptr<HookRelay> relay,
                                                   void (MediaSyncApp::*handler)(Arg)) {
    return [relay = std::move(relay), handler](Arg value) {
        relay->to_window([&](MediaSyncApp& window) {
            QMetaObject::invokeMethod(
                &window,
                [&window, handler, copy = std::decay_t<Arg>(value)] { (window.*handler)(copy); },
                Qt::QueuedConnection);
        });
    };
}

SyncCallbacks MediaSyncApp::_make_engine_hooks() {
    SyncCallbacks hooks;
    hooks.on_log = _relay_hook(_relay, &MediaSyncApp::_handle_log);
    hooks.on_file_progress = _relay_hook(_relay, &MediaSyncApp::_handle_file_progress);
    hooks.on_total_progress = _relay_hook(_relay, &MediaSyncApp::_handle_total_progress);
    hooks.on_activation_complete = _relay_hook(_relay, &MediaSyncApp::_handle_activation_complete);
    hooks.on_eject_complete = _relay_hook(_relay, &MediaSyncApp::_handle_eject_complete);
    hooks.on_card_finished = _relay_hook(_relay, &MediaSyncApp::_handle_card_finished);
    hooks.on_volumes_listed = _relay_hook(_relay, &MediaSyncApp::_handle_volumes_listed);
    hooks.on_card_started = _relay_hook(_relay, &MediaSyncApp::_handle_card_started);
    hooks.on_card_progress = _relay_hook(_relay, &MediaSyncApp::_handle_card_progress);
    hooks.on_service_state = _relay_hook(_relay, &MediaSyncApp::_handle_service_state);
    hooks.on_service_problem = _relay_hook(_relay, &MediaSyncApp::_handle_service_problem);
    return hooks;
}

// Before the engine exists the configuration is dropped, not kept for later.
void MediaSyncApp::_engine_set_config(const std::optional<RuntimeConfig>& runtime) {
    if (!_engine) return;
    _engine->set_active_config(runtime);
}

bool MediaSyncApp::_engine_transfer_active() const {
    return _engine && _engine->is_transfer_active();
}

}  // namespace tavrel::app
