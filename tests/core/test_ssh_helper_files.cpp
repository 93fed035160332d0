#include "core/sync_engine/ssh_helper_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/sync_engine/shell_quote.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class SshHelpers : public ::testing::Test {
protected:
    TempDir home{"tavrel-ssh-home"};
    TempDir tmp{"tavrel-ssh-tmp"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    SshHelperFiles helpers;

    std::vector<fs::path> helper_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().rfind("quillon_", 0) == 0) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST(SystemSshOptions, AreTheTenWordsOfTheClient) {
    const std::vector<std::string> expected = {"-o", "StrictHostKeyChecking=accept-new",
                                               "-o", "BatchMode=no",
                                               "-o", "ConnectTimeout=30",
                                               "-o", "PreferredAuthentications=password",
                                               "-o", "PubkeyAuthentication=no"};
    EXPECT_EQ(system_ssh_option_words(), expected);
}

TEST_F(SshHelpers, PasswordFileIsOwnerOnlyAndAskpassReadsIt) {
    const std::string password = "s3cret 'quoted' $HOME";
    const auto made = helpers.create_password_helpers(password, platform::Platform::Linux);
    ASSERT_TRUE(made.askpass.has_value());

    EXPECT_EQ(made.password_file.parent_path(), tmp.path());
    EXPECT_EQ(made.password_file.filename().string().rfind("quillon_pw_", 0), 0u);
    EXPECT_EQ(test::permission_bits(made.password_file), 0600u);
    EXPECT_EQ(test::read_file(made.password_file), password);

    EXPECT_EQ(made.askpass->filename().string().rfind("quillon_askpass_", 0), 0u);
    EXPECT_EQ(made.askpass->extension(), ".sh");
    EXPECT_EQ(test::permission_bits(*made.askpass), 0700u);
    EXPECT_EQ(test::read_file(*made.askpass),
              "#!/bin/sh\ncat " + quote_posix_shell(made.password_file.string()) + "\n");

    helpers.remove_mine();
    EXPECT_TRUE(helper_files().empty());
    EXPECT_TRUE(helpers.files().empty());
}

TEST_F(SshHelpers, NewHelpersReplaceTheThreadsEarlierOnes) {
    const auto first = helpers.create_password_helpers("one", platform::Platform::Linux);
    const auto second = helpers.create_password_helpers("two", platform::Platform::Linux);
    EXPECT_FALSE(fs::exists(first.password_file));
    EXPECT_FALSE(fs::exists(*first.askpass));
    EXPECT_EQ(helper_files().size(), 2u);
    EXPECT_EQ(helpers.files().size(), 2u);
}

TEST_F(SshHelpers, EnvironmentPointsSshAtTheHelpers) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    const auto env = helpers.ssh_environment("pw", "  op  ", platform::Platform::Linux);
    ASSERT_EQ(helpers.files().size(), 2u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
    EXPECT_EQ(env.at("TAVREL_SSH_TIMEOUT"), "30");
    EXPECT_EQ(env.at("TAVREL_SSH_DEFAULT_USER"), "op");
    EXPECT_EQ(env.at("SSH_ASKPASS_REQUIRE"), "force");
    EXPECT_EQ(env.at("DISPLAY"), ":0");
    EXPECT_EQ(fs::path(env.at("SSH_ASKPASS")).extension(), ".sh");
    EXPECT_EQ(env.at("HOME"), home.path().string());
    for (const auto& [key, value] : env) EXPECT_EQ(value.find("pw\n"), std::string::npos) << key;

    test::ScopedEnv inherited("DISPLAY", "host:3");
    const auto blank_user = helpers.ssh_environment("pw", "   ", platform::Platform::Linux);
    EXPECT_EQ(blank_user.count("TAVREL_SSH_DEFAULT_USER"), 0u);
    EXPECT_EQ(blank_user.at("DISPLAY"), "host:3");
    EXPECT_EQ(helper_files().size(), 2u);  // the first pair is gone
}

TEST_F(SshHelpers, WindowsGetsThePasswordFileButNoAskpass) {
    const auto env = helpers.ssh_environment("pw", "op", platform::Platform::Windows);
    EXPECT_EQ(env.count("SSH_ASKPASS"), 0u);
    EXPECT_EQ(env.count("SSH_ASKPASS_REQUIRE"), 0u);
    EXPECT_EQ(helper_files().size(), 1u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
}

TEST_F(SshHelpers, UnwritableTempFolderThrowsAndLeavesNothingRegistered) {
    test::ScopedEnv missing("TMPDIR", (tmp / "missing").string());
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
        SshHelperFiles scoped;
        scoped.create_password_helpers("pw", platform::Platform::Linux);
        EXPECT_EQ(helper_files().size(), 2u);
    }
    EXPECT_TRUE(helper_files().empty());
}

}  // namespace
}  // namespace tavrel
