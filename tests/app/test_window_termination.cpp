// Ctrl-C to the window's process in the middle of a card: the service stops
// and the window closes as its own close would, leaving no file under its
// real name half-written (only the hidden unfinished copy with its record,
// for the next copy to take up) and no engine thread behind. Against the
// capture-station double, with the signal watch that the program installs.

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <functional>

#include "app/termination_watch.hpp"
#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "core/sync_engine.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel::app {
namespace {

namespace fs = std::filesystem;

bool settle_until(const std::function<bool()>& done, int limit_ms = 120000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < limit_ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

std::vector<fs::path> staged_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (it->path().filename().string().ends_with(".tavrel-part")) found.push_back(it->path());
    }
    return found;
}

// Names of this process's threads that belong to the engine.
std::vector<std::string> engine_threads() {
    std::vector<std::string> names;
    for (auto& name : test::thread_names()) {
        if (name.starts_with("SyncEngine") || name.starts_with("SftpReader")) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

class WindowTerminationTest : public test::StationTest {
protected:
    void SetUp() override {
        test::StationTest::SetUp();
        if (IsSkipped()) return;
        _app_dir = std::make_unique<test::TempDir>("tavrel-term-app");
        _footage = std::make_unique<test::TempDir>("tavrel-term-footage");
        setenv("TAVREL_APP_DIR", _app_dir->path().c_str(), 1);
    }

    void TearDown() override {
        if (!IsSkipped()) station().thaw_sessions();
    }

    std::unique_ptr<test::TempDir> _app_dir;
    std::unique_ptr<test::TempDir> _footage;
    std::shared_ptr<StubUi> _ui = std::make_shared<StubUi>();
};

TEST_F(WindowTerminationTest, CtrlCDuringACopyLeavesOnlyTheHiddenUnfinishedCopyAndNoEngineThread) {
    station().create_random_file("/Volumes/EOS_DIGITAL/PRIVATE/M4ROOT/CLIP/C0001.MP4",
                                 std::uint64_t{512} << 20, 11, 1700000000);
    SampleProfile profile;
    profile.remote_ip = station().address();
    profile.ssh_username = station().user();
    profile.ssh_password = station().password();
    profile.check_interval_mins = 1;
    install_profile_from_file(write_profile_file(_app_dir->path() / "issued", profile));
    save_local_target_folder(_footage->path().string());

    AppEnvironment environment;
    environment.ui = _ui;
    AppProbe window(environment);
    watch_termination_signals(window);
    window.show();
    window._activating = true;
    window._handle_activation_complete(ActivationResult{true, {"/Volumes/EOS_DIGITAL"}, ""});
    window._on_start_service();
    ASSERT_TRUE(window._service_running);

    // Hold the copy in the middle of the file: the station falls silent.
    ASSERT_TRUE(settle_until([&] { return !staged_files(_footage->path()).empty(); }))
        << window.console->toPlainText().toStdString();
    station().freeze_sessions();
    ASSERT_FALSE(staged_files(_footage->path()).empty()) << "the copy is still under way";

    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(settle_until([&] { return !window.isVisible(); }));
    EXPECT_FALSE(window._service_running);
    EXPECT_TRUE(_ui->shown.empty()) << "a signal closes without a question";
    // The clip cut short stays hidden with the record of what reached the
    // disk, for the next copy to take up; nothing takes its name.
    const fs::path clip_folder = _footage->path() / "EOS_DIGITAL/PRIVATE/M4ROOT/CLIP";
    EXPECT_EQ(staged_files(_footage->path()),
              std::vector<fs::path>{clip_folder / ".C0001.MP4.tavrel-part"});
    EXPECT_TRUE(fs::exists(clip_folder / ".C0001.MP4.tavrel-resume"));
    EXPECT_TRUE(engine_threads().empty()) << engine_threads().front();
    EXPECT_FALSE(fs::exists(_footage->path() / "EOS_DIGITAL/PRIVATE/M4ROOT/CLIP/C0001.MP4"));
    EXPECT_NE(window.console->toPlainText().toStdString().find("[service] Sync service stopped."),
              std::string::npos);
}

}  // namespace
}  // namespace tavrel::app
