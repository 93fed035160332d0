/*
 * Checks what a SaaSReporter sends, what it logs and when it stays silent. Reporter calls go over
 * HTTP to a ReportingDouble, and the tests then read back the recorded requests, while SaasLog
 * picks the reporter's lines out of the application log. One double serves the whole
 * SaaSReporterTest suite and is reset around each test; one log file in a temporary home serves
 * the whole executable. The session rules recur throughout: a 404 on progress, a completion or a
 * failure closes a session inside the reporter, and a new start with the same id opens it again.
 * The last tests run the double as a program of its own.
 */
#include "core/saas_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "core/app_logger.hpp"
#include "core/config/runtime_config.hpp"
#include "support/reporting_double.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

// Handed to posix_spawn so that the child inherits this environment. It is declared outside the
// namespaces because it names the C library's global variable.
extern char** environ;

namespace fs = std::filesystem;
using namespace tavrel;
using nlohmann::ordered_json;
using tavrel::test::RecordedRequest;
using tavrel::test::Reply;
using tavrel::test::ReportingDouble;
using tavrel::test::TempDir;

namespace {

// These paths serve both to pick out recorded requests and to set a reply for one kind of request.
constexpr const char* START = "/api/session/start";
constexpr const char* PROGRESS = "/api/session/progress";
constexpr const char* LOG_FILE = "/api/session/log_file";
constexpr const char* NOTIFY_EVENT = "/api/session/notify_event";
constexpr const char* COMPLETE = "/api/session/complete";
constexpr const char* FAIL = "/api/session/fail";

// Every test of this executable logs into one temporary home.
class LoggingHome : public ::testing::Environment {
public:
    // The variables are set before logging is started, so that the log file ends up in the
    // temporary home.
    void SetUp() override {
        _home = std::make_unique<TempDir>("tavrel-saas-home");
        test::set_env("HOME", _home->path().string());
        test::set_env("TAVREL_APP_DIR", (_home->path() / "app").string());
        detail::reset_app_logging_for_tests();
        setup_app_logging(ConsoleOutput::None);
    }
    // Logging is reset first, before the folder that holds its file is removed.
    void TearDown() override {
        detail::reset_app_logging_for_tests();
        _home.reset();
    }

private:
    // Filled in SetUp, so no folder is created while static objects are still being initialised.
    std::unique_ptr<TempDir> _home;
};
// Registered while static objects are initialised, ahead of the test run. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const LOGGING_HOME = ::testing::AddGlobalTestEnvironment(new LoggingHome);

// text has the shape, where '9' stands for any digit.
bool has_shape(std::string_view text, std::string_view shape) {
    // The sizes are compared first, because std::equal with three iterators would otherwise read
    // past the end of a shorter shape.
    return text.size() == shape.size() &&
           std::equal(text.begin(), text.end(), shape.begin(),
                      [](char c, char s) { return s == '9' ? (c >= '0' && c <= '9') : c == s; });
}

// The reporting client's log lines written since construction, without
// their timestamps: "[WARNING] [saas_client] ...".
class SaasLog {
public:
    // Remembers how many lines the log already has. The object must therefore be created before
    // the call whose lines are wanted.
    SaasLog() : _skip(test::read_lines(get_log_file_path()).size()) {}

