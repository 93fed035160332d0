/*
 * Gives the application its look in two layers: a palette that Fusion paints from, and one style
 * sheet that picks widgets by class, object name or property. apply_theme sets both for the whole
 * application; the helpers below it then adjust single widgets on top, with a palette, a font or a
 * small sheet of their own. Colours shared by the two layers are constants here, so that a change
 * reaches both.
 */
#include "app/theme.hpp"

#include <algorithm>

// The images live in the tavrel_app library, which needs to register them.
static void register_theme_images() { Q_INIT_RESOURCE(app_images); }

#include <QApplication>
#include <QColor>
#include <QFontMetrics>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTextDocument>
#include <QtMath>

namespace tavrel::app {

namespace {

// The dark surfaces, from the window's back to the raised cards.
constexpr const char* WINDOW_BACK = "#0B0F17";
constexpr const char* SIDEBAR_BACK = "#161D2B";
constexpr const char* DASHBOARD_BACK = "#111827";
// Besides cards and drop-down lists, this is the colour that style_button fades disabled buttons
// towards.
constexpr const char* CARD_BACK = "#1F2937";
constexpr const char* INPUT_BACK = "#0F1623";
constexpr const char* BORDER = "#334155";
constexpr const char* TEXT = "#E5E7EB";
constexpr const char* ACCENT = "#3B82F6";
constexpr const char* ACCENT_STRONG = "#2563EB";

// Sets only the application's font; ui_font and console_font take their size from the caller.
constexpr int DEFAULT_POINT_SIZE = 10;

// Covers what the style sheet leaves to Fusion, such as plain label text and the links in it.
// Colours set without a group apply to the active, inactive and disabled states alike.
QPalette dark_palette() {
    QPalette p;
    const QColor text(TEXT);
    p.setColor(QPalette::Window, QColor(DASHBOARD_BACK));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, QColor(INPUT_BACK));
    p.setColor(QPalette::AlternateBase, QColor(CARD_BACK));
    p.setColor(QPalette::ToolTipBase, QColor(CARD_BACK));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(FAINT_TEXT_COLOR));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(CARD_BACK));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, QColor("#F87171"));
    p.setColor(QPalette::Link, QColor(ACCENT));
    p.setColor(QPalette::Highlight, QColor(ACCENT_STRONG));
    p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
    p.setColor(QPalette::Light, QColor("#374151"));
    p.setColor(QPalette::Midlight, QColor("#2B3544"));
    p.setColor(QPalette::Mid, QColor("#1F2937"));
    p.setColor(QPalette::Dark, QColor("#0B0F17"));
    p.setColor(QPalette::Shadow, QColor("#000000"));
    // Has to follow the general colours above: setting a role without a group would overwrite its
    // disabled colour again.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, QColor(FAINT_TEXT_COLOR));
    }
    return p;
}

