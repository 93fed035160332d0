// --version and --help of both programs, run as built: they answer on
// standard output and exit 0 without a window, a display or any state.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/config_manager.hpp"
#include "core/platform/platform.hpp"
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

// The output as a POSIX system gives it: the console's text mode on
// Windows ends each line with CR LF.
ProgramResult with_unix_line_ends(ProgramResult result) {
    if (tavrel::platform::current_platform() != tavrel::platform::Platform::Windows) return result;
    for (std::string* text : {&result.out, &result.err}) {
        for (auto at = text->find("\r\n"); at != std::string::npos; at = text->find("\r\n", at))
            text->erase(at, 1);
    }
    return result;
}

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
        return with_unix_line_ends(run_program(path.string(), {option}, environment()));
    }

    // Nothing written: neither state nor a diagnostics log.
    void expect_nothing_written() {
        EXPECT_TRUE(fs::is_empty(app.path()));
        EXPECT_TRUE(fs::is_empty(home.path()));
    }
};

// The commit part of a version line: "" for "Tavrel <version>\n", the commit
// for "Tavrel <version> (commit <commit>)\n", nullopt for anything else.
std::optional<std::string> commit_of_version_line(const std::string& line) {
    const std::string plain = "Tavrel " + std::string(tavrel::TAVREL_VERSION);
    if (line == plain + "\n") return "";
    const std::string prefix = plain + " (commit ";
    if (!line.starts_with(prefix) || !line.ends_with(")\n")) return std::nullopt;
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

// A commit is an abbreviated hash, "-dirty" when the tree had changes.
bool looks_like_a_commit(const std::string& commit) {
    const std::string hash =
        commit.ends_with("-dirty") ? commit.substr(0, commit.size() - 6) : commit;
    return hash.size() >= 12 && hash.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ProgramInfo, BothProgramsPrintTheVersion) {
    for (const char* program : {"tavrel-cli", "tavrel"}) {
        SCOPED_TRACE(program);
        if (!fs::exists(built_program(program))) GTEST_SKIP() << program << " was not built";
        ProgramResult result = run(program, "--version");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto commit = commit_of_version_line(result.out);
        ASSERT_TRUE(commit) << result.out;
        // Built from the same tree as this test: a commit in both or neither.
        EXPECT_EQ(commit->empty(), tavrel::TAVREL_GIT_COMMIT.empty()) << result.out;
        if (!commit->empty()) {
            EXPECT_TRUE(looks_like_a_commit(*commit)) << *commit;
        }
    }
    expect_nothing_written();
}

// The commit in the version is one of the checkout's, when the sources are one.
TEST_F(ProgramInfo, VersionNamesACommitOfTheCheckout) {
    const char* source_dir = std::getenv("TAVREL_SOURCE_DIR");
    ASSERT_NE(source_dir, nullptr);
    if (tavrel::test::running_under_wine())
        GTEST_SKIP() << "Wine starts Windows programs only, and this checkout's git is not one";
    ProgramResult head = run_program("git", {"-C", source_dir, "rev-parse", "HEAD"});
    if (head.exit_code != 0) GTEST_SKIP() << "the sources are not a git checkout: " << head.err;
    const auto commit = commit_of_version_line(run("tavrel-cli", "--version").out);
    ASSERT_TRUE(commit && looks_like_a_commit(*commit));
    const std::string hash = commit->substr(0, commit->find('-'));
    ProgramResult known =
        run_program("git", {"-C", source_dir, "cat-file", "-e", hash + "^{commit}"});
    EXPECT_EQ(known.exit_code, 0) << hash << ": " << known.err;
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
    ProgramResult result =
        with_unix_line_ends(run_program(built_program("tavrel").string(), {"--sync-now"}, env));
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.err.starts_with("tavrel: unknown argument '--sync-now'\n")) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
