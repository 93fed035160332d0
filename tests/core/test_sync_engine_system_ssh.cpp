/*
 * Forces the sync engine onto the system ssh client, breaks one thing that client needs on this
 * machine, and checks the text of the resulting error. The fixture points HOME, TMPDIR and the
 * application folder at temporary folders; a test then overrides one variable and runs an
 * activation. Both tests end by searching the redirected folders for files left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/app_logger.hpp"
#include "core/config/app_state.hpp"
#include "core/sync_engine.hpp"
#include "support/login_config.hpp"
#include "support/test_env.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Remote commands through the system ssh client, where it fails before the
// station is reached: the operator gets the reason and no helper file stays.
class SystemSshCommands : public ::testing::Test {
protected:
    TempDir home{"tavrel-ssh-home"};
    TempDir tmp{"tavrel-ssh-tmp"};
    TempDir app{"tavrel-ssh-app"};
    // Members are initialised in declaration order, so the folders above must come first for their
    // paths to exist here.
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv tmp_env{"TMPDIR", tmp.path().string()};
    test::ScopedEnv app_env{APP_DIR_ENV, app.path().string()};

    std::string activation_error() {
        SyncEngineOptions options;
        options.force_system_ssh = true;
        SyncEngine engine({}, options);
        engine.set_active_config(test::login_config("127.0.0.1", "op", "pw"));
        const auto result = engine.activate_and_scan();
        EXPECT_FALSE(result.success);
        return result.error;
    }

    std::vector<fs::path> helper_files() const {
        std::vector<fs::path> found;
        // The home folder is not searched: the first test writes a file of its own there, which
        // would count as a helper file.
        for (const fs::path& folder : {tmp.path(), app.path()}) {
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file()) found.push_back(entry.path());
            }
        }
        return found;
    }
};

TEST_F(SystemSshCommands, UnusableHelperFolderGivesTheHelperFileError) {
    test::write_file(home / "file", "not a folder");
    test::ScopedEnv unusable(APP_DIR_ENV, (home / "file").string());
    EXPECT_EQ(activation_error(),
              "Could not create local SSH helper files. Check temp-directory permissions and "
              "security policy.");
    EXPECT_TRUE(helper_files().empty());
}

TEST_F(SystemSshCommands, MissingSshProgramGivesTheExecutionError) {
    // PATH names just the temporary folder, where the test puts no program.
    test::ScopedEnv path("PATH", tmp.path().string());
    // A diagnostics log out of reach costs its lines, not the command.
    fs::remove_all(get_log_file_path().parent_path());
    const std::string error = activation_error();
    EXPECT_EQ(error.rfind("SSH execution failed: ", 0), 0u) << error;
    EXPECT_TRUE(helper_files().empty());
}

}  // namespace
}  // namespace tavrel
