// The profile manager, opened from the main window, with the operator's
// answers given through the stubbed choosers and message boxes.

#include <QApplication>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "app_fixture.hpp"
#include "core/config_manager.hpp"

namespace tavrel::app {
namespace {

// Opens the profile manager through the window, clicks its buttons and compares three places: the
// dialog's rows, the installed profiles and the window's dropdown, summary and console. Answers
// for choosers and questions are queued in the stub before a click, because the click runs the
// whole action, message boxes included, before it returns. The window keeps the dialog in a
// guarded pointer, which turns null once the dialog is deleted. Deletion and the removal of old
// rows are deferred in Qt, so some checks first deliver those events by hand.
class ProfileManagerDialogTest : public AppTest {
protected:
    // The cast is unchecked: it relies on the window having created a DialogProbe. While a dialog
    // is open, another call gives the same one.
    DialogProbe* open_dialog(AppProbe& window) {
        window._open_profile_manager();
        return static_cast<DialogProbe*>(window._profile_dialog.data());
    }

    // Rows as (display name, profile id), after the old rows have gone.
    static std::vector<std::pair<std::string, std::string>> listed(DialogProbe& dialog) {
        // Widgets given to deleteLater() live until a DeferredDelete event reaches them, and no
        // running event loop delivers it here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& row : dialog._rows) {
            rows.emplace_back(row.name->text().toStdString(), row.profile_id->text().toStdString());
        }
        return rows;
    }

    // The name alone sets these profiles apart, since the profile id is derived from it: "Night
    // Shoot" becomes night_shoot.
    static SampleProfile named(const std::string& name) {
        SampleProfile profile;
        profile.profile_name = name;
        return profile;
    }
};

TEST_F(ProfileManagerDialogTest, OpensModalOverTheWindowWithItsSizes) {
    auto window = make_window();
    window->show();
    DialogProbe* dialog = open_dialog(*window);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->parentWidget(), window.get());
    EXPECT_EQ(dialog->size(), QSize(520, 460));
    EXPECT_EQ(dialog->minimumSize(), QSize(420, 360));

    window->_open_profile_manager();
    EXPECT_EQ(window->_profile_dialog.data(), dialog) << "at most one dialog at a time";
}

TEST_F(ProfileManagerDialogTest, ListsTheEmptyTextOrOneRowPerProfileInListingOrder) {
    auto window = make_window();
    DialogProbe* dialog = open_dialog(*window);
    ASSERT_NE(dialog->_empty_label, nullptr);
    // One line break means the hint is laid out as two lines.
    EXPECT_EQ(dialog->_empty_label->text().count('\n'), 1);
    EXPECT_EQ(dialog->_empty_label->palette().color(QPalette::WindowText).name(), "#9ca3af");
    // The profiles are installed while no dialog is open; the next one reads the registry afresh
    // as it is built.
    dialog->close();

    // Installed in the reverse of the expected order, so a list that followed the installation
    // would fail.
    install_profile(named("beta"));
    install_profile(named("Alpha"));
    dialog = open_dialog(*window);
    EXPECT_EQ(dialog->_empty_label, nullptr);
    EXPECT_EQ(listed(*dialog), (std::vector<std::pair<std::string, std::string>>{
                                   {"Alpha", "alpha"}, {"beta", "beta"}}));
    // A reference into _rows, valid as long as the dialog does not rebuild its list.
    const auto& row = dialog->_rows.front();
    EXPECT_TRUE(row.name->font().bold());
    EXPECT_EQ(row.name->font().pointSize(), 13);
    EXPECT_EQ(row.profile_id->font().pointSize(), 11);
    EXPECT_EQ(row.profile_id->palette().color(QPalette::WindowText).name(), "#6b7280");
    EXPECT_EQ(row.delete_button->text(), "Delete");
    EXPECT_EQ(row.delete_button->width(), 80);
}

