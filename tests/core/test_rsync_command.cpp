/*
 * Checks how the rsync command line is put together: the search path, the local and remote path
 * texts, and the remote shell command. Most path functions are driven by tables, with the platform
 * passed in as a value so that Windows rules can be tested on another system. The remote shell
 * tests share a fixture that points the application and temporary folders at fresh directories
 * through the environment. There a RemoteShell writes a wrapper script on demand, and the
 * SshHelperFiles object given to it keeps track of that script for removal.
 */
#include "core/sync_engine/rsync_command.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/sync_engine.hpp"
#include "core/sync_engine/ssh_helper_files.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel::rsync {
namespace {

namespace fs = std::filesystem;
using platform::Platform;
using test::TempDir;

TEST(RsyncSearchPath, BrewFoldersGoInFrontOnceAndOnlyWhenTheyExist) {
    // New folders go in front in their listed order, and one already in the path keeps its place:
    // "/usr/bin:/usr/local/bin" gains only /opt/homebrew/bin. An empty path becomes the folder
    // alone, with no colon added, while a trailing colon already there is kept.
    const struct {
        std::string path;
        std::vector<std::string> existing;
        std::string new_path;
        std::vector<std::string> taken;
    } cases[] = {
        {"/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"}},
        {"/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
         {}},
        {"/usr/bin:/usr/local/bin",
         {"/opt/homebrew/bin", "/usr/local/bin"},
         "/opt/homebrew/bin:/usr/bin:/usr/local/bin",
         {"/opt/homebrew/bin"}},
        {"/usr/bin:/bin", {"/usr/local/bin"}, "/usr/local/bin:/usr/bin:/bin", {"/usr/local/bin"}},
        {"/usr/bin:/bin", {}, "/usr/bin:/bin", {}},
        {"", {"/usr/local/bin"}, "/usr/local/bin", {"/usr/local/bin"}},
        {"/usr/bin:", {"/usr/local/bin"}, "/usr/local/bin:/usr/bin:", {"/usr/local/bin"}},
    };
    for (const auto& c : cases) {
        // The folder check is passed in, so the result doesn't depend on what the machine running
        // the test has installed.
        const auto [path, taken] =
            search_path_with(c.path, MACOS_BREW_BIN_PATHS, [&](const std::string& d) {
                return std::find(c.existing.begin(), c.existing.end(), d) != c.existing.end();
            });
        EXPECT_EQ(path, c.new_path) << c.path;
        EXPECT_EQ(taken, c.taken) << c.path;
    }
}

