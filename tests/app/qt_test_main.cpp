// GoogleTest entry for the window tests: one QApplication with the program's
// theme, on the offscreen platform unless another is asked for.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "app/theme.hpp"
#include "support/test_env.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The diagnostics log keeps the path it resolved first, so the whole
    // program shares one private home (and Desktop) instead of one per test.
    tavrel::test::TempDir home("tavrel-app-home");
    std::filesystem::create_directories(home.path() / "Desktop");
    setenv("HOME", home.path().c_str(), 1);
    // Qt wants a private runtime folder and warns on every start without one.
    tavrel::test::TempDir runtime("tavrel-app-runtime");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }

    QApplication application(argc, argv);
    tavrel::app::apply_theme(application);
    ::testing::InitGoogleTest(&argc, argv);
    return tavrel::test::exit_status_counting_skips(RUN_ALL_TESTS());
}
