// `cmake --install` of this build into a fresh prefix, and the installed
// programs run from there: the layout the Debian package is made of, and an
// installed program that keeps its state out of its prefix.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/config_manager.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tavrel::test::built_program;
using tavrel::test::ProgramResult;
using tavrel::test::read_file;
using tavrel::test::run_program;
using tavrel::test::ScopedEnv;
using tavrel::test::TempDir;

namespace {

// Installs the build once into a temporary prefix and lets every test look at that one tree: its
// file list, its desktop entry, and the command-line program run from it. The package test is the
// exception, as it has cpack make a .deb from the build folder and inspects that. Because the
// prefix is shared, a test must not add files to it, or the exact file list expected by another
// test would no longer match.
constexpr const char* KEY = "Test-Key-For-Profiles-025";

// Holds the installed tree and the outcome of the install command as static members, so the slow
// install runs once per suite and not once per test.
class InstalledTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        prefix_dir = std::make_unique<TempDir>("tavrel-prefix");
        // The programs sit one folder below the build folder, so two parent_path() steps lead from
        // the program file to the folder that cmake --install needs.
        const fs::path build_dir = built_program("tavrel-cli").parent_path().parent_path();
        install_result = run_program(
            "cmake", {"--install", build_dir.string(), "--prefix", prefix_dir->path().string()});
    }
    static void TearDownTestSuite() { prefix_dir.reset(); }

    // The install result is checked here and not in SetUpTestSuite, so a failed install fails each
    // test with the command's output, and the fatal assertion keeps the test body from running on
    // a partial tree.
    void SetUp() override {
        ASSERT_EQ(install_result.exit_code, 0) << install_result.out << install_result.err;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, since prefix_dir is null outside
    // them.
    static const fs::path& prefix() { return prefix_dir->path(); }

    // Every file below the prefix, relative to it.
    static std::set<std::string> installed_files() {
        std::set<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
            // Directories are left out, so an empty folder in the prefix would not show up in the
            // comparison.
            if (!entry.is_directory()) files.insert(entry.path().lexically_relative(prefix()));
        }
        return files;
    }

    static inline std::unique_ptr<TempDir> prefix_dir;
    static inline ProgramResult install_result;
};

TEST_F(InstalledTree, HoldsTheProgramsTheHelperTheDesktopEntryAndTheReadme) {
    // The window program is expected only if this build produced it, whereas its desktop entry and
    // icons are expected either way.
    const bool with_window = fs::exists(built_program("tavrel"));
    std::set<std::string> expected = {
        "bin/tavrel-cli",
        "lib/tavrel/sshlib_rsh",
        "share/applications/org.tavrel.Tavrel.desktop",
        "share/icons/hicolor/scalable/apps/org.tavrel.Tavrel.svg",
        "share/icons/hicolor/48x48/apps/org.tavrel.Tavrel.png",
        "share/icons/hicolor/128x128/apps/org.tavrel.Tavrel.png",
        "share/icons/hicolor/256x256/apps/org.tavrel.Tavrel.png",
        "share/doc/tavrel/README.md",
    };
    if (with_window) expected.insert("bin/tavrel");
    // The sets must be equal, so a file that is installed but not listed fails the test just as a
    // missing one does.
    EXPECT_EQ(installed_files(), expected);
    for (const char* program : {"bin/tavrel-cli", "lib/tavrel/sshlib_rsh"}) {
        // access() returns 0 when the file may be executed, which catches a helper installed
        // without its execute permission.
        EXPECT_EQ(::access((prefix() / program).c_str(), X_OK), 0) << program;
    }
}

// The entry names the installed program and an installed icon, and passes
// the freedesktop validator.
TEST_F(InstalledTree, DesktopEntryStartsTheWindowWithItsIcon) {
    const fs::path entry = prefix() / "share/applications/org.tavrel.Tavrel.desktop";
    const std::string text = read_file(entry);
    // The newlines on both sides make this match a whole line, so neither TryExec=tavrel nor
    // Exec=tavrel-cli would pass for it.
    EXPECT_NE(text.find("\nExec=tavrel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=org.tavrel.Tavrel\n"), std::string::npos) << text;
    ProgramResult valid = run_program("desktop-file-validate", {entry.string()});
    // A validator that could not be started is sorted out before its exit code is judged, so its
    // absence skips the test instead of failing it.
    if (valid.exit_code == -1 || valid.err.find("No such file") != std::string::npos) {
        GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    }
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    // Any output counts as a failure, so a mere warning with exit code 0 is caught as well.
    EXPECT_EQ(valid.out + valid.err, "");
}

