// What the window does with the operator's controls, against the real
// profile registry in a private application directory: the project dropdown,
// the information box, the local folder, the configuration gate, the portal
// address, the profile manager lock and closing.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "core/config_manager.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine.hpp"
#include "support/test_env.hpp"

namespace tavrel::app {
namespace {

// Checks the window by what it leaves behind: its console lines, the state of its widgets, the
// stored settings and what the stubbed UI was asked. Profiles and folders are normally stored
// before make_window(), so that the new window starts from them. Several tests do without the
// engine by passing a made-up result to _handle_activation_complete() or by setting
// _service_running, while the later ones start a real engine against a refused address or a
// SilentStation. Those have to process events, because the engine's reports reach the window
// through the event loop.
constexpr const char* DASHES = "Project ID: -\nProject: -\nInterval: - min";

class OperatorActionsTest : public AppTest {
protected:
    // Can be called repeatedly within a test: create_directories() accepts a folder that already
    // exists, so each call gives the same path.
    std::filesystem::path footage_folder() {
        const auto folder = _root / "footage";
        std::filesystem::create_directories(folder);
        return folder;
    }

    // Sends the event straight to the entry instead of moving the real focus. It is handled before
    // sendEvent() returns, so callers can check the stored folder on the next line.
    static void leave_folder_entry(AppProbe& window) {
        QFocusEvent focus_out(QEvent::FocusOut);
        QApplication::sendEvent(window.entry_local_folder, &focus_out);
    }

    // Loads the state, changes one key and saves it, so the other keys survive. The id is not
    // checked against the installed profiles, which lets a test store one that does not exist.
    static void set_stored_active_id(const std::string& profile_id) {
        auto state = load_app_state();
        state["active_profile_id"] = profile_id;
        save_app_state(state);
    }

    // The console must hold at least one line, because back() on an empty vector is undefined.
    std::string last_line(const AppProbe& window) const { return console_lines(window).back(); }

    // A project whose station is never there, and a folder to copy into.
    void install_project_without_station() {
        SampleProfile profile;
        // Nothing normally listens on loopback port 1, so connections are refused at once instead
        // of running into a timeout.
        profile.remote_ip = "127.0.0.1:1";
        install_profile(profile);
        std::filesystem::create_directories(_root / "footage");
        // Stored before the window is made, so the start gate finds a usable folder without the
        // test typing one.
        save_local_target_folder((_root / "footage").string());
    }

