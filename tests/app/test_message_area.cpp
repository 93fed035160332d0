// Problems reach the operator in the window itself, with the console hidden:
// the message area under the status line, its wording, and the failures of
// the window's own files (settings, log, lock) that must never end the
// program.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "app/operator_messages.hpp"
#include "app/single_instance.hpp"
#include "app/text_utils.hpp"
#include "app/theme.hpp"
#include "app_fixture.hpp"
#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/sync_engine.hpp"

namespace tavrel::app {
namespace {

namespace fs = std::filesystem;

// The label's text as it is stored, markup included; search it through mentions() and not with a
// plain find.
std::string shown(const AppProbe& window) { return window.lbl_message->text().toStdString(); }

// The text sought is escaped first, because the label holds HTML: "a < b" has to be looked for as
// "a &lt; b". This matters for texts such as paths and error details, which may hold such
// characters.
bool mentions(const std::string& html, const std::string& text) {
    return html.find(QString::fromStdString(text).toHtmlEscaped().toStdString()) !=
           std::string::npos;
}

// Fixture with an installed profile and a shown window whose console is hidden, so what a test
// reads from the message area is what an operator would see. The tests call the window's handlers
// directly with made-up results in place of a real station.
class MessageAreaTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The profile is installed before the window is made, so the window finds it when it is
        // constructed.
        install_profile(SampleProfile{});
        window = make_window();
        window->show();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with the
        // console open.
        ASSERT_FALSE(window->developer_mode);
    }

    fs::path footage_folder() {
        const auto folder = _root / "footage";
        // An existing folder is no error for create_directories, so a test may call this more than
        // once.
        fs::create_directories(folder);
        return folder;
    }

    std::unique_ptr<AppProbe> window;
};

// An error message with `text`, `action` (unless nullptr) and `detail`.
void expect_error_message(const OperatorMessage& message, const char* text, const char* action,
                          const std::string& detail) {
    EXPECT_EQ(message.level, MessageLevel::Error) << detail;
    EXPECT_EQ(message.text, text) << detail;
    // nullptr means the action is not compared, not that it has to be empty.
    if (action) {
        EXPECT_EQ(message.action, action) << detail;
    }
    // The detail must be the raw error, unchanged, so the technical cause stays available beneath
    // the plain sentence.
    EXPECT_EQ(message.detail, detail);
}

// The wording is chosen from the error text. A refused connection and a timeout give the same
// sentence, since the operator checks the same thing for both, while a refused login points to the
// credentials instead.
TEST(OperatorMessages, ConnectionFailuresSayWhatToCheck) {
    const struct {
        const char* error;
        const char* text;
        const char* action;
    } cases[] = {
        {"SSH authentication failed for wrangler@10.0.0.5. Check ssh_username and ssh_password in "
         "the active profile.",
         "The capture station refused the user name or password.", CHECK_CREDENTIALS},
        {"SSH connection failed for wrangler@10.0.0.5: Connection refused",
         "Cannot reach the capture station at 10.0.0.5.", CHECK_STATION_ADDRESS},
        {"SSH connection failed for wrangler@10.0.0.5: Timeout connecting to 10.0.0.5",
         "Cannot reach the capture station at 10.0.0.5.", CHECK_STATION_ADDRESS},
        {"host key for 10.0.0.5:22 has changed (it does not match the key recorded in kh)",
         "The capture station answered with a different identity than before, so Tavrel did not "
         "log in.",
         nullptr},
        {"Remote macOS security policy blocked the requested operation (TCC/volume access).",
         "The capture station's privacy settings keep Tavrel away from the cards.", nullptr},
    };
    for (const auto& c : cases) {
        expect_error_message(connection_failure_message("10.0.0.5", c.error), c.text, c.action,
                             c.error);
    }
}

