// The record of every card on the dashboard: the list, newest first, kept
// per project in the application folder; the end-of-cycle summary; and the
// desktop notification when a card is done or has failed.

#include <fmt/format.h>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTextLayout>
#include <QUrl>
#include <QtMath>

#include <set>

#include "app/media_sync_app.hpp"
#include "app/theme.hpp"
#include "app/ui_services.hpp"
#include "core/config_manager.hpp"
#include "core/job_figures.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine/staged_resume.hpp"

namespace tavrel::app {

namespace {

enum Column {
    VOLUME,
    RESULT,
    COPIED,
    SKIPPED,
    BESIDE,
    SIZE,
    DURATION,
    SPEED,
    VERIFIED,
    OPEN,
    COLUMN_COUNT
};

const char* const HEADERS[COLUMN_COUNT] = {"Volume", "Result",   "Copied",    "Skipped",  "Beside",
                                           "Size",   "Duration", "Avg speed", "Verified", ""};

QString result_cell(const CardRecord& card) {
    QString text = QString::fromStdString(card_result_text(card.result));
    if (card.result == CardResult::Failed && !card.reason.empty()) {
        text += QStringLiteral(": ") + QString::fromStdString(card.reason);
    }
    return text;
}

const char* result_color(CardResult result) {
    switch (result) {
        case CardResult::Copied:
            return STATUS_COLORS.syncing;
        case CardResult::NothingNew:
            return MUTED_TEXT_COLOR;
        case CardResult::Failed:
            return ERROR_ACCENT_COLOR;
        case CardResult::Stopped:
            return WARNING_ACCENT_COLOR;
    }
    return MUTED_TEXT_COLOR;
}

// A card that did not finish may have left interrupted copies in its
// folder; they wait there for the card to come back, and the operator
// should know why that folder holds more than its finished files.
void show_unfinished_copies(QTableWidgetItem& result, const CardRecord& card) {
    if (card.result != CardResult::Failed && card.result != CardResult::Stopped) return;
    if (card.local_folder.empty()) return;
    std::size_t count = 0;
    try {
        count = unfinished_copies(platform::path_from_utf8(card.local_folder)).size();
    } catch (const std::exception&) {
        return;  // the folder is gone or cannot be read: nothing to show
    }
    if (count == 0) return;
    result.setText(result.text() +
                   QStringLiteral("; %1 unfinished file(s) kept to resume").arg(count));
    result.setToolTip(result.toolTip() +
                      QStringLiteral("\n%1 unfinished file(s) in %2 go on from where they stopped "
                                     "when the card comes back; they are hidden files and can be "
                                     "deleted there.")
                          .arg(count)
                          .arg(QString::fromStdString(card.local_folder)));
}

// The height of a text laid out in lines of `width`, broken as `mode` says.
qreal wrapped_text_height(const QString& text, const QFont& font, qreal width,
                          QTextOption::WrapMode mode) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(mode);
    layout.setTextOption(option);
    qreal height = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    return height;
}

// Qt measures a wrapping cell with lines broken only between words but
// draws it breaking a word too long for a line (a path) wherever it must,
// in more lines: the row would be too short and cut the last ones. The hint
// counts the lines as they are drawn.
class WrappedTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize hint = QStyledItemDelegate::sizeHint(option, index);
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QStyle* style = item.widget != nullptr ? item.widget->style() : QApplication::style();
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, &item, item.widget) + 1;
        const qreal width = item.rect.width() - 2 * margin;
        if (width <= 0 || item.text.isEmpty()) return hint;
        const qreal drawn = wrapped_text_height(item.text, item.font, width,
                                                QTextOption::WrapAtWordBoundaryOrAnywhere);
        const qreal measured =
            wrapped_text_height(item.text, item.font, width, QTextOption::WordWrap);
        hint.rheight() += qCeil(drawn - measured);
        return hint;
    }
};

