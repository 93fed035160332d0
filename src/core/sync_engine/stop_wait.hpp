#pragma once

// The engine's one pause: a wait that a stop request ends at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tavrel::engine_detail {

// Waits `limit`, or less when a stop is requested; true when it was.
template <typename Rep, typename Period>
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::duration<Rep, Period> limit) {
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    return stopped.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

}  // namespace tavrel::engine_detail
