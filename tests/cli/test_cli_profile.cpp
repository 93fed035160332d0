// tavrel-cli's configuration commands, run as the real program with its
// home and application folders in temporary directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/config_manager.hpp"
#include "support/exfat_drive.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace tavrel;
using tavrel::test::built_program;
using tavrel::test::ExfatDrive;
using tavrel::test::permission_bits;
using tavrel::test::ProgramResult;
using tavrel::test::read_file;
using tavrel::test::run_program;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;
using tavrel::test::write_file;

namespace {

// The length matters: the program accepts a profile key of exactly 25 printable ASCII characters
// and this one has 25. With a shorter or longer one each command would stop with the key error, as
// the test with a 9-byte key shows.
constexpr const char* KEY = "Test-Key-For-Profiles-025";

// Each test gets fresh temporary folders, and each call of cli() is a new process, so whatever one
// command leaves for the next passes through files under `app`. That makes the order of calls
// inside a test significant, while separate tests share nothing.
class Cli : public ::testing::Test {
protected:
    TempDir home{"tavrel-home"};
    TempDir app{"tavrel-app"};
    TempDir files{"tavrel-files"};
    // The same key in this process, to make and read files for the program.
    ScopedEnv key_env{PROFILE_KEY_ENV, KEY};

    // A name mapped to nullopt is removed from the child's environment rather than set.
    // XDG_DATA_HOME has to go because a value inherited from the developer's session could move
    // the per-user data folder out of the temporary home, where user_data() expects it.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {{"HOME", home.path().string()},
                {APP_DIR_ENV, app.path().string()},
                {PROFILE_KEY_ENV, KEY},
                {"XDG_DATA_HOME", std::nullopt}};
    }

    // Runs the program to its end and hands `input` to its standard input. In the shown tests only
    // the password of `profile export` comes in this way, so the default is no input.
    ProgramResult cli(std::vector<std::string> args, std::string input = "") {
        return run_program(built_program("tavrel-cli"), args, environment(), input);
    }

    // Writes the profile from this process, not through the program, so import tests do not depend
    // on the export command. It is encoded with the key that key_env has set, the same one
    // environment() gives the child. The installed ID is derived from `name`: "Studio B" becomes
    // studio_b. No check_interval_mins is written, so readers see the default, and the password's
    // fixed prefix lets a test search output for a leak.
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

// Compares both streams whole, so an unexpected warning or an extra newline fails as well. The
// checks are non-fatal: a wrong exit code still lets the error text be printed, which usually
// explains it.
void expect_result(const ProgramResult& result, int code, const std::string& out,
                   const std::string& err) {
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, err);
}

// Runs `command` while `folder` is a read-only bind mount in a private mount
// namespace, which even root cannot write through (as on a read-only
// medium). Nothing when this machine offers no such namespace.
std::optional<ProgramResult> run_with_read_only_folder(const fs::path& folder,
                                                       std::vector<std::string> command,
                                                       const tavrel::test::EnvChanges& env) {
    // Inside `sh -c`, $0 is the folder and "$@" the command. The folder is first bound onto itself
    // because only a mount point can be remounted read-only. The touch is expected to fail, and
    // its message is discarded to keep standard error clean for exact comparison; if it succeeds,
    // the script exits with 97 without running the command. If a mount fails, the chain falls
    // through to exec and the command does run, on a writable folder; the caller recognises that
    // by mount's message.
    const std::string script =
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
        "touch \"$0/probe\" 2>/dev/null && exit 97; exec \"$@\"";
    std::vector<std::string> args = {"--mount"};
    // Mounting needs root's rights. An ordinary user gets them by being mapped to root in a new
    // user namespace; a process that is already root needs no mapping.
    if (::geteuid() != 0) args.push_back("--map-root-user");
    args.insert(args.end(), {"sh", "-c", script, folder.string()});
    args.insert(args.end(), command.begin(), command.end());
    ProgramResult result = run_program("unshare", args, env);
    // Both tools start their messages with their own name, which tells a machine without such
    // namespaces from a failure of the tested command. The result is then dropped whole, whatever
    // the command did, and callers skip their test.
    if (result.err.starts_with("unshare:") || result.err.starts_with("mount:")) return std::nullopt;
    EXPECT_NE(result.exit_code, 97) << "the bind mount was not read-only";
    return result;
}

