/*
 * Answers the window's requests with Qt's own dialogs, browser launch and tray message. The
 * choosers and message boxes block until the operator has answered, so the caller continues with
 * the result in hand. Only the tray icon is kept between calls.
 */
#include "app/ui_services.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>

namespace tavrel::app {

std::optional<QString> DesktopUiServices::choose_folder(QWidget* parent, const QString& title,
                                                        const QString& start_dir) {
    const QString folder = QFileDialog::getExistingDirectory(parent, title, start_dir);
    // Qt reports a cancelled chooser as an empty string; turning it into nullopt spares callers
    // that check.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

std::optional<QString> DesktopUiServices::choose_file(QWidget* parent, const QString& title,
                                                      const QStringList& filters) {
    const QString file =
        QFileDialog::getOpenFileName(parent, title, QString(), filters.join(QStringLiteral(";;")));
    if (file.isEmpty()) return std::nullopt;
    return file;
}

void DesktopUiServices::show_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

void DesktopUiServices::show_info(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

bool DesktopUiServices::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // No is the default button, so pressing Enter without reading does not confirm.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

bool DesktopUiServices::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

void DesktopUiServices::notify(const QString& title, const QString& text, bool problem) {
    // Asked on each call, since a tray can appear or go while the program runs.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) return;
    if (!_tray) {
        // Made at the first notification, so no icon shows before there is something to tell. qApp
        // owns it, and it has to be shown before it can carry a message.
        _tray = new QSystemTrayIcon(QApplication::windowIcon(), qApp);
        _tray->setToolTip(QStringLiteral("Tavrel"));
        _tray->show();
    }
    _tray->showMessage(title, text,
                       problem ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
}

}  // namespace tavrel::app
