#include "core/ssh/watchdog.hpp"

#include <fmt/format.h>

#include "core/ssh/session.hpp"

namespace tavrel::ssh {

Watchdog::Watchdog(Session& session, std::chrono::milliseconds limit, std::string what)
    : _target(session.abort_handle()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    _thread = std::thread([this, deadline, seconds, what = std::move(what)] {
        std::unique_lock guard(_lock);
        if (_wake.wait_until(guard, deadline, [this] { return _done; })) return;
        _fired = true;
        guard.unlock();
        _target->_abort(AbortHandle::Reason::TimedOut,
                        fmt::format("{} timed out after {} seconds", what, seconds));
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard guard(_lock);
        _done = true;
    }
    _wake.notify_one();
    _thread.join();
}

bool Watchdog::fired() const {
    std::lock_guard guard(_lock);
    return _fired;
}

}  // namespace tavrel::ssh
