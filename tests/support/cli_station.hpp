#pragma once

// A fixture for running tavrel-cli, the real program, against the
// capture-station double: its own home, app and temp folders, and a profile
// for the station.

#include <filesystem>
#include <string>
#include <vector>

#include "core/config_manager.hpp"
#include "support/run_program.hpp"
#include "support/station_double.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {

inline constexpr const char* CLI_PROFILE_KEY = "Test-Key-For-Profiles-025";

class CliStationTest : public StationTest {
protected:
    TempDir home{"tavrel-cli-home"};
    TempDir app{"tavrel-cli-app"};
    TempDir tmp{"tavrel-cli-tmp"};
    ScopedEnv key_env{PROFILE_KEY_ENV, CLI_PROFILE_KEY};

    void TearDown() override {
        if (IsSkipped()) return;
        for (const char* folder : {"Volumes", "Ejected"}) {
            for (const auto& entry : std::filesystem::directory_iterator(station().root() / folder))
                std::filesystem::remove_all(entry.path());
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()))
            << "helper files left in the temp folder";
    }

    // The environment changes every run of the program gets.
    EnvChanges cli_environment() const {
        return {{"HOME", home.path().string()},
                {APP_DIR_ENV, app.path().string()},
                {PROFILE_KEY_ENV, CLI_PROFILE_KEY},
                {"TMPDIR", tmp.path().string()},
                {"XDG_DATA_HOME", std::nullopt}};
    }

    ProgramResult cli(std::vector<std::string> args) {
        return run_program(built_program("tavrel-cli"), args, cli_environment());
    }

    // Imports a profile for the station with `password` and makes it active.
    void use_profile(const std::string& password) {
        const std::filesystem::path file = home / "station.vesk";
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

}  // namespace tavrel::test