    // Reads the file afresh on each call and passes over the lines counted at construction.
    std::vector<std::string> lines() const {
        constexpr std::string_view stamp = "9999-99-99 99:99:99 ";
        std::vector<std::string> out;
        const auto all = test::read_lines(get_log_file_path());
        for (std::size_t i = _skip; i < all.size(); ++i) {
            const std::string_view line = all[i];
            // A line without a timestamp, such as the continuation of a longer message, is left
            // out, and so are the lines of other loggers.
            if (has_shape(line.substr(0, stamp.size()), stamp) &&
                line.find("] [saas_client] ") != std::string::npos) {
                // Cuts off the 20 characters of the stamp, its closing blank included.
                out.emplace_back(line.substr(stamp.size()));
            }
        }
        return out;
    }

private:
    std::size_t _skip;
};

// Takes a whole piece rather than a char, since letters such as "é" are more than one byte long in
// UTF-8.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The size is a JSON value and not a number, so that tests can also pass text, null, fractions and
// negative sizes.
ordered_json file_record(const char* name, ordered_json size, const char* action) {
    return {{"drive_name", "KART"},
            {"source_path", fmt::format("/Volumes/KART/{}", name)},
            {"target_path", fmt::format("/data/KART/{}", name)},
            {"file_size", std::move(size)},
            {"action", action}};
}

class SaaSReporterTest : public ::testing::Test {
protected:
    // Starting a server for each test would be slow, so one is shared and SetUp and TearDown wipe
    // what a test left behind.
    static void SetUpTestSuite() { server = new ReportingDouble(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { server->reset(); }
    void TearDown() override { server->reset(); }

    // Bodies of the requests to one path, in the order recorded, for comparison as exact text.
    static std::vector<std::string> bodies(std::string_view path) {
        std::vector<std::string> out;
        for (const auto& request : server->requests(path)) out.push_back(request.body);
        return out;
    }

    // A session the server knows, on a reporter for project P1.
    std::string open_session(SaaSReporter& reporter) {
        auto id = reporter.session_start("KART", "2024-03-05T07:08:09+00:00", 10);
        // Not an ASSERT, which cannot be used in a function that returns a value; after a failure
        // the test goes on with an empty id.
        EXPECT_TRUE(id.has_value());
        // Drops the start request, so that the caller counts just what it sends itself.
        server->reset();
        return id.value_or("");
    }

    static ReportingDouble* server;
    // The fixture object is built after SetUpTestSuite has run, so the server exists by the time
    // this is read.
    const std::string url = server->base_url();
};
ReportingDouble* SaaSReporterTest::server = nullptr;

TEST_F(SaaSReporterTest, SessionRoadSendsSixByteExactBodiesWithJsonHeaders) {
    SaaSReporter reporter(server->base_url(), "proj-ü");
    const auto first =
        reporter.session_start("KART Ä 日本", "2024-03-05T07:08:09+00:00", 123456789012);
    ASSERT_TRUE(first);
    // Two decimals are sent: 33.333 becomes 33.33 and 12.345 becomes 12.35. The file name carries
    // a quote, a backslash, a line feed and a control character, each of which needs escaping in
    // JSON.
    reporter.session_progress(*first, "Syncing", 33.333, "DCIM/\"a\"\\b\n\x01.mov", 12.345);
    reporter.log_files_batch(*first, {file_record("A.MOV", 1024, "COPY")});
    reporter.session_notify_event(*first, "start", "KART Ä 日本");
    reporter.session_complete(*first, 2048, "2024-03-05T07:08:10+00:00",
                              "2024-03-05T07:09:10+00:00", "2024-03-05T07:09:12+00:00", 10.5);
    // Without a mount time the reporter fills in the current one, and without a size it sends 0.
    const auto second = reporter.session_start("CARD_B", std::nullopt);
    ASSERT_TRUE(second);
    reporter.session_fail(*second, "Disk gone: é");

    const auto requests = server->requests();
    // Guards the fixed indices below: 0 to 4 belong to the first session, 5 and 6 to the second.
    ASSERT_EQ(requests.size(), 7u);
    const std::string a = *first;
    const std::string b = *second;
    // The time was made up during the call, so it is taken from the request itself and then
    // checked for its shape further down.
    const std::string second_mount = requests[5].json()["mount_time"];
    // Whole bodies are compared as text, which pins the order of the members, the blanks after ":"
    // and ",", and letters outside ASCII being sent unescaped.
    const std::pair<std::string, std::string> expected[] = {
        {START,
         R"({"license_id": "proj-ü", "drive_name": "KART Ä 日本", "mount_time": "2024-03-05T07:08:09+00:00", "total_size_bytes": 123456789012})"},
        {PROGRESS,
         R"({"session_id": ")" + a +
             R"(", "status": "Syncing", "progress_percent": 33.33, "active_file": "DCIM/\"a\"\\b\n\u0001.mov", "speed_mbs": 12.35})"},
        {LOG_FILE,
         R"({"session_id": ")" + a +
             R"(", "entries": [{"drive_name": "KART", "source_path": "/Volumes/KART/A.MOV", "target_path": "/data/KART/A.MOV", "file_size": 1024, "action": "COPY"}]})"},
        {NOTIFY_EVENT,
         R"({"session_id": ")" + a + R"(", "event": "start", "drive_name": "KART Ä 日本"})"},
        {COMPLETE,
         R"({"session_id": ")" + a +
             R"(", "total_size_bytes": 2048, "start_time": "2024-03-05T07:08:10+00:00", "end_time": "2024-03-05T07:09:10+00:00", "eject_time": "2024-03-05T07:09:12+00:00", "average_speed_mbs": 10.5})"},
        {START, R"({"license_id": "proj-ü", "drive_name": "CARD_B", "mount_time": ")" +
                    second_mount + R"(", "total_size_bytes": 0})"},
        {FAIL, R"({"session_id": ")" + b + R"(", "error": "Disk gone: é"})"},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, expected[i].first);
        EXPECT_EQ(requests[i].body, expected[i].second);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].header("Accept"), "application/json");
    }
    EXPECT_TRUE(has_shape(second_mount, "9999-99-99T99:99:99+00:00")) << second_mount;
    // The double's own view of the sessions shows that it understood the requests, not merely
    // recorded them.
    EXPECT_EQ(server->session(a)["status"], "Completed");
    EXPECT_EQ(server->session(b)["status"], "Failed");
}

struct RoundingCase {
    // Sent both as the percentage and as the speed, because the two are limited differently: the
    // percentage to the range 0 to 100, the speed just from below.
    double value;
    const char* percent;
    const char* speed;
};

