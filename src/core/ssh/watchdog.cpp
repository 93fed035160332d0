/*
 * One thread compares the time since the last progress stamp with the limit and aborts the target
 * once the limit is reached. Wait objects raise and lower a count under _lock; at zero the thread
 * sleeps until a wait begins, otherwise until the deadline. It fires at most once, then the thread
 * ends.
 */
#include "core/ssh/watchdog.hpp"

#include <fmt/format.h>

#include "core/ssh/session.hpp"

namespace tavrel::ssh {

std::string no_progress_message(std::chrono::milliseconds limit) {
    return fmt::format("No data from the capture station for {} s.",
                       std::chrono::ceil<std::chrono::seconds>(limit).count());
}

Watchdog::Watchdog(std::shared_ptr<AbortHandle> target, std::chrono::milliseconds limit)
    : _target(std::move(target)),
      _limit(std::max(limit, std::chrono::milliseconds(1))),
      _thread([this](std::stop_token stop) { _run(std::move(stop)); }) {}

Watchdog::~Watchdog() {
    _thread.request_stop();  // the condition variable wakes on it
}

Watchdog::Wait::Wait(Watchdog* watchdog) : _watchdog(watchdog) {
    if (_watchdog) _watchdog->_begin_wait();
}

Watchdog::Wait::~Wait() {
    if (_watchdog) _watchdog->_end_wait();
}

void Watchdog::progress() noexcept {
    _last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Watchdog::_begin_wait() {
    // Stamped before the count rises, so the thread cannot judge a new wait by an old stamp.
    progress();
    {
        std::lock_guard guard(_lock);
        ++_waits;
    }
    _changed.notify_one();
}

void Watchdog::_end_wait() {
    std::lock_guard guard(_lock);
    --_waits;
}

void Watchdog::_run(std::stop_token stop) {
    std::unique_lock guard(_lock);
    while (!stop.stop_requested()) {
        if (_waits == 0) {
            _changed.wait(guard, stop, [this] { return _waits > 0; });
            continue;
        }
        const Clock::time_point last{
            Clock::duration(_last_progress.load(std::memory_order_relaxed))};
        // With a 60 s limit, a wait begun at 0 s and progress at 45 s, the thread wakes at 60,
        // finds the deadline at 105 and sleeps again.
        const auto deadline = last + _limit;
        if (Clock::now() < deadline) {
            // Wakes early only to stop; progress just moves the next deadline.
            _changed.wait_until(guard, stop, deadline, [] { return false; });
            continue;
        }
        _fired = true;
        // Released first, so waits can begin and end while the abort runs.
        guard.unlock();
        _target->_abort(AbortHandle::Reason::TimedOut, no_progress_message(_limit));
        return;
    }
}

}  // namespace tavrel::ssh
