/*
 * Checks the application log through real files: where the desktop folder is found, how lines are
 * laid out, and which records reach the file, standard output or standard error. The AppLogger
 * fixture points HOME at an empty temporary directory and resets logging before and after its
 * tests, because the resolved path and the installed handlers outlive a single call. Tests write
 * through append_log or a named logger, then read the file back with log_lines, which drops the
 * varying timestamp so that lines compare exactly. Where the process itself has to end, a child
 * does the logging and the parent reads the file it left.
 */
#include "core/app_logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "core/errors.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using tavrel::test::read_file;
using tavrel::test::read_lines;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::write_file;

namespace {

// "YYYY-MM-DD HH:MM:SS " at the start of a line.
bool has_timestamp(const std::string& line) {
    // A '0' in the shape accepts any digit, and every other character must match as it stands. The
    // shape is 20 characters long, which is why without_timestamp looks for the '[' at index 20.
    const std::string_view shape = "0000-00-00 00:00:00 ";
    // Keeps line[i] in range below. A line of exactly 20 characters still passes.
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// The line without its timestamp, or "<no prefix>" + line for a line that
// continues the one before.
std::string without_timestamp(const std::string& line) {
    // A bare timestamp of 20 characters is no problem here: line[20] is then the string's
    // terminating null, not '[', so the line counts as one without a prefix.
    if (has_timestamp(line) && line[20] == '[') return line.substr(20);
    return "<no prefix>" + line;
}

// One entry per physical line, so a message with a line break inside gives several entries and the
// later ones carry "<no prefix>".
std::vector<std::string> log_lines(const fs::path& file) {
    std::vector<std::string> out;
    for (const std::string& line : read_lines(file)) out.push_back(without_timestamp(line));
    return out;
}

// Counts whole lines that are equal to the wanted text; a line that merely contains it is not
// counted.
long count_of(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::count(lines.begin(), lines.end(), wanted);
}

class AppLogger : public ::testing::Test {
protected:
    // Logging belongs to the process, so an earlier test in the same run could otherwise leave its
    // path and handlers in place.
    void SetUp() override { detail::reset_app_logging_for_tests(); }
    // Runs before the members are destroyed, so logging is reset while the temporary home still
    // exists.
    void TearDown() override { detail::reset_app_logging_for_tests(); }

    fs::path desktop_log() const { return home / "Desktop" / LOG_FILENAME; }

    // Must be declared before home_env, whose initializer reads its path. Destruction runs the
    // other way round, so home_env goes before the directory does.
    TempDir home{"tavrel-home"};
    ScopedEnv home_env{"HOME", home.path().string()};
};

// One layout of a home directory and the desktop it should lead to. The paths in dirs, files and
// expected are relative to that home.
struct DesktopCase {
    const char* name;
    std::vector<const char*> dirs;
    std::vector<const char*> files;
    const char* shell_answer;  // relative to home, or nullptr for none
    const char* expected;
};

// The order tested is the shell's answer, Desktop, OneDrive/Desktop, then OneDrive -
// Personal/Desktop, and a candidate counts only if it is a directory. For example,
// "desktop_file_is_skipped" has a plain file named Desktop, so the search moves on to
// OneDrive/Desktop. The order of dirs within a case has no meaning: "onedrive_before_personal"
// creates the personal folder first and still expects the other.
const DesktopCase DESKTOP_CASES[] = {
    {"nothing_there_creates_desktop", {}, {}, nullptr, "Desktop"},
    {"desktop_before_onedrive", {"Desktop", "OneDrive/Desktop"}, {}, nullptr, "Desktop"},
    {"onedrive_desktop", {"OneDrive/Desktop"}, {}, nullptr, "OneDrive/Desktop"},
    {"personal_onedrive_desktop",
     {"OneDrive - Personal/Desktop"},
     {},
     nullptr,
     "OneDrive - Personal/Desktop"},
    {"onedrive_before_personal",
     {"OneDrive - Personal/Desktop", "OneDrive/Desktop"},
     {},
     nullptr,
     "OneDrive/Desktop"},
    {"desktop_file_is_skipped", {"OneDrive/Desktop"}, {"Desktop"}, nullptr, "OneDrive/Desktop"},
    {"shell_answer_wins", {"Redirected/Desk", "Desktop"}, {}, "Redirected/Desk", "Redirected/Desk"},
    {"missing_shell_answer_falls_back", {"OneDrive/Desktop"}, {}, "Gone", "OneDrive/Desktop"},
    {"shell_answer_naming_a_file_falls_back", {}, {"desk.txt"}, "desk.txt", "Desktop"},
};

TEST(DesktopSearch, FollowsShellAnswerThenCandidateOrderThenCreates) {
    for (const DesktopCase& c : DESKTOP_CASES) {
        SCOPED_TRACE(c.name);
        // A fresh home for every case, so folders made for one cannot satisfy the next.
        TempDir home("tavrel-home");
        for (const char* dir : c.dirs) fs::create_directories(home / dir);
        for (const char* file : c.files) write_file(home / file, "x");
        std::optional<fs::path> shell;
        if (c.shell_answer != nullptr) shell = home / c.shell_answer;

        fs::path found = desktop_dir_for(home.path(), shell);

        EXPECT_EQ(found, home / c.expected);
        // Matters most for the cases that start without any desktop: the returned folder must have
        // been created, not just named.
        EXPECT_TRUE(fs::is_directory(found));
    }
}

// Neither "not" nor "yet" exists beforehand, so creating only the last folder would fail.
TEST(DesktopSearch, CreatesMissingParentsOfDesktop) {
    TempDir root("tavrel-home");
    fs::path home = root / "not" / "yet";
    EXPECT_EQ(desktop_dir_for(home, std::nullopt), home / "Desktop");
    EXPECT_TRUE(fs::is_directory(home / "Desktop"));
}

TEST_F(AppLogger, LogPathIsResolvedOnceUnderHome) {
    fs::create_directories(home / "OneDrive" / "Desktop");
    const fs::path expected = home / "OneDrive" / "Desktop" / "tavrel.log";
    EXPECT_EQ(get_log_file_path(), expected);

    // Both changes would alter a new search: Desktop ranks before OneDrive/Desktop, and HOME now
    // names another directory. Getting the old path again shows that the first result is kept
    // until logging is reset.
    fs::create_directories(home / "Desktop");
    TempDir other_home("tavrel-home");
    ScopedEnv moved("HOME", other_home.path().string());
    EXPECT_EQ(get_log_file_path(), expected);
}

TEST_F(AppLogger, HomeWithoutDesktopGetsOneHoldingTheLog) {
    append_log("first line");
    EXPECT_TRUE(fs::is_regular_file(desktop_log()));
}

TEST_F(AppLogger, DirectLinesFollowTheLayout) {
    struct Case {
        const char* message;
        const char* source;
        const char* level;
        const char* expected;
    };
    // Trailing blanks, tabs and line ends are cut while leading blanks stay, so "abc \n\n" becomes
    // "abc". An empty message still gives a line, with the blank after "[app]" kept.
    const Case cases[] = {
        {"abc \n\n", nullptr, nullptr, "[INFO] [app] abc"},
        {"  two leading blanks", nullptr, nullptr, "[INFO] [app]   two leading blanks"},
        {"", nullptr, nullptr, "[INFO] [app] "},
        {"tab and return\t\r\n", nullptr, nullptr, "[INFO] [app] tab and return"},
        {"ls -1 /Volumes 2>/dev/null", "ssh", "DEBUG", "[DEBUG] [ssh] ls -1 /Volumes 2>/dev/null"},
        {"Café ✓", "console", "INFO", "[INFO] [console] Café ✓"},
    };
    for (const Case& c : cases) {
        // A null source stands for the call with the message alone, which exercises the defaults
        // INFO and app.
        if (c.source != nullptr) {
            append_log(c.message, c.source, c.level);
        } else {
            append_log(c.message);
        }
    }

    std::vector<std::string> lines = log_lines(desktop_log());
    // Stops the test on a wrong count, since the loop below indexes cases by line number.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected);
    EXPECT_TRUE(read_file(desktop_log()).ends_with("Café ✓\n"));
}

// The message is one write with one timestamp; its second line lands in the file bare.
TEST_F(AppLogger, InnerLineBreakContinuesWithoutPrefix) {
    append_log("first\nsecond");
    EXPECT_EQ(log_lines(desktop_log()),
              (std::vector<std::string>{"[INFO] [app] first", "<no prefix>second"}));
}

// Direct lines and records from several threads share the file; each
// arrives whole, on its own line.
TEST_F(AppLogger, ConcurrentLinesAndRecordsStayWhole) {
    setup_app_logging(ConsoleOutput::None);
    // Setup has already written its own lines; they are counted here so that the checks below can
    // leave them out.
    const size_t banner_lines = log_lines(desktop_log()).size();
    constexpr int THREADS = 4;
    constexpr int LINES = 200;
    const std::string tail(100, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // t is copied because the loop changes it while the threads run. tail can be a reference
        // because it outlives the join.
        writers.emplace_back([t, &tail] {
            for (int i = 0; i < LINES; ++i) {
                std::string message = fmt::format("writer {} line {} {}", t, i, tail);
                // Even threads write direct lines and odd ones go through a logger, so both routes
                // compete for the same file.
                if (t % 2 == 0) {
                    append_log(message, "ssh", "DEBUG");
                } else {
                    get_logger("sync_engine").debug(message);
                }
            }
        });
    }
    for (auto& w : writers) w.join();

    std::vector<std::string> lines = log_lines(desktop_log());
    // Each message is unique by writer and line number, so the set would shrink if one were
    // written twice. With 4 threads of 200 lines, 800 distinct lines and 800 lines in total
    // together rule out both losses and repeats.
    std::set<std::string> seen(lines.begin() + static_cast<long>(banner_lines), lines.end());
    for (const std::string& line : seen) {
        bool whole = line.starts_with("[DEBUG] [ssh] writer ") ||
                     line.starts_with("[DEBUG] [sync_engine] writer ");
        // The 100-character tail at the end exposes a line that was cut or had another one mixed
        // into it.
        ASSERT_TRUE(whole && line.ends_with(tail)) << line;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * LINES));
    EXPECT_EQ(lines.size() - banner_lines, static_cast<size_t>(THREADS * LINES));
}

TEST_F(AppLogger, DirectLineFailsWhenNoDesktopCanBeMade) {
    // With plain files at both names, no candidate is a directory and Desktop cannot be created
    // either, so the error reaches the caller of append_log.
    write_file(home / "Desktop", "a file where the folder should be");
    write_file(home / "OneDrive", "likewise");
    EXPECT_THROW(append_log("lost"), fs::filesystem_error);
}

TEST_F(AppLogger, SetupWritesBannerAndSessionRecord) {
    const fs::path path = setup_app_logging(ConsoleOutput::None);
    EXPECT_EQ(path, desktop_log());
    const std::string shown = path.string();
    // The first two lines are direct ones from "session"; the third is a record from the "tavrel"
    // logger and shows that the handlers work.
    EXPECT_EQ(log_lines(path), (std::vector<std::string>{
                                   "[INFO] [session] " + std::string(72, '='),
                                   "[INFO] [session] Tavrel session started. Log file: " + shown,
                                   "[INFO] [tavrel] Session started. Log file: " + shown,
                               }));
}

TEST_F(AppLogger, ChildProcessesInheritNoLogDescriptor) {
    const fs::path path = setup_app_logging(ConsoleOutput::None);
    // The child lists where its own descriptors lead.
    const auto listing = test::run_program("ls", {"-l", "/proc/self/fd/"});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    // An empty listing would let the search below pass without having checked anything.
    ASSERT_FALSE(listing.out.empty());
    EXPECT_EQ(listing.out.find(path.filename().string()), std::string::npos) << listing.out;
}

TEST_F(AppLogger, SecondSetupRepeatsBannerButNotHandlers) {
    setup_app_logging(ConsoleOutput::None);
    setup_app_logging(ConsoleOutput::None);
    get_logger("sync_engine").info("[12:00:00] Connected");

    auto lines = log_lines(desktop_log());
    EXPECT_EQ(count_of(lines, "[INFO] [session] " + std::string(72, '=')), 2);
    EXPECT_EQ(
        count_of(lines, "[INFO] [tavrel] Session started. Log file: " + desktop_log().string()), 2);
    // A second set of handlers would write this record twice. The time inside the message is
    // ordinary text and stays.
    EXPECT_EQ(count_of(lines, "[INFO] [sync_engine] [12:00:00] Connected"), 1);
}

TEST_F(AppLogger, RecordsGoToFileAndInformationalOnesToStdout) {
    // Capture has to begin before setup, because the session record that setup itself emits is
    // expected in the output.
    testing::internal::CaptureStdout();
    setup_app_logging();
    get_logger("saas_client").debug("request body");
    get_logger("saas_client").warning("server answered 500");
    std::string out = testing::internal::GetCapturedStdout();

    auto lines = log_lines(desktop_log());
    EXPECT_EQ(count_of(lines, "[DEBUG] [saas_client] request body"), 1);
    EXPECT_EQ(count_of(lines, "[WARNING] [saas_client] server answered 500"), 1);
    EXPECT_NE(out.find("[INFO] [tavrel] Session started."), std::string::npos);
    EXPECT_NE(out.find("[WARNING] [saas_client] server answered 500"), std::string::npos);
    EXPECT_EQ(out.find("request body"), std::string::npos);
    EXPECT_EQ(out.find("[session]"), std::string::npos) << "direct lines go to the file only";
}

TEST_F(AppLogger, RecordWithExceptionIsFollowedByItsDescription) {
    setup_app_logging(ConsoleOutput::None);
    std::exception_ptr error;
    try {
        throw std::runtime_error("socket closed");
    } catch (...) {
        error = std::current_exception();
    }
    get_logger("sync_engine").log_exception(LogLevel::Error, "Transfer failed\nretrying", error);

    auto lines = log_lines(desktop_log());
    // Setup alone leaves three lines, so stepping back three from the end stays inside the vector.
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"[ERROR] [sync_engine] Transfer failed",
                                              "<no prefix>retrying",
                                              "<no prefix>std::runtime_error: socket closed"}));
}

