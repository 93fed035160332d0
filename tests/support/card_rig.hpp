#pragma once

// A card's object outside the engine, with what the engine would give it:
// its hooks, its options and its way to the station. Tests of the card's
// retry loop, bookkeeping and transports build their cards here.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config/runtime_config.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_hooks.hpp"
#include "core/sync_engine/station_link.hpp"
#include "core/sync_engine/volume_copy.hpp"

namespace tavrel::test {

// A profile whose station is never reached: nothing listens on port 1, so
// an eject after a copy fails at once. Reports go to `saas_api_url`.
inline RuntimeConfig unreachable_station_config(std::string saas_api_url) {
    return {.license_id = "PRJ-1",
            .profile_name = "Test",
            .remote_ip = "127.0.0.1:1",
            .ssh_username = "op",
            .ssh_password = "pw",
            .check_interval_mins = 5,
            .saas_api_url = std::move(saas_api_url),
            .local_target_folder = "",
            .profile_id = "test"};
}

class CardRig {
public:
    CardRig(SyncCallbacks callbacks, SyncEngineOptions options)
        : _options(std::move(options)), _hooks(std::move(callbacks), _options), _link(_options) {}

    const SyncEngineOptions& options() const { return _options; }
    const EngineHooks& hooks() const { return _hooks; }
    StationLink& link() { return _link; }

    // The card of `job`, reaching the station of its configuration.
    std::unique_ptr<VolumeCopy> card(VolumeJob job) {
        Station station =
            _link.station(job.config, [this](const std::string& line) { _hooks.emit_log(line); });
        return std::make_unique<VolumeCopy>(_hooks, _options, std::move(station), std::move(job));
    }

    // The transports an engine with these options would try.
    std::vector<std::unique_ptr<Transport>> transports(const RuntimeConfig& config) {
        return _link.make_transports(config);
    }

private:
    SyncEngineOptions _options;
    EngineHooks _hooks;
    StationLink _link;
};

}  // namespace tavrel::test
