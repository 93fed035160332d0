#pragma once

// Logging in to the station double through Tavrel's own SSH layer.

#include <chrono>
#include <memory>

#include "core/ssh/known_hosts.hpp"
#include "core/ssh/session.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {

inline ssh::ConnectOptions connect_options(const StationDouble& station) {
    ssh::ConnectOptions options;
    options.host = station.host();
    options.port = station.port();
    options.user = station.user();
    options.password = station.password();
    return options;
}

// A known-hosts store in a folder of its own, removed with the object.
struct TempKnownHosts {
    TempDir dir{"tavrel-known-hosts"};
    ssh::KnownHosts store{dir / "known_hosts"};
};

// A session logged in to the station with a fresh known-hosts store.
struct StationSession {
    explicit StationSession(const StationDouble& station,
                            std::chrono::milliseconds no_progress_limit = ssh::NO_PROGRESS_LIMIT) {
        auto options = connect_options(station);
        options.no_progress_limit = no_progress_limit;
        session.connect(options);
    }
    TempKnownHosts known_hosts;
    ssh::Session session{known_hosts.store};
};

}  // namespace tavrel::test