TEST(RsyncPaths, WindowsDrivesTakeTheFormOfTheRsyncFound) {
    const fs::path msys = "C:\\msys64\\usr\\bin\\rsync.exe";
    const fs::path cygwin = "C:\\cygwin64\\bin\\rsync.exe";
    const fs::path msys_upper = "D:\\Tools\\MSYS2\\usr\\bin\\rsync.exe";
    // With an rsync from an MSYS folder, in either letter case, drive C: becomes /c; with the
    // Cygwin one, or none found, it becomes /cygdrive/c. The drive letter is lowered, and a
    // network path has no drive, so only its slashes change.
    const struct {
        std::string path;
        Platform target;
        std::optional<fs::path> rsync;
        std::string form;
    } cases[] = {
        {"C:\\Users\\op\\Footage\\CARD", Platform::Windows, msys, "/c/Users/op/Footage/CARD"},
        {"C:\\Users\\op\\Footage\\CARD", Platform::Windows, cygwin,
         "/cygdrive/c/Users/op/Footage/CARD"},
        {"D:\\Footage\\CARD", Platform::Windows, msys_upper, "/d/Footage/CARD"},
        {"D:\\Footage\\CARD", Platform::Windows, std::nullopt, "/cygdrive/d/Footage/CARD"},
        {"d:/Footage/CARD", Platform::Windows, msys, "/d/Footage/CARD"},
        {"\\\\nas\\footage\\CARD", Platform::Windows, msys, "//nas/footage/CARD"},
        {"/Users/op/Footage/CARD", Platform::MacOS, msys, "/Users/op/Footage/CARD"},
        {"/home/op/odd\\name", Platform::Linux, std::nullopt, "/home/op/odd/name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msys_path_text(c.path, c.target, c.rsync), c.form) << c.path;
    }
}

TEST(RsyncRemoteSource, VolumeNamesReachTheStationShellAsOnePlainPath) {
    // Only paths with characters special to the shell are quoted. An apostrophe closes the single
    // quotes, stands inside double quotes, and opens single quotes again. An IPv6 host gets
    // brackets, because its own colons would otherwise run into the one before the path. The
    // closing slash makes rsync copy the contents of the volume rather than the folder itself.
    const struct {
        std::string host;
        std::string volume;
        std::string source;
    } cases[] = {
        {"cam.local", "EOS_DIGITAL", "op@cam.local:/Volumes/EOS_DIGITAL/"},
        {"10.0.0.5", "x; touch owned", "op@10.0.0.5:'/Volumes/x; touch owned/'"},
        {"10.0.0.5", "Bob's Card", "op@10.0.0.5:'/Volumes/Bob'\"'\"'s Card/'"},
        {"10.0.0.5", "A$(id)`id`", "op@10.0.0.5:'/Volumes/A$(id)`id`/'"},
        {"fe80::1", "CARD", "op@[fe80::1]:/Volumes/CARD/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remote_source("op", c.host, c.volume), c.source);
    }
}

TEST(RsyncRemoteFile, OneCardFileIsOneQuotedPath) {
    // Unlike a volume source, a file source takes the full path and gets no closing slash.
    EXPECT_EQ(remote_file("op", "cam.local", "/Volumes/CARD/DCIM/A.JPG"),
              "op@cam.local:/Volumes/CARD/DCIM/A.JPG");
    EXPECT_EQ(remote_file("op", "fe80::1", "/Volumes/CARD/a b;c"),
              "op@[fe80::1]:'/Volumes/CARD/a b;c'");
}

TEST(RsyncSearchPath, MacFoldersJoinThePathOnceForTheWholeProcess) {
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    std::vector<std::string> expected;
    // The expectation is built from the folders that exist on this machine, so the test holds with
    // both, one or none of them.
    for (const auto dir : MACOS_BREW_BIN_PATHS) {
        if (fs::is_directory(dir)) expected.emplace_back(dir);
    }
    EXPECT_EQ(extend_macos_executable_path(), expected);
    expected.insert(expected.end(), {"/usr/bin", "/bin"});
    EXPECT_EQ(std::getenv("PATH"), fmt::format("{}", fmt::join(expected, ":")));
    // A second call finds the folders already in PATH, so it reports nothing added and leaves PATH
    // as it was.
    EXPECT_TRUE(extend_macos_executable_path().empty());
    EXPECT_EQ(std::getenv("PATH"), fmt::format("{}", fmt::join(expected, ":")));
}

TEST(RsyncPaths, LocalDestinationIsResolvedAndEndsInASlash) {
    TempDir root{"tavrel-rsync-dest"};
    fs::create_directories(root / "real" / "CARD");
    fs::create_directory_symlink(root / "real", root / "link");
    // The temporary folder may itself lie behind a symbolic link, so the expected text is resolved
    // as well.
    const std::string resolved = fs::canonical(root / "real" / "CARD").string();
    EXPECT_EQ(to_rsync_local_path(root / "link" / "CARD", Platform::Linux), resolved + "/");
    // A path that already ends in a separator must not come out with two slashes. to_msys_path
    // resolves links too but adds no slash.
    EXPECT_EQ(to_rsync_local_path(root / "link" / "CARD" / "", Platform::Linux), resolved + "/");
    EXPECT_EQ(to_msys_path(root / "link" / "CARD", Platform::Linux), resolved);
}

// The remote shell with an application folder of its own (where sshlib_rsh
// is looked for first) and a temporary folder whose leftovers it checks.
class RsyncRemoteShell : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: both folders must exist before the
    // variables that name them are set, and they outlast those variables.
    TempDir app{"tavrel-rsync-app"};
    TempDir tmp{"tavrel-rsync-tmp"};
    test::ScopedEnv app_env{"TAVREL_APP_DIR", app.path().string()};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    SshHelperFiles helpers;

    // The name is a parameter so that the Windows file name can be installed on any system. The
    // result is the link itself, not the program it points to.
    fs::path install_sshlib_rsh(const std::string& name) {
        const fs::path link = app / name;
        fs::create_symlink(test::built_program("sshlib_rsh"), link);
        return link;
    }

    // temp_directory_path reads TMPDIR on POSIX systems, so this lists the fixture's own folder
    // and not the shared one.
    std::vector<fs::path> temp_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(RsyncRemoteShell, IsTheSystemSshUnlessWindowsHasSshlibRsh) {
    const std::string ssh(RSYNC_SSH_COMMAND);
    EXPECT_EQ(RemoteShell(Platform::Windows, helpers).command(), ssh);
    EXPECT_EQ(RemoteShell(Platform::Windows, helpers).command(2222), ssh + " -p 2222");
    // The known-hosts path contains a blank, so the whole option is quoted to stay one word.
    EXPECT_EQ(RemoteShell(Platform::Linux, helpers, "/k h/known").command(),
              ssh + " -o 'UserKnownHostsFile=/k h/known'");
    // With both file names now present, the other platforms must still choose the system ssh, and
    // none of these commands may leave a wrapper behind.
    install_sshlib_rsh("sshlib_rsh.exe");
    install_sshlib_rsh("sshlib_rsh");
    EXPECT_EQ(RemoteShell(Platform::MacOS, helpers).command(), ssh);
    EXPECT_EQ(RemoteShell(Platform::Linux, helpers).command(), ssh);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RsyncRemoteShell, WindowsWrapperStartsSshlibRshAndIsRenewedAfterItsRemoval) {
    const fs::path installed = install_sshlib_rsh("sshlib_rsh.exe");
    RemoteShell shell(Platform::Windows, helpers);
    const auto wrapper = shell.sshlib_rsh_wrapper();
    ASSERT_TRUE(wrapper.has_value());
    EXPECT_EQ(wrapper->parent_path(), fs::temp_directory_path());
    EXPECT_EQ(wrapper->filename().string().rfind("tavrel_rsh_", 0), 0u);
    EXPECT_EQ(wrapper->extension(), ".sh");
    // The script is started as a program, so it needs its execute bits.
    EXPECT_EQ(test::permission_bits(*wrapper), 0755u);
    // The script names the link's resolved target, and "$@" hands on each argument unchanged,
    // blanks included.
    EXPECT_EQ(test::read_file(*wrapper),
              fmt::format("#!/bin/sh\nexec \"{}\" \"$@\"\n", fs::canonical(installed).string()));
    EXPECT_EQ(helpers.files(), std::vector<fs::path>{*wrapper});

    EXPECT_EQ(shell.sshlib_rsh_wrapper(), wrapper) << "reused while it exists";
    EXPECT_EQ(shell.command(2222), wrapper->string() + " -p 2222");

    // The shell has already handed out this wrapper once. After the removal it must notice that
    // the file is gone and write another, which the helpers track too, so the second removal
    // empties the folder.
    helpers.remove_mine();
    EXPECT_FALSE(fs::exists(*wrapper));
    const auto renewed = shell.sshlib_rsh_wrapper();
    ASSERT_TRUE(renewed.has_value());
    EXPECT_TRUE(fs::exists(*renewed));
    helpers.remove_mine();
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(RsyncRemoteShell, WrapperInAFolderWithBlanksStaysOneWord) {
    install_sshlib_rsh("sshlib_rsh.exe");
    TempDir spaced{"tavrel rsync tmp"};
    test::ScopedEnv spaced_tmp("TMPDIR", spaced.path().string());
    RemoteShell shell(Platform::Windows, helpers);
    // Building the command is what creates the wrapper, so it has to come before the lookup in
    // helpers, where at(0) throws if there is no file.
    const auto command = shell.command();
    const auto wrapper = helpers.files().at(0);
    EXPECT_EQ(command, "'" + wrapper.string() + "'");
}

}  // namespace
}  // namespace tavrel::rsync
