// SyncEngine's interface: each operation hands over to the engine behind it.

#include "core/sync_engine.hpp"

#include "core/sync_engine/engine_impl.hpp"

namespace tavrel {

// Both arguments are moved on, so the engine behind the interface owns its callbacks and options,
// and users of the header need not see its type.
SyncEngine::SyncEngine(SyncCallbacks callbacks, SyncEngineOptions options)
    : _impl(std::make_unique<Impl>(std::move(callbacks), std::move(options))) {}

// Defined here, where engine_impl.hpp makes Impl a complete type, as destroying it requires.
SyncEngine::~SyncEngine() = default;

void SyncEngine::set_active_config(std::optional<RuntimeConfig> config) {
    _impl->set_active_config(std::move(config));
}
void SyncEngine::start() { _impl->start(); }
void SyncEngine::stop() { _impl->stop(); }
void SyncEngine::request_stop() { _impl->request_stop(); }
bool SyncEngine::run_activation_async() { return _impl->run_activation_async(); }
// Hands the full result to its caller, where run_activation_async above answers with a bare bool.
ActivationResult SyncEngine::activate_and_scan() { return _impl->activate_and_scan(); }
bool SyncEngine::run_manual_eject_async(const std::string& volume_name) {
    return _impl->run_manual_eject_async(volume_name);
}
EjectResult SyncEngine::manual_eject_volume(const std::string& volume_name) {
    return _impl->manual_eject_volume(volume_name);
}
bool SyncEngine::is_activating() const { return _impl->is_activating(); }
bool SyncEngine::is_ejecting() const { return _impl->is_ejecting(); }
bool SyncEngine::is_transfer_active() const { return _impl->is_transfer_active(); }
// Returned by value, like the progress calls below: the caller holds a copy that does not follow
// later changes, so it has to ask again.
CycleSummary SyncEngine::last_cycle() const { return _impl->last_cycle(); }
TransferProgress SyncEngine::transfer_progress() const { return _impl->transfer_progress(); }

JobProgress SyncEngine::job_progress() const { return _impl->job_progress(); }

}  // namespace tavrel
