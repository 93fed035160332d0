// Construction of the main window: layout, console and developer switch.

#include "app/media_sync_app.hpp"

#include <fmt/format.h>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <filesystem>

#include "app/profile_manager_dialog.hpp"
#include "app/theme.hpp"
#include "app/ui_services.hpp"
#include "core/app_logger.hpp"
#include "core/config_manager.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine.hpp"
#include "tavrel/version.hpp"

namespace tavrel::app {

const std::string_view APP_VERSION = TAVREL_VERSION;

namespace {

constexpr int SIDEBAR_MIN_WIDTH = 360;
constexpr const char* ENTRY_LOGGER = "main";

// Gives seconds since the clock was made, so only differences between two readings mean anything.
// Copies of the returned function share one timer and therefore agree. Being monotonic, it is not
// moved by changes to the system time, which the wait countdown and the title clicks rely on.
std::function<double()> steady_clock_seconds() {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return static_cast<double>(timer->nsecsElapsed()) / 1e9; };
}

// With wrap off, long lines run on past the edge; with it on, they break at word boundaries, or
// inside a word that is too long for a line, such as a long path.
QPlainTextEdit* make_text_box(QWidget* parent, int point_size, bool wrap) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setFont(ui_font(point_size));
    box->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return box;
}

QFrame* make_transparent_frame(QWidget* parent) {
    auto* frame = new QFrame(parent);
    // The object name is what a style sheet can select the frame by, so changing it can change how
    // the frame looks.
    frame->setObjectName(QStringLiteral("transparent"));
    return frame;
}

}  // namespace

// The order matters: _build_layout creates the sidebar and the dashboard frame that the two panel
// builders fill, and _append_console needs the console and the message label from the dashboard.
// The profile, folder and destination loading comes last, when the widgets exist.
MediaSyncApp::MediaSyncApp(AppEnvironment environment, QWidget* parent)
    : QMainWindow(parent), _env(std::move(environment)) {
    // Comes first so that any engine created later finds a relay for its hooks to copy.
    _open_hook_relay();
    // A clock or UI service supplied by the caller is kept; only missing ones get the desktop
    // defaults. The rest of the class can then use both without checking.
    if (!_env.monotonic_clock) _env.monotonic_clock = steady_clock_seconds();
    if (!_env.ui) _env.ui = std::make_shared<DesktopUiServices>();

    if (_env.platform == platform::Platform::MacOS) {
        // The version goes in with its explicit length, because a string_view does not promise a
        // terminating zero. Only the macOS title carries the version.
        setWindowTitle(QStringLiteral("%1 %2").arg(
            APP_TITLE, QString::fromUtf8(APP_VERSION.data(), qsizetype(APP_VERSION.size()))));
        _set_icon_if_present();
    } else {
        setWindowTitle(APP_TITLE);
    }
    setMinimumSize(MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT);
    resize(INITIAL_WINDOW_WIDTH, INITIAL_WINDOW_HEIGHT);

    _build_layout();
    _build_settings_panel();
    _build_dashboard_panel();
    _wait_countdown = new QTimer(this);
    // One tick per second matches the countdown's resolution. The timer is only set up here;
    // _enter_waiting starts it and _leave_waiting stops it.
    _wait_countdown->setInterval(1000);
    connect(_wait_countdown, &QTimer::timeout, this, [this] { _refresh_job_detail(); });

    _append_console(
        fmt::format("[System] Local log file: {}", platform::path_to_utf8(get_log_file_path())));
    _refresh_profile_dropdown();
    _load_local_folder_setting();
    _load_destinations();
}

void MediaSyncApp::_set_icon_if_present() {
    const auto icon_path = get_app_dir() / "images" / APP_ICON_FILENAME;
    // The error_code overload does not throw: a path that cannot be examined counts as absent, and
    // the window keeps its default icon without a log line.
    std::error_code ec;
    if (!std::filesystem::exists(icon_path, ec)) return;
    const QIcon icon(QString::fromStdString(platform::path_to_utf8(icon_path)));
    // An icon built from a file that cannot be decoded need not be null, so the list of sizes is
    // checked too. Such a file is logged and skipped.
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
        get_logger(ENTRY_LOGGER)
            .warning(
                fmt::format("Failed to set window icon: {}", platform::path_to_utf8(icon_path)));
        return;
    }
    setWindowIcon(icon);
}

