#pragma once

// The no-progress limit of a session. The SSH library waits without end for
// an SFTP reply or command output from a station that has fallen silent
// (asleep, powered off, out of Wi-Fi, frozen). The watchdog turns that silence
// into an ordinary failure: when a wait has seen no byte from the station for
// the limit, it aborts the session, and the blocked call fails with
// NetworkError (timed out) carrying no_progress_message(limit), as a dropped
// connection would.
//
// It counts only while a wait is under way (a Wait is alive), so a session
// that idles while the local disk catches up is never ended; progress()
// starts the count again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tavrel::ssh {

class AbortHandle;

// How long a remote operation may go without a byte from the station.
inline constexpr std::chrono::milliseconds NO_PROGRESS_LIMIT = std::chrono::seconds(60);

// "No data from the capture station for 60 s." (whole seconds, rounded up).
std::string no_progress_message(std::chrono::milliseconds limit);

class Watchdog {
public:
    Watchdog(std::shared_ptr<AbortHandle> target, std::chrono::milliseconds limit);
    // Joins its thread.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Counts while alive. Waits may nest; the count runs while any is alive.
    class Wait {
    public:
        explicit Wait(Watchdog* watchdog);
        ~Wait();
        Wait(Wait&& other) noexcept : _watchdog(std::exchange(other._watchdog, nullptr)) {}
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        Wait& operator=(Wait&&) = delete;

    private:
        Watchdog* _watchdog;
    };

    // Bytes arrived from the station (or went out to it): the count restarts.
    // Cheap enough for every packet; any thread.
    void progress() noexcept;
    bool fired() const { return _fired.load(); }
    std::chrono::milliseconds limit() const { return _limit; }

private:
    using Clock = std::chrono::steady_clock;
    void _begin_wait();
    void _end_wait();
    void _run(std::stop_token stop);

    std::shared_ptr<AbortHandle> _target;
    const std::chrono::milliseconds _limit;
    std::mutex _lock;  // guards _waits
    std::condition_variable_any _changed;
    int _waits = 0;
    std::atomic<Clock::rep> _last_progress{0};
    std::atomic<bool> _fired{false};
    std::jthread _thread;  // last: starts once the fields above exist
};

}  // namespace tavrel::ssh