// For example, 123.456 is cut to 100.0 as a percentage but sent as 123.46 as a speed. Negative
// zero must lose its sign. NaN gives 0.0 for both, while infinity gives 100.0 as a percentage and
// 0.0 as a speed, since JSON has no way to write it.
const RoundingCase ROUNDING_CASES[] = {
    {33.333, "33.33", "33.33"},
    {123.456, "100.0", "123.46"},
    {-3.0, "0.0", "0.0"},
    {-1.0, "0.0", "0.0"},
    {0.125, "0.12", "0.12"},     // exact tie: even digit
    {0.375, "0.38", "0.38"},     // exact tie: even digit
    {0.625, "0.62", "0.62"},     // exact tie: even digit
    {10.375, "10.38", "10.38"},  // exact tie: even digit
    {2.675, "2.67", "2.67"},     // stored just below the tie
    {1.005, "1.0", "1.0"},       // stored just below the tie
    {0.005, "0.01", "0.01"},     // stored just above the tie
    {99.995, "100.0", "100.0"},
    {100.0, "100.0", "100.0"},
    {1048576.125, "100.0", "1048576.12"},
    {0.001, "0.0", "0.0"},
    {-0.0, "0.0", "0.0"},
    {std::numeric_limits<double>::quiet_NaN(), "0.0", "0.0"},
    {std::numeric_limits<double>::infinity(), "100.0", "0.0"},
};

TEST_F(SaaSReporterTest, ProgressNumbersAreClampedAndRoundedOnTheExactValue) {
    // A 404 for the made-up session S1 would close it and hold back the remaining cases; an empty
    // reply leaves it open.
    server->set_reply(Reply::EmptyBody);
    SaaSReporter reporter(url, "P1");
    for (const auto& c : ROUNDING_CASES) {
        reporter.session_progress("S1", "Syncing", c.value, "", c.value);
    }
    const auto sent = bodies(PROGRESS);
    ASSERT_EQ(sent.size(), std::size(ROUNDING_CASES));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& c = ROUNDING_CASES[i];
        // Doubled braces stand for single ones in the format string; the two raw strings together
        // form one body.
        EXPECT_EQ(
            sent[i],
            fmt::format(R"({{"session_id": "S1", "status": "Syncing", "progress_percent": {}, )"
                        R"("active_file": "", "speed_mbs": {}}})",
                        c.percent, c.speed))
            << "value " << c.value;
    }
}