void MediaSyncApp::_build_layout() {
    auto* root = new QWidget(this);
    setCentralWidget(root);
    auto* grid = bare_grid(root);
    // The sidebar column has no stretch and a fixed minimum, so extra window width goes to the
    // dashboard in column 1.
    grid->setColumnStretch(0, 0);
    grid->setColumnMinimumWidth(0, SIDEBAR_MIN_WIDTH);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);

    // Created without a parent, because setWidget below hands it to the scroll area, which then
    // owns it.
    sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(SIDEBAR_MIN_WIDTH);
    // When the sidebar's rows need more height than the window gives (a
    // window at its smallest, or a system font taller than the one the
    // sizes were made for, as Wine's fallback font is), the sidebar scrolls:
    // squeezed instead, its fields and buttons would clip their text away.
    auto* sidebar_scroll = new QScrollArea(root);
    sidebar_scroll->setObjectName(QStringLiteral("sidebar_scroll"));
    sidebar_scroll->setFrameShape(QFrame::NoFrame);
    sidebar_scroll->setFocusPolicy(Qt::NoFocus);
    sidebar_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Makes the sidebar follow the width of the view. This is needed with the horizontal scroll
    // bar off, as a wider sidebar could not be scrolled sideways.
    sidebar_scroll->setWidgetResizable(true);
    sidebar_scroll->setMinimumWidth(SIDEBAR_MIN_WIDTH);
    sidebar_scroll->setWidget(sidebar);
    // The one pixel on the right keeps a thin gap between the sidebar and the dashboard.
    place(grid, sidebar_scroll, {0, 0}, margins(0, 1, 0, 0), Sticky::NSEW);

    _dashboard_panel = new QFrame(root);
    _dashboard_panel->setObjectName(QStringLiteral("panel"));
    place(grid, _dashboard_panel, {0, 1}, {}, Sticky::NSEW);
}

