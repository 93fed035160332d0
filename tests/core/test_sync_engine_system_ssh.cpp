#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "support/sync_engine_probe.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::SyncEngineProbe;
using test::TempDir;

class SystemSshHelpers : public ::testing::Test {
protected:
    TempDir home{"tavrel-ssh-home"};
    TempDir tmp{"tavrel-ssh-tmp"};
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};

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

TEST_F(SystemSshHelpers, OptionWordsAreTheTenOfTheClient) {
    SyncEngineProbe engine;
    const std::vector<std::string> expected = {"-o", "StrictHostKeyChecking=accept-new",
                                               "-o", "BatchMode=no",
                                               "-o", "ConnectTimeout=30",
                                               "-o", "PreferredAuthentications=password",
                                               "-o", "PubkeyAuthentication=no"};
    EXPECT_EQ(engine._build_ssh_extra_args(), expected);
}

TEST_F(SystemSshHelpers, PasswordFileIsOwnerOnlyAndAskpassReadsIt) {
    SyncEngineProbe engine;
    const std::string password = "s3cret 'quoted' $HOME";
    const auto [askpass, password_file] = engine._create_ssh_password_helpers(password);
    ASSERT_TRUE(askpass.has_value());

    EXPECT_EQ(password_file.parent_path(), tmp.path());
    EXPECT_EQ(password_file.filename().string().rfind("quillon_pw_", 0), 0u);
    EXPECT_EQ(test::permission_bits(password_file), 0600u);
    EXPECT_EQ(test::read_file(password_file), password);

    EXPECT_EQ(askpass->filename().string().rfind("quillon_askpass_", 0), 0u);
    EXPECT_EQ(askpass->extension(), ".sh");
    EXPECT_EQ(test::permission_bits(*askpass), 0700u);
    EXPECT_EQ(test::read_file(*askpass),
              "#!/bin/sh\ncat " + quote_posix_shell(password_file.string()) + "\n");

    engine._cleanup_ssh_helpers();
    EXPECT_TRUE(helper_files().empty());
}

TEST_F(SystemSshHelpers, NewHelpersReplaceTheThreadsEarlierOnes) {
    SyncEngineProbe engine;
    const auto first = engine._create_ssh_password_helpers("one");
    const auto second = engine._create_ssh_password_helpers("two");
    EXPECT_FALSE(fs::exists(first.second));
    EXPECT_FALSE(fs::exists(*first.first));
    EXPECT_EQ(helper_files().size(), 2u);
    EXPECT_EQ(engine._registered_ssh_helpers().size(), 2u);
    engine._cleanup_ssh_helpers();
}

TEST_F(SystemSshHelpers, EnvironmentPointsSshAtTheHelpers) {
    test::ScopedEnv display("DISPLAY", std::nullopt);
    SyncEngineProbe engine;
    const auto env = engine._build_ssh_env("pw", "  op  ");
    const auto files = engine._registered_ssh_helpers();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
    EXPECT_EQ(env.at("TAVREL_SSH_TIMEOUT"), "30");
    EXPECT_EQ(env.at("TAVREL_SSH_DEFAULT_USER"), "op");
    EXPECT_EQ(env.at("SSH_ASKPASS_REQUIRE"), "force");
    EXPECT_EQ(env.at("DISPLAY"), ":0");
    EXPECT_EQ(fs::path(env.at("SSH_ASKPASS")).extension(), ".sh");
    EXPECT_EQ(env.at("HOME"), home.path().string());
    for (const auto& [key, value] : env) EXPECT_EQ(value.find("pw\n"), std::string::npos) << key;
    engine._cleanup_ssh_helpers();

    test::ScopedEnv inherited("DISPLAY", "host:3");
    const auto blank_user = engine._build_ssh_env("pw", "   ");
    EXPECT_EQ(blank_user.count("TAVREL_SSH_DEFAULT_USER"), 0u);
    EXPECT_EQ(blank_user.at("DISPLAY"), "host:3");
    engine._cleanup_ssh_helpers();
}