TEST_F(SaaSReporterTest, CompletionSpeedIsRoundedAndNeverNegative) {
    server->set_reply(Reply::EmptyBody);
    SaaSReporter reporter(url, "P1");
    reporter.session_complete("S1", 5, "t0", "t1", "t2", 2.675);
    reporter.session_complete("S2", 5, "t0", "t1", "t2", -4.0);
    const auto sent = bodies(COMPLETE);
    ASSERT_EQ(sent.size(), 2u);
    // The closing brace belongs to the searched text: it proves that the number ends after 2.67
    // and that the speed is the last member.
    EXPECT_NE(sent[0].find(R"("average_speed_mbs": 2.67})"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(R"("average_speed_mbs": 0.0})"), std::string::npos) << sent[1];
}

TEST_F(SaaSReporterTest, LongTextsAreCutByCharactersNeverInsideOne) {
    server->set_reply(Reply::EmptyBody);
    SaaSReporter reporter(url, "P1");
    struct Case {
        bool progress;  // else a failure
        std::string given;
        std::string sent;
    };
    // The limits are 512 characters for the active file and 4000 for the error, whatever their
    // length in bytes. "a" followed by 511 times "é" takes 1023 bytes, so a cut at an even byte
    // count would split a letter. In "\xC3(" the first byte lacks its second half and is replaced,
    // while the bracket survives. An empty error gets a standard text, but a single blank is sent
    // as it is.
    const Case cases[] = {
        {true, std::string(600, 'x'), std::string(512, 'x')},
        {true, repeat("日", 600), repeat("日", 512)},
        {true, "a" + repeat("é", 599), "a" + repeat("é", 511)},
        {true, repeat("ü", 512), repeat("ü", 512)},
        {true, "bad\xC3(\xFF.mov", "bad\xEF\xBF\xBD(\xEF\xBF\xBD.mov"},
        {false, "", "Unknown failure"},
        {false, " ", " "},
        {false, repeat("ü", 5000), repeat("ü", 4000)},
        {false, repeat("e", 4000), repeat("e", 4000)},
    };
    // The progress cases have to come before the failures: the first session_fail closes S1, and
    // later progress would no longer be sent.
    for (const auto& c : cases) {
        if (c.progress) {
            reporter.session_progress("S1", "Syncing", 1.0, c.given, 0.0);
        } else {
            reporter.session_fail("S1", c.given);
        }
    }
    const auto progress = server->requests(PROGRESS);
    const auto failures = server->requests(FAIL);
    // The requests are held in two lists, one for each path, so each list has its own position
    // while the cases are walked in the order they were sent.
    std::size_t p = 0;
    std::size_t f = 0;
    for (const auto& c : cases) {
        // at() throws if a request is missing, where plain indexing would read past the end.
        const RecordedRequest& request = c.progress ? progress.at(p++) : failures.at(f++);
        EXPECT_EQ(request.json()[c.progress ? "active_file" : "error"], c.sent)
            << c.given.substr(0, 20);
    }
}

TEST_F(SaaSReporterTest, FileBatchIsNormalisedEntryByEntry) {
    server->set_reply(Reply::EmptyBody);
    SaaSReporter reporter(url, "P1");
    // Actions are trimmed and put in upper case. The entries c, with an unknown action, d, with an
    // empty target, k, with an empty action, and the plain string are dropped, without harm to
    // their neighbours. A size that is missing, null, negative or not a number becomes 0, " 42 "
    // becomes 42 and 3.9 becomes 3.
    const std::vector<FileLogEntry> entries = {
        file_record("a", 10, " copy"),
        {{"action", "Skip"},
         {"file_size", "abc"},
         {"target_path", " /data/KART/b "},
         {"source_path", "/Volumes/KART/b"},
         {"drive_name", "\tKART"}},
        file_record("c", 1, "MOVE"),
        {{"drive_name", "KART"},
         {"source_path", "/Volumes/KART/d"},
         {"target_path", ""},
         {"file_size", 1},
         {"action", "COPY"}},
        file_record("e", -7, "rename_copy"),
        "not a record",
        file_record("f", " 42 ", "COPY"),
        file_record("g", 3.9, "COPY"),
        {{"drive_name", "KART"},
         {"source_path", "/Volumes/KART/h"},
         {"target_path", "/data/KART/h"},
         {"action", "COPY"}},
        file_record("i", nullptr, "COPY"),
        file_record("j", "", "SKIP"),
        file_record("k", 5, ""),
        {{"drive_name", 7}, {"source_path", "/s"}, {"target_path", "/t"}, {"action", "COPY"}},
    };
    // The blanks around the session id are to be removed as well.
    reporter.log_files_batch(" S1 ", entries);

    auto row = [](const char* name, int size, const char* action) {
        return fmt::format(
            R"({{"drive_name": "KART", "source_path": "/Volumes/KART/{0}", "target_path": "/data/KART/{0}", "file_size": {1}, "action": "{2}"}})",
            name, size, action);
    };
    // The members appear in one fixed order, even for b, which was given in reverse. The drive
    // name 7 is sent as text.
    const std::string expected =
        R"({"session_id": "S1", "entries": [)" + row("a", 10, "COPY") + ", " + row("b", 0, "SKIP") +
        ", " + row("e", 0, "RENAME_COPY") + ", " + row("f", 42, "COPY") + ", " +
        row("g", 3, "COPY") + ", " + row("h", 0, "COPY") + ", " + row("i", 0, "COPY") + ", " +
        row("j", 0, "SKIP") + ", " +
        R"({"drive_name": "7", "source_path": "/s", "target_path": "/t", "file_size": 0, "action": "COPY"}]})";
    // One request carries all the entries that are left.
    EXPECT_EQ(bodies(LOG_FILE), std::vector<std::string>{expected});
}

TEST_F(SaaSReporterTest, BatchWithNothingLeftSendsNoRequest) {
    SaaSReporter reporter(url, "P1");
    reporter.log_files_batch("S1", {});
    // Each of these three entries is dropped on its own account, which leaves an empty batch.
    reporter.log_files_batch("S1", {file_record("a", 1, "MOVE"), file_record("b", 1, ""), 42});
    // Here the entry is good, but the session id is blank.
    reporter.log_files_batch(" ", {file_record("a", 1, "COPY")});
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SaaSReporterTest, OnlyTheFourKnownEventsAreSentInLowerCase) {
    server->set_reply(Reply::EmptyBody);
    SaaSReporter reporter(url, "P1");
    // A null second value means that nothing may be sent. Blanks around the name are removed but
    // not one inside it, so "st art" is unknown. The case after "end" also shows that this event
    // does not close the session.
    const std::pair<const char*, const char*> cases[] = {
        {"START", "start"},  {" Detected ", "detected"}, {"end", "end"},
        {"EJECT", "eject"},  {"finished", nullptr},      {"", nullptr},
        {"st art", nullptr},
    };
    for (const auto& [given, sent] : cases) {
        // Each case starts from an empty record, so the comparison sees its own request alone. The
        // reply is set again after the reset.
        server->reset();
        server->set_reply(Reply::EmptyBody);
        reporter.session_notify_event("S1", given, " KART\n");
        if (sent == nullptr) {
            EXPECT_TRUE(server->requests().empty()) << given;
        } else {
            EXPECT_EQ(bodies(NOTIFY_EVENT),
                      std::vector<std::string>{fmt::format(
                          R"({{"session_id": "S1", "event": "{}", "drive_name": "KART"}})", sent)})
                << given;
        }
    }
}

struct StartReplyCase {
    Reply reply;
    std::optional<std::string> id;
    std::string line;  // the line after the debug line; empty: none
    // True where the line goes on with the JSON parser's own wording, of which just the beginning
    // is compared.
    bool line_is_prefix;
};

TEST_F(SaaSReporterTest, StartReplyWithoutUsableIdGivesNoSession) {
    // A number is accepted as an id and turned into text. Replies that are empty, blank or a list
    // give no session and no further log line, whereas unreadable JSON and HTTP errors give a
    // warning, the latter with the start of the reply's body.
    const StartReplyCase cases[] = {
        {Reply::NumericSessionId, "42",
         "[INFO] [saas_client] SaaS session started: 42 (drive=KART)", false},
        {Reply::EmptyBody, std::nullopt, "", false},
        {Reply::Blanks, std::nullopt, "", false},
        {Reply::JsonList, std::nullopt, "", false},
        {Reply::Garbage, std::nullopt,
         "[WARNING] [saas_client] SaaS API unreachable for /api/session/start: "
         "[json.exception.parse_error",
         true},
        {Reply::ServerError, std::nullopt,
         "[WARNING] [saas_client] SaaS API HTTP 500 for /api/session/start: internal server error",
         false},
        {Reply::NotFound, std::nullopt,
         R"([WARNING] [saas_client] SaaS API HTTP 404 for /api/session/start: {"error":"session not found"})",
         false},
    };
    for (const auto& c : cases) {
        server->set_reply(c.reply);
        SaaSReporter reporter(url, "P1");
        // Created for each case, so the lines of earlier cases are not counted.
        const SaasLog log;
        EXPECT_EQ(reporter.session_start("KART", std::nullopt), c.id);
        const auto lines = log.lines();
        SCOPED_TRACE(c.line);
        // The debug line is written before the reply is known and so appears in all cases. The
        // assertion also guards the access to the second line.
        ASSERT_EQ(lines.size(), c.line.empty() ? 1u : 2u);
        EXPECT_EQ(lines[0],
                  "[DEBUG] [saas_client] SaaS session/start drive=KART total_size_bytes=0");
        if (!c.line.empty()) {
            EXPECT_EQ(c.line_is_prefix ? lines[1].substr(0, c.line.size()) : lines[1], c.line);
        }
    }
}

TEST_F(SaaSReporterTest, NotFoundOnProgressClosesTheSessionForProgressFilesAndEvents) {
    SaaSReporter reporter(url, "P1");
    const std::string id = open_session(reporter);
    // Other paths keep their normal replies, so whatever is held back later is held back because
    // of this one 404.
    server->set_reply(PROGRESS, Reply::NotFound);
    const SaasLog log;
    reporter.session_progress(id, "Syncing", 50.0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{fmt::format(
                  R"([WARNING] [saas_client] SaaS API HTTP 404 for )"
                  R"(/api/session/progress (session={}): {{"error":"session not found"}})",
                  id)});

    // Clears the record, so anything found below was sent after the session had been closed.
    server->reset();
    reporter.session_progress(id, "Syncing", 60.0);
    reporter.log_files_batch(id, {file_record("a", 1, "COPY")});
    reporter.session_notify_event(id, "end");
    EXPECT_TRUE(server->requests().empty());

    // The end of a session is still reported after a 404: closing stops progress, files and
    // events, but not the final call.
    reporter.session_complete(id, 1, "t0", "t1", "t2", 1.0);
    reporter.session_fail(id, "late");
    EXPECT_EQ(server->requests(COMPLETE).size(), 1u);
    EXPECT_EQ(server->requests(FAIL).size(), 1u);
}

TEST_F(SaaSReporterTest, CompleteAndFailCloseTheSessionAndANewStartReopensIt) {
    server->set_reply(Reply::NumericSessionId);
    SaaSReporter reporter(url, "P1");
    // Both rounds use the same reporter, so the start of the second round already has to reopen
    // the session that the first one completed.
    for (bool by_fail : {false, true}) {
        server->reset();
        server->set_reply(Reply::NumericSessionId);
        ASSERT_EQ(reporter.session_start("KART", std::nullopt), "42");
        if (by_fail) {
            reporter.session_fail("42", "boom");
        } else {
            reporter.session_complete("42", 1, "t0", "t1", "t2", 1.0);
        }
        reporter.session_progress("42");
        reporter.log_files_batch("42", {file_record("a", 1, "COPY")});
        reporter.session_notify_event("42", "eject");
        EXPECT_TRUE(server->requests(PROGRESS).empty());
        EXPECT_TRUE(server->requests(LOG_FILE).empty());
        EXPECT_TRUE(server->requests(NOTIFY_EVENT).empty());
    }
    // The server hands out 42 again: it is a live session once more.
    ASSERT_EQ(reporter.session_start("KART", std::nullopt), "42");
    // With the id reopened, progress must reach the server; the check of the request count proves
    // it.
    reporter.session_progress("42");
    EXPECT_EQ(server->requests(PROGRESS).size(), 1u);
}

TEST_F(SaaSReporterTest, FailIsClosedBeforeItsSendAndCompleteEvenWhenTheSendFails) {
    SaaSReporter reporter(url, "P1");
    // Both final calls are answered with HTTP 500, and the sessions must count as closed all the
    // same.
    server->set_reply(Reply::ServerError);
    reporter.session_complete("S1", 1, "t0", "t1", "t2", 1.0);
    reporter.session_fail("S2", "boom");
    // Uses a reply that would let progress through, so an empty record can be put down to the
    // closed sessions.
    server->set_reply(Reply::EmptyBody);
    reporter.session_progress("S1");
    reporter.session_progress("S2");
    EXPECT_TRUE(server->requests(PROGRESS).empty());
}

TEST_F(SaaSReporterTest, BlankSessionIdSendsNothing) {
    SaaSReporter reporter(url, "P1");
    // A line feed and a tab count as blank too. The final calls are included, although they ignore
    // whether a session is closed.
    for (const char* id : {"", "  ", "\n\t"}) {
        reporter.session_progress(id);
        reporter.log_files_batch(id, {file_record("a", 1, "COPY")});
        reporter.session_notify_event(id, "start");
        reporter.session_complete(id, 1, "t0", "t1", "t2", 1.0);
        reporter.session_fail(id, "boom");
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SaaSReporterTest, ReporterWithoutServerOrProjectSendsAndLogsNothing) {
    // Either part missing is enough to switch the reporter off. "///" belongs here because nothing
    // is left of it once its slashes are removed.
    const std::pair<std::string, std::string> cases[] = {
        {"", "P1"}, {"  ", "P1"}, {"///", "P1"}, {url, ""}, {url, " \t "}};
    for (const auto& [base, license] : cases) {
        SaaSReporter reporter(base, license);
        EXPECT_FALSE(reporter.enabled());
        const SaasLog log;
        EXPECT_EQ(reporter.session_start("KART", std::nullopt), std::nullopt);
        reporter.session_progress("S1");
        reporter.log_files_batch("S1", {file_record("a", 1, "COPY")});
        reporter.session_notify_event("S1", "start");
        reporter.session_complete("S1", 1, "t0", "t1", "t2", 1.0);
        reporter.session_fail("S1", "boom");
        // Not even the debug line that session_start otherwise writes first may appear.
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SaaSReporterTest, BaseUrlLosesBlanksAndEveryTrailingSlash) {
    // The blanks have to go before the slashes, or the slashes would not be at the end yet.
    SaaSReporter reporter(" " + url + "/// \n", " P1 ");
    EXPECT_EQ(reporter.base_url(), url);
    EXPECT_EQ(reporter.license_id(), "P1");
    EXPECT_EQ(reporter.timeout_sec(), DEFAULT_TIMEOUT_SEC);
    EXPECT_TRUE(reporter.session_start("KART", std::nullopt));
    ASSERT_EQ(server->requests().size(), 1u);
    // The exact path shows that joining the address and the path leaves no doubled slash.
    EXPECT_EQ(server->requests()[0].path, START);
    EXPECT_EQ(server->requests()[0].json()["license_id"], "P1");
}

TEST_F(SaaSReporterTest, ReporterFromConfiguration) {
    struct Case {
        const char* name;
        ordered_json config;
        std::string base_url;
        std::string license_id;
        std::vector<std::string> lines;
    };
    const std::string warning =
        "[WARNING] [saas_client] license_id missing in .vesk profile; using profile id "
        "'night-shoot' for SaaS reporting.";
    // An empty or missing URL means the central endpoint, but one made of blanks becomes empty and
    // leaves the reporter switched off. The profile id stands in for a missing or empty project id
    // and causes the warning; when neither is there, no warning is given. These reporters are only
    // built, so the central endpoint is not contacted.
    const Case cases[] = {
        {"both given",
         {{"license_id", " P1 "}, {"saas_api_url", url + "//"}, {"_profile_id", "night-shoot"}},
         url,
         "P1",
         {}},
        {"profile id stands in",
         {{"license_id", ""}, {"saas_api_url", url}, {"_profile_id", " night-shoot "}},
         url,
         "night-shoot",
         {warning}},
        {"profile id stands in for a missing member",
         {{"saas_api_url", url}, {"_profile_id", "night-shoot"}},
         url,
         "night-shoot",
         {warning}},
        {"neither identifier", {{"license_id", " "}, {"saas_api_url", url}}, url, "", {}},
        {"blank url stays blank", {{"license_id", "P1"}, {"saas_api_url", "   "}}, "", "P1", {}},
        {"numeric project id", {{"license_id", 42}, {"saas_api_url", url}}, url, "42", {}},
        {"empty url means the central endpoint",
         {{"license_id", "P1"}, {"saas_api_url", ""}},
         central_saas_api_url(),
         "P1",
         {}},
        {"no url means the central endpoint",
         {{"license_id", "P1"}},
         central_saas_api_url(),
         "P1",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the reporter is built, because the warning is written during the
        // building.
        const SaasLog log;
        const SaaSReporter reporter =
            build_reporter_from_config(runtime_config_from_record(c.config));
        EXPECT_EQ(reporter.base_url(), c.base_url);
        EXPECT_EQ(reporter.license_id(), c.license_id);
        EXPECT_EQ(reporter.timeout_sec(), DEFAULT_TIMEOUT_SEC);
        EXPECT_EQ(reporter.enabled(), !c.base_url.empty() && !c.license_id.empty());
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST_F(SaaSReporterTest, StalledServerIsGivenUpAfterTheTimeout) {
    server->set_reply(Reply::Stall);
    // A timeout of one second keeps the test short; the bound of 8 s below leaves room for a slow
    // machine.
    SaaSReporter reporter(url, "P1", 1);
    const SaasLog log;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(reporter.session_start("KART", std::nullopt), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    const auto lines = log.lines();
    // First the debug line of the start, then the warning about the timeout.
    ASSERT_EQ(lines.size(), 2u);
    const std::string prefix =
        "[WARNING] [saas_client] SaaS API unreachable for /api/session/start: ";
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_NE(lines[1].find("timed out"), std::string::npos) << lines[1];
    server->set_reply(Reply::Normal);
}

TEST_F(SaaSReporterTest, UnusableServerAddressesAreLoggedAsUnreachable) {
    // A double is started to obtain a port and destroyed at the end of the block, after which it
    // no longer listens there.
    int closed_port = 0;
    {
        ReportingDouble gone;
        closed_port = gone.port();
    }
    // The second address uses the port of the running server, so its scheme alone is at fault, and
    // the server can show that no request arrived.
    const std::string addresses[] = {fmt::format("http://127.0.0.1:{}", closed_port),
                                     fmt::format("ftp://127.0.0.1:{}", server->port())};
    for (const auto& address : addresses) {
        SaaSReporter reporter(address, "P1");
        const SaasLog log;
        reporter.session_progress("S1");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << address;
        const std::string prefix =
            "[WARNING] [saas_client] SaaS API unreachable for /api/session/progress: ";
        EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
        // The reason that follows depends on the system, so it is only required to be there.
        EXPECT_GT(lines[0].size(), prefix.size());
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(SaaSReporterTest, ConcurrentProgressReportsAgreeOnAClosedSession) {
    // Any progress report closes its session here, whichever thread sends it.
    server->set_reply(PROGRESS, Reply::NotFound);
    SaaSReporter reporter(url, "P1");
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Six threads report on the same ten sessions through one reporter. Several may send for a
        // session before its first 404 is back, so the number of requests in this phase is not
        // checked. The thread number is copied, since the loop changes it while threads run.
        threads.emplace_back([&reporter, t] {
            for (int i = 0; i < 10; ++i) {
                reporter.session_progress(fmt::format("S{}", i), "Syncing", t * 10.0 + i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Forgets the requests of the first phase; after it, each of the ten sessions must be held
    // back by the reporter itself.
    server->reset();
    for (int i = 0; i < 10; ++i) {
        reporter.session_progress(fmt::format("S{}", i));
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST(UtcTimestamp, WholeSecondsInUtcWithOffset) {
    using namespace std::chrono;
    // Fractions of a second are cut off, not rounded: 999 ms after 07:08:09 is still 07:08:09, and
    // half a second before midnight stays in 1999.
    const std::pair<sys_time<milliseconds>, const char*> cases[] = {
        {sys_days{2024y / March / 5} + 7h + 8min + 9s + 999ms, "2024-03-05T07:08:09+00:00"},
        {sys_days{1999y / December / 31} + 23h + 59min + 59s + 500ms, "1999-12-31T23:59:59+00:00"},
        {sys_days{2024y / February / 29} + 0s, "2024-02-29T00:00:00+00:00"},
    };
    for (const auto& [when, text] : cases) {
        // The clock's own resolution differs between standard libraries, hence the cast.
        EXPECT_EQ(utc_iso(time_point_cast<system_clock::duration>(when)), text);
    }
    // The second may change between the calls, so the time just before and the time just after are
    // both accepted.
    const auto before = floor<seconds>(system_clock::now());
    const std::string now = utc_now_iso();
    const auto after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(now == utc_iso(before) || now == utc_iso(after)) << now;
}

// The reporting double as the demo runs it: its own process, a log file,
// the portal page.
class ReportingDoubleProgram : public ::testing::Test {
protected:
    // Starts the program and returns the first line it prints.
    std::string start(const std::vector<std::string>& args) {
        // The child writes its output into out[1] and this process reads it from out[0].
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Makes the write end the child's standard output, then closes the read end, which the
        // child has no use for.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = test::built_program("tavrel-reporting-double").string();
        // posix_spawn wants pointers to non-const text, the program first and a null pointer last.
        // They point into path and args, which outlive the call.
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&_pid, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Needed to avoid a hang: while this process held a write end itself, the read below would
        // never see the end of the output if the program ended without printing a line.
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // Reading byte by byte stops right at the line feed, so there is no need to wait for the
        // program to end.
        close(out[0]);
        return line;
    }

    // Ends the program with SIGTERM and gives its exit status.
    int stop() {
        // Lets TearDown call this again after a test has already done so. It also keeps kill from
        // being given 0 or a negative number, which would address whole groups of processes.
        if (_pid <= 0) return -1;
        kill(_pid, SIGTERM);
        int status = 0;
        // Waits for the child, so that no ended process is left behind and its log file is
        // complete.
        waitpid(_pid, &status, 0);
        _pid = 0;
        // A death by signal is told apart by adding 128, so SIGTERM without a handler would give
        // 143 and not 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Ends the program even when a failed assertion leaves the test early.
    void TearDown() override { stop(); }

    // 0 while no program is running.
    pid_t _pid = 0;
    TempDir dir{"tavrel-reporting-double"};
};

TEST_F(ReportingDoubleProgram, LogsEveryRequestAndShowsTheProjectOnItsPortal) {
    const fs::path log_file = dir / "requests.jsonl";
    // Port 0 lets the system choose a free one; the banner is the way to learn which.
    const std::string banner = start({"--port", "0", "--log", log_file.string()});
    const std::string intro = "Reporting double listening on http://127.0.0.1:";
    ASSERT_EQ(banner.substr(0, intro.size()), intro);
    const int port = std::stoi(banner.substr(intro.size()));
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    // Comparing the whole line again makes sure that nothing follows the port number.
    ASSERT_EQ(banner, "Reporting double listening on " + base);

    // The project id holds a letter outside ASCII, a blank and a slash, which all have to survive
    // the trip through the portal's query.
    SaaSReporter reporter(base, "proj ü/1");
    const auto id = reporter.session_start("KART <A>", std::nullopt, 2048);
    ASSERT_TRUE(id);
    reporter.session_progress(*id, "Syncing", 40.0, "DCIM/A.MOV", 3.0);
    reporter.log_files_batch(*id, {file_record("A.MOV", 2048, "COPY")});
    reporter.session_notify_event(*id, "detected", "KART <A>");
    reporter.session_complete(*id, 2048, "t0", "t1", "t2", 3.0);
    // A second project on the same server, whose card must not turn up on the first one's page.
    SaaSReporter other(base, "other-project");
    const auto other_id = other.session_start("HIDDEN_CARD", std::nullopt);
    ASSERT_TRUE(other_id);
    EXPECT_NE(*other_id, *id);
    other.session_fail(*other_id, "");

    // The project id in its query form: the blank as "+", "ü" as its two UTF-8 bytes %C3%BC and
    // the slash as %2F.
    const auto page = test::http_get("127.0.0.1", port, "/portal?token=proj+%C3%BC%2F1");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
    // The angle brackets of the drive name have to arrive escaped, or the browser would take them
    // for a tag.
    for (const char* shown :
         {"KART &lt;A&gt;", "Completed", "/Volumes/KART/A.MOV", "detected", "proj ü/1"}) {
        EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
    }
    EXPECT_EQ(page.body.find("HIDDEN_CARD"), std::string::npos);
    // The program ends normally on SIGTERM. Stopping it here also means that the log is finished
    // before it is read.
    EXPECT_EQ(stop(), 0);

    const auto lines = test::read_lines(log_file);
    // The calls above in their order, with the visit to the portal last and the only GET among
    // them.
    const char* paths[] = {START,    PROGRESS, LOG_FILE, NOTIFY_EVENT,
                           COMPLETE, START,    FAIL,     "/portal"};
    ASSERT_EQ(lines.size(), std::size(paths));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto record = ordered_json::parse(lines[i]);
        EXPECT_EQ(record["path"], paths[i]);
        EXPECT_EQ(record["method"], i + 1 == lines.size() ? "GET" : "POST");
    }
    EXPECT_EQ(
        ordered_json::parse(ordered_json::parse(lines[6])["body"].get<std::string>())["error"],
        "Unknown failure");
    EXPECT_EQ(ordered_json::parse(lines[0])["headers"]["Content-Type"], "application/json");
}

TEST_F(ReportingDoubleProgram, RefusesBadArguments) {
    // No port at all, a port that is not a number, one above 65535, and an option without its
    // value. The first list spells out its type because the loop deduces the type of the others
    // from it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--port", "abc"}, {"--port", "70000"}, {"--log"}}) {
        const auto result =
            test::run_program(test::built_program("tavrel-reporting-double").string(), args);
        // Each refusal gives exit code 2 with the usage on the error stream, and leaves the
        // standard output empty for callers that read the banner there.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.err,
                  "usage: tavrel-reporting-double --port N [--host ADDRESS] [--log FILE]\n");
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
