/*
 * Shows the installed project profiles in a window of their own and lets the operator import or
 * delete them. The list is never patched: a successful import or delete ends in _notify_changed(),
 * which rebuilds all rows from list_installed_profiles() and then tells the owner through the
 * callback. File choice, questions and result boxes go through _ui, so another implementation can
 * be passed in to replace them. The dialog shows itself when constructed and deletes itself when
 * closed.
 */
#include "app/profile_manager_dialog.hpp"

#include <fmt/format.h>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>

#include "app/grid_placement.hpp"
#include "app/operator_messages.hpp"
#include "app/text_utils.hpp"
#include "app/theme.hpp"
#include "app/ui_services.hpp"
#include "core/config_manager.hpp"
#include "core/errors.hpp"

namespace tavrel::app {

namespace {

constexpr const char* EMPTY_LIST_TEXT =
    "No project profiles are installed yet.\nUse \"Import .vesk Profile\" to add a .vesk file.";

// Built from PROFILE_EXTENSION so that the filter follows the constant; with ".vesk" it ends in
// "(*.vesk)".
QString profile_filter() {
    return QStringLiteral("Tavrel project profiles (*%1)")
        .arg(QString::fromUtf8(std::string(PROFILE_EXTENSION).c_str()));
}

}  // namespace

// A null ui is replaced by DesktopUiServices, so _ui can be used without a check. The callback may
// be empty; _notify_changed() tests it.
ProfileManagerDialog::ProfileManagerDialog(QWidget* master,
                                           std::function<void()> on_profiles_changed,
                                           std::shared_ptr<UiServices> ui)
    : QDialog(master),
      _on_profiles_changed(std::move(on_profiles_changed)),
      _ui(ui ? std::move(ui) : std::make_shared<DesktopUiServices>()) {
    setWindowTitle(QStringLiteral("Project Profiles"));
    resize(520, 460);
    setMinimumSize(420, 360);
    // Blocks the parent window while show() still returns at once. It has to be set before show(),
    // since a visible window does not take up a new modality.
    setWindowModality(Qt::WindowModal);
    // The dialog must be created with new, and a plain pointer to it dangles once it has been
    // closed.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* grid = bare_grid(this);
    grid->setColumnStretch(0, 1);
    // Row 1 holds the list and takes the spare height, so the heading and the buttons keep theirs
    // when the window grows.
    grid->setRowStretch(1, 1);

    auto* heading = make_label(this, QStringLiteral("Project Profiles"), ui_font(20, true));
    place(grid, heading, {0, 0}, margins(20, 20, 8), Sticky::NW);
    auto* hint = make_label(
        this, QStringLiteral("Import .vesk project profile files or remove installed profiles."),
        ui_font(12));
    set_text_color(hint, MUTED_TEXT_COLOR);
    // The hint shares the heading's cell and sits under it: 48 pixels down,
    // or lower where the heading's point size makes it taller than that.
    const int hint_top = std::max(48, 20 + heading->sizeHint().height() + 2);
    // A heading 24 pixels high gives 20 + 24 + 2 = 46, so 48 applies; one 40 pixels high gives 62
    // and pushes the hint down.
    place(grid, hint, {0, 0}, margins(20, hint_top, 0), Sticky::NW);

    list_frame = new QFrame(this);
    list_frame->setObjectName(QStringLiteral("list_frame"));
    auto* frame_box = new QVBoxLayout(list_frame);
    frame_box->setContentsMargins(8, 10, 4, 8);
    frame_box->setSpacing(6);
    auto* caption = make_label(list_frame, QStringLiteral("Installed Profiles"), ui_font(11, true));
    set_text_color(caption, MUTED_TEXT_COLOR);
    caption->setContentsMargins(6, 0, 0, 0);
    frame_box->addWidget(caption);
    auto* scroll = new QScrollArea(list_frame);
    // Lets the scroll area size the body to its own width, so the rows stretch with the window
    // instead of staying at their preferred width.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list_body = new QWidget(scroll);
    _list_body->setObjectName(QStringLiteral("list_body"));
    _list_grid = bare_grid(_list_body);
    _list_grid->setColumnStretch(0, 1);
    scroll->setWidget(_list_body);
    frame_box->addWidget(scroll, 1);
    place(grid, list_frame, {1, 0}, margins(20, 12, 8), Sticky::NSEW);

    auto* actions = new QWidget(this);
    auto* actions_grid = bare_grid(actions);
    actions_grid->setColumnStretch(0, 1);
    actions_grid->setColumnStretch(1, 1);
    btn_import = make_button(actions, QStringLiteral("Import .vesk Profile"), IMPORT_BUTTON);
    connect(btn_import, &QPushButton::clicked, this, [this] { _on_import(); });
    place(actions_grid, btn_import, {0, 0}, margins(0, 6, 0, 0), Sticky::EW);
    btn_close = make_button(actions, QStringLiteral("Close"), NEUTRAL_BUTTON);
    connect(btn_close, &QPushButton::clicked, this, &QDialog::close);
    place(actions_grid, btn_close, {0, 1}, margins(6, 0, 0, 0), Sticky::EW);
    place(grid, actions, {2, 0}, margins(20, 8, 20), Sticky::EW);

    // Needs _list_body and _list_grid, so it runs after both exist, and before show() so that the
    // window appears already filled.
    _refresh_list();
    show();
}

void ProfileManagerDialog::_refresh_list() {
    // Old rows go later: a Delete button may be the sender that got us here.
    for (auto& row : _rows) {
        // deleteLater() acts only once control is back in the event loop. Until then the old frame
        // must be out of the grid and hidden, or it would show among the new rows. The labels and
        // the button are its children and go with it.
        _list_grid->removeWidget(row.frame);
        row.frame->hide();
        row.frame->deleteLater();
    }
    _rows.clear();
    if (_empty_label) {
        _list_grid->removeWidget(_empty_label);
        _empty_label->hide();
        _empty_label->deleteLater();
        // Without this the next refresh would work on a deleted label.
        _empty_label = nullptr;
    }
    // A grid keeps its row stretches after its widgets are gone. Two profiles leave the stretch on
    // row 2; after an import the third profile sits there and would grow along with the new filler
    // row 3.
    for (int r = 0; r < _list_grid->rowCount(); ++r) _list_grid->setRowStretch(r, 0);

    const auto pairs = list_installed_profiles();
    if (pairs.empty()) {
        _empty_label = make_label(_list_body, EMPTY_LIST_TEXT, ui_font(10));
        set_text_color(_empty_label, MUTED_TEXT_COLOR);
        _empty_label->setContentsMargins(4, 8, 4, 8);
        _list_grid->addWidget(_empty_label, 0, 0, Qt::AlignTop);
        // The empty row under the label takes the spare height and keeps the text at the top.
        _list_grid->setRowStretch(1, 1);
        return;
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        _rows.push_back(_add_row(static_cast<int>(i), pairs[i].first, pairs[i].second));
    }
    // Rows count from 0, so the index equal to the size is the first free row: with 3 profiles,
    // row 3 absorbs the spare height and the entries stay packed at the top.
    _list_grid->setRowStretch(static_cast<int>(pairs.size()), 1);
}

// Returns pointers to widgets that Qt's parent chain owns; _refresh_list() keeps them in _rows so
// that the next refresh can remove the frame.
ProfileManagerDialog::ProfileRow ProfileManagerDialog::_add_row(int index,
                                                                const std::string& profile_id,
                                                                const std::string& display_name) {
    ProfileRow row;
    row.frame = new QFrame(_list_body);
    row.frame->setObjectName(QStringLiteral("profile_row"));
    auto* grid = bare_grid(row.frame);
    grid->setColumnStretch(0, 1);
    row.name = make_label(row.frame, QString::fromStdString(display_name), ui_font(13, true));
    place(grid, row.name, {0, 0}, margins(12, 8, 10, 10), Sticky::EW);
    row.profile_id = make_label(row.frame, QString::fromStdString(profile_id), ui_font(11));
    set_text_color(row.profile_id, FAINT_TEXT_COLOR);
    place(grid, row.profile_id, {1, 0}, margins(12, 8, 0, 10), Sticky::EW);
    row.delete_button = make_button(row.frame, QStringLiteral("Delete"), STOP_BUTTON);
    row.delete_button->setFixedWidth(80);
    // The id and name are captured by copy because the references point into the local list of
    // _refresh_list(), which is gone by the time the button is clicked.
    connect(row.delete_button, &QPushButton::clicked, this,
            [this, profile_id, display_name] { _on_delete(profile_id, display_name); });
    place(grid, row.delete_button, {0, 1, 2, 1}, margins(12, 8), Sticky::None);
    place(_list_grid, row.frame, {index, 0}, margins(0, 4), Sticky::EW);
    return row;
}

// Call it only after a change has succeeded; both callers return earlier on cancel or failure. The
// list is rebuilt first, so it is up to date when the callback runs.
void ProfileManagerDialog::_notify_changed() {
    _refresh_list();
    if (_on_profiles_changed) _on_profiles_changed();
}

// Returns true only if work ran to its end. std::filesystem errors are covered too, as they derive
// from std::system_error; other exception types are not caught here.
bool ProfileManagerDialog::_run_or_show_error(const char* title,
                                              const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const ValueError& error) {
        _ui->show_error(this, title, QString::fromUtf8(error.what()));
    } catch (const std::system_error& error) {
        _ui->show_error(this, title, QString::fromUtf8(error.what()));
    }
    return false;
}