TEST_F(AppLogger, SshLibraryRecordsBelowWarningAreDropped) {
    setup_app_logging(ConsoleOutput::None);
    // The threshold belongs to this logger: other tests here see debug records from "sync_engine"
    // and "saas_client" reach the file.
    const Logger& ssh = get_logger(SSH_LIBRARY_LOGGER);
    ssh.debug("packet received");
    ssh.info("socket connected");
    ssh.warning("host key announcement ignored");
    ssh.error("connection lost");

    auto lines = log_lines(desktop_log());
    std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"[WARNING] [libssh] host key announcement ignored",
                                              "[ERROR] [libssh] connection lost"}));
}

// Without setup, a warning goes to standard error and an info record nowhere, and no log file is
// created.
TEST_F(AppLogger, BeforeSetupOnlyWarningsReachStandardError) {
    testing::internal::CaptureStderr();
    get_logger("sync_engine").info("quiet");
    get_logger("sync_engine").warning("loud");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("quiet"), std::string::npos);
    EXPECT_NE(err.find("[WARNING] [sync_engine] loud"), std::string::npos);
    EXPECT_FALSE(fs::exists(desktop_log()));
}

TEST_F(AppLogger, ProcessWithoutStdoutStillLogsToFile) {
    // The statement runs in a child process, so closing standard output does not affect the test
    // program. std::_Exit runs no exit handlers, so the record must already have reached the file
    // when info() returns. The parent finds it there because the child has the same HOME.
    EXPECT_EXIT(
        {
            ::close(STDOUT_FILENO);
            setup_app_logging();
            get_logger("tavrel").info("written without a terminal");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    auto lines = log_lines(desktop_log());
    EXPECT_EQ(count_of(lines, "[INFO] [tavrel] written without a terminal"), 1);
}

[[noreturn]] void throw_value_error() { throw ValueError("bad folder"); }

// An exception leaving a noexcept function ends the program the way one
// leaving main does, without the test framework catching it on the way.
void run_without_handler() noexcept { throw_value_error(); }

TEST_F(AppLogger, UncaughtExceptionIsLoggedThenReportedAsUsual) {
    // Setup happens inside the child that dies, so the parent has no handlers of its own. The
    // pattern is matched against the child's standard error, where the C++ runtime's usual message
    // must still appear after logging.
    EXPECT_DEATH(
        {
            setup_app_logging(ConsoleOutput::None);
            run_without_handler();
        },
        "terminate called after throwing an instance of 'tavrel::ValueError'.*bad folder");

    auto lines = log_lines(desktop_log());
    auto record = std::find(lines.begin(), lines.end(), "[CRITICAL] [tavrel] Uncaught exception");
    ASSERT_NE(record, lines.end());
    // record[1] below needs a line after the record.
    ASSERT_NE(record + 1, lines.end());
    EXPECT_EQ(record[1], "<no prefix>tavrel::ValueError: bad folder");
    // The direct line from "runtime" uses the unqualified type name, while the record above is
    // followed by the qualified one.
    EXPECT_EQ(count_of(lines, "[CRITICAL] [runtime] Uncaught exception: ValueError: bad folder"),
              1);
}

TEST(ExceptionNames, TypeIsGivenQualifiedAndUnqualified) {
    struct Case {
        std::exception_ptr error;
        const char* qualified;
        const char* unqualified;
        const char* message;
    };
    // A thrown int does not derive from std::exception, so it has a type name but an empty
    // message.
    const Case cases[] = {
        {std::make_exception_ptr(RuntimeError("engine stopped")), "tavrel::RuntimeError",
         "RuntimeError", "engine stopped"},
        {std::make_exception_ptr(std::out_of_range("index")), "std::out_of_range", "out_of_range",
         "index"},
        {std::make_exception_ptr(42), "int", "int", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exception_type_name(c.error), c.qualified);
        EXPECT_EQ(exception_type_name(c.error, false), c.unqualified);
        EXPECT_EQ(exception_message(c.error), c.message);
    }
}

}  // namespace