TEST_F(ProfileManagerDialogTest, ChooserOffersProfileFilesThenAllFiles) {
    auto window = make_window();
    DialogProbe* dialog = open_dialog(*window);
    // No file answer is queued, so the stubbed chooser behaves as if it had been cancelled, after
    // recording the filters it was offered.
    QTest::mouseClick(dialog->btn_import, Qt::LeftButton);
    ASSERT_EQ(_ui->file_filters.size(), 1u);
    const QStringList& filters = _ui->file_filters.front();
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters[0].endsWith("(*.vesk)"));
    EXPECT_TRUE(filters[1].startsWith("All files"));
    EXPECT_TRUE(_ui->shown.empty()) << "a cancelled chooser shows nothing";
    EXPECT_TRUE(list_installed_profiles().empty());
}

TEST_F(ProfileManagerDialogTest, InvalidFileIsReportedAndChangesNothing) {
    auto window = make_window();
    // Kept for comparison at the end: a failed import must not add a line to the window's console.
    const auto lines_before = console_lines(*window);
    const auto bogus = _root / "bogus.vesk";
    std::ofstream(bogus) << "not a profile";
    _ui->file_answers = {QString::fromStdString(bogus.string())};

    DialogProbe* dialog = open_dialog(*window);
    QTest::mouseClick(dialog->btn_import, Qt::LeftButton);
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "error");
    EXPECT_EQ(_ui->shown[0].title, "Import Failed");
    // The operator's words first, the technical detail after them.
    EXPECT_EQ(_ui->shown[0].text.rfind("This file is not a Tavrel project profile.", 0), 0u)
        << _ui->shown[0].text;
    // The blank line separates the plain explanation from the technical detail.
    EXPECT_NE(_ui->shown[0].text.find("\n\nDetail: Invalid profile file:"), std::string::npos);
    EXPECT_TRUE(list_installed_profiles().empty());
    EXPECT_EQ(console_lines(*window), lines_before);
}

TEST_F(ProfileManagerDialogTest, SuccessfulImportListsItAndMakesItTheWindowsProject) {
    auto window = make_window();
    // Writes the profile as a file without installing it, so the import is what brings it into the
    // registry.
    _ui->file_answers = {QString::fromStdString(write_profile_file(named("Night Shoot")).string())};

    DialogProbe* dialog = open_dialog(*window);
    QTest::mouseClick(dialog->btn_import, Qt::LeftButton);
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "info");
    EXPECT_EQ(_ui->shown[0].title, "Import Successful");
    EXPECT_NE(_ui->shown[0].text.find("\nProfile ID: night_shoot"), std::string::npos);
    EXPECT_EQ(listed(*dialog),
              (std::vector<std::pair<std::string, std::string>>{{"Night Shoot", "night_shoot"}}));
    // The window has followed the import while the dialog is still open, without a choice in the
    // dropdown.
    EXPECT_EQ(window->profile_combo->currentText(), "Night Shoot");
    EXPECT_TRUE(window->profile_combo->isEnabled());
    EXPECT_EQ(console_lines(*window).back(), "[System] Active project loaded: Night Shoot");
}

TEST_F(ProfileManagerDialogTest, ImportingTheSameProjectNameAgainReplacesIt) {
    install_profile(named("Night Shoot"));
    auto window = make_window();
    SampleProfile newer = named("Night Shoot");
    // The unchanged name gives the same profile id, so the import overwrites the old entry. The
    // new licence id shows which of the two is now in place.
    newer.license_id = "LIC-NEW";
    _ui->file_answers = {QString::fromStdString(write_profile_file(newer).string())};

    DialogProbe* dialog = open_dialog(*window);
    QTest::mouseClick(dialog->btn_import, Qt::LeftButton);
    EXPECT_EQ(listed(*dialog).size(), 1u);
    // The project was already active before the import, so its summary has to be reloaded and not
    // just left standing.
    EXPECT_EQ(window->profile_info->toPlainText().split('\n').first(), "Project ID: LIC-NEW");
}

