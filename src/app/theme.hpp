#pragma once

// The window's look: a dark Fusion palette with blue accents, rounded
// widgets through one application style sheet, and the fixed colours of the
// buttons and the status dot.

#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace tavrel::app {

struct ButtonColors {
    const char* normal;
    const char* hover;
};

inline constexpr ButtonColors NEUTRAL_BUTTON{"#374151", "#4B5563"};
inline constexpr ButtonColors PORTAL_BUTTON{"#128C7E", "#0F766E"};
inline constexpr ButtonColors ACTIVATE_BUTTON{"#2563EB", "#1D4ED8"};
inline constexpr ButtonColors START_BUTTON{"#15803D", "#166534"};
inline constexpr ButtonColors STOP_BUTTON{"#B91C1C", "#991B1B"};
inline constexpr ButtonColors EJECT_BUTTON{"#92400E", "#B45309"};
inline constexpr ButtonColors IMPORT_BUTTON{"#1D4ED8", "#1E40AF"};

// Text colours that the layout fixes.
inline constexpr const char* MUTED_TEXT_COLOR = "#9CA3AF";
inline constexpr const char* FAINT_TEXT_COLOR = "#6B7280";
// Accents of the message area: errors red, warnings amber.
inline constexpr const char* ERROR_ACCENT_COLOR = "#F87171";
inline constexpr const char* WARNING_ACCENT_COLOR = "#FBBF24";

// Property that marks a frame drawn in the theme's frame colour (status bar,
// profile rows); the style sheet picks it up.
inline constexpr const char* CARD_PROPERTY = "tavrelCard";

// Fusion with the dark palette and the application style sheet. Called once,
// before any window exists.
void apply_theme(QApplication& app);

// The toolkit's default family at `point_size`, bold when asked.
QFont ui_font(int point_size, bool bold = false);
// "Consolas", or the system's monospace face where it is not installed.
QFont console_font(int point_size);

void style_button(QPushButton* button, ButtonColors colors);
QPushButton* make_button(QWidget* parent, const QString& text, ButtonColors colors);
// A label with its text held to the left.
QLabel* make_label(QWidget* parent, const QString& text, const QFont& font);
void set_text_color(QWidget* widget, const QString& color);
void mark_as_card(QWidget* frame);
// Gives a text box of fixed height `height`, or more where its font needs
// more to show `lines` lines whole (a taller font, as Windows or its
// fallback faces may have): a line cut off at the bottom would hide what
// the operator reads there.
void fit_text_box(QPlainTextEdit* box, int lines, int height);

}  // namespace tavrel::app
