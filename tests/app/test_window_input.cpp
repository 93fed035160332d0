// The real window on a real X display (Xvfb, the xcb platform), driven by
// real mouse and key events from xdotool: no click is lost when the focus
// leaves the folder field for a button, and the title's triple click works
// at a person's pace.

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <functional>

#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {
namespace {

// Runs the event loop until `done` holds; false after a generous limit, so
// that a lost click fails the test instead of hanging it.
bool settle_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        QTest::qWait(20);
    }
    return done();
}

class WindowInputTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs an X display (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
        }
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
            GTEST_SKIP() << "xdotool is not installed (scripts/install-deps)";
        }
    }

    std::unique_ptr<AppProbe> make_real_clock_window() {
        AppEnvironment environment;
        environment.ui = _ui;
        return std::make_unique<AppProbe>(environment);
    }

    static void xdotool(const QStringList& arguments) {
        QProcess tool;
        tool.start(QStringLiteral("xdotool"), arguments);
        ASSERT_TRUE(tool.waitForFinished(30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    static void click_on(QWidget* widget, const QStringList& extra = {}) {
        const QPoint centre = widget->mapToGlobal(widget->rect().center());
        xdotool({QStringLiteral("mousemove"), QString::number(centre.x()),
                 QString::number(centre.y())});
        xdotool(QStringList{QStringLiteral("click")} + extra + QStringList{QStringLiteral("1")});
    }

    static void show_and_wait(AppProbe& window) {
        window.show();
        window.raise();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(settle_until([&] { return window.isActiveWindow(); }));
    }
};

TEST_F(WindowInputTest, ClickOnStartWithTheFocusInTheFolderFieldStartsTheService) {
    SampleProfile profile;
    // Nothing listens there: the service starts and fails its connection at
    // once, which is all this test needs.
    profile.remote_ip = "127.0.0.1:9";
    install_profile(profile);
    const auto footage = _root / "footage";
    std::filesystem::create_directories(footage);

    auto window = make_real_clock_window();
    show_and_wait(*window);
    window->_activating = true;
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/EOS_DIGITAL"}, ""});
    ASSERT_TRUE(window->btn_start->isEnabled());

    click_on(window->entry_local_folder);
    ASSERT_TRUE(settle_until([&] { return window->entry_local_folder->hasFocus(); }));
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
             QString::fromStdString(footage.string())});
    ASSERT_TRUE(settle_until(
        [&] { return window->entry_local_folder->text().toStdString() == footage.string(); }));
    ASSERT_TRUE(window->entry_local_folder->hasFocus());
    ASSERT_TRUE(window->btn_start->isEnabled());

    click_on(window->btn_start);
    EXPECT_TRUE(settle_until([&] { return window->_service_running; }))
        << "the click on Start was lost";
    EXPECT_EQ(get_local_target_folder(), footage.string());
    EXPECT_TRUE(window->btn_stop->isEnabled());

    click_on(window->btn_stop);
    EXPECT_TRUE(settle_until([&] { return !window->_service_running; }));
}

TEST_F(WindowInputTest, TripleClickOnTheTitleAtAPersonsPaceShowsTheConsole) {
    install_profile(SampleProfile{});
    auto window = make_real_clock_window();
    show_and_wait(*window);
    ASSERT_FALSE(window->developer_mode);

    // 300 ms apart: the toolkit reports the second press as a double click.
    click_on(window->app_title_label, {QStringLiteral("--repeat"), QStringLiteral("3"),
                                       QStringLiteral("--delay"), QStringLiteral("300")});
    EXPECT_TRUE(settle_until([&] { return window->developer_mode; }));
}

}  // namespace
}  // namespace tavrel::app
