// tavrel-cli's configuration commands, run as the real program with its
// home and application folders in temporary directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/config_manager.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavrel;
using tavrel::test::built_program;
using tavrel::test::permission_bits;
using tavrel::test::ProgramResult;
using tavrel::test::read_file;
using tavrel::test::run_program;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::write_file;

namespace {

constexpr const char* KEY = "Test-Key-For-Profiles-025";

class Cli : public ::testing::Test {
protected:
    TempDir home{"tavrel-home"};
    TempDir app{"tavrel-app"};
    TempDir files{"tavrel-files"};
    // The same key in this process, to make and read files for the program.
    ScopedEnv key_env{PROFILE_KEY_ENV, KEY};

    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", home.path().string()},
                {APP_DIR_ENV, app.path().string()},
                {PROFILE_KEY_ENV, KEY},
                {"XDG_DATA_HOME", std::nullopt}};
    }

    ProgramResult cli(std::vector<std::string> args, std::string input = "") {
        return run_program(built_program("tavrel-cli"), args, environment(), input);
    }

    fs::path issued(const std::string& name, const std::string& url = "https://r.example") {
        fs::path path = files / (name + ".vesk");
        export_profile(json{{"license_id", "LIC-1"},
                            {"profile_name", name},
                            {"remote_ip", "10.0.0.5"},
                            {"ssh_username", "dit"},
                            {"ssh_password", "pw-of-" + name},
                            {"saas_api_url", url}},
                       path);
        return path;
    }
};

void expect_result(const ProgramResult& result, int code, const std::string& out,
                   const std::string& err) {
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
}

TEST_F(Cli, ImportListUseAndRemove) {
    expect_result(cli({"profile", "import", issued("Studio B").string()}), 0, "studio_b\n", "");
    expect_result(cli({"profile", "import", issued("alpha").string()}), 0, "alpha\n", "");
    expect_result(cli({"profile", "list"}), 0, "alpha\talpha\nstudio_b\tStudio B\n", "");
    expect_result(cli({"profile", "active"}), 0, "alpha\n", "");

    expect_result(cli({"profile", "use", "studio_b"}), 0, "", "");
    expect_result(cli({"profile", "active"}), 0, "studio_b\n", "");

    expect_result(cli({"profile", "remove", "studio_b"}), 0, "", "");
    expect_result(cli({"profile", "list"}), 0, "alpha\talpha\n", "");
    expect_result(cli({"profile", "active"}), 0, "alpha\n", "");
    EXPECT_FALSE(fs::exists(app / "profiles" / "studio_b.vesk"));
}

TEST_F(Cli, OperatorErrorsGoToStandardErrorWithStatusOne) {
    expect_result(cli({"profile", "active"}), 1, "", "No active project profile selected.\n");
    expect_result(cli({"profile", "use", "ghost"}), 1, "", "Profile 'ghost' is not installed.\n");
    expect_result(cli({"profile", "remove", "ghost"}), 1, "",
                  "Profile 'ghost' is not installed.\n");
    expect_result(cli({"config"}), 1, "", "No active project profile selected.\n");

    write_file(files / "junk.vesk", "not a profile\n");
    ProgramResult junk = cli({"profile", "import", (files / "junk.vesk").string()});
    EXPECT_EQ(junk.exit_code, 1);
    EXPECT_TRUE(junk.err.starts_with("Invalid profile file: ")) << junk.err;
    EXPECT_EQ(junk.out, "");
}

TEST_F(Cli, WrongArgumentsAreUsageErrors) {
    const std::vector<std::string> cases[] = {
        {},
        {"bogus"},
        {"profile"},
        {"profile", "rename"},
        {"profile", "import"},
        {"profile", "list", "extra"},
        {"profile", "use", "a", "b"},
        {"profile", "list", "--verbose"},
        {"folder", "a", "b"},
        {"profile", "export", "out", "--name", "N", "--host", "H", "--user", "U", "--url", "u"},
        {"profile", "export", "out", "--name", "N", "--host", "H", "--user", "U", "--url", "u",
         "--password", "pw"},
        {"profile", "export", "out", "--name"},
    };
    for (const auto& args : cases) {
        ProgramResult result = cli(args);
        std::string shown = args.empty() ? "<none>" : fmt::format("{}", fmt::join(args, " "));
        EXPECT_EQ(result.exit_code, 2) << shown;
        EXPECT_TRUE(result.err.starts_with("tavrel-cli: ")) << shown << ": " << result.err;
        EXPECT_NE(result.err.find("usage:"), std::string::npos) << shown;
        EXPECT_EQ(result.out, "") << shown;
    }
    EXPECT_FALSE(fs::exists(app / "app_state.json"));
}

