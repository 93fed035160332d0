#pragma once

// What the engine tells a window about its work, as values: the volumes the
// service listed, a card's start, progress and end, the service's state and
// the problems that kept a cycle from copying. A window builds its picture
// from these; the engine's log lines are for people and may change wording
// at any time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/card_history.hpp"
#include "core/job_figures.hpp"

namespace tavrel {

// The service's listing of the station: bare volume names in listing order,
// empty when the station holds no camera volume.
struct VolumesListed {
    std::vector<std::string> volumes;
};

// The service begins a card; its figures follow as CardProgress.
struct CardStarted {
    std::string volume;
};

// Where the copy of the current card stands. Sent when the figures change,
// at most a few times a second, and once more just before the card ends.
struct CardProgress {
    JobProgress job;
    // Smoothed over the last seconds; nothing until known.
    std::optional<double> bytes_per_second;
};

// The card's end is its CardRecord (card_history.hpp).

enum class ServicePhase {
    Connecting,  // logging in to list the station's volumes
    Scanning,    // the station answered; a card's files are being listed
    Copying,     // a card's files are being copied
    Waiting,     // the cycle is over; the next one begins at wait_until
    Stopping,    // a stop was asked for
    Stopped,     // the service's worker has ended
};

struct ServiceState {
    ServicePhase phase = ServicePhase::Stopped;
    // Waiting only: the interval and the wall-clock time the next scan is due.
    int wait_minutes = 0;
    std::chrono::system_clock::time_point wait_until{};
};

// Why a cycle copied nothing: the station could not be reached or logged in
// to, the configuration or the machine lacks something, or the cycle failed
// on an error nobody expected. A card that fails is told by its record.
enum class ServiceProblemKind { StationUnreachable, CycleSkipped, CycleFailed };

struct ServiceProblem {
    ServiceProblemKind kind = ServiceProblemKind::CycleFailed;
    std::string detail;  // the technical text, for whoever reads the log
};

}  // namespace tavrel
