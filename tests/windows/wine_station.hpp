#pragma once

// The fixture of the checks that drive the Windows build under Wine from
// this machine: the station double, the reporting double and the ssh relay
// run here, once per test suite, with a Wine prefix of the suite's own; each
// test gets an application folder and a footage folder (named outside ASCII)
// with the station's profile imported by tavrel-cli.exe.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/app_state.hpp"
#include "core/config/profile_file.hpp"
#include "core/platform/child_process.hpp"
#include "support/reporting_double.hpp"
#include "support/ssh_relay.hpp"
#include "support/station_double.hpp"
#include "support/wine_prefix.hpp"

namespace tavrel::test {

inline constexpr const char* WINE_PROFILE_KEY = "Test-Key-For-Profiles-025";

// A log line of the engine, as the programs print it (Windows consoles may
// end it with CR LF).
inline bool has_line_ending(const std::string& text, const std::string& message) {
    return text.find("] " + message + "\n") != std::string::npos ||
           text.find("] " + message + "\r\n") != std::string::npos;
}

inline std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder,
                                                      std::string_view ending) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; it != end;
         it.increment(ec))
        if (it->path().filename().string().ends_with(ending)) found.push_back(it->path());
    return found;
}

class WineStationTest : public StationTest {
protected:
    static void SetUpTestSuite() { set_up_suite(false); }
    // With `display`, the prefix's programs may open windows on $DISPLAY.
    static void set_up_suite(bool display) {
        _skip_reason = WinePrefix::unavailable_reason();
        if (!_skip_reason.empty()) return;
        StationTest::SetUpTestSuite();
        try {
            _wine = std::make_unique<WinePrefix>(display);
        } catch (const std::exception& e) {
            _setup_error = e.what();
        }
        _reporting = std::make_unique<ReportingDouble>();
        _relay = std::make_unique<SshRelay>();
    }
    static void TearDownTestSuite() {
        _relay.reset();
        _reporting.reset();
        _wine.reset();
        StationTest::TearDownTestSuite();
    }
    void SetUp() override {
        if (!_skip_reason.empty()) GTEST_SKIP() << _skip_reason;
        if (!_setup_error.empty()) FAIL() << _setup_error;
        StationTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        _reporting->reset();
        use_station();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        for (const char* folder : {"Volumes", "Ejected"}) {
            for (const auto& entry : std::filesystem::directory_iterator(station().root() / folder))
                std::filesystem::remove_all(entry.path());
        }
    }

    static WinePrefix& wine() { return *_wine; }
    static ReportingDouble& reporting() { return *_reporting; }
    static SshRelay& relay() { return *_relay; }

    std::filesystem::path footage() const { return work / "Offload Ü"; }

    // What the Windows programs run with: the test's application folder, the
    // profile key, and for the OpenSSH transfer the stand-in ssh.exe first
    // on the search path.
    EnvChanges program_environment(bool stand_in_ssh) const {
        std::vector<std::filesystem::path> search_path;
        if (stand_in_ssh) search_path.push_back(WinePrefix::built("ssh-stand-in"));
        auto env = wine().environment(search_path);
        env[APP_DIR_ENV] = WinePrefix::windows_path(work / "app");
        env[PROFILE_KEY_ENV] = WINE_PROFILE_KEY;
        env["TAVREL_SSH_RELAY_PORT"] = std::to_string(relay().port());
        env["TAVREL_TRANSFER_ENGINE"] = std::nullopt;
        return env;
    }

    ProgramResult cli(const std::vector<std::string>& args, bool stand_in_ssh = false,
                      const EnvChanges& extra = {}) const {
        auto env = program_environment(stand_in_ssh);
        for (const auto& [name, value] : extra) env[name] = value;
        return run_program("wine", WinePrefix::wine_argv(WinePrefix::built("tavrel-cli.exe"), args),
                           env, "", std::chrono::seconds(240));
    }

    TempDir work{"tavrel-wine"};

private:
    void use_station() {
        const std::filesystem::path profile = work / "station.vesk";
        ScopedEnv key(PROFILE_KEY_ENV, WINE_PROFILE_KEY);
        export_profile({{"license_id", "LIC-1"},
                        {"profile_name", "Station"},
                        {"remote_ip", station().address()},
                        {"ssh_username", station().user()},
                        {"ssh_password", station().password()},
                        {"saas_api_url", _reporting->base_url()}},
                       profile);
        const auto imported = cli({"profile", "import", WinePrefix::windows_path(profile)});
        ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
        std::filesystem::create_directories(footage());
        const auto folder = cli({"folder", WinePrefix::windows_path(footage())});
        ASSERT_EQ(folder.exit_code, 0) << folder.out << folder.err;
    }

    static inline std::string _skip_reason;
    static inline std::string _setup_error;
    static inline std::unique_ptr<WinePrefix> _wine;
    static inline std::unique_ptr<ReportingDouble> _reporting;
    static inline std::unique_ptr<SshRelay> _relay;
};

}  // namespace tavrel::test
