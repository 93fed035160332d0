// tavrel-cli scan and eject, run as the real program against the
// capture-station double.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/config_manager.hpp"
#include "support/run_program.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::built_program;
using test::ProgramResult;
using test::TempDir;

constexpr const char* KEY = "Test-Key-For-Profiles-025";

class CliStation : public test::StationTest {
protected:
    TempDir home{"tavrel-cli-home"};
    TempDir app{"tavrel-cli-app"};
    TempDir tmp{"tavrel-cli-tmp"};
    test::ScopedEnv key_env{PROFILE_KEY_ENV, KEY};

    void TearDown() override {
        if (IsSkipped()) return;
        for (const auto& entry : fs::directory_iterator(station().root() / "Volumes")) {
            fs::remove_all(entry.path());
        }
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "helper files left in the temp folder";
    }

    ProgramResult cli(std::vector<std::string> args) {
        return test::run_program(built_program("tavrel-cli"), args,
                                 {{"HOME", home.path().string()},
                                  {APP_DIR_ENV, app.path().string()},
                                  {PROFILE_KEY_ENV, KEY},
                                  {"TMPDIR", tmp.path().string()},
                                  {"XDG_DATA_HOME", std::nullopt}});
    }

    void use_profile(const std::string& password) {
        const fs::path file = home / "station.vesk";
        export_profile({{"license_id", "LIC-1"},
                        {"profile_name", "Station"},
                        {"remote_ip", station().address()},
                        {"ssh_username", station().user()},
                        {"ssh_password", password},
                        {"saas_api_url", "http://127.0.0.1:1"}},
                       file);
        ASSERT_EQ(cli({"profile", "import", file.string()}).exit_code, 0);
        ASSERT_EQ(cli({"profile", "use", "station"}).exit_code, 0);
    }
};

TEST_F(CliStation, ScanPrintsVolumesAndLogsOnStandardError) {
    use_profile(station().password());
    for (const auto* name : {"Macintosh HD", "card 2", "EOS_DIGITAL"})
        station().create_volume(name);
    const auto result = cli({"scan"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "/Volumes/EOS_DIGITAL\n/Volumes/card 2\n");
    EXPECT_NE(result.err.find("] Detected 2 volume(s) under /Volumes: EOS_DIGITAL, card 2\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(station().password()), std::string::npos);
}

TEST_F(CliStation, ScanWithWrongPasswordFailsWithTheAuthenticationMessage) {
    use_profile("wrong password");
    const auto result = cli({"scan"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    const std::string message = "SSH authentication failed for " + station().user() + "@" +
                                station().address() +
                                ". Check ssh_username and ssh_password in the project profile.\n";
    ASSERT_GE(result.err.size(), message.size());
    EXPECT_EQ(result.err.substr(result.err.size() - message.size()), message) << result.err;
}

TEST_F(CliStation, EjectEjectsAListedVolumeOnly) {
    use_profile(station().password());
    station().create_volume("Bob's Card");
    station().create_volume("Macintosh HD");

    auto result = cli({"eject", "Macintosh HD"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Volume 'Macintosh HD' is not mounted on the remote Mac."),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(station().is_mounted("Macintosh HD"));

    result = cli({"eject", "Bob's Card"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(station().is_ejected("Bob's Card"));
    EXPECT_NE(result.err.find("] Manual eject completed for Bob's Card.\n"), std::string::npos);

    EXPECT_EQ(cli({"eject"}).exit_code, 2);
}

}  // namespace
}  // namespace tavrel