TEST_F(Cli, HelpListsEveryCommand) {
    ProgramResult help = cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* line :
         {"tavrel-cli profile import FILE", "tavrel-cli folder [PATH]", "tavrel-cli config"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
}

TEST_F(Cli, ExportReadsThePasswordFromStandardInput) {
    const fs::path out = files / "issued" / "studio";
    ProgramResult result = cli({"profile", "export", out.string(), "--name", "Studio A", "--host",
                                " 10.0.0.9 ", "--user", "dit", "--license", "LIC-9", "--interval",
                                "12", "--url", "https://r.example/", "--password-stdin"},
                               "  pass word \r\nsecond line ignored\n");
    expect_result(result, 0, out.string() + ".vesk\n", "");

    EXPECT_EQ(import_profile_file(out.string() + ".vesk").dump(),
              json({{"license_id", "LIC-9"},
                    {"profile_name", "Studio A"},
                    {"remote_ip", "10.0.0.9"},
                    {"ssh_username", "dit"},
                    {"ssh_password", "pass word"},
                    {"check_interval_mins", 12},
                    {"saas_api_url", "https://r.example"}})
                  .dump());
    EXPECT_EQ(permission_bits(out.string() + ".vesk"), 0600u);
}

TEST_F(Cli, ExportRefusesAnIncompleteProfile) {
    const std::vector<std::string> base = {
        "profile", "export",   (files / "p").string(), "--name", "N", "--host", "H", "--user", "U",
        "--url",   "http://r", "--password-stdin"};
    expect_result(cli(base, ""), 1, "", "'ssh_password' is required.\n");

    std::vector<std::string> bad_interval = base;
    bad_interval.insert(bad_interval.end(), {"--interval", "often"});
    expect_result(cli(bad_interval, "pw\n"), 1, "",
                  "'check_interval_mins' must be a positive integer.\n");

    std::vector<std::string> zero_interval = base;
    zero_interval.insert(zero_interval.end(), {"--interval", "0"});
    expect_result(cli(zero_interval, "pw\n"), 1, "", "'check_interval_mins' must be at least 1.\n");
    EXPECT_TRUE(fs::is_empty(files.path()));
}

TEST_F(Cli, FolderIsShownAndStoredTrimmed) {
    expect_result(cli({"folder"}), 0, "", "");
    expect_result(cli({"folder", "  /data/footage  "}), 0, "", "");
    expect_result(cli({"folder"}), 0, "/data/footage\n", "");
}

TEST_F(Cli, ConfigShowsTheRecordWithoutPasswordThenTheMessages) {
    cli({"profile", "import", issued("Studio A", "https://r.example///").string()});
    ProgramResult missing_folder = cli({"config"});
    EXPECT_EQ(missing_folder.exit_code, 1);
    EXPECT_EQ(missing_folder.err, "'local_target_folder' is required.\n");

    cli({"folder", (files / "footage").string()});
    ProgramResult ok = cli({"config"});
    expect_result(ok, 0,
                  json({{"license_id", "LIC-1"},
                        {"profile_name", "Studio A"},
                        {"remote_ip", "10.0.0.5"},
                        {"ssh_username", "dit"},
                        {"check_interval_mins", 5},
                        {"saas_api_url", "https://r.example"},
                        {"local_target_folder", (files / "footage").string()},
                        {"_profile_id", "studio_a"}})
                          .dump(2) +
                      "\n",
                  "");
    EXPECT_EQ(ok.out.find("pw-of-"), std::string::npos);

    cli({"folder", (files / "a" / "b").string()});
    ProgramResult bad_folder = cli({"config"});
    EXPECT_EQ(bad_folder.exit_code, 1);
    EXPECT_EQ(bad_folder.err, "Cannot create local target folder '" + (files / "a" / "b").string() +
                                  "': intermediate folder '" + (files / "a").string() +
                                  "' does not exist.\n");
}

TEST_F(Cli, UnusableScrambleKeyStopsEveryCommand) {
    auto env = environment();
    env[PROFILE_KEY_ENV] = "too-short";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"profile", "list"}, std::vector<std::string>{"folder"}}) {
        expect_result(
            run_program(built_program("tavrel-cli"), args, env), 1, "",
            "The profile scramble key from TAVREL_PROFILE_KEY must be exactly 25 printable "
            "ASCII characters, not 9 bytes.\n");
    }
}

TEST_F(Cli, ConfigurationCommandsLeaveTheDesktopAlone) {
    cli({"profile", "import", issued("Studio A").string()});
    cli({"profile", "list"});
    EXPECT_FALSE(fs::exists(home / "Desktop"));
}

// An installed copy of the program, run without TAVREL_APP_DIR.
class InstalledCli : public Cli {
protected:
    void SetUp() override {
        fs::copy_file(built_program("tavrel-cli"), install / "tavrel-cli");
        env = environment();
        env[APP_DIR_ENV] = std::nullopt;
    }

    TempDir install{"tavrel-install"};
    tavrel::test::EnvChanges env;
};

// An installed program in a read-only folder keeps its state in the
// per-user data folder. The program folder is made read-only with a
// read-only bind mount in a private mount namespace, which even root
// cannot write through.
TEST_F(InstalledCli, ReadOnlyProgramFolderUsesPerUserDataFolder) {
    const std::string script =
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
        "touch \"$0/probe\" 2>/dev/null && exit 97; exec \"$0/tavrel-cli\" \"$@\"";
    std::vector<std::string> args = {"--mount"};
    if (::geteuid() != 0) args.push_back("--map-root-user");
    args.insert(args.end(), {"sh", "-c", script, install.path().string(), "profile", "import",
                             issued("Studio A").string()});
    ProgramResult result = run_program("unshare", args, env);
    if (result.exit_code != 0 && result.err.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << result.err;
    }
    ASSERT_NE(result.exit_code, 97) << "the bind mount was not read-only";
    expect_result(result, 0, "studio_a\n", "");
    const fs::path data = home / ".local" / "share" / "Tavrel";
    EXPECT_TRUE(fs::is_regular_file(data / "app_state.json"));
    EXPECT_TRUE(fs::is_regular_file(data / "profiles" / "studio_a.vesk"));
    EXPECT_FALSE(fs::exists(install / "app_state.json"));
}

TEST_F(InstalledCli, WritableProgramFolderHoldsTheStateOfAPortableInstall) {
    ProgramResult result = run_program((install / "tavrel-cli").string(),
                                       {"profile", "import", issued("Studio A").string()}, env);
    expect_result(result, 0, "studio_a\n", "");
    EXPECT_TRUE(fs::is_regular_file(install / "app_state.json"));
    EXPECT_TRUE(fs::is_regular_file(install / "profiles" / "studio_a.vesk"));
}

}  // namespace