TEST_F(ProfileManagerDialogTest, AnsweringNoKeepsTheProfile) {
    install_profile(named("Night Shoot"));
    auto window = make_window();
    DialogProbe* dialog = open_dialog(*window);
    // False is the answer No; the question is still shown and recorded.
    _ui->yes_no_answers = {false};
    QTest::mouseClick(dialog->_rows.front().delete_button, Qt::LeftButton);
    ASSERT_EQ(_ui->shown.size(), 1u);
    EXPECT_EQ(_ui->shown[0].kind, "question");
    // The question names the project by its display name, not by its id.
    EXPECT_NE(_ui->shown[0].text.find("'Night Shoot'"), std::string::npos);
    EXPECT_NE(_ui->shown[0].text.find("\n\n"), std::string::npos);
    EXPECT_EQ(list_installed_profiles().size(), 1u);
    EXPECT_EQ(listed(*dialog).size(), 1u);
}

TEST_F(ProfileManagerDialogTest, DeletingTheActiveProfileActivatesAnother) {
    install_profile(named("First Shoot"));
    install_profile(named("Second Shoot"));
    auto window = make_window();
    // The project installed first is the active one, and it is also the first row. The deletion
    // below therefore hits the active project.
    ASSERT_EQ(window->profile_combo->currentText(), "First Shoot");
    DialogProbe* dialog = open_dialog(*window);
    _ui->yes_no_answers = {true};
    QTest::mouseClick(dialog->_rows.front().delete_button, Qt::LeftButton);
    EXPECT_EQ(listed(*dialog),
              (std::vector<std::pair<std::string, std::string>>{{"Second Shoot", "second_shoot"}}));
    EXPECT_EQ(window->profile_combo->currentText(), "Second Shoot");
    // The deleted project must leave the dropdown too, and the remaining one becomes active
    // without the operator choosing it.
    EXPECT_EQ(window->profile_combo->count(), 1);
    EXPECT_EQ(console_lines(*window).back(), "[System] Active project loaded: Second Shoot");
}

TEST_F(ProfileManagerDialogTest, DeletingTheLastProfileEmptiesDialogAndWindow) {
    install_profile(named("Only Shoot"));
    auto window = make_window();
    DialogProbe* dialog = open_dialog(*window);
    _ui->yes_no_answers = {true};
    QTest::mouseClick(dialog->_rows.front().delete_button, Qt::LeftButton);
    EXPECT_TRUE(listed(*dialog).empty());
    // The hint for an empty list comes back when the last row goes.
    EXPECT_NE(dialog->_empty_label, nullptr);
    EXPECT_EQ(window->profile_combo->currentText(), "No profiles imported");
    EXPECT_FALSE(window->profile_combo->isEnabled());
    EXPECT_FALSE(window->btn_activate->isEnabled());
    EXPECT_EQ(window->profile_info->toPlainText(), "Project ID: -\nProject: -\nInterval: - min");
}

TEST_F(ProfileManagerDialogTest, DeletingAProfileThatIsAlreadyGoneIsReported) {
    install_profile(named("Night Shoot"));
    auto window = make_window();
    DialogProbe* dialog = open_dialog(*window);
    // Removed behind the dialog's back after it was filled, so the row and its button are still
    // there to be clicked.
    remove_profile("night_shoot");
    _ui->yes_no_answers = {true};
    QTest::mouseClick(dialog->_rows.front().delete_button, Qt::LeftButton);
    // Two boxes appear in order: the question at index 0, then the error at index 1.
    ASSERT_EQ(_ui->shown.size(), 2u);
    EXPECT_EQ(_ui->shown[1].kind, "error");
    EXPECT_EQ(_ui->shown[1].title, "Delete Failed");
    EXPECT_EQ(_ui->shown[1].text, "Profile 'night_shoot' is not installed.");
    EXPECT_EQ(listed(*dialog).size(), 1u) << "the list is not redrawn";
}

TEST_F(ProfileManagerDialogTest, WindowCloseControlActsLikeClose) {
    auto window = make_window();
    window->show();
    // Each round opens a new dialog, as the one before has been deleted.
    for (bool use_close_button : {true, false}) {
        DialogProbe* dialog = open_dialog(*window);
        if (use_close_button) {
            QTest::mouseClick(dialog->btn_close, Qt::LeftButton);
        } else {
            dialog->close();
        }
        // Closing only schedules the deletion. Once the event is delivered, the window's pointer
        // is null and a new dialog can be opened.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(window->_profile_dialog.isNull());
    }
}

}  // namespace
}  // namespace tavrel::app
