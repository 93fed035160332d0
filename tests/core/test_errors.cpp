/*
 * Pins down that is_user_interrupt ignores letter case but wants a RuntimeError: the same words in
 * a std::runtime_error do not count.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(UserInterrupt, OnlyTheRuntimeErrorOfAStopCounts) {
    EXPECT_TRUE(is_user_interrupt(RuntimeError("Sync interrupted by user.")));
    EXPECT_TRUE(is_user_interrupt(RuntimeError("SFTP download INTERRUPTED BY USER")));
    EXPECT_FALSE(is_user_interrupt(std::runtime_error("interrupted by user")));
    EXPECT_FALSE(is_user_interrupt(RuntimeError("Connection reset")));
}

}  // namespace
}  // namespace tavrel
