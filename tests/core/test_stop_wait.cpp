// Waits that a stop ends, met by the stop from another thread again and
// again. The waiter wakes while the stopping thread is still inside the stop
// callback, so the callback's removal has to wait for it to finish: the
// narrow window in which a lost wake-up leaves the waiter asleep for good.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "core/sync_engine/stop_wait.hpp"

namespace tavrel {
namespace {

#if defined(__MINGW32__) && defined(__GLIBCXX__)
// Without a futex, libstdc++ 12 builds its semaphores on a shared condition
// variable that it notifies without holding the mutex, so a release can slip
// between the waiter's last look and its sleep. A stop callback's removal
// waits on such a semaphore; the build makes them Windows semaphores instead.
static_assert(std::is_same_v<std::__semaphore_impl, std::__platform_semaphore>,
              "stop callbacks need _GLIBCXX_USE_POSIX_SEMAPHORE on MinGW");
#endif

// Enough rounds that the window is met many times over on a busy machine
// (under Wine a lost wake-up showed about once in 70 stops, and this test
// hung in each of four runs of 2000 rounds).
constexpr int ROUNDS = 300;

TEST(StopWait, APauseEndsAtEachStopFromAnotherThread) {
    for (int round = 0; round < ROUNDS; ++round) {
        std::stop_source stop;
        bool stopped = false;
        std::thread waiter([&] {
            stopped = engine_detail::wait_unless_stopped(stop.get_token(), std::chrono::hours(1));
        });
        stop.request_stop();
        waiter.join();
        ASSERT_TRUE(stopped) << "round " << round;
    }
}

TEST(StopWait, AConditionWaitWithAStopTokenEndsAtEachStop) {
    for (int round = 0; round < ROUNDS; ++round) {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool waiting = false;
        std::jthread waiter([&](std::stop_token stop) {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait(lock, stop, [] { return false; });
        });
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return waiting; });
        }
        waiter.request_stop();
        waiter.join();
    }
}

}  // namespace
}  // namespace tavrel