// The kind alone does not settle the wording; the detail can overrule it. StationUnreachable with
// "SSH authentication failed" asks for the credentials, and CycleFailed with "Cannot create local
// target folder" asks for a writable folder, although "boom" under the same kind gives the general
// sentence.
TEST(OperatorMessages, ServiceProblemsSayWhatToDo) {
    const struct {
        ServiceProblemKind kind;
        const char* detail;
        const char* text;
        const char* action;
    } cases[] = {
        {ServiceProblemKind::StationUnreachable, "Connection refused",
         "Cannot reach the capture station at 10.0.0.5.", CHECK_STATION_ADDRESS},
        {ServiceProblemKind::StationUnreachable, "SSH authentication failed for w@10.0.0.5",
         "The capture station refused the user name or password.", CHECK_CREDENTIALS},
        {ServiceProblemKind::CycleSkipped, "Local target folder is not writable: /mnt/shuttle",
         "Tavrel cannot use the local sync folder.", CHOOSE_WRITABLE_FOLDER},
        {ServiceProblemKind::CycleSkipped, "incomplete SSH configuration.",
         "The sync cycle was skipped.", IMPORT_PROFILE_FIRST},
        {ServiceProblemKind::CycleFailed, "boom", "The sync cycle stopped on an unexpected error.",
         nullptr},
        {ServiceProblemKind::CycleFailed,
         "Cannot create local target folder '/mnt/x': Read-only file system",
         "Tavrel cannot use the local sync folder.", CHOOSE_WRITABLE_FOLDER},
    };
    for (const auto& c : cases) {
        expect_error_message(service_problem_message({c.kind, c.detail}, "10.0.0.5"), c.text,
                             c.action, c.detail);
    }
}

TEST(OperatorMessages, AFailedCardSaysItStaysInTheStation) {
    CardRecord card;
    card.volume = "EOS_DIGITAL";
    card.result = CardResult::Failed;
    card.reason = "Connection lost";
    auto message = card_failure_message(card);
    EXPECT_EQ(message.text, "EOS_DIGITAL was not copied completely.");
    // rfind with position 0 tests for a beginning, so the rest of the action may be reworded
    // without breaking this test.
    EXPECT_EQ(message.action.rfind("The card stays in the station and is not ejected", 0), 0u);
    EXPECT_EQ(message.detail, "Connection lost");

    // Only the reason changes. It now names the local folder, so the advice must turn from the
    // card to the folder the operator has to choose.
    card.reason = "Cannot create local target folder '/mnt/x/EOS_DIGITAL': File exists";
    message = card_failure_message(card);
    EXPECT_EQ(message.action, CHOOSE_WRITABLE_FOLDER);
}

