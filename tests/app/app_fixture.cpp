/*
 * Scripts the operator and the surroundings of a window test. SetUp makes a temporary folder and
 * points TAVREL_APP_DIR into it, so it has to run before windows are made or profiles installed;
 * TearDown deletes the folder. Windows from make_window share one StubUi, which records each
 * request and takes the replies to choosers and yes/no questions from the front of queues the test
 * fills.
 */
#include "app_fixture.hpp"

#include <QPlainTextEdit>
#include <QUrl>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/app_logger.hpp"
#include "core/config_manager.hpp"

namespace tavrel::app {

namespace {

// An empty text is used up as one cancel, while an empty queue cancels every time: with "" and
// "/a" queued, the first call gives nullopt, the second "/a", and later ones nullopt.
std::optional<QString> next_choice(std::deque<QString>& answers) {
    if (answers.empty()) return std::nullopt;
    const QString answer = answers.front();
    answers.pop_front();
    if (answer.isEmpty()) return std::nullopt;
    return answer;
}

}  // namespace

std::optional<QString> StubUi::choose_folder(QWidget*, const QString&, const QString& start) {
    folder_start_dirs.push_back(start);
    return next_choice(folder_answers);
}

std::optional<QString> StubUi::choose_file(QWidget*, const QString&, const QStringList& filters) {
    file_filters.push_back(filters);
    return next_choice(file_answers);
}

void StubUi::show_error(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"error", title.toStdString(), text.toStdString()});
}

void StubUi::show_info(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"info", title.toStdString(), text.toStdString()});
}

bool StubUi::ask_yes_no(QWidget*, const QString& title, const QString& text) {
    shown.push_back({"question", title.toStdString(), text.toStdString()});
    // With no answer queued the reply is no; the question is already in `shown` by then.
    if (yes_no_answers.empty()) return false;
    const bool answer = yes_no_answers.front();
    yes_no_answers.pop_front();
    return answer;
}

bool StubUi::open_url(const QUrl& url) {
    opened_urls.push_back(url.toString(QUrl::FullyEncoded));
    return browser_available;
}

void StubUi::notify(const QString& title, const QString& text, bool problem) {
    notifications.push_back({title.toStdString(), text.toStdString(), problem});
}

void AppTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-app-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so `pattern` holds the real folder name
    // only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _root = pattern;
    _home = std::getenv("HOME");
    _app_dir = _root / "app";
    std::filesystem::create_directories(_app_dir);
    setenv("TAVREL_APP_DIR", _app_dir.c_str(), 1);
}

void AppTest::TearDown() {
    std::error_code ec;
    std::filesystem::remove_all(_root, ec);
}

std::unique_ptr<AppProbe> AppTest::make_window(platform::Platform p) {
    AppEnvironment environment;
    // The lambda reads `_now` at each call, so changing it also moves the clock of windows already
    // made. It captures the fixture, which must outlive them.
    environment.monotonic_clock = [this] { return _now; };
    environment.ui = _ui;
    environment.platform = p;
    return std::make_unique<AppProbe>(environment);
}

std::string AppTest::console_text(const AppProbe& window) const {
    return window.console->toPlainText().toStdString();
}

std::vector<std::string> AppTest::console_lines(const AppProbe& window) const {
    std::vector<std::string> lines;
    std::istringstream in(console_text(window));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string AppTest::log_text() const {
    std::ifstream in(get_log_file_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path AppTest::write_profile_file(const SampleProfile& profile) {
    // The app:: qualifier is needed because the member of the same name hides the free function.
    return app::write_profile_file(_root / "issued", profile);
}

std::string AppTest::install_profile(const SampleProfile& profile) {
    return install_profile_from_file(write_profile_file(profile));
}

}  // namespace tavrel::app