    // Compares whole lines, not parts of them, and accepts the line anywhere in the console, for
    // messages that need not be the last one.
    bool console_has(const AppProbe& window, const std::string& line) const {
        const auto lines = console_lines(window);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(OperatorActionsTest, WithoutProfilesTheWindowOffersOnlyTheProfileManager) {
    auto window = make_window();
    EXPECT_EQ(window->profile_combo->currentText(), "No profiles imported");
    // The placeholder text is itself an entry of the dropdown, hence a count of 1 and not 0 with
    // no profile installed.
    EXPECT_EQ(window->profile_combo->count(), 1);
    EXPECT_FALSE(window->profile_combo->isEnabled());
    EXPECT_EQ(window->profile_info->toPlainText(), DASHES);
    EXPECT_FALSE(window->btn_activate->isEnabled());
    EXPECT_FALSE(window->btn_whatsapp_portal->isEnabled());
    EXPECT_TRUE(window->btn_manage_profiles->isEnabled());
    EXPECT_TRUE(console_has(*window,
                            "[System] No project profile selected. Import a .vesk project "
                            "profile with Manage Profiles."));
}

TEST_F(OperatorActionsTest, ActiveProjectIsShownAppliedAndSummarised) {
    SampleProfile profile;
    // Differs from the 5 minutes that the Beta Shoot summary further down shows for a profile that
    // leaves the interval unset, so the 15 can only come from this profile.
    profile.check_interval_mins = 15;
    install_profile(profile);
    auto window = make_window();
    EXPECT_EQ(window->profile_combo->currentText(), "Demo Project");
    EXPECT_TRUE(window->profile_combo->isEnabled());
    EXPECT_EQ(window->profile_info->toPlainText(),
              "Project ID: LIC-001\nProject: Demo Project\nInterval: 15 min");
    EXPECT_TRUE(window->btn_whatsapp_portal->isEnabled());
    EXPECT_TRUE(window->btn_activate->isEnabled());
    // A project alone enables Activate; Start stays off until a scan has succeeded.
    EXPECT_FALSE(window->btn_start->isEnabled());
    EXPECT_TRUE(console_has(*window, "[System] Active project loaded: Demo Project"));
}

TEST_F(OperatorActionsTest, StoredIdOfNoInstalledProfileLeavesTheSummaryEmpty) {
    SampleProfile beta;
    beta.profile_name = "Beta Shoot";
    SampleProfile alpha;
    alpha.profile_name = "Alpha Shoot";
    // Beta goes in first, yet the dropdown is expected to start with Alpha Shoot: its order does
    // not follow the order of installation. Index 0 is therefore Alpha and index 1 Beta.
    install_profile(beta);
    install_profile(alpha);
    // The id matches neither profile. The dropdown then falls back to its first entry, while the
    // summary, the portal button and the activation still go by the stored id, which is why the
    // error names 'ghost' and not Alpha Shoot.
    set_stored_active_id("ghost");

    auto window = make_window();
    EXPECT_EQ(window->profile_combo->currentText(), "Alpha Shoot");
    EXPECT_EQ(window->profile_info->toPlainText(), DASHES);
    EXPECT_FALSE(window->btn_whatsapp_portal->isEnabled());
    ASSERT_TRUE(window->btn_activate->isEnabled());
    QTest::mouseClick(window->btn_activate, Qt::LeftButton);
    EXPECT_EQ(last_line(*window), "[ERROR] Cannot activate: Profile 'ghost' was not found.");
    EXPECT_FALSE(window->_activating);

    // Emitting the signal does not move the dropdown itself, so the handler has to take the
    // project from the index it is given: 1 is Beta Shoot. The choice replaces the unknown id in
    // the stored state.
    emit window->profile_combo->activated(1);
    EXPECT_EQ(load_app_state()["active_profile_id"], "beta_shoot");
    EXPECT_EQ(last_line(*window), "[System] Active project loaded: Beta Shoot");
    EXPECT_EQ(window->profile_info->toPlainText(),
              "Project ID: LIC-001\nProject: Beta Shoot\nInterval: 5 min");
}

TEST_F(OperatorActionsTest, EmptyStoredIdShowsTheFirstProjectButTheGateAsksForOne) {
    install_profile(SampleProfile{});
    // An empty id is treated differently from an unknown one: the first project is shown with its
    // portal available, whereas 'ghost' left the portal button off. Activation still refuses,
    // because no project was chosen.
    set_active_profile("");
    auto window = make_window();
    EXPECT_EQ(window->profile_combo->currentText(), "Demo Project");
    EXPECT_TRUE(window->btn_whatsapp_portal->isEnabled());
    // With a valid folder entered, the missing project is what the gate has to complain about.
    window->entry_local_folder->setText(QString::fromStdString(footage_folder().string()));
    QTest::mouseClick(window->btn_activate, Qt::LeftButton);
    EXPECT_EQ(last_line(*window),
              "[ERROR] Cannot activate: import a .vesk project profile with Manage Profiles "
              "first.");
    // The engine is created only after the gate has passed, so a refused activation leaves the
    // pointer null.
    EXPECT_EQ(window->_engine, nullptr);
}

TEST_F(OperatorActionsTest, LeavingTheFolderEntryStoresItAndClearsTheActivation) {
    install_profile(SampleProfile{});
    auto window = make_window();
    // Hands the window a successful scan with one volume, which enables Start without a station or
    // a running engine.
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/CARD_A"}, ""});
    ASSERT_TRUE(window->btn_start->isEnabled());

    // The blanks around the path must be trimmed before it is stored: "  /data/footage  " becomes
    // "/data/footage".
    window->entry_local_folder->setText("  /data/footage  ");
    leave_folder_entry(*window);
    EXPECT_EQ(get_local_target_folder(), "/data/footage");
    // A scan result counts for the folder it was made with. Once another folder is stored, Start
    // is locked again and the volume list returns to its prompt.
    EXPECT_FALSE(window->_activated);
    EXPECT_FALSE(window->btn_start->isEnabled());
    EXPECT_EQ(window->volume_combo->currentText(), "Run Activate & Scan first");
}

TEST_F(OperatorActionsTest, ChoosingTheShownProjectAgainClearsTheActivation) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/CARD_A"}, ""});
    // Qt emits activated() even when the operator picks the entry already shown, unlike
    // currentIndexChanged(). Index 0 is the sole project here, and choosing it again still drops
    // the earlier scan.
    emit window->profile_combo->activated(0);
    EXPECT_FALSE(window->_activated);
    EXPECT_FALSE(window->btn_start->isEnabled());
}

TEST_F(OperatorActionsTest, StartNeedsASuccessfulActivationFirst) {
    install_profile(SampleProfile{});
    auto window = make_window();
    // Called directly because the Start button is disabled at this point and a click on it would
    // do nothing. The handler has to hold the rule by itself.
    window->_on_start_service();
    EXPECT_EQ(last_line(*window), "[ERROR] Cannot start: run Activate & Scan successfully first.");
    EXPECT_FALSE(window->_service_running);
}

TEST_F(OperatorActionsTest, StartWithAFolderThatNoLongerPassesIsRefused) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/CARD_A"}, ""});
    // The path exists but is a regular file, so the check fails on the kind of entry and not on a
    // missing path.
    const auto not_a_folder = _root / "x.txt";
    std::ofstream(not_a_folder) << "x";
    // The text is set without leaving the entry; leaving it would clear the activation and disable
    // Start before the click.
    window->entry_local_folder->setText(QString::fromStdString(not_a_folder.string()));