// Run from its prefix, which root could write into, the installed program
// keeps every file it makes in the per-user data folder.
TEST_F(InstalledTree, InstalledProgramKeepsItsStateInTheUserDataFolder) {
    TempDir home("tavrel-home");
    TempDir files("tavrel-files");
    const fs::path profile = files / "studio.vesk";
    {
        // The key is set in this process only while the profile is exported; the installed program
        // gets the same key through env below.
        ScopedEnv key(tavrel::PROFILE_KEY_ENV, KEY);
        tavrel::export_profile(json{{"profile_name", "Studio A"},
                                    {"remote_ip", "10.0.0.5"},
                                    {"ssh_username", "dit"},
                                    {"ssh_password", "pw"},
                                    {"saas_api_url", "https://r.example"}},
                               profile);
    }
    // HOME points to an empty temporary folder, and the two nullopt entries keep settings of the
    // calling session from sending the data folder elsewhere. What remains is the default place,
    // .local/share under HOME.
    const tavrel::test::EnvChanges env = {{"HOME", home.path().string()},
                                          {tavrel::APP_DIR_ENV, std::nullopt},
                                          {"XDG_DATA_HOME", std::nullopt},
                                          {tavrel::PROFILE_KEY_ENV, KEY}};
    // Taken before the first run of the program and compared at the end. It compares names, so it
    // shows new or vanished files but not changed contents.
    const std::set<std::string> before = installed_files();
    const std::string cli = (prefix() / "bin" / "tavrel-cli").string();

    ProgramResult version = run_program(cli, {"--version"}, env);
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("Tavrel ")) << version.out;

    ProgramResult imported = run_program(cli, {"profile", "import", profile.string()}, env);
    EXPECT_EQ(imported.exit_code, 0) << imported.err;
    // The profile's name "Studio A" is turned into the id studio_a, which is printed and also
    // names the stored file.
    EXPECT_EQ(imported.out, "studio_a\n");
    const fs::path data = home / ".local" / "share" / "Tavrel";
    EXPECT_TRUE(fs::is_regular_file(data / "app_state.json"));
    EXPECT_TRUE(fs::is_regular_file(data / "profiles" / "studio_a.vesk"));
    EXPECT_EQ(installed_files(), before);
}

// The Debian package of this build: the installed files under /usr, and the
// packages it needs, linked or started at run time, declared.
TEST_F(InstalledTree, DebianPackageHoldsTheFilesAndDeclaresItsDependencies) {
    if (run_program("dpkg-deb", {"--version"}).exit_code != 0) {
        GTEST_SKIP() << "dpkg-deb is not installed: not a Debian system";
    }
    TempDir out("tavrel-deb");
    const fs::path build_dir = built_program("tavrel-cli").parent_path().parent_path();
    // The -B option puts the package into the temporary folder and not into the build tree.
    // Packaging can be slow, hence the limit of 600 seconds.
    ProgramResult made = run_program(
        "cpack",
        {"--config", (build_dir / "CPackConfig.cmake").string(), "-B", out.path().string()}, {}, "",
        std::chrono::seconds(600));
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        // The package's file name is not fixed here, so it is found by its extension among
        // whatever else cpack leaves in the folder.
        if (entry.path().extension() == ".deb") deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << made.out;

    ProgramResult depends = run_program("dpkg-deb", {"--field", deb.string(), "Depends"});
    ASSERT_EQ(depends.exit_code, 0) << depends.err;
    // Names that end in " (" must be followed by a version condition, while the others only have
    // to appear in the field.
    for (const char* package :
         {"libqt6widgets6 (", "libqt6core6 (", "qt6-qpa-plugins", "libssh-4 (", "libcurl4 (",
          "libxxhash0", "openssh-client", "rsync"}) {
        EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
    }
    ProgramResult contents = run_program("dpkg-deb", {"--contents", deb.string()});
    for (const char* file : {"./usr/bin/tavrel-cli", "./usr/lib/tavrel/sshlib_rsh",
                             "./usr/share/applications/org.tavrel.Tavrel.desktop",
                             "./usr/share/doc/tavrel/README.md"}) {
        // The path ends its line in the listing, so the added newline rules out a longer name that
        // merely starts the same way.
        EXPECT_NE(contents.out.find(std::string(file) + "\n"), std::string::npos) << file;
    }
    // An empty listing would satisfy this line, but it would already have failed the loop above.
    EXPECT_EQ(contents.out.find("tavrel.portable"), std::string::npos);
}

}  // namespace
