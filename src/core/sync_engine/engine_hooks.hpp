#pragma once

// The engine's events out: each hook of SyncCallbacks behind one call that
// clamps, stamps and words the event as the window and the console expect.
// The service and each card's object speak through the same hooks.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/sync_engine.hpp"

namespace tavrel {

class EngineHooks {
public:
    EngineHooks(SyncCallbacks callbacks, const SyncEngineOptions& options);

    const SyncCallbacks& callbacks() const { return _callbacks; }

    // "[HH:MM:SS] message" on the console and in the application log.
    void emit_log(const std::string& message) const;
    void emit_connection_status(bool connected) const;
    // Percentages are held within 0 to 100; the clamped value is returned.
    double emit_file_progress(double percent) const;
    double emit_total_progress(double percent) const;
    void emit_volumes_listed(const std::vector<std::string>& volumes) const;
    void emit_card_started(const std::string& volume) const;
    void emit_card_progress(const CardProgress& progress) const;
    void emit_card_finished(const CardRecord& card) const;
    void emit_service_state(ServicePhase phase, int wait_minutes = 0) const;
    void emit_service_problem(ServiceProblemKind kind, std::string detail) const;
    void notify_volume_ejected(const std::string& volume_name, bool automatic) const;
    void notify_volume_eject_failed(const std::string& volume_name, bool automatic,
                                    const std::string& error = "") const;

    // Seconds of the engine's monotonic clock.
    double monotonic_now() const;

private:
    std::chrono::system_clock::time_point _wall_now() const;

    const SyncCallbacks _callbacks;
    const std::function<std::chrono::system_clock::time_point()> _wall_clock;
    const std::function<double()> _monotonic_clock;
};

}  // namespace tavrel