    QTest::mouseClick(window->btn_start, Qt::LeftButton);
    const auto lines = console_lines(*window);
    // Keeps the index size() - 2 below from wrapping round when the console holds fewer than two
    // lines.
    ASSERT_GE(lines.size(), 2u);
    // A refusal prints a heading and then the problems. With a single problem the heading is the
    // last line but one.
    EXPECT_EQ(lines[lines.size() - 2], "[ERROR] Cannot start. Fix the following:");
    EXPECT_EQ(lines.back(), "Local target path is not a folder: " + not_a_folder.string());
    EXPECT_FALSE(window->_service_running);
    EXPECT_EQ(get_local_target_folder(), not_a_folder.string()) << "the gate stored the entry";
}

TEST_F(OperatorActionsTest, ManualEjectIsRefusedByTheGateAndDoesNotStoreTheEntry) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/CARD_A"}, ""});
    // The folder is typed but the entry is not left, so the stored setting is still empty. Eject
    // goes by the stored setting and reports it as missing; Start, in the test before, stores the
    // entry first.
    window->entry_local_folder->setText(QString::fromStdString(footage_folder().string()));
    ASSERT_TRUE(window->btn_eject->isEnabled());

    // Queued before the click, because the click handler asks its question and finishes before
    // mouseClick() returns.
    _ui->yes_no_answers = {true};  // eject the card, although not copied
    QTest::mouseClick(window->btn_eject, Qt::LeftButton);
    const auto lines = console_lines(*window);
    EXPECT_EQ(lines[lines.size() - 2], "[ERROR] Cannot eject. Fix the following:");
    EXPECT_EQ(lines.back(), "'local_target_folder' is required.");
    EXPECT_FALSE(window->_ejecting);
    EXPECT_EQ(get_local_target_folder(), "");
}

TEST_F(OperatorActionsTest, FormEncodingKeepsOnlyTheUnreservedCharacters) {
    // Worked cases: a space becomes "+", so a real "+" has to become %2B to stay distinct. "/" is
    // byte 2F and gives %2F. "Ç" is two bytes in UTF-8, C3 and 87, and each is escaped by itself,
    // while the "a" after it stays.
    const struct {
        const char* value;
        const char* encoded;
    } cases[] = {
        {"LIC-001", "LIC-001"}, {"Studio 7/B", "Studio+7%2FB"},
        {"a_b.c~d", "a_b.c~d"}, {"x&y=z+", "x%26y%3Dz%2B"},
        {"Ça", "%C3%87a"},      {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.value), c.encoded) << c.value;
}

TEST_F(OperatorActionsTest, PortalOpensTheFormEncodedAddressWithOneSlash) {
    SampleProfile profile;
    // Holds a space and a slash, so the raw id in the console line and the encoded one in the
    // address must differ.
    profile.license_id = "Studio 7/B";
    install_profile(profile);
    auto window = make_window();
    // Changes the runtime the window has already loaded, not the installed profile. The blanks at
    // both ends and the three slashes have to go, so that exactly one slash stands before
    // "portal".
    window->_active_runtime->saas_api_url = " http://reports.example:5000/// ";

    QTest::mouseClick(window->btn_whatsapp_portal, Qt::LeftButton);
    ASSERT_EQ(_ui->opened_urls.size(), 1u);
    EXPECT_EQ(_ui->opened_urls[0], "http://reports.example:5000/portal?token=Studio+7%2FB");
    EXPECT_EQ(last_line(*window), "[System] WhatsApp notification portal opened for Studio 7/B.");
    // isHidden() reports whether the label itself was hidden. isVisible() would be false here in
    // either case, as the window is never shown.
    EXPECT_TRUE(window->lbl_message->isHidden());
}

TEST_F(OperatorActionsTest, PortalThatNoBrowserTookShowsTheAddressToCopy) {
    SampleProfile profile;
    profile.license_id = "HNS-014";
    install_profile(profile);
    auto window = make_window();
    // Set before the click, as the portal address is offered to the browser during it.
    _ui->browser_available = false;

    QTest::mouseClick(window->btn_whatsapp_portal, Qt::LeftButton);
    // The licence id has only unreserved characters, so encoding leaves it unchanged and the
    // address can be written out plainly.
    const std::string url = profile.saas_api_url + "/portal?token=HNS-014";
    EXPECT_EQ(console_text(*window).find("portal opened"), std::string::npos);
    EXPECT_EQ(
        last_line(*window),
        "[WARN] No web browser took the notification portal address. Open it by hand: " + url);
    ASSERT_FALSE(window->lbl_message->isHidden());
    EXPECT_NE(window->lbl_message->text().toStdString().find(url), std::string::npos);
}

TEST_F(OperatorActionsTest, PortalWithoutAUsableProjectIsRefused) {
    auto window = make_window();
    // The portal button is disabled without a project, so the handler is called directly to reach
    // its own refusal.
    window->_open_whatsapp_portal();
    EXPECT_EQ(last_line(*window),
              "[WARN] WhatsApp portal unavailable: select a valid active project first.");
    EXPECT_TRUE(_ui->opened_urls.empty());
}

TEST_F(OperatorActionsTest, BrowseAppliesAChosenFolderUnlessTheServiceRuns) {
    install_profile(SampleProfile{});
    auto window = make_window();
    const QString chosen = QString::fromStdString(footage_folder().string());

    // An empty answer is what Qt's folder dialog gives on Cancel. The entry must then stay as it
    // was.
    _ui->folder_answers = {QString()};
    window->_browse_local_folder();
    // With no folder entered yet, the dialog starts in the home directory.
    EXPECT_EQ(_ui->folder_start_dirs.back().toStdString(), _home.string());
    EXPECT_EQ(window->entry_local_folder->text(), "");

    _ui->folder_answers = {chosen};
    window->_browse_local_folder();
    EXPECT_EQ(window->entry_local_folder->text(), chosen);
    // A chosen folder is stored at once; the entry does not have to lose the focus first.
    EXPECT_EQ(get_local_target_folder(), chosen.toStdString());

    // While the service runs, a chosen folder could not be applied: Browse
    // is not offered then.
    window->_service_running = true;
    window->_set_controls_locked(true);
    EXPECT_FALSE(window->btn_browse->isEnabled());
    _ui->folder_answers = {QStringLiteral("/elsewhere")};
    window->_browse_local_folder();
    // The first two dialogs started without an entered folder, so a start at the chosen one shows
    // that this direct call did open a dialog. Its answer, /elsewhere, is dropped: neither the
    // entry nor the stored folder changes.
    EXPECT_EQ(_ui->folder_start_dirs.back(), chosen);
    EXPECT_EQ(window->entry_local_folder->text(), chosen);
    EXPECT_EQ(get_local_target_folder(), chosen.toStdString());
}

// Further copies are chosen with the folder dialog and checked as the
// command line checks them; a refusal says why; none is changed while the
// service runs.
TEST_F(OperatorActionsTest, FurtherCopiesAreAddedRefusedAndRemoved) {
    // The temporary root's own name is part of the path, which keeps runs with different roots
    // apart in the shared /dev/shm.
    const std::filesystem::path shuttle =
        std::filesystem::path("/dev/shm") / _root.filename() / "cards";
    const auto local_drive = platform::volume_root(footage_folder());
    // The accepted copy must lie on another file system than the local folder. Where the two share
    // a volume, or the local one cannot be determined, the test is skipped.
    if (!local_drive || local_drive == platform::volume_root(shuttle)) {
        GTEST_SKIP() << "no second file system at /dev/shm on this machine";
    }
    // The test creates just the parent; a further copy may name a folder that is not there yet.
    std::filesystem::create_directories(shuttle.parent_path());
    save_local_target_folder(footage_folder().string());
    auto window = make_window();
    EXPECT_EQ(window->list_destinations->count(), 0);
    EXPECT_FALSE(window->btn_remove_destination->isEnabled());

    _ui->folder_answers = {QString::fromStdString(shuttle.string())};
    window->_add_destination();
    ASSERT_EQ(window->list_destinations->count(), 1);
    EXPECT_EQ(window->list_destinations->item(0)->text().toStdString(), shuttle.string());
    EXPECT_EQ(last_line(*window), "[INFO] Further copy added: " + shuttle.string());

    // A folder below the local folder would put the copy inside its own original. It is refused,
    // and the count stays at 1.
    const auto beside = footage_folder() / "copy";
    _ui->folder_answers = {QString::fromStdString(beside.string())};
    window->_add_destination();
    EXPECT_EQ(window->list_destinations->count(), 1);
    EXPECT_FALSE(window->lbl_message->isHidden());
    EXPECT_NE(window->lbl_message->text().toStdString().find("is inside the destination"),
              std::string::npos);

    window->_service_running = true;
    window->_set_controls_locked(true);
    EXPECT_FALSE(window->btn_add_destination->isEnabled());
    EXPECT_FALSE(window->btn_remove_destination->isEnabled());
    // The lock and the flag are lifted again so that the removal below runs in an idle window.
    window->_set_controls_locked(false);
    window->_service_running = false;

    // The removal acts on the selected row, and nothing in the test has selected one so far.
    window->list_destinations->setCurrentRow(0);
    window->_remove_selected_destination();
    EXPECT_EQ(window->list_destinations->count(), 0);
    EXPECT_TRUE(load_extra_destinations().empty());
    // This folder lies outside _root, so the test removes it itself.
    std::filesystem::remove_all(shuttle.parent_path());
}

TEST_F(OperatorActionsTest, LockedSettingsWhileTheServiceRuns) {
    install_profile(SampleProfile{});
    auto window = make_window();
    // Puts the window into its running state without an engine: the flag says the service runs,
    // the lock disables the settings, and the last call brings the buttons into line with the
    // flag.
    window->_service_running = true;
    window->_set_controls_locked(true);
    window->_update_action_buttons();
    EXPECT_FALSE(window->profile_combo->isEnabled());
    EXPECT_FALSE(window->btn_manage_profiles->isEnabled());
    EXPECT_FALSE(window->entry_local_folder->isEnabled());
    EXPECT_FALSE(window->btn_activate->isEnabled());
    EXPECT_TRUE(window->btn_stop->isEnabled());
    EXPECT_TRUE(window->btn_whatsapp_portal->isEnabled());
    EXPECT_TRUE(window->volume_combo->isEnabled());

    // The manager's button is disabled, but a direct call must be refused as well and leave no
    // dialog behind.
    window->_open_profile_manager();
    EXPECT_EQ(last_line(*window), "[WARN] Stop the sync service before managing project profiles.");
    EXPECT_TRUE(window->_profile_dialog.isNull());

    // No real service was started, so the stop is complete when the call returns, without the
    // Stopping state a running engine goes through.
    window->_on_stop_service();
    EXPECT_EQ(last_line(*window), "[service] Sync service stopped.");
    EXPECT_TRUE(window->profile_combo->isEnabled());
    EXPECT_TRUE(window->btn_manage_profiles->isEnabled());
    EXPECT_TRUE(window->entry_local_folder->isEnabled());
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
}

TEST_F(OperatorActionsTest, ClosingWhileTheServiceRunsStopsItFirst) {
    install_profile(SampleProfile{});
    auto window = make_window();
    window->show();
    window->_service_running = true;
    window->close();
    EXPECT_FALSE(window->_service_running);
    // The stop is looked up in the log, where console lines carry the prefix [console].
    EXPECT_NE(log_text().find("[console] [service] Sync service stopped."), std::string::npos);
}

// The service of a real engine whose station refuses every connection: its
// worker keeps trying until it is stopped.
void start_service_without_station(AppProbe& window) {
    // Meets the condition of a successful scan without running one. The project and the folder
    // must already be stored, or the start gate refuses.
    window._activated = true;
    window._on_start_service();
}

// True once `done` holds, running the event loop meanwhile (at most 20 s).
template <typename Done>
bool run_events_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks once more after the loop, so a condition met in the very last round still counts as
    // success.
    return done();
}

