// GoogleTest entry of the engine and command-line tests: like gtest_main,
// but a program whose tests were partly skipped exits with the skip status.

#include <gtest/gtest.h>

#include "support/test_env.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return tavrel::test::exit_status_counting_skips(RUN_ALL_TESTS());
}