TEST_F(SystemSshHelpers, WindowsGetsThePasswordFileButNoAskpass) {
    SyncEngineOptions options;
    options.platform = platform::Platform::Windows;
    SyncEngineProbe engine(SyncCallbacks{}, options);
    const auto env = engine._build_ssh_env("pw", "op");
    EXPECT_EQ(env.count("SSH_ASKPASS"), 0u);
    EXPECT_EQ(env.count("SSH_ASKPASS_REQUIRE"), 0u);
    EXPECT_EQ(helper_files().size(), 1u);
    EXPECT_EQ(test::read_file(env.at("TAVREL_SSH_PASSWORD_FILE")), "pw");
    engine._cleanup_ssh_helpers();
}

TEST_F(SystemSshHelpers, UnwritableTempFolderGivesTheHelperFileError) {
    test::ScopedEnv missing("TMPDIR", (tmp / "missing").string());
    SyncEngineProbe engine;
    try {
        engine._run_ssh_command_subprocess("op", "127.0.0.1", "pw", "true");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not create local SSH helper files. Check temp-directory permissions "
                     "and security policy.");
    }
    EXPECT_TRUE(engine._registered_ssh_helpers().empty());
}

TEST_F(SystemSshHelpers, MissingSshProgramGivesTheExecutionError) {
    test::ScopedEnv path("PATH", tmp.path().string());
    SyncEngineProbe engine;
    try {
        engine._run_ssh_command_subprocess("op", "127.0.0.1", "pw", "true");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SSH execution failed: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(helper_files().empty());
}

TEST(RemoteFailureText, ClassifiesTheDetail) {
    const std::string auth =
        "SSH authentication failed for op@cam. Check ssh_username and ssh_password in the "
        "project profile.";
    const struct {
        std::string out, err;
        int status;
        std::string text;
    } cases[] = {
        {"", "Permission denied, please try again. Operation not permitted", 255,
         auth + " Detail: Permission denied, please try again. Operation not permitted"},
        {"", "ls: /Volumes: Operation not permitted\n", 1,
         "Remote macOS security policy blocked the requested operation (TCC/volume access). "
         "Detail: ls: /Volumes: Operation not permitted"},
        {"  Resource busy  ", "", 1, "Resource busy"},
        {"ignored", " disk busy\n", 1, "disk busy"},
        {"", "", 2, "ssh exited with code 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            SyncEngineProbe::_remote_command_failure_text("op", "cam", c.out, c.err, c.status),
            c.text);
    }
    EXPECT_FALSE(SyncEngineProbe::_is_ssh_auth_error(""));
    EXPECT_FALSE(SyncEngineProbe::_is_tcc_or_volume_access_error(""));
    EXPECT_TRUE(SyncEngineProbe::_is_tcc_or_volume_access_error("Can't open directory"));
}

TEST(CameraVolumeListing, SortsByCharacterCodeAndDropsSystemVolumes) {
    EXPECT_EQ(SyncEngineProbe::_filter_camera_volumes(
                  "Macintosh HD\n.timemachine\nData\ncard 2\nEOS_DIGITAL\n  padded  \n\n"),
              (std::vector<std::string>{"EOS_DIGITAL", "card 2", "padded"}));
    EXPECT_TRUE(SyncEngineProbe::_filter_camera_volumes("VM\nPreboot\n.hidden\n").empty());
}

TEST(EjectCommand, QuotesTheVolumePath) {
    EXPECT_EQ(SyncEngineProbe::_eject_command("Bob's Card"),
              "diskutil eject '/Volumes/Bob'\"'\"'s Card'");
    EXPECT_EQ(SyncEngineProbe::_eject_command("EOS_DIGITAL"),
              "diskutil eject /Volumes/EOS_DIGITAL");
}

}  // namespace
}  // namespace tavrel