TEST_F(OperatorActionsTest, StopShowsTheStoppingStateUntilTheEngineReportsItStopped) {
    install_project_without_station();
    auto window = make_window();
    start_service_without_station(*window);
    ASSERT_TRUE(window->_service_running) << console_text(*window);

    window->_on_stop_service();
    // The click returns at once; the engine's word comes through the event
    // loop.
    EXPECT_TRUE(window->_service_running);
    EXPECT_EQ(window->lbl_status->text(), "Status: Stopping");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Disconnecting...");
    EXPECT_FALSE(window->btn_stop->isEnabled());
    EXPECT_FALSE(window->btn_eject->isEnabled());
    EXPECT_FALSE(window->btn_start->isEnabled());

    ASSERT_TRUE(run_events_until([&] { return !window->_service_running; }))
        << console_text(*window);
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
    EXPECT_EQ(window->lbl_connection->text(), "Remote: Disconnected");
    EXPECT_FALSE(window->btn_stop->isEnabled());
    EXPECT_TRUE(window->profile_combo->isEnabled());
    const std::string console = console_text(*window);
    const auto worker_line = console.find("Sync worker stopped.");
    ASSERT_NE(worker_line, std::string::npos) << console;
    // The worker's own line comes earlier in the console; the window's closing line must be the
    // last.
    EXPECT_EQ(last_line(*window), "[service] Sync service stopped.");
}

