#pragma once

// What the window tests share: a private application directory per test (the
// home is private to the test program), a clock the test sets, and desktop services that answer for
// the operator and remember what they were asked.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/ui_services.hpp"
#include "app_probe.hpp"
#include "sample_profiles.hpp"

// Failure messages show Qt texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace tavrel::app {

class StubUi : public UiServices {
public:
    struct Shown {
        std::string kind;  // "error", "info" or "question"
        std::string title;
        std::string text;
    };

    // Answers in order; an empty text cancels the chooser, and so does an
    // empty queue.
    std::deque<QString> folder_answers;
    std::deque<QString> file_answers;
    std::deque<bool> yes_no_answers;

    std::vector<Shown> shown;
    std::vector<QString> opened_urls;
    std::vector<QStringList> file_filters;
    std::vector<QString> folder_start_dirs;
    bool browser_available = true;

    std::optional<QString> choose_folder(QWidget*, const QString&, const QString& start) override;
    std::optional<QString> choose_file(QWidget*, const QString&, const QStringList&) override;
    void show_error(QWidget*, const QString& title, const QString& text) override;
    void show_info(QWidget*, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override;
    bool open_url(const QUrl& url) override;
    void notify(const QString& title, const QString& text, bool problem) override;

    struct Notification {
        std::string title;
        std::string text;
        bool problem = false;
    };
    std::vector<Notification> notifications;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<AppProbe> make_window(platform::Platform p = platform::current_platform());
    std::string console_text(const AppProbe& window) const;
    std::vector<std::string> console_lines(const AppProbe& window) const;
    std::string log_text() const;

    // A .vesk file of `profile` in the test's folder, as a production office
    // would issue it.
    std::filesystem::path write_profile_file(const SampleProfile& profile);
    // Installs `profile` through the registry and answers its profile id.
    std::string install_profile(const SampleProfile& profile);

    std::filesystem::path _root;
    std::filesystem::path _home;
    std::filesystem::path _app_dir;
    double _now = 100.0;
    std::shared_ptr<StubUi> _ui = std::make_shared<StubUi>();
};

}  // namespace tavrel::app