void MediaSyncApp::_build_settings_panel() {
    auto* grid = bare_grid(sidebar);
    grid->setColumnStretch(0, 1);

    // Three-number margins are sides, top and bottom: here 20 left and right, 20 above and 8
    // below. The settings rows below follow the same pattern, and their row numbers have to stay
    // in sequence when one is inserted.
    place(grid, make_label(sidebar, QStringLiteral("Project Settings"), ui_font(20, true)), {0, 0},
          margins(20, 20, 8), Sticky::W);
    place(grid, make_label(sidebar, QStringLiteral("Select Active Project"), ui_font(10)), {1, 0},
          margins(20, 4, 0), Sticky::W);

    profile_combo = new QComboBox(sidebar);
    profile_combo->addItem(NO_PROFILES_TEXT);
    // activated fires only for a choice made by the user, so refilling the list from code does not
    // run the handler.
    connect(profile_combo, &QComboBox::activated, this,
            [this](int index) { _on_profile_selected(profile_combo->itemText(index)); });
    place(grid, profile_combo, {2, 0}, margins(20, 4, 8), Sticky::EW);

    btn_manage_profiles = make_button(sidebar, QStringLiteral("Manage Profiles"), NEUTRAL_BUTTON);
    connect(btn_manage_profiles, &QPushButton::clicked, this, [this] { _open_profile_manager(); });
    place(grid, btn_manage_profiles, {3, 0}, margins(20, 0, 12), Sticky::EW);

    auto* form = make_transparent_frame(sidebar);
    auto* form_grid = bare_grid(form);
    form_grid->setColumnStretch(0, 1);
    place(form_grid, make_label(form, QStringLiteral("Local Sync Folder"), ui_font(10)), {0, 0},
          margins(4, 8, 0), Sticky::W);
    auto* folder_row = make_transparent_frame(form);
    auto* row_grid = bare_grid(folder_row);
    row_grid->setColumnStretch(0, 1);
    entry_local_folder = new QLineEdit(folder_row);
    entry_local_folder->setPlaceholderText(QStringLiteral("/path/to/local/sync"));
    // Routes the field's focus-out event through eventFilter, which is where an edited folder is
    // taken up.
    entry_local_folder->installEventFilter(this);
    place(row_grid, entry_local_folder, {0, 0}, margins(0, 6, 0, 0), Sticky::EW);
    btn_browse = make_button(folder_row, QStringLiteral("Browse"), NEUTRAL_BUTTON);
    btn_browse->setFixedWidth(80);
    connect(btn_browse, &QPushButton::clicked, this, [this] { _browse_local_folder(); });
    place(row_grid, btn_browse, {0, 1}, {}, Sticky::None);
    place(form_grid, folder_row, {1, 0}, margins(4, 2, 0), Sticky::EW);
    auto* copies_row = make_transparent_frame(form);
    auto* copies_grid = bare_grid(copies_row);
    copies_grid->setColumnStretch(0, 1);
    place(copies_grid, make_label(copies_row, QStringLiteral("Further Copies"), ui_font(10)),
          {0, 0}, {}, Sticky::W);
    btn_add_destination = make_button(copies_row, QStringLiteral("Add"), NEUTRAL_BUTTON);
    btn_add_destination->setFixedWidth(80);
    connect(btn_add_destination, &QPushButton::clicked, this, [this] { _add_destination(); });
    place(copies_grid, btn_add_destination, {0, 1}, margins(0, 6, 0, 0), Sticky::None);
    btn_remove_destination = make_button(copies_row, QStringLiteral("Remove"), NEUTRAL_BUTTON);
    btn_remove_destination->setFixedWidth(80);
    connect(btn_remove_destination, &QPushButton::clicked, this,
            [this] { _remove_selected_destination(); });
    place(copies_grid, btn_remove_destination, {0, 2}, {}, Sticky::None);
    place(form_grid, copies_row, {2, 0}, margins(4, 8, 0), Sticky::EW);
    list_destinations = new QListWidget(form);
    list_destinations->setFixedHeight(DESTINATION_LIST_HEIGHT);
    list_destinations->setToolTip(QStringLiteral(
        "Folders for further copies of every card, each on a drive of its own. This version "
        "still copies to the local sync folder only."));
    place(form_grid, list_destinations, {3, 0}, margins(4, 4, 0), Sticky::EW);
    place(grid, form, {4, 0}, margins(20, 0, 8), Sticky::EW);

    profile_info = make_text_box(sidebar, 12, false);
    fit_text_box(profile_info, 3, PROFILE_INFO_HEIGHT);
    // With the vertical bar off, the box has to be tall enough for its lines; fit_text_box is
    // given three of them to size it for.
    profile_info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    place(grid, profile_info, {5, 0}, margins(20, 8, 4), Sticky::EW);

    btn_whatsapp_portal =
        make_button(sidebar, QStringLiteral("WhatsApp Bildirimlerini Yönet"), PORTAL_BUTTON);
    btn_whatsapp_portal->setEnabled(false);
    connect(btn_whatsapp_portal, &QPushButton::clicked, this, [this] { _open_whatsapp_portal(); });
    place(grid, btn_whatsapp_portal, {6, 0}, margins(20, 0, 8), Sticky::EW);

    place(grid, make_label(sidebar, QStringLiteral("Detected Volumes"), ui_font(13, true)), {7, 0},
          margins(20, 4, 0), Sticky::W);
    activation_status = make_text_box(sidebar, 12, true);
    activation_status->setFixedHeight(100);
    place(grid, activation_status, {8, 0}, margins(20, 4, 8), Sticky::EW);
    // Fills the new box with the text for no disk, so it must come after activation_status is
    // assigned.
    _show_detected_volumes({});

    auto* actions = make_transparent_frame(sidebar);
    auto* actions_grid = bare_grid(actions);
    actions_grid->setColumnStretch(0, 1);
    actions_grid->setColumnStretch(1, 1);
    // The doubled ampersand shows as one; a single one would mark a keyboard shortcut in a
    // button's text.
    btn_activate = make_button(actions, QStringLiteral("Activate && Scan"), ACTIVATE_BUTTON);
    connect(btn_activate, &QPushButton::clicked, this, [this] { _on_activate_scan(); });
    // The last two numbers are the row and column span: the button takes one row and both columns,
    // above Start and Stop side by side.
    place(actions_grid, btn_activate, {0, 0, 1, 2}, margins(0, 0, 8), Sticky::EW);
    btn_start = make_button(actions, QStringLiteral("Start Sync Service"), START_BUTTON);
    btn_start->setEnabled(false);
    connect(btn_start, &QPushButton::clicked, this, [this] { _on_start_service(); });
    place(actions_grid, btn_start, {1, 0}, margins(0, 4, 0, 0), Sticky::EW);
    btn_stop = make_button(actions, QStringLiteral("Stop Service"), STOP_BUTTON);
    btn_stop->setEnabled(false);
    connect(btn_stop, &QPushButton::clicked, this, [this] { _on_stop_service(); });
    place(actions_grid, btn_stop, {1, 1}, margins(4, 0, 0, 0), Sticky::EW);
    place(actions_grid, make_label(actions, QStringLiteral("Remote Disk to Eject"), ui_font(10)),
          {2, 0, 1, 2}, margins(0, 8, 2), Sticky::W);
    volume_combo = new QComboBox(actions);
    // The same text that _get_selected_volume_name recognises as no choice, so Eject stays
    // disabled until a real volume is listed.
    volume_combo->addItem(VOLUME_PLACEHOLDER);
    // Choosing a volume can enable Eject, so the buttons are worked out again after each choice.
    connect(volume_combo, &QComboBox::activated, this, [this](int) { _update_action_buttons(); });
    place(actions_grid, volume_combo, {3, 0, 1, 2}, {}, Sticky::EW);
    btn_eject = make_button(actions, QStringLiteral("Eject Selected Disk"), EJECT_BUTTON);
    btn_eject->setEnabled(false);
    connect(btn_eject, &QPushButton::clicked, this, [this] { _on_manual_eject(); });
    place(actions_grid, btn_eject, {4, 0, 1, 2}, margins(0, 8, 0), Sticky::EW);
    place(grid, actions, {9, 0}, margins(16, 8, 20), Sticky::EW);

    // Spare height of the sidebar goes below its last row.
    grid->setRowStretch(10, 1);
}

