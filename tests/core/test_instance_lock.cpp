// One running program per application directory: the lock holds against a
// second holder in this process and in another live process, and passes on
// once its holder has gone, even when that holder died without cleaning up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/instance_lock.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

TEST(InstanceLock, SecondHolderOfTheSameDirectoryIsRefusedUntilTheFirstLetsGo) {
    test::TempDir dir;
    auto first = std::make_unique<InstanceLock>(dir.path());
    ASSERT_TRUE(first->try_lock());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / INSTANCE_LOCK_FILENAME));

    InstanceLock second(dir.path());
    EXPECT_FALSE(second.try_lock());

    first.reset();
    EXPECT_TRUE(second.try_lock());
}

TEST(InstanceLock, OtherDirectoriesDoNotShareTheLock) {
    test::TempDir one;
    test::TempDir two;
    InstanceLock a(one.path());
    InstanceLock b(two.path());
    EXPECT_TRUE(a.try_lock());
    EXPECT_TRUE(b.try_lock());
}

TEST(InstanceLock, CreatesAMissingApplicationDirectory) {
    test::TempDir dir;
    InstanceLock lock(dir.path() / "not" / "yet");
    EXPECT_TRUE(lock.try_lock());
}

TEST(InstanceLock, ALiveProcessKeepsItAndADeadOneLosesIt) {
    test::TempDir dir;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock held(dir.path());
        const char answer = held.try_lock() ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        pause();
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    InstanceLock mine(dir.path());
    EXPECT_FALSE(mine.try_lock());

    // Killed outright, the holder leaves its lock file behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / INSTANCE_LOCK_FILENAME));
    EXPECT_TRUE(mine.try_lock());
}

}  // namespace
}  // namespace tavrel
