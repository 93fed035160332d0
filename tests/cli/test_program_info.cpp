// --version and --help of both programs, run as built: they answer on
// standard output and exit 0 without a window, a display or any state.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/config_manager.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"
#include "tavrel/version.hpp"

namespace fs = std::filesystem;
using tavrel::test::built_program;
using tavrel::test::EnvChanges;
using tavrel::test::ProgramResult;
using tavrel::test::run_program;
using tavrel::test::TempDir;

namespace {

class ProgramInfo : public ::testing::Test {
protected:
    TempDir home{"tavrel-home"};
    TempDir app{"tavrel-app"};
    TempDir runtime{"tavrel-runtime"};

    // No display of any kind: a program that tried to open its window
    // would fail.
    EnvChanges environment() const {
        return {{"HOME", home.path().string()},    {tavrel::APP_DIR_ENV, app.path().string()},
                {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt},
                {"QT_QPA_PLATFORM", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path().string()}};
    }

    ProgramResult run(const std::string& program, const std::string& option) {
        const fs::path path = built_program(program);
        if (!fs::exists(path)) return {};
        return run_program(path.string(), {option}, environment());
    }

    // Nothing written: neither state nor a diagnostics log.
    void expect_nothing_written() {
        EXPECT_TRUE(fs::is_empty(app.path()));
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
};

std::string expected_version_line() {
    std::string line = "Tavrel " + std::string(tavrel::TAVREL_VERSION);
    if (!tavrel::TAVREL_GIT_COMMIT.empty()) {
        line += " (commit " + std::string(tavrel::TAVREL_GIT_COMMIT) + ")";
    }
    return line + "\n";
}

TEST_F(ProgramInfo, BothProgramsPrintTheVersion) {
    for (const char* program : {"tavrel-cli", "tavrel"}) {
        SCOPED_TRACE(program);
        if (!fs::exists(built_program(program))) GTEST_SKIP() << program << " was not built";
        ProgramResult result = run(program, "--version");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, expected_version_line());
        EXPECT_EQ(result.err, "");
    }
    expect_nothing_written();
}

// The commit in the version is the checkout's, when the sources are one.
TEST_F(ProgramInfo, VersionNamesTheCommitOfTheCheckout) {
    const char* source_dir = std::getenv("TAVREL_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    ProgramResult head = run_program("git", {"-C", source_dir, "rev-parse", "HEAD"});
    if (head.exit_code != 0) GTEST_SKIP() << "the sources are not a git checkout: " << head.err;
    std::string commit(tavrel::TAVREL_GIT_COMMIT);
    if (commit.ends_with("-dirty")) commit.resize(commit.size() - 6);
    ASSERT_GE(commit.size(), 12u);
    EXPECT_TRUE(head.out.starts_with(commit)) << head.out << " vs " << commit;
}

TEST_F(ProgramInfo, BothProgramsExplainThemselves) {
    const struct {
        const char* program;
        const char* option;
        std::vector<std::string> lines;
    } cases[] = {
        {"tavrel-cli",
         "--help",
         {"tavrel-cli profile import FILE\n"
          "      install a .vesk profile file and make it active; prints its id\n",
          "tavrel-cli folder [PATH]\n", "tavrel-cli sync [--once]\n", "tavrel-cli --version\n"}},
        {"tavrel-cli", "-h", {"tavrel-cli scan\n"}},
        {"tavrel", "--help", {"usage: tavrel [--version] [--help]\n", "tavrel-cli --help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.option);
        if (!fs::exists(built_program(c.program))) GTEST_SKIP() << c.program << " was not built";
        ProgramResult result = run(c.program, c.option);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const std::string& line : c.lines) {
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin:\n" << result.out;
        }
    }
    expect_nothing_written();
}

TEST_F(ProgramInfo, WindowProgramRefusesArgumentsItDoesNotKnow) {
    if (!fs::exists(built_program("tavrel"))) GTEST_SKIP() << "tavrel was not built";
    EnvChanges env = environment();
    env["QT_QPA_PLATFORM"] = "offscreen";
    ProgramResult result = run_program(built_program("tavrel").string(), {"--sync-now"}, env);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("tavrel: unknown argument '--sync-now'\n")) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
