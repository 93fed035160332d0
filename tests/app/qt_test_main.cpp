// GoogleTest entry for the window tests: one QApplication with the program's
// theme, on the offscreen platform unless another is asked for.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/theme.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    tavrel::app::apply_theme(application);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