// Follows two profiles through their life. An import also makes the profile active, so alpha is
// active after the second one, and the list is in order of ID, not of import: alpha comes before
// studio_b.
TEST_F(Cli, ImportListUseAndRemove) {
    expect_result(cli({"profile", "import", issued("Studio B").string()}), 0, "studio_b\n", "");
    expect_result(cli({"profile", "import", issued("alpha").string()}), 0, "alpha\n", "");
    expect_result(cli({"profile", "list"}), 0, "alpha\talpha\nstudio_b\tStudio B\n", "");
    expect_result(cli({"profile", "active"}), 0, "alpha\n", "");

    expect_result(cli({"profile", "use", "studio_b"}), 0, "", "");
    expect_result(cli({"profile", "active"}), 0, "studio_b\n", "");

    // With the active profile gone the remaining one takes over, and the output names it by ID and
    // then by profile name. Removal also deletes the installed file, checked below.
    expect_result(cli({"profile", "remove", "studio_b"}), 0,
                  "Removed 'studio_b', the active profile.\n"
                  "The active profile is now 'alpha' (alpha).\n",
                  "");
    expect_result(cli({"profile", "list"}), 0, "alpha\talpha\n", "");
    expect_result(cli({"profile", "active"}), 0, "alpha\n", "");
    EXPECT_FALSE(fs::exists(app / "profiles" / "studio_b.vesk"));
}

TEST_F(Cli, OperatorErrorsGoToStandardErrorWithStatusOne) {
    expect_result(cli({"profile", "use", "ghost"}), 1, "", "Profile 'ghost' is not installed.\n");
    expect_result(cli({"profile", "remove", "ghost"}), 1, "",
                  "Profile 'ghost' is not installed.\n");
}

// Every command that needs the active profile says how to choose one: by
// import while none is installed, then by `profile use` as well.
TEST_F(Cli, NoActiveProfileIsFollowedByHowToChooseOne) {
    const std::string none_installed =
        "No active project profile selected.\n"
        "No profile is installed yet; import one with: tavrel-cli profile import FILE\n";
    const std::string some_installed =
        "No active project profile selected.\n"
        "Choose one with: tavrel-cli profile use ID (tavrel-cli profile list shows them),\n"
        "or import one with: tavrel-cli profile import FILE\n";
    const std::vector<std::string> commands[] = {{"profile", "active"}, {"config"}};
    for (const auto& command : commands) expect_result(cli(command), 1, "", none_installed);

    cli({"profile", "import", issued("Studio A").string()});
    // After this call studio_a is still installed but nothing is active, the state in which the
    // longer advice is due. Without it the import would have left studio_a active and both
    // commands would get past this error.
    expect_result(cli({"profile", "use", ""}), 0, "", "");
    for (const auto& command : commands) expect_result(cli(command), 1, "", some_installed);
}

// The last import leaves gamma active, so studio_a is chosen explicitly. Beta goes first, which
// shows that removing an inactive profile prints nothing and leaves gamma as the single possible
// successor of studio_a.
TEST_F(Cli, RemovingTheActiveProfileSaysWhichIsActiveNow) {
    cli({"profile", "import", issued("Studio A").string()});
    cli({"profile", "import", issued("beta").string()});
    cli({"profile", "import", issued("Gamma").string()});
    cli({"profile", "use", "studio_a"});

    expect_result(cli({"profile", "remove", "beta"}), 0, "", "");
    expect_result(cli({"profile", "remove", "studio_a"}), 0,
                  "Removed 'studio_a', the active profile.\n"
                  "The active profile is now 'gamma' (Gamma).\n",
                  "");
    expect_result(cli({"profile", "remove", "gamma"}), 0,
                  "Removed 'gamma', the active profile.\n"
                  "No active project profile selected.\n"
                  "No profile is installed yet; import one with: tavrel-cli profile import FILE\n",
                  "");
    expect_result(cli({"profile", "list"}), 0, "", "");
}

