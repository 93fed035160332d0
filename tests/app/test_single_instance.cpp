// A second window on the same application directory says so and goes away.

#include "app/single_instance.hpp"
#include "app_fixture.hpp"

namespace tavrel::app {
namespace {

class SingleInstanceTest : public AppTest {};

TEST_F(SingleInstanceTest, SecondWindowOnTheSameDirectoryIsToldAndRefused) {
    InstanceLock running(_app_dir);
    ASSERT_TRUE(claim_single_instance(running, *_ui));
    EXPECT_TRUE(_ui->shown.empty());

    InstanceLock second(_app_dir);
    EXPECT_FALSE(claim_single_instance(second, *_ui));
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "error");
    EXPECT_EQ(_ui->shown[0].title, ALREADY_RUNNING_TITLE);
    EXPECT_NE(_ui->shown[0].text.find(_app_dir.string()), std::string::npos);
}

}  // namespace
}  // namespace tavrel::app