void ProfileManagerDialog::_on_import() {
    const auto chosen = _ui->choose_file(this, IMPORT_PROFILE_TITLE,
                                         {profile_filter(), QStringLiteral("All files (*)")});
    // No choice means the operator cancelled, so nothing is shown or changed.
    if (!chosen) return;
    std::string profile_id;
    const auto path = to_path(*chosen);
    // Catches every std::exception rather than using _run_or_show_error(), because
    // import_failure_text() needs the path as well as the error to pick its sentence. Activation
    // needs the id that the installation returns, and a failure of either step skips the success
    // box.
    try {
        profile_id = install_profile_from_file(path);
        set_active_profile(profile_id);
    } catch (const std::exception& error) {
        // The operator's sentence first, the technical text after it.
        _ui->show_error(this, IMPORT_FAILED_TITLE,
                        QString::fromStdString(import_failure_text(path, error.what())));
        return;
    }
    _ui->show_info(this, IMPORT_SUCCESSFUL_TITLE,
                   QString::fromStdString(fmt::format(
                       "The profile was imported and is now the active project.\nProfile ID: {}",
                       profile_id)));
    _notify_changed();
}

void ProfileManagerDialog::_on_delete(const std::string& profile_id,
                                      const std::string& display_name) {
    const auto question = fmt::format(
        "Remove the profile '{}'?\n\nIts local .vesk file will be deleted. This cannot be "
        "undone.",
        display_name);
    // The question shows the display name, while the removal below works by id. Any answer but yes
    // leaves the profile alone.
    if (!_ui->ask_yes_no(this, DELETE_PROFILE_TITLE, QString::fromStdString(question))) return;
    if (!_run_or_show_error(DELETE_FAILED_TITLE, [&] { remove_profile(profile_id); })) return;
    _notify_changed();
}

}  // namespace tavrel::app
