// One running program per application directory: the lock holds against a
// second holder in this process and in another live process, and passes on
// once its holder has gone, even when that holder died without cleaning up.

#include <gtest/gtest.h>

#include <array>

#include "core/instance_lock.hpp"
#include "core/platform/child_process.hpp"
#include "support/run_program.hpp"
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
    platform::ChildProcess holder(
        {platform::path_to_utf8(test::built_program("tavrel-lock-holder")),
         platform::path_to_utf8(dir.path())},
        platform::current_environment());
    std::array<char, 8> answer{};
    // Nothing yet is 0, the end of its output nothing.
    std::optional<std::size_t> got = 0;
    for (int tries = 0; tries < 600 && got == std::size_t{0}; ++tries)
        got = holder.read_output(answer, std::chrono::milliseconds(100));
    ASSERT_TRUE(got.has_value() && *got > 0) << "the holder said nothing";
    ASSERT_EQ(answer[0], 'y');

    InstanceLock mine(dir.path());
    EXPECT_FALSE(mine.try_lock());

    // Killed outright, the holder leaves its lock file behind.
    holder.kill();
    ASSERT_TRUE(holder.wait_for(std::chrono::seconds(30)).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / INSTANCE_LOCK_FILENAME));
    EXPECT_TRUE(mine.try_lock());
}

}  // namespace
}  // namespace tavrel