// At the top of the row, so that a card's figures stand beside the first
// line of a result that wraps onto several.
QTableWidgetItem* cell(const QString& text, bool numeric = false) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setTextAlignment((numeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
    return item;
}

}  // namespace

void MediaSyncApp::_build_card_list(QWidget* parent, QGridLayout* grid, int row) {
    card_list_label = make_label(parent, QStringLiteral("Cards"), ui_font(13, true));
    place(grid, card_list_label, {row, 0}, margins(0, 8, 4), Sticky::W);
    card_list = new QTableWidget(0, COLUMN_COUNT, parent);
    card_list->setObjectName(QStringLiteral("card_list"));
    for (int c = 0; c < COLUMN_COUNT; ++c) {
        card_list->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(HEADERS[c])));
    }
    card_list->verticalHeader()->hide();
    card_list->setSelectionMode(QAbstractItemView::NoSelection);
    card_list->setFocusPolicy(Qt::NoFocus);
    card_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A result is read in full where it stands (why a card stayed on the
    // station, what waits to resume): it wraps within the column that takes
    // the room the figures leave, and its row grows to hold it, also when
    // the window is made narrower.
    card_list->setWordWrap(true);
    card_list->setTextElideMode(Qt::ElideNone);
    card_list->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    card_list->setItemDelegateForColumn(RESULT, new WrappedTextDelegate(card_list));
    card_list->setShowGrid(false);
    card_list->setAlternatingRowColors(true);
    auto* header = card_list->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(RESULT, QHeaderView::Stretch);
    header->setMinimumSectionSize(40);
    header->setHighlightSections(false);
    place(grid, card_list, {row + 1, 0}, {}, Sticky::NSEW);
}

void MediaSyncApp::_load_card_history(const std::string& profile_id) {
    if (profile_id == _card_history_profile && !_cards.empty()) return;
    _card_history_profile = profile_id;
    _cards.clear();
    if (!profile_id.empty()) {
        try {
            _cards = load_card_history(card_history_path(get_app_dir(), profile_id));
        } catch (const std::exception& error) {
            _show_message({MessageLevel::Warning, "The record of earlier cards cannot be read.",
                           "New cards are still recorded.", error.what()});
        }
    }
    _show_card_rows();
}

void MediaSyncApp::_show_card_rows() {
    card_list->setRowCount(static_cast<int>(_cards.size()));
    // Only a card's newest row speaks for what its folder holds now.
    std::set<std::string> folders_seen;
    for (std::size_t i = 0; i < _cards.size(); ++i) {
        const CardRecord& card = _cards[i];
        const int row = static_cast<int>(i);
        const bool newest = folders_seen.insert(card.local_folder).second;
        auto* volume = cell(QString::fromStdString(card.volume));
        volume->setToolTip(QStringLiteral("Finished %1")
                               .arg(QDateTime::fromSecsSinceEpoch(card.ended_at)
                                        .toString(QStringLiteral("dd MMM HH:mm"))));
        card_list->setItem(row, VOLUME, volume);
        auto* result = cell(result_cell(card));
        result->setForeground(QColor(QString::fromLatin1(result_color(card.result))));
        result->setToolTip(result_cell(card));
        if (newest) show_unfinished_copies(*result, card);
        card_list->setItem(row, RESULT, result);
        card_list->setItem(row, COPIED, cell(QString::number(card.files_copied), true));
        card_list->setItem(row, SKIPPED, cell(QString::number(card.files_skipped), true));
        auto* beside = cell(QString::number(card.files_beside), true);
        if (card.files_beside > 0) {
            // A differing local file was kept: the operator should look.
            beside->setText(QStringLiteral("⚠ %1").arg(card.files_beside));
            beside->setForeground(QColor(QString::fromLatin1(WARNING_ACCENT_COLOR)));
            beside->setToolTip(QStringLiteral("Stored beside a differing local file"));
        }
        card_list->setItem(row, BESIDE, beside);
        card_list->setItem(row, SIZE,
                           cell(QString::fromStdString(size_text(card.bytes_copied)), true));
        card_list->setItem(row, DURATION,
                           cell(QString::fromStdString(duration_text(card.seconds())), true));
        card_list->setItem(row, SPEED,
                           cell(QString::fromStdString(speed_text(card.average_speed())), true));
        card_list->setItem(
            row, VERIFIED,
            cell(card.verified ? QStringLiteral("verified") : QStringLiteral("not verified")));

        auto* open = new QWidget(card_list);
        auto* open_grid = bare_grid(open);
        auto* folder = make_button(open, QStringLiteral("Open"), NEUTRAL_BUTTON);
        folder->setToolTip(QString::fromStdString(card.local_folder));
        connect(folder, &QPushButton::clicked, this, [this, i] { _open_card_folder(i); });
        open_grid->addWidget(folder, 0, 0);
        if (!card.report_path.empty()) {
            auto* report = make_button(open, QStringLiteral("Report"), NEUTRAL_BUTTON);
            report->setToolTip(QString::fromStdString(card.report_path));
            connect(report, &QPushButton::clicked, this, [this, i] { _open_card_report(i); });
            open_grid->addWidget(report, 0, 1);
        }
        open_grid->setRowStretch(1, 1);
        card_list->setCellWidget(row, OPEN, open);
    }
    card_list->resizeRowsToContents();
}