void MediaSyncApp::_build_dashboard_panel() {
    auto* grid = bare_grid(_dashboard_panel);
    // Kept for _apply_developer_console_visibility, which moves the stretch between rows and takes
    // the console in and out of this grid.
    _dashboard_grid = grid;
    grid->setColumnStretch(0, 1);
    // Row 2 holds the progress area and row 4 the console. Only one of them gets the spare height,
    // and these are the values for a hidden console.
    grid->setRowStretch(2, 1);
    grid->setRowStretch(4, 0);

    app_title_label = make_label(_dashboard_panel, APP_TITLE, ui_font(24, true));
    // A label has no clicked signal, so eventFilter picks up the presses that switch developer
    // mode.
    app_title_label->installEventFilter(this);
    place(grid, app_title_label, {0, 0}, margins(24, 20, 12), Sticky::W);

    status_frame = new QFrame(_dashboard_panel);
    mark_as_card(status_frame);
    auto* status_grid = bare_grid(status_frame);
    // The status text in the middle takes the spare width, which pushes the remote text to the
    // right edge.
    status_grid->setColumnStretch(1, 1);
    status_dot = new QLabel(QStringLiteral("●"), status_frame);
    status_dot->setFont(ui_font(22));
    status_dot->setFixedWidth(28);
    status_dot->setAlignment(Qt::AlignCenter);
    set_text_color(status_dot, STATUS_COLORS.idle);
    place(status_grid, status_dot, {0, 0}, margins(16, 4, 14, 14), Sticky::None);
    lbl_status = make_label(status_frame, QStringLiteral("Status: Idle"), ui_font(15, true));
    place(status_grid, lbl_status, {0, 1}, margins(0, 14), Sticky::W);
    lbl_connection = new QLabel(QStringLiteral("Remote: Disconnected"), status_frame);
    lbl_connection->setFont(ui_font(13));
    set_text_color(lbl_connection, MUTED_TEXT_COLOR);
    // The wrapped lines below it must never squeeze the remote text.
    lbl_connection->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    place(status_grid, lbl_connection, {0, 2}, margins(16, 14), Sticky::None);
    lbl_message = new QLabel(status_frame);
    lbl_message->setObjectName(QStringLiteral("message_area"));
    lbl_message->setWordWrap(true);
    // The text is always read as markup, so whatever is put into this label has to be escaped
    // first, as _show_message does.
    lbl_message->setTextFormat(Qt::RichText);
    // Selectable, so that an address or an error text can be copied.
    lbl_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbl_message->setFont(ui_font(11));
    // Starts hidden, so the card shows no empty bordered area before the first message.
    lbl_message->hide();
    place(status_grid, lbl_message, {1, 0, 1, 3}, margins(16, 16, 0, 14), Sticky::EW);
    lbl_cycle_summary = new QLabel(status_frame);
    lbl_cycle_summary->setFont(ui_font(12, true));
    lbl_cycle_summary->setWordWrap(true);
    set_text_color(lbl_cycle_summary, STATUS_COLORS.syncing);
    lbl_cycle_summary->hide();
    place(status_grid, lbl_cycle_summary, {2, 0, 1, 3}, margins(16, 16, 0, 14), Sticky::EW);
    place(grid, status_frame, {1, 0}, margins(24, 0, 12), Sticky::EW);

    progress_frame = make_transparent_frame(_dashboard_panel);
    auto* progress_grid = bare_grid(progress_frame);
    progress_grid->setColumnStretch(0, 1);
    progress_grid->setRowStretch(4, 1);
    lbl_file_pct = make_label(progress_frame, QStringLiteral("Current File: 0%"), ui_font(10));
    place(progress_grid, lbl_file_pct, {0, 0}, margins(0, 0, 4), Sticky::EW);
    bar_file = new QProgressBar(progress_frame);
    place(progress_grid, bar_file, {1, 0}, margins(0, 0, 12), Sticky::EW);
    lbl_total_pct = make_label(progress_frame, QStringLiteral("Total Job: 0%"), ui_font(10));
    place(progress_grid, lbl_total_pct, {2, 0}, margins(0, 0, 4), Sticky::EW);
    bar_total = new QProgressBar(progress_frame);
    place(progress_grid, bar_total, {3, 0}, margins(0, 0, 12), Sticky::EW);
    for (QProgressBar* bar : {bar_file, bar_total}) {
        // The range counts steps, not percent, and must match the scale of bar_steps.
        bar->setRange(0, PROGRESS_BAR_STEPS);
        bar->setValue(0);
        bar->setTextVisible(false);
    }
    lbl_job_detail = make_label(progress_frame, QString(), ui_font(11));
    lbl_job_detail->setWordWrap(true);
    set_text_color(lbl_job_detail, "#D1D5DB");
    lbl_job_detail->hide();
    // Row 4 takes the spare height; the figures sit right under the bars.
    place(progress_grid, lbl_job_detail, {5, 0}, margins(0, 0, 4), Sticky::EW);
    progress_grid->setRowStretch(4, 0);
    _build_card_list(progress_frame, progress_grid, 6);
    progress_grid->setRowStretch(7, 1);
    place(grid, progress_frame, {2, 0}, margins(24, 0, 20), Sticky::NSEW);

    console_label = make_label(_dashboard_panel, QStringLiteral("Live Console"), ui_font(14, true));
    // The returned placement is kept, so the label can later be put back in exactly this row with
    // the same margins. The console's own placement is kept for the same reason.
    _console_label_grid = place(grid, console_label, {3, 0}, margins(24, 4, 4), Sticky::EW);
    console = new QPlainTextEdit(_dashboard_panel);
    console->setReadOnly(true);
    console->setFont(console_font(12));
    console->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    console->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    _console_grid = place(grid, console, {4, 0}, margins(24, 0, 20), Sticky::NSEW);

    // Has to come last: it uses the grid and both stored placements. With developer mode off, it
    // takes the console out of the layout again.
    _apply_developer_console_visibility();
}