TEST_F(OperatorActionsTest, TheTransferEngineIsChosenAsTheCommandLineChoosesIt) {
    install_project_without_station();
    const struct {
        const char* choice;
        TransferEngine engine;
    } cases[] = {
        {"rsync", TransferEngine::Rsync},
        {" RSYNC ", TransferEngine::Rsync},
        {"libssh", TransferEngine::LibsshSftp},
    };
    for (const auto& c : cases) {
        // Set before the window and declared ahead of it, so the variable holds through the start
        // and is restored after the window has been destroyed. The " RSYNC " case shows that
        // blanks and capitals are ignored.
        const test::ScopedEnv choice("TAVREL_TRANSFER_ENGINE", c.choice);
        auto window = make_window();
        start_service_without_station(*window);
        ASSERT_TRUE(window->_service_running) << c.choice;
        const std::string started =
            fmt::format("Sync worker started ({}).", transfer_engine_label(c.engine));
        EXPECT_TRUE(run_events_until([&] {
            return console_text(*window).find(started) != std::string::npos;
        })) << c.choice
            << "\n"
            << console_text(*window);
        window->_on_stop_service();
        // Waits for the stop in each round, so no worker is still running when the window is
        // destroyed and the next case begins.
        ASSERT_TRUE(run_events_until([&] { return !window->_service_running; })) << c.choice;
    }
}

