#pragma once

// A time limit for blocking SSH operations that the library itself does not
// limit (SFTP requests wait forever on a station that has gone silent). When
// the guarded scope is still running at the deadline, the watchdog aborts
// the session; the blocked call then fails with NetworkError (timed out)
// carrying "{what} timed out after {N} seconds".
//
//   {
//       Watchdog guard(session, 30s, "SFTP open");
//       file = sftp.open(path);
//   }

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrel::ssh {

class AbortHandle;
class Session;

class Watchdog {
public:
    Watchdog(Session& session, std::chrono::milliseconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool fired() const;

private:
    std::shared_ptr<AbortHandle> _target;
    mutable std::mutex _lock;
    std::condition_variable _wake;
    bool _done = false;
    bool _fired = false;
    std::thread _thread;
};

}  // namespace tavrel::ssh