// A folder, a missing file or a file of another kind is named as such,
// before the technical cause.
TEST_F(Cli, ImportOfSomethingElseSaysWhatItIs) {
    write_file(files / "notes.vesk", "not a profile\n");
    // The explicit length keeps the zero bytes in the string; built from the bare literal it would
    // end before the first of them. The leading byte 0x89 cannot begin a UTF-8 character, so the
    // import fails at the text check, before any Base64 decoding.
    write_file(files / "clip.vesk", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    fs::create_directories(files / "Profiles.vesk");
    {
        // This key is also 25 characters long, so it is valid in itself and just differs from the
        // one the child receives. The block limits the change to this one export.
        ScopedEnv other_key(PROFILE_KEY_ENV, "Another-Issuer-Key-000000");
        // The target is given without an extension; the exporter adds .vesk, which is why the file
        // is opened as other_key.vesk below.
        export_profile(json{{"profile_name", "Other"},
                            {"remote_ip", "10.0.0.5"},
                            {"ssh_username", "dit"},
                            {"ssh_password", "pw"},
                            {"saas_api_url", "https://r.example"}},
                       files / "other_key");
    }
    const struct {
        const char* file;
        std::string message;
    } cases[] = {
        {"Profiles.vesk", "is a folder, not a profile file."},
        {"missing.vesk", "does not exist."},
        {"notes.vesk", "is not a Tavrel profile file (the profile text is not valid Base64)."},
        {"clip.vesk", "is not a Tavrel profile file (the file is not UTF-8 text)."},
    };
    for (const auto& c : cases) {
        const std::string path = (files / c.file).string();
        expect_result(cli({"profile", "import", path}), 1, "",
                      "Invalid profile file: '" + path + "' " + c.message + "\n");
    }
    const std::string other = (files / "other_key.vesk").string();
    ProgramResult other_key = cli({"profile", "import", other});
    EXPECT_EQ(other_key.exit_code, 1);
    // A wrong key cannot be told from a file of another kind, so the message offers both. Only its
    // beginning is compared, up to the bracket that opens the technical cause.
    EXPECT_TRUE(other_key.err.starts_with(
        "Invalid profile file: '" + other +
        "' is not a Tavrel profile file, or it was issued with another profile scramble key ("))
        << other_key.err;
    // None of the failed imports may leave an entry behind.
    expect_result(cli({"profile", "list"}), 0, "", "");
}

// Usage errors exit with 2, unlike the operator errors with status 1, and print the usage on
// standard error with nothing on standard output, so a script that captures the output gets no
// stray text.
TEST_F(Cli, WrongArgumentsAreUsageErrors) {
    // Besides missing and surplus words, the three export cases cover a profile without a password
    // source, a password given as an argument, which is refused in favour of standard input, and
    // an option whose value is missing.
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
    // The arguments are rejected before any state is written.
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

// The inputs are untidy on purpose. The host loses its outer blanks, the URL its final slash, and
// the password is the first input line without its line ending and outer blanks: "  pass word
// \r\n" gives "pass word", with the inner blank kept. The folder `issued` does not exist
// beforehand, so the export has to create it.
TEST_F(Cli, ExportReadsThePasswordFromStandardInput) {
    const fs::path out = files / "issued" / "studio";
    ProgramResult result = cli({"profile", "export", out.string(), "--name", "Studio A", "--host",
                                " 10.0.0.9 ", "--user", "dit", "--license", "LIC-9", "--interval",
                                "12", "--url", "https://r.example/", "--password-stdin"},
                               "  pass word \r\nsecond line ignored\n");
    expect_result(result, 0, out.string() + ".vesk\n", "");

    // Comparing the dumped text checks the order of the fields too, and that the interval is
    // stored as the number 12, not as the string the command line supplied.
    EXPECT_EQ(import_profile_file(out.string() + ".vesk").dump(),
              json({{"license_id", "LIC-9"},
                    {"profile_name", "Studio A"},
                    {"remote_ip", "10.0.0.9"},
                    {"ssh_username", "dit"},
                    {"ssh_password", "pass word"},
                    {"check_interval_mins", 12},
                    {"saas_api_url", "https://r.example"}})
                  .dump());
    // The file holds a password, so only its owner may read or write it.
    EXPECT_EQ(permission_bits(out.string() + ".vesk"), 0600u);
}

TEST_F(Cli, ExportRefusesAnIncompleteProfile) {
    const std::vector<std::string> base = {
        "profile", "export",   (files / "p").string(), "--name", "N", "--host", "H", "--user", "U",
        "--url",   "http://r", "--password-stdin"};
    // The arguments are complete here, so this is an error in the profile with status 1, not a
    // usage error. The interval cases below supply a password to get past this check.
    expect_result(cli(base, ""), 1, "", "'ssh_password' is required.\n");

    std::vector<std::string> bad_interval = base;
    bad_interval.insert(bad_interval.end(), {"--interval", "often"});
    expect_result(cli(bad_interval, "pw\n"), 1, "",
                  "'check_interval_mins' must be a positive integer.\n");

    std::vector<std::string> zero_interval = base;
    zero_interval.insert(zero_interval.end(), {"--interval", "0"});
    expect_result(cli(zero_interval, "pw\n"), 1, "", "'check_interval_mins' must be at least 1.\n");
    // A refused export must not leave a partial file; nothing else in this test writes to the
    // folder.
    EXPECT_TRUE(fs::is_empty(files.path()));
}

TEST_F(Cli, FolderIsShownAndStoredTrimmed) {
    expect_result(cli({"folder"}), 1, "",
                  "No local sync folder is set.\nSet one with: tavrel-cli folder PATH\n");
    const std::string footage = (files / "footage").string();
    fs::create_directories(footage);
    // Both the surrounding blanks and the final slash are dropped. The folder exists, so the
    // answer carries no remark about creating it.
    expect_result(cli({"folder", "  " + footage + "/  "}), 0,
                  "Local sync folder: " + footage + "\n", "");
    expect_result(cli({"folder"}), 0, footage + "\n", "");

    // One missing level is made by the first sync, as in the window.
    const std::string day1 = (files / "footage" / "day1").string();
    expect_result(cli({"folder", day1}), 0,
                  "Local sync folder: " + day1 + " (created at the first sync)\n", "");
    // The tilde is stored and shown as typed, not expanded. The remark appears because the
    // temporary home has no Footage folder.
    expect_result(cli({"folder", "~/Footage"}), 0,
                  "Local sync folder: ~/Footage (created at the first sync)\n", "");
    expect_result(cli({"folder"}), 0, "~/Footage\n", "");
}

// A folder the sync could not use is refused with the window's validation
// text, and the stored one stays.
TEST_F(Cli, FolderThatCannotBeUsedIsRefused) {
    write_file(files / "clip.mov", "x");
    // Two levels are missing here, `a` and `b`. One missing level is accepted, as the test above
    // shows, but a missing parent is refused.
    const fs::path deep = files / "a" / "b";
    const struct {
        std::string folder;
        std::string message;
    } cases[] = {
        {"   ", "'local_target_folder' is required."},
        {(files / "clip.mov").string(),
         "Local target path is not a folder: " + (files / "clip.mov").string()},
        {deep.string(), "Cannot create local target folder '" + deep.string() +
                            "': intermediate folder '" + (files / "a").string() +
                            "' does not exist."},
    };
    // A valid folder is stored first so that the last check can show that none of the refusals
    // replaced it.
    cli({"folder", files.path().string()});
    for (const auto& c : cases) {
        expect_result(cli({"folder", c.folder}), 1, "", c.message + "\n");
    }
    expect_result(cli({"folder"}), 0, files.path().string() + "\n", "");
}

// The same refusal for a folder that exists but cannot be written. Root
// writes anywhere, so the folder is a read-only bind mount in a private
// mount namespace, as a read-only medium would be.
TEST_F(Cli, ReadOnlyFolderIsRefused) {
    const fs::path locked = files / "locked";
    fs::create_directories(locked);
    // Just the target folder is read-only; the application folder stays writable, so the refusal
    // cannot come from a failure to store the setting.
    const auto result = run_with_read_only_folder(
        locked, {built_program("tavrel-cli").string(), "folder", locked.string()}, environment());
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    expect_result(*result, 1, "", "Local target folder is not writable: " + locked.string() + "\n");
    expect_result(cli({"folder"}), 1, "",
                  "No local sync folder is set.\nSet one with: tavrel-cli folder PATH\n");
}

// A relative folder is stored as the absolute one it names now, so that a
// sync started from another folder copies to the same place.
TEST_F(Cli, RelativeFolderIsStoredAbsolute) {
    fs::create_directories(files / "footage");
    // The shell changes the directory for the child alone, so the test process keeps its own. $0
    // is the folder to enter and $1 the program.
    ProgramResult result =
        run_program("sh",
                    {"-c", "cd \"$0\" && exec \"$1\" folder footage", files.path().string(),
                     built_program("tavrel-cli").string()},
                    environment());
    expect_result(result, 0, "Local sync folder: " + (files / "footage").string() + "\n", "");
}

// Further copies go to folders on drives of their own; a destination whose
// drive is gone is listed as missing, even when its mount folder is back.
TEST_F(Cli, DestinationsOnADriveOfTheirOwn) {
    if (auto reason = ExfatDrive::unavailable_reason()) GTEST_SKIP() << *reason;
    const std::string footage = (files / "footage").string();
    fs::create_directories(footage);
    expect_result(cli({"destination", "add", "/srv"}), 1, "",
                  "No local sync folder is set: it is the first destination, set it first.\n");
    cli({"folder", footage});
    const std::string first_line = footage + "\t(first: the local sync folder)\n";
    std::string shuttle;
    {
        // The drive lives as long as this block. `shuttle` is a plain string declared outside, so
        // the path can still be used once the drive is gone.
        ExfatDrive drive;
        shuttle = (drive.root() / "cards").string();
        expect_result(cli({"destination", "add", shuttle}), 0,
                      "Destination added: " + shuttle + " (created at the first sync)\n", "");
        // `more` and `footage` both lie under the same temporary folder and thus on one drive, so
        // the second copy would give no protection if that drive failed.
        expect_result(cli({"destination", "add", (files / "more").string()}), 1, "",
                      (files / "more").string() + " is on the same drive as the destination " +
                          footage + ": two copies on one drive are one copy.\n");
        expect_result(cli({"destination"}), 0, first_line + shuttle + "\n", "");
    }
    // Climbs to the topmost folder that does not exist yet, which must happen before the folders
    // are made again. If the mount folder is gone but its parent is there, `made` ends at the
    // mount folder; if the mount folder is still there, it stays at `cards`. The cleanup then
    // removes no folder that was there before.
    fs::path made = shuttle;  // what the test makes again, to remove it after
    while (!fs::exists(made.parent_path())) made = made.parent_path();
    fs::create_directories(shuttle);
    // The path exists again but on another drive, so its existence alone must not count: a sync
    // would otherwise fill the wrong drive.
    expect_result(cli({"destination"}), 0,
                  first_line + shuttle + "\t(missing: its drive is not mounted)\n", "");
    // A destination can be removed from the list while its drive is away.
    expect_result(cli({"destination", "remove", shuttle}), 0,
                  "Destination removed: " + shuttle + "\n", "");
    expect_result(cli({"destination"}), 0, first_line, "");
    // The overload with an error code keeps a failed cleanup from throwing and failing the test.
    std::error_code ignored;
    fs::remove_all(made, ignored);
}

TEST_F(Cli, ConfigShowsTheRecordWithoutPasswordThenTheMessages) {
    cli({"profile", "import", issued("Studio A", "https://r.example///").string()});
    ProgramResult missing_folder = cli({"config"});
    EXPECT_EQ(missing_folder.exit_code, 1);
    EXPECT_EQ(missing_folder.err, "'local_target_folder' is required.\n");

    cli({"folder", (files / "footage").string()});
    ProgramResult ok = cli({"config"});
    // The interval 5 is the default, as the issued profile has none, and the three final slashes
    // of the URL are gone. The footage folder does not exist, but a single missing level is valid,
    // so the status is 0.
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

    // A folder that was fine when it was stored and is gone since.
    fs::create_directories(files / "a");
    cli({"folder", (files / "a" / "b").string()});
    // fs::remove deletes an empty folder only, so this step also relies on the previous command
    // having stored `b` without creating it. With `a` gone, the stored path lacks its parent.
    fs::remove(files / "a");
    ProgramResult bad_folder = cli({"config"});
    EXPECT_EQ(bad_folder.exit_code, 1);
    EXPECT_EQ(bad_folder.err, "Cannot create local target folder '" + (files / "a" / "b").string() +
                                  "': intermediate folder '" + (files / "a").string() +
                                  "' does not exist.\n");
}

TEST_F(Cli, UnusableScrambleKeyStopsEveryCommand) {
    // Changes a copy, so just the child gets the bad key. The folder command is included because
    // it has no need of a profile, yet the key is checked for it as well.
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

// A copy of the program in a folder of its own, run without TAVREL_APP_DIR.
class InstalledCli : public Cli {
protected:
    // Removing TAVREL_APP_DIR is essential: while set, it would name the state folder outright,
    // and the choice between the program's folder and the per-user one would not be exercised.
    void SetUp() override {
        fs::copy_file(built_program("tavrel-cli"), install / "tavrel-cli");
        env = environment();
        env[APP_DIR_ENV] = std::nullopt;
    }

    // The marker is an empty file; its presence beside the program is what counts.
    void mark_portable() { write_file(install / PORTABLE_MARKER_FILENAME, ""); }

    // Holds because the environment sets HOME to the temporary folder and removes XDG_DATA_HOME.
    fs::path user_data() const { return home / ".local" / "share" / "Tavrel"; }

    TempDir install{"tavrel-install"};
    tavrel::test::EnvChanges env;
};

// The state goes beside the program only for a copy marked portable; an
// installed program keeps it in the per-user data folder even where it could
// write into its own folder (as root can in /usr/bin).
TEST_F(InstalledCli, OnlyAPortableCopyKeepsItsStateBesideTheProgram) {
    // The order matters: the marker stays in the folder once written, so the unmarked run has to
    // come first. The per-user folder is cleared at the start of each pass, or the state from the
    // first would fail the second's check that nothing is there.
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable copy" : "installed program");
        fs::remove_all(user_data());
        if (portable) mark_portable();
        ProgramResult result = run_program((install / "tavrel-cli").string(),
                                           {"profile", "import", issued("Studio A").string()}, env);
        expect_result(result, 0, "studio_a\n", "");
        const fs::path state_dir = portable ? install.path() : user_data();
        const fs::path other_dir = portable ? user_data() : install.path();
        EXPECT_TRUE(fs::is_regular_file(state_dir / "app_state.json"));
        EXPECT_TRUE(fs::is_regular_file(state_dir / "profiles" / "studio_a.vesk"));
        EXPECT_FALSE(fs::exists(other_dir / "app_state.json"));
        EXPECT_FALSE(fs::exists(other_dir / "profiles"));
    }
}

// A portable copy on a read-only medium cannot keep its state there and
// uses the per-user data folder. The program folder is made read-only with
// a read-only bind mount in a private mount namespace, which even root
// cannot write through.
TEST_F(InstalledCli, PortableCopyInAReadOnlyFolderUsesPerUserDataFolder) {
    mark_portable();
    // The profile to import lies outside the read-only folder. The mount exists only in the
    // child's namespace, so the checks below see the same folder as an ordinary one.
    const auto result = run_with_read_only_folder(
        install.path(),
        {(install / "tavrel-cli").string(), "profile", "import", issued("Studio A").string()}, env);
    if (!result) GTEST_SKIP() << "no private mount namespace here";
    expect_result(*result, 0, "studio_a\n", "");
    EXPECT_TRUE(fs::is_regular_file(user_data() / "app_state.json"));
    EXPECT_TRUE(fs::is_regular_file(user_data() / "profiles" / "studio_a.vesk"));
    EXPECT_FALSE(fs::exists(install / "app_state.json"));
}

}  // namespace