TEST_F(OperatorActionsTest, ClosingWhileARealServiceRunsWaitsForItsStopWithTheEventLoopRunning) {
    install_project_without_station();
    auto window = make_window();
    window->show();
    start_service_without_station(*window);
    ASSERT_TRUE(window->_service_running) << console_text(*window);

    // No stop is requested beforehand: close() has to request it and must not return before the
    // service has ended. That is why the flag is checked straight afterwards.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->_service_running);
    // Lines the engine posted while the window waited were shown: the
    // event loop ran meanwhile.
    EXPECT_NE(console_text(*window).find("Sync worker stopped."), std::string::npos)
        << console_text(*window);
    EXPECT_EQ(last_line(*window), "[service] Sync service stopped.");
}

// A station that accepts the connection and then says nothing keeps an
// Activate & Scan running for as long as the test wants.
class SilentStation {
public:
    SilentStation() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so the system picks a free one; getsockname() then tells
        // which, in network byte order.
        bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // accept() is never called. The system completes connections for the waiting queue by
        // itself, so a client connects and then waits for a greeting that does not come.
        listen(_fd, 4);
        socklen_t length = sizeof address;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~SilentStation() { close(); }
    void close() {
        // The leading :: selects the system call; without it the name would mean this member
        // function. Setting _fd to -1 afterwards makes a second close, such as the one in the
        // destructor, harmless.
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

TEST_F(OperatorActionsTest, SecondScanWhileTheFirstStillRunsIsReported) {
    SilentStation station;
    SampleProfile profile;
    profile.remote_ip = "127.0.0.1:" + std::to_string(station.port());
    install_profile(profile);
    auto window = make_window();
    window->entry_local_folder->setText(QString::fromStdString(footage_folder().string()));

    QTest::mouseClick(window->btn_activate, Qt::LeftButton);
    EXPECT_EQ(last_line(*window), "[System] Activation scan started...");
    EXPECT_EQ(window->lbl_status->text(), "Status: Activating");
    EXPECT_FALSE(window->btn_activate->isEnabled());

    // A project choice resets the activation state while the scan runs on.
    emit window->profile_combo->activated(0);
    ASSERT_TRUE(window->btn_activate->isEnabled());
    QTest::mouseClick(window->btn_activate, Qt::LeftButton);
    EXPECT_EQ(last_line(*window), "[System] An activation scan is already in progress.")
        << console_text(*window);
    EXPECT_FALSE(window->_activating);
    // The refused second scan must not disturb the status, which still describes the first one.
    EXPECT_EQ(window->lbl_status->text(), "Status: Activating");

    // Closing the listening socket drops the connection waiting in its queue, which ends the scan
    // with a connection error.
    station.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window->_engine->is_activating() && std::chrono::steady_clock::now() < deadline) {
        // Sleeps without processing events, so the result stays queued after the scan has ended.
        // The single processEvents() below then delivers it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(window->_engine->is_activating());
    QApplication::processEvents();
    // rfind() with position 0 tests for a prefix; the reason after it depends on the system.
    EXPECT_EQ(console_lines(*window).back().rfind("[System] Connection failed: ", 0), 0u);
    EXPECT_EQ(window->lbl_status->text(), "Status: Idle");
}

}  // namespace
}  // namespace tavrel::app
