/*
 * Checks how the password file and askpass script that ssh needs are created, announced through
 * environment variables and removed again. The fixture gives the registry a callback for its
 * folder, so a test can redirect it after construction. Creating helpers replaces those the
 * calling thread made earlier and, once for each registry, sweeps out files of processes that have
 * ended. Registered files then go by thread through remove_mine, altogether through remove_all, or
 * when the registry is destroyed.
 */
#include "core/sync_engine/ssh_helper_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/config/app_state.hpp"
#include "core/errors.hpp"
#include "core/platform/child_process.hpp"
#include "core/platform/platform.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The order of the members matters. The temporary folders come first because the later members use
// their paths, and destruction runs in reverse, so the registry removes its files while their
// folder still exists.
class SshHelpers : public ::testing::Test {
protected:
    TempDir home{"tavrel-ssh-home"};
    TempDir tmp{"tavrel-ssh-tmp"};
    TempDir app{"tavrel-ssh-app"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    fs::path folder = app / "ssh-helpers";
    // The lambda reads the member when it is called, so assigning folder in a test changes where
    // later helpers go.
    SshHelperFiles helpers{[this] { return folder; }};

    std::vector<fs::path> helper_files() const {
        std::vector<fs::path> found;
        std::error_code missing;
        // The error_code overload yields an empty range when the folder does not exist, so a
        // folder that was never created counts as having no files.
        for (const auto& entry : fs::directory_iterator(folder, missing)) {
            found.push_back(entry.path());
        }
        return found;
    }
};

// "<prefix><this process's id>-"
std::string own_start(std::string_view prefix) {
    // For process 4321 and "pw-" this gives "pw-4321-". The id in the name is what lets a later
    // run tell whether the owner is still alive.
    return std::string(prefix) + std::to_string(platform::current_process_id()) + "-";
}

TEST(SystemSshOptions, AreTheTenWordsOfTheClient) {
    const std::vector<std::string> expected = {"-o", "StrictHostKeyChecking=accept-new",
                                               "-o", "BatchMode=no",
                                               "-o", "ConnectTimeout=30",
                                               "-o", "PreferredAuthentications=password",
                                               "-o", "PubkeyAuthentication=no"};
    // Each "-o" and its value are separate words because they are passed as arguments and not
    // parsed from one string. The order is compared too.
    EXPECT_EQ(system_ssh_option_words(), expected);
}

TEST_F(SshHelpers, PasswordFileIsOwnerOnlyAndAskpassReadsIt) {
    // Quotes, a space and a dollar sign would be altered if the password ever passed through a
    // shell. It is stored only in the file, and the script names the path.
    const std::string password = "s3cret 'quoted' $HOME";
    // The platform is an argument, so the Linux form can be checked on other systems too.
    const auto made = helpers.create_password_helpers(password, platform::Platform::Linux);
    ASSERT_TRUE(made.askpass.has_value());

    // In the application's own folder, never the temporary one.
    EXPECT_EQ(made.password_file.parent_path(), folder);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_TRUE(made.password_file.filename().string().starts_with(own_start("pw-")));
    // The file must hold the password alone, without a trailing newline.
    EXPECT_EQ(test::read_file(made.password_file), password);

    EXPECT_TRUE(made.askpass->filename().string().starts_with(own_start("askpass-")));
    EXPECT_EQ(made.askpass->extension(), ".sh");
    EXPECT_EQ(test::read_file(*made.askpass),
              "#!/bin/sh\ncat " + quote_posix_shell(made.password_file.string()) + "\n");
    // Only the owner reaches the folder and both files.
    if (const std::string why = test::owner_only_unknowable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_TRUE(test::is_owner_only(folder, 0700u)) << test::permission_bits(folder);
    EXPECT_TRUE(test::is_owner_only(made.password_file, 0600u))
        << test::permission_bits(made.password_file);
    // The script needs the execute bit, so it is 0700 where the password file is 0600.
    EXPECT_TRUE(test::is_owner_only(*made.askpass, 0700u)) << test::permission_bits(*made.askpass);

    // ssh runs the script itself.
    if (!platform::is_posix(platform::current_platform()))
        GTEST_SKIP() << "a POSIX askpass script runs on POSIX systems only";
    const auto run = test::run_program(made.askpass->string(), {});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, password);

    // Removal has to clear the registry as well as the disk.
    helpers.remove_mine();
    EXPECT_TRUE(helper_files().empty());
    EXPECT_TRUE(helpers.files().empty());
}

TEST_F(SshHelpers, TheDefaultFolderIsInTheApplicationFolder) {
    test::ScopedEnv app_dir(APP_DIR_ENV, app.path().string());
    EXPECT_EQ(default_ssh_helper_folder(), app / "ssh-helpers");
}

TEST_F(SshHelpers, FilesOfEndedProcessesGoWhenTheFirstHelpersAreMade) {
    const std::string ended = std::to_string(test::ended_process_id());
    // Any program that waits will do for one that runs.
    platform::ChildProcess waiting(
        {platform::path_to_utf8(test::built_program("tavrel-lock-holder")),
         platform::path_to_utf8(tmp / "lock")},
        platform::current_environment());
    const std::string running = std::to_string(waiting.pid());

    fs::create_directories(folder);
    // Only a name with a known prefix and the number of an ended process may go. A missing id
    // ("pw--"), one that is not a number ("12x"), a running process, this process and unrelated
    // files all stay.
    const struct {
        std::string name;
        bool stays;
    } files[] = {
        {"pw-" + ended + "-a1B2c3", false},
        {"askpass-" + ended + "-a1B2c3.sh", false},
        {"pw-" + running + "-a1B2c3", true},
        {own_start("pw-") + "a1B2c3", true},
        {"pw--a1B2c3", true},
        {"pw-12x-a1B2c3", true},
        {"notes.txt", true},
    };
    // Written before the first helpers are made, because that is when the sweep happens.
    for (const auto& f : files) test::write_file(folder / f.name, "left behind");

    helpers.create_password_helpers("pw", platform::Platform::Linux);
    for (const auto& f : files) EXPECT_EQ(fs::exists(folder / f.name), f.stays) << f.name;
    // Once per registry: what a later crash leaves waits for the next start.
    test::write_file(folder / files[0].name, "left behind");
    helpers.create_password_helpers("pw", platform::Platform::Linux);
    EXPECT_TRUE(fs::exists(folder / files[0].name));
    // An explicit call sweeps again. The count is 1 because only the first file was put back; the
    // ended process's askpass file went in the first sweep.
    EXPECT_EQ(helpers.remove_abandoned(), 1u);
}

TEST_F(SshHelpers, AFolderWhereProgramsCannotRunIsSaidPlainly) {
    if (!platform::is_posix(platform::current_platform()))
        GTEST_SKIP() << "disks mounted noexec are a POSIX matter";
    fs::create_directories(folder);
    const auto mount = test::run_program(
        "mount", {"-t", "tmpfs", "-o", "noexec,size=1m", "tmpfs", folder.string()});
    // Mounting usually needs privileges that a test run lacks, so a refusal skips the test.
    if (mount.exit_code != 0) GTEST_SKIP() << "cannot mount a noexec tmpfs: " << mount.err;
    try {
        helpers.create_password_helpers("pw", platform::Platform::Linux);
        ADD_FAILURE() << "helpers made on a noexec disk";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), helper_folder_noexec_message(folder));
    }
    // Nothing may stay behind even though creation failed part of the way.
    helpers.remove_mine();
    EXPECT_TRUE(helper_files().empty());
    // Unmounted here because a folder that is still a mount point cannot be deleted with the rest
    // of the temporary tree.
    test::run_program("umount", {folder.string()});
}

