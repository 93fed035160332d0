// The window's one engine: its creation with the marshalling hooks, and
// the calls that also make sense before the engine exists.

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/media_sync_app.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {

namespace {

// A site may run the rsync engine instead of the SFTP transfer.
SyncEngineOptions engine_options_from_environment() {
    SyncEngineOptions options;
    const char* choice = std::getenv("TAVREL_TRANSFER_ENGINE");
    if (choice && std::string_view(choice) == "rsync") {
        options.transfer_engine = TransferEngine::Rsync;
    }
    // Sites whose disks are the bottleneck may skip reading copies back.
    options.read_back_copies = read_back_from_environment();
    return options;
}

}  // namespace

struct MediaSyncApp::HookRelay {
    std::mutex lock;
    MediaSyncApp* window = nullptr;

    template <typename Call>
    void to_window(Call&& call) {
        std::lock_guard<std::mutex> guard(lock);
        if (window) call(*window);
    }
};

void MediaSyncApp::_open_hook_relay() {
    _relay = std::make_shared<HookRelay>();
    _relay->window = this;
}

void MediaSyncApp::_close_hook_relay() {
    std::lock_guard<std::mutex> guard(_relay->lock);
    _relay->window = nullptr;
}

MediaSyncApp::~MediaSyncApp() {
    // Engine threads may outlive the window (an Activate & Scan still
    // running); from here on their hooks reach nobody.
    _close_hook_relay();
}

SyncEngine& MediaSyncApp::_ensure_engine() {
    if (!_engine) {
        _engine =
            std::make_unique<SyncEngine>(_make_engine_hooks(), engine_options_from_environment());
    }
    return *_engine;
}

SyncCallbacks MediaSyncApp::_make_engine_hooks() {
    const auto relay = _relay;
    SyncCallbacks hooks;
    hooks.on_log = [relay](const std::string& line) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_log(line); });
    };
    hooks.on_connection_status = [relay](bool connected) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_connection(connected); });
    };
    hooks.on_file_progress = [relay](double percent) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_file_progress(percent); });
    };
    hooks.on_total_progress = [relay](double percent) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_total_progress(percent); });
    };
    hooks.on_activation_complete = [relay](const ActivationResult& result) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_activation_complete(result); });
    };
    hooks.on_eject_complete = [relay](const EjectResult& result) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_eject_complete(result); });
    };
    hooks.on_interval_wait_started = [relay](int minutes) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_interval_wait_started(minutes); });
    };
    hooks.on_interval_wait_cleared = [relay] {
        relay->to_window([](MediaSyncApp& w) { w._thread_safe_interval_wait_cleared(); });
    };
    hooks.on_service_stopped = [relay] {
        relay->to_window([](MediaSyncApp& w) { w._thread_safe_service_stopped(); });
    };
    hooks.on_card_finished = [relay](const CardRecord& card) {
        relay->to_window([&](MediaSyncApp& w) { w._thread_safe_card_finished(card); });
    };
    return hooks;
}

void MediaSyncApp::_engine_set_config(const std::optional<RuntimeConfig>& runtime) {
    if (!_engine) return;
    _engine->set_active_config(runtime);
}

bool MediaSyncApp::_engine_transfer_active() const {
    return _engine && _engine->is_transfer_active();
}

}  // namespace tavrel::app