TEST_F(MessageAreaTest, ImportErrorsSpeakToTheOperatorFirst) {
    const auto folder = _root / "picked";
    // A folder whose name ends like a profile's: the extension alone must not get it treated as a
    // file.
    fs::create_directories(folder / "A_FOLDER.vesk");
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete before they are read. Opening the second without writing leaves it empty.
        std::ofstream(folder / "notes.vesk") << "call sheet for day 12";
        std::ofstream(folder / "empty.vesk");
    }
    SampleProfile other;
    other.profile_name = "Other Install";
    // Written before the key variable is changed, whereas the import below runs after it. That
    // order is what makes the two keys differ.
    const auto issued = write_profile_file(other);
    // The same payload scrambled with another installation's key.
    setenv("TAVREL_PROFILE_KEY", "another-installation-key!", 1);
    const auto foreign = folder / "foreign.vesk";
    {
        // Both streams are binary, so the copy has the same bytes as the issued file and can be
        // refused only for its key, not for damage.
        std::ifstream in(issued, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(foreign, std::ios::binary) << text;
    }

    const struct {
        fs::path file;
        const char* first_line_start;
    } cases[] = {
        {folder / "A_FOLDER.vesk", "The chosen item is a folder"},
        {folder / "notes.vesk", "This file is not a Tavrel project profile."},
        {folder / "empty.vesk", "This file is not a Tavrel project profile."},
        {foreign, "This profile was issued for another Tavrel installation"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            install_profile_from_file(c.file);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // An import that does not throw leaves the error empty, so a profile accepted by mistake
        // ends the test here.
        ASSERT_FALSE(error.empty()) << c.file;
        const std::string text = import_failure_text(c.file, error);
        // The operator's sentence has to come first; the technical error follows after a blank
        // line, behind "Detail: ".
        EXPECT_EQ(text.rfind(c.first_line_start, 0), 0u) << text;
        EXPECT_NE(text.find("\n\nDetail: " + error), std::string::npos) << text;
    }
    // The environment belongs to the whole process, so the other key would otherwise reach tests
    // that run later.
    unsetenv("TAVREL_PROFILE_KEY");
}

TEST_F(MessageAreaTest, UnreachableStationIsShownUntilTheNextAction) {
    EXPECT_TRUE(window->lbl_message->isHidden());
    // Set by hand because the result goes straight to the handler, with no scan started before it.
    window->_activating = true;
    window->_handle_activation_complete(
        ActivationResult{false, {}, "SSH connection failed for wrangler@127.0.0.1: refused"});

    ASSERT_FALSE(window->lbl_message->isHidden());
    EXPECT_TRUE(mentions(shown(*window), "Cannot reach the capture station at 127.0.0.1."));
    EXPECT_TRUE(mentions(shown(*window), CHECK_STATION_ADDRESS));
    EXPECT_NE(window->lbl_message->styleSheet().indexOf(ERROR_ACCENT_COLOR), -1);

    // Engine lines that follow do not hide it; the operator's next action does.
    window->_handle_log("[10:00:00] Connecting to 127.0.0.1 via SSH...");
    EXPECT_FALSE(window->lbl_message->isHidden());
    // A usable folder is entered first, so the new scan has no folder problem to report and an
    // empty message area can only mean that the old message was cleared.
    window->entry_local_folder->setText(QString::fromStdString(footage_folder().string()));
    window->_on_activate_scan();
    EXPECT_TRUE(window->lbl_message->isHidden());
    // Shows that the scan really started; a refused one might also have left the area empty.
    EXPECT_TRUE(window->_activating);
}

TEST_F(MessageAreaTest, WrongFolderAsksForAWritableOne) {
    window->_activating = true;
    // A successful scan with one volume comes first, because the start button is disabled in a new
    // window and a disabled button ignores clicks.
    window->_handle_activation_complete(ActivationResult{true, {"/Volumes/CARD_A"}, ""});
    const auto not_a_folder = _root / "plain-file";
    // An ordinary file at the chosen path: it exists, but no card folder can be made inside it,
    // whatever rights the user has.
    std::ofstream(not_a_folder) << "x";
    window->entry_local_folder->setText(QString::fromStdString(not_a_folder.string()));

    QTest::mouseClick(window->btn_start, Qt::LeftButton);
    EXPECT_FALSE(window->_service_running);
    ASSERT_FALSE(window->lbl_message->isHidden());
    EXPECT_TRUE(mentions(shown(*window), "Tavrel cannot use the local sync folder."));
    EXPECT_TRUE(mentions(shown(*window), CHOOSE_WRITABLE_FOLDER));
    // The path is shown too, so the operator can tell which folder was refused.
    EXPECT_TRUE(mentions(shown(*window), not_a_folder.string()));
}

TEST_F(MessageAreaTest, FailedVolumeAndFailedEjectAreShown) {
    window->_service_running = true;
    CardRecord failed;
    failed.volume = "EOS_DIGITAL";
    failed.result = CardResult::Failed;
    failed.reason = "Connection lost";
    window->_handle_card_finished(failed);
    EXPECT_TRUE(mentions(shown(*window), "EOS_DIGITAL was not copied completely."));
    EXPECT_TRUE(mentions(shown(*window), "Connection lost"));

    EjectResult eject;
    eject.failed = {"A001"};
    eject.error = "Failed to eject A001.";
    // This marks an eject the service made by itself after copying, which is why the sentence
    // expected below says the card was copied.
    eject.automatic = true;
    // Nothing clears the area between the two calls, so the second error has to be readable even
    // though the first is still up.
    window->_handle_eject_complete(eject);
    EXPECT_TRUE(mentions(shown(*window), "A001 was copied but could not be ejected."));
}

TEST_F(MessageAreaTest, AProblemOfTheServiceIsShownWithTheStationAddress) {
    window->_service_running = true;
    window->_handle_service_problem({ServiceProblemKind::StationUnreachable, "Connection refused"});
    const std::string host = window->_active_runtime->remote_ip;
    // With an empty address the sentence looked for below would name no station, so the check
    // would prove nothing about the address.
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(mentions(shown(*window), "Cannot reach the capture station at " + host + "."));
    EXPECT_TRUE(mentions(shown(*window), "Connection refused"));
}

// The same warning is sent twice. While an error is up, the error must stay readable; once the
// area is cleared, the warning must appear in its own colour, so it was the error that held it
// back and not the warning itself.
TEST_F(MessageAreaTest, AWarningDoesNotHideAnError) {
    window->_show_message({MessageLevel::Error, "first", "", ""});
    window->_show_message({MessageLevel::Warning, "second", "", ""});
    EXPECT_TRUE(mentions(shown(*window), "first"));
    window->_clear_message();
    window->_show_message({MessageLevel::Warning, "second", "", ""});
    EXPECT_TRUE(mentions(shown(*window), "second"));
    EXPECT_NE(window->lbl_message->styleSheet().indexOf(WARNING_ACCENT_COLOR), -1);
}

TEST_F(MessageAreaTest, UnwritableLogIsShownAndTheWindowGoesOn) {
    const fs::path log = get_log_file_path();
    // The log file has to go first, since a directory cannot be created where a file exists.
    fs::remove(log);
    // A directory in the log's place: every append fails, also for root.
    fs::create_directories(log);
    window->_handle_log("[10:00:00] Transferring DCIM/100CANON/IMG_0001.JPG");
    // The blocking directory is removed before the checks, so the log path is free again even if
    // one of them ends the test.
    fs::remove_all(log);

    // The line must still reach the console: a failed log write may cost the log entry but not
    // what the window shows.
    EXPECT_NE(console_text(*window).find("Transferring DCIM/100CANON/IMG_0001.JPG"),
              std::string::npos);
    ASSERT_FALSE(window->lbl_message->isHidden());
    EXPECT_TRUE(mentions(shown(*window), "The diagnostics log tavrel.log cannot be written."));
}

TEST_F(MessageAreaTest, UnwritableSettingsFileIsShownAndNothingAborts) {
    const fs::path state = get_app_state_path();
    // Read while the settings file is still intact, for the comparison at the end.
    const std::string before = get_local_target_folder();
    fs::remove(state);
    // A directory with something in it stands in the file's place. It cannot be opened for
    // writing, and a file renamed onto it cannot replace it, so the save fails either way.
    fs::create_directories(state / "in-the-way");
    window->entry_local_folder->setText(QString::fromStdString(footage_folder().string()));
    window->_on_local_folder_changed();
    ASSERT_FALSE(window->lbl_message->isHidden());
    EXPECT_TRUE(mentions(shown(*window), "Tavrel could not save its settings file."));

    // The start would copy into a folder the settings do not hold: refused.
    window->_clear_message();
    // Set by hand so that a start is not turned down for want of a scan, which leaves the unsaved
    // folder as the reason for the refusal.
    window->_activated = true;
    window->_on_start_service();
    EXPECT_FALSE(window->_service_running);
    // The area was cleared just before, so this message comes from the refused start and not from
    // the earlier failed save.
    EXPECT_FALSE(window->lbl_message->isHidden());
    fs::remove_all(state);
    // The failed saves must not have switched the folder: the one reported is still the one from
    // before.
    EXPECT_EQ(before, get_local_target_folder());
}

TEST_F(MessageAreaTest, LockFileThatCannotBeMadeIsNotAnotherTavrel) {
    const fs::path blocked = _root / "blocked";
    std::ofstream(blocked) << "a file where the application folder should be";
    // The lock's folder is an ordinary file, so no lock file can be made below it. That is a
    // different case from a lock held by a running Tavrel.
    InstanceLock lock(blocked);
    std::optional<OperatorMessage> problem;
    // True means the program may go on. The failure comes back through the optional, for the
    // window to show, and not as a box that ends the start.
    EXPECT_TRUE(claim_single_instance(lock, *_ui, &problem));
    EXPECT_TRUE(_ui->shown.empty()) << "no \"already running\" box";
    // Reading an empty optional is undefined, so the test stops here if no problem was reported.
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->level, MessageLevel::Error);
    // The detail names the full path of the lock file, which tells the operator where to look.
    EXPECT_NE(problem->detail.find((blocked / INSTANCE_LOCK_FILENAME).string()), std::string::npos);
}

}  // namespace
}  // namespace tavrel::app
