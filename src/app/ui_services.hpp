#pragma once

// What the window and the profile manager ask of the desktop: choosers,
// message boxes and the web browser. Behind this small interface so that
// tests can answer for the operator.

#include <QString>
#include <QStringList>
#include <optional>

class QSystemTrayIcon;
class QUrl;
class QWidget;

namespace tavrel::app {

class UiServices {
public:
    virtual ~UiServices() = default;

    // The chosen folder, or nothing when the chooser was cancelled.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                                 const QString& start_dir) = 0;
    // The chosen file, or nothing when the chooser was cancelled. `filters`
    // are Qt name filters, the first one selected.
    virtual std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                               const QStringList& filters) = 0;
    virtual void show_error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void show_info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // False when no browser could be started.
    virtual bool open_url(const QUrl& url) = 0;
    // A desktop notification (the system tray's message); nothing where the
    // desktop has no tray.
    virtual void notify(const QString& title, const QString& text, bool problem) = 0;
};

// The real desktop: QFileDialog, QMessageBox and QDesktopServices.
class DesktopUiServices : public UiServices {
public:
    std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                         const QString& start_dir) override;
    std::optional<QString> choose_file(QWidget* parent, const QString& title,
                                       const QStringList& filters) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    void show_info(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    bool open_url(const QUrl& url) override;
    void notify(const QString& title, const QString& text, bool problem) override;

private:
    QSystemTrayIcon* _tray = nullptr;
};

}  // namespace tavrel::app