void MediaSyncApp::_append_console(const std::string& text) {
    // A full disk or a vanished Desktop must not end the program (and the
    // copy with it): the console still gets the line, the operator is told.
    try {
        // Logged before it is shown, so a failed write can raise the message while the line still
        // reaches the console below.
        append_log(text, "console");
    } catch (const std::exception& error) {
        _show_message(log_write_failure_message(error.what()));
    }
    // Writes through a cursor of its own at the end of the document, so a line is appended
    // wherever the reader has placed the console's cursor.
    QTextCursor cursor(console->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromStdString(text) + QLatin1Char('\n'));
    // Follows the newest line, which also pulls a reader who has scrolled up back to the end.
    console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
}

bool MediaSyncApp::eventFilter(QObject* watched, QEvent* event) {
    // A quick second press arrives as a double click; it is a press all the
    // same, or a triple click at a normal pace would never count to three.
    const bool press =
        event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    if (watched == app_title_label && press &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        _on_app_title_click();
    } else if (watched == entry_local_folder && event->type() == QEvent::FocusOut) {
        // The focus leaves before the press reaches the button that took it.
        // Resetting the activation then would disable Start or Eject under
        // the mouse and swallow the click; the button's own action checks
        // the folder instead.
        const auto* focus = static_cast<QFocusEvent*>(event);
        // By the time of the focus-out event, this already names the widget that receives the
        // focus.
        const QWidget* next = QApplication::focusWidget();
        // Only a mouse press on Start or Eject counts. Reaching Start with the Tab key gives
        // another focus reason, so the handler gets true and treats it as an ordinary change.
        const bool clicked_action =
            focus->reason() == Qt::MouseFocusReason && (next == btn_start || next == btn_eject);
        _on_local_folder_changed(!clicked_action);
    }
    // Both events are passed on rather than consumed, so the label and the field still react as
    // usual.
    return QMainWindow::eventFilter(watched, event);
}