TEST_F(SshHelpers, NewHelpersReplaceTheThreadsEarlierOnes) {
    const auto first = helpers.create_password_helpers("one", platform::Platform::Linux);
    const auto second = helpers.create_password_helpers("two", platform::Platform::Linux);
    EXPECT_FALSE(fs::exists(first.password_file));
    EXPECT_FALSE(fs::exists(*first.askpass));
    // Two files and not four: the second pair took the place of the first, on disk and in the
    // registry.
    EXPECT_EQ(helper_files().size(), 2u);
    EXPECT_EQ(helpers.files().size(), 2u);
}

TEST_F(SshHelpers, EnvironmentPointsSshAtTheHelpers) {
    // No value means the variable is unset, which brings out the fallback of ":0" below.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    const auto env = helpers.ssh_environment("pw", "  op  ", platform::Platform::Linux);
    ASSERT_EQ(helpers.files().size(), 2u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
    EXPECT_EQ(env.at("TAVREL_SSH_TIMEOUT"), "30");
    // The user name arrives with its surrounding blanks trimmed.
    EXPECT_EQ(env.at("TAVREL_SSH_DEFAULT_USER"), "op");
    EXPECT_EQ(env.at("SSH_ASKPASS_REQUIRE"), "force");
    EXPECT_EQ(env.at("DISPLAY"), ":0");
    EXPECT_EQ(fs::path(env.at("SSH_ASKPASS")).extension(), ".sh");
    EXPECT_EQ(env.at("HOME"), home.path().string());
    for (const auto& [key, value] : env) EXPECT_EQ(value.find("pw\n"), std::string::npos) << key;

    test::ScopedEnv inherited("DISPLAY", "host:3");
    const auto blank_user = helpers.ssh_environment("pw", "   ", platform::Platform::Linux);
    // A name of blanks only leaves the variable out altogether, where an empty value could pass
    // for a real user.
    EXPECT_EQ(blank_user.count("TAVREL_SSH_DEFAULT_USER"), 0u);
    // A display that is already set is kept; the fallback must not override it.
    EXPECT_EQ(blank_user.at("DISPLAY"), "host:3");
    EXPECT_EQ(helper_files().size(), 2u);  // the first pair is gone
}

TEST_F(SshHelpers, WindowsGetsThePasswordFileButNoAskpass) {
    const auto env = helpers.ssh_environment("pw", "op", platform::Platform::Windows);
    // Without a script, the two askpass variables must be missing too, or ssh would be pointed at
    // nothing.
    EXPECT_EQ(env.count("SSH_ASKPASS"), 0u);
    EXPECT_EQ(env.count("SSH_ASKPASS_REQUIRE"), 0u);
    EXPECT_EQ(helper_files().size(), 1u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
}

TEST_F(SshHelpers, UnusableFolderThrowsAndLeavesNothingRegistered) {
    test::write_file(app / "file", "not a folder");
    // A path below a regular file can never become a folder, so creation fails on any system,
    // whatever the user's rights.
    folder = app / "file" / "ssh-helpers";
    EXPECT_ANY_THROW(helpers.create_password_helpers("pw", platform::Platform::Linux));
    helpers.remove_mine();
    EXPECT_TRUE(helpers.files().empty());
}

TEST_F(SshHelpers, RemovalDeletesRegisteredFilesEvenWhenOneIsGone) {
    std::vector<fs::path> files = {tmp / "a", tmp / "b", tmp / "c"};
    for (const auto& f : files) {
        test::write_file(f, "x");
        helpers.add(f);
    }
    // Deleted behind the registry's back. Removal must carry on past the missing file, or the
    // third one would stay on disk.
    fs::remove(files[1]);
    helpers.remove_mine();
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(helpers.files().empty());
    helpers.remove_mine();  // nothing registered: nothing to do
}

TEST_F(SshHelpers, ThreadRemovalLeavesOtherThreadsFilesUntilAllGo) {
    test::write_file(tmp / "mine", "x");
    test::write_file(tmp / "theirs", "x");
    helpers.add(tmp / "mine");
    // Joined at once, so the other thread has ended before anything is removed. Its file must
    // still stay registered to it until remove_all.
    std::thread([&] { helpers.add(tmp / "theirs"); }).join();

    helpers.remove_mine();
    EXPECT_FALSE(fs::exists(tmp / "mine"));
    EXPECT_TRUE(fs::exists(tmp / "theirs"));
    helpers.remove_all();
    EXPECT_FALSE(fs::exists(tmp / "theirs"));
    EXPECT_TRUE(helpers.files().empty());
}

TEST_F(SshHelpers, DroppingTheRegistryRemovesWhatIsLeft) {
    {
        // The fixture's own registry has made nothing in this folder, so both files counted below
        // belong to the scoped one and only its destructor can remove them.
        SshHelperFiles scoped([this] { return folder; });
        scoped.create_password_helpers("pw", platform::Platform::Linux);
        EXPECT_EQ(helper_files().size(), 2u);
    }
    EXPECT_TRUE(helper_files().empty());
}

}  // namespace
}  // namespace tavrel