void MediaSyncApp::_open_card_folder(std::size_t index) {
    if (index >= _cards.size()) return;
    const QString folder = QString::fromStdString(_cards[index].local_folder);
    if (!_env.ui->open_url(QUrl::fromLocalFile(folder))) {
        _show_message({MessageLevel::Warning, "The card's folder could not be opened.",
                       "Open it in the file manager:", folder.toStdString()});
    }
}

void MediaSyncApp::_open_card_report(std::size_t index) {
    if (index >= _cards.size()) return;
    const QString report = QString::fromStdString(_cards[index].report_path);
    if (!_env.ui->open_url(QUrl::fromLocalFile(report))) {
        _show_message({MessageLevel::Warning, "The card's report could not be opened.",
                       "Open it in a web browser:", report.toStdString()});
    }
}

void MediaSyncApp::_handle_card_finished(const CardRecord& card) {
    _cycle_cards.push_back(card);
    _cards.insert(_cards.begin(), card);
    if (_cards.size() > CARD_HISTORY_LIMIT) _cards.resize(CARD_HISTORY_LIMIT);
    _show_card_rows();
    _end_card_on_dashboard(card);
    const QString volume = QString::fromStdString(card.volume);
    if (card.result == CardResult::Failed) {
        _env.ui->notify(QStringLiteral("%1 was not copied").arg(volume),
                        QString::fromStdString(card.reason), true);
    } else if (card.result == CardResult::Copied && card.ejected) {
        _env.ui->notify(QStringLiteral("%1 copied and ejected").arg(volume),
                        QString::fromStdString(fmt::format("{} files, {} in {}", card.files_copied,
                                                           size_text(card.bytes_copied),
                                                           duration_text(card.seconds()))),
                        false);
    }
}

void MediaSyncApp::_end_card_on_dashboard(const CardRecord& card) {
    if (card.volume == _current_volume) _current_volume.clear();
    _syncing = false;
    _job.reset();
    if (card.result == CardResult::Copied || card.result == CardResult::NothingNew) {
        // Its bars stay at the end it reached; ejecting it asks no question.
        _copied_volumes.insert(card.volume);
    } else {
        _reset_progress_bars();
    }
    if (card.result == CardResult::Failed) _show_message(card_failure_message(card));
    _refresh_status_display();
    _update_action_buttons();
}

void MediaSyncApp::_finish_cycle_summary() {
    const auto summary = cycle_summary_text(_cycle_cards);
    _cycle_cards.clear();
    if (!summary) return;
    _append_console("[service] " + *summary + ".");
    lbl_cycle_summary->setText(QString::fromStdString(*summary));
    lbl_cycle_summary->show();
}

}  // namespace tavrel::app