void MediaSyncApp::_show_message(const OperatorMessage& message) {
    // A warning never covers an error that is still shown; the error stays until _clear_message or
    // another error. A new error replaces whatever is there.
    if (_message && _message->level == MessageLevel::Error &&
        message.level == MessageLevel::Warning) {
        return;
    }
    // Stored as well as drawn, because the next call compares its level with this one.
    _message = message;
    const bool error = message.level == MessageLevel::Error;
    const char* accent = error ? ERROR_ACCENT_COLOR : WARNING_ACCENT_COLOR;
    const char* tint = error ? "rgba(239, 68, 68, 30)" : "rgba(245, 158, 11, 30)";
    // The selector names the label's object name, so the border and background apply to this label
    // only.
    lbl_message->setStyleSheet(
        QStringLiteral("QLabel#message_area { border: 1px solid %1; border-radius: 6px; "
                       "background-color: %2; padding: 8px 10px; }")
            .arg(QLatin1String(accent), QLatin1String(tint)));
    // Escaping comes before the line breaks are put in; the other way round, the break tags would
    // be escaped too and appear as text.
    const auto html = [](const std::string& text) {
        return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'),
                                                                    QStringLiteral("<br>"));
    };
    // Both values go into a single arg call, so a percent sign followed by a digit in the message
    // is not taken for a placeholder.
    QString body = QStringLiteral("<span style=\"color:%1; font-weight:bold;\">%2</span>")
                       .arg(QLatin1String(accent), html(message.text));
    // Action and detail are optional lines; leaving them out when empty avoids blank rows in the
    // message.
    if (!message.action.empty()) {
        body += QStringLiteral("<br><span style=\"color:#E5E7EB;\">%1</span>")
                    .arg(html(message.action));
    }
    if (!message.detail.empty()) {
        body += QStringLiteral("<br><span style=\"color:%1;\">%2</span>")
                    .arg(QLatin1String(MUTED_TEXT_COLOR), html(message.detail));
    }
    lbl_message->setText(body);
    lbl_message->show();
}

void MediaSyncApp::_clear_message() {
    // The stored message goes too, or an error no longer visible would keep blocking later
    // warnings.
    _message.reset();
    lbl_message->clear();
    lbl_message->hide();
}

void MediaSyncApp::_on_app_title_click() {
    const double now = _env.monotonic_clock();
    // _title_click_deadline holds the time of the previous click, so the limit applies to each gap
    // and not to the whole series. Clicks at 10.0, 10.8 and 11.6 seconds count to three, although
    // they span 1.6 seconds; a gap above one second starts again at one.
    if (now - _title_click_deadline > 1.0) _title_click_count = 0;
    _title_click_count += 1;
    _title_click_deadline = now;
    if (_title_click_count >= 3) {
        // Starts the count afresh, so switching back takes another three clicks.
        _title_click_count = 0;
        _toggle_developer_mode();
    }
}

void MediaSyncApp::_toggle_developer_mode() {
    developer_mode = !developer_mode;
    // The flag is flipped first, since this call reads it to decide whether the console is put in
    // or taken out.
    _apply_developer_console_visibility();
    if (developer_mode) {
        _append_console(DEVELOPER_CONSOLE_ENABLED);
        console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
    }
}

// Swaps the spare height between the progress row and the console row along with the console
// itself. If row 4 kept its stretch while the console is out, the dashboard would show an empty
// band. Hidden text is not lost: _append_console writes to the console in either mode.
void MediaSyncApp::_apply_developer_console_visibility() {
    if (developer_mode) {
        _dashboard_grid->setRowStretch(2, 0);
        _dashboard_grid->setRowStretch(4, 1);
        replace(_dashboard_grid, _console_label_grid);
        replace(_dashboard_grid, _console_grid);
    } else {
        unplace(_dashboard_grid, _console_label_grid);
        unplace(_dashboard_grid, _console_grid);
        _dashboard_grid->setRowStretch(2, 1);
        _dashboard_grid->setRowStretch(4, 0);
    }
}

void MediaSyncApp::closeEvent(QCloseEvent* event) {
    if (!_confirm_close_while_copying()) {
        // Ignoring the event keeps the window open, and nothing has been shut down at that point.
        event->ignore();
        return;
    }
    // Runs only once closing is settled, and before the base class handles the event.
    _on_close();
    QMainWindow::closeEvent(event);
}

}  // namespace tavrel::app