// The placeholders %1 to %9 are filled by position from the argument list at the end, so a colour
// put in the middle of that list shifts the ones after it. Selectors with # match a widget's
// object name exactly: renaming such a widget in the code that builds it silently drops its rule.
QString application_style_sheet() {
    return QStringLiteral(R"(
QMainWindow, QDialog { background: %1; }
QFrame#sidebar { background: %2; border: none; }
QScrollArea#sidebar_scroll { background: %2; border: none; }
QFrame#panel { background: %3; border: none; }
QDialog QFrame#dialog_body { background: %3; }
QFrame[tavrelCard="true"] { background: %4; border: none; border-radius: 12px; }
QFrame#list_frame { background: %4; border: none; border-radius: 12px; }
QFrame#profile_row { background: #273449; border: none; border-radius: 10px; }
QFrame#list_frame QScrollArea, QFrame#list_frame QWidget#list_body { background: transparent; border: none; }
QWidget#transparent { background: transparent; }
QLineEdit, QPlainTextEdit, QComboBox {
  background: %5; color: %6; border: 1px solid %7; border-radius: 8px;
  selection-background-color: %9; selection-color: #FFFFFF;
}
QLineEdit { padding: 6px 10px; }
QComboBox { padding: 6px 10px; }
QPlainTextEdit { padding: 6px 8px; }
QLineEdit:focus, QComboBox:focus, QPlainTextEdit:focus { border: 1px solid %8; }
QLineEdit:disabled, QComboBox:disabled { color: #6B7280; background: #131A26; border: 1px solid #243042; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; border: none; width: 26px; }
QComboBox::down-arrow { image: url(:/tavrel/chevron_down.png); width: 14px; height: 14px; }
QComboBox::down-arrow:disabled { image: url(:/tavrel/chevron_down_disabled.png); }
QComboBox QAbstractItemView {
  background: %4; color: %6; border: 1px solid %7; outline: 0;
  selection-background-color: %9; selection-color: #FFFFFF; padding: 4px;
}
QPushButton { border: none; border-radius: 8px; padding: 8px 14px; color: #FFFFFF; }
QProgressBar { background: #263141; border: none; border-radius: 6px; min-height: 12px; max-height: 12px; }
QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %9, stop:1 %8); border-radius: 6px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #374151; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: #4B5563; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: #374151; border-radius: 4px; min-width: 24px; }
QToolTip { background: %4; color: %6; border: 1px solid %7; border-radius: 6px; padding: 4px; }
QMessageBox QPushButton { background: %9; min-width: 72px; }
QMessageBox QPushButton:hover { background: #1D4ED8; }
)")
        .arg(WINDOW_BACK, SIDEBAR_BACK, DASHBOARD_BACK, CARD_BACK, INPUT_BACK, TEXT, BORDER, ACCENT,
             ACCENT_STRONG);
}

// Blends each channel on its own; adding 0.5 before the cast rounds to the nearest whole number,
// as the channels are not negative. For #374151 and #1F2937 with a share of 0.6, red goes from 55
// towards 31: 55 - 14.4 + 0.5 = 41.1, so 41; the whole result is #293341.
QString mix(const QColor& a, const QColor& b, double share_of_b) {
    auto blend = [share_of_b](int x, int y) {
        return static_cast<int>(x + (y - x) * share_of_b + 0.5);
    };
    return QColor(blend(a.red(), b.red()), blend(a.green(), b.green()), blend(a.blue(), b.blue()))
        .name();
}

}  // namespace

void apply_theme(QApplication& app) {
    // Before the style sheet, whose drop-down arrows are loaded from these images. The function
    // stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
    register_theme_images();
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setPalette(dark_palette());
    // A changed copy of the current font, so the platform's family stays and just the size is set.
    QFont font = app.font();
    font.setPointSize(DEFAULT_POINT_SIZE);
    app.setFont(font);
    app.setStyleSheet(application_style_sheet());
}

QFont ui_font(int point_size, bool bold) {
    // Starts from the application's font, so the family follows whatever is set there at the time
    // of the call; fonts handed out earlier do not change with it.
    QFont font = QApplication::font();
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont console_font(int point_size) {
    QFont font(QStringLiteral("Consolas"), point_size);
    // Steers Qt to a fixed-width face should none of the families listed below be found.
    font.setStyleHint(QFont::Monospace);
    // Where Consolas is not installed, the first monospace face that is.
    font.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Menlo"),
                      QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                      QStringLiteral("Noto Sans Mono"), QStringLiteral("Courier New"),
                      QStringLiteral("monospace")});
    return font;
}

void style_button(QPushButton* button, ButtonColors colors) {
    // A disabled button keeps its colour, faded into the surface behind it,
    // so the operator still sees which action it is.
    const QString faded = mix(QColor(colors.normal), QColor(CARD_BACK), 0.6);
    // The button's own sheet holds only colours; rounding, padding and the white text still come
    // from the application's sheet. Setting it replaces the button's earlier sheet, so a second
    // call with other colours recolours the button. The disabled rule stands last because, among
    // equally specific rules, the later one wins.
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; }"
                                         "QPushButton:hover { background-color: %2; }"
                                         "QPushButton:pressed { background-color: %2; }"
                                         "QPushButton:disabled { background-color: %3;"
                                         " color: rgba(255, 255, 255, 110); }")
                              .arg(colors.normal, colors.hover, faded));
    button->setCursor(Qt::PointingHandCursor);
}

QPushButton* make_button(QWidget* parent, const QString& text, ButtonColors colors) {
    // `parent` owns the button and deletes it; with a null parent that falls to the caller.
    auto* button = new QPushButton(text, parent);
    style_button(button, colors);
    return button;
}

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

void set_text_color(QWidget* widget, const QString& color) {
    // Works on a copy and hands it back, which leaves the other roles alone. Labels draw with
    // WindowText, text fields with Text. A colour from a style sheet goes before the palette, so
    // this shows on widgets whose text colour the sheet leaves open, such as labels.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(color));
    palette.setColor(QPalette::Text, QColor(color));
    widget->setPalette(palette);
}

// The selector matches only QFrame and its subclasses. Mark the frame before it is first shown: a
// property changed later does not make Qt apply the style sheet again by itself.
void mark_as_card(QWidget* frame) { frame->setProperty(CARD_PROPERTY, true); }

void fit_text_box(QPlainTextEdit* box, int lines, int height) {
    // The document's own margin keeps the lines off the border already:
    // above and below them the style sheet's padding shrinks, so that three
    // lines of the usual face fit the usual height. Border and padding are
    // the box's margins once it is polished.
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { padding-top: 2px; padding-bottom: 2px; }"));
    // Applies the style now instead of at the first show; without it the margins read next could
    // still lack the border and padding.
    box->ensurePolished();
    const QMargins around = box->contentsMargins();
    // With 3 lines of 16 pixels, a document margin of 4 and box margins of 3 above and below, 48 +
    // 8 + 6 = 62 pixels are needed: a `height` of 60 grows to 62, one of 80 stays.
    const int needed = lines * QFontMetrics(box->font()).lineSpacing() +
                       2 * qCeil(box->document()->documentMargin()) + around.top() +
                       around.bottom();
    box->setFixedHeight(std::max(height, needed));
}

}  // namespace tavrel::app
