#pragma once

// Runs the Windows build's programs under Wine from a Linux test: a Wine
// prefix of the test's own (its home and Desktop in a temporary folder, so
// the programs' diagnostics log never reaches the real Desktop) and the
// environment that finds the build's DLLs. The Windows build folder is
// named by TAVREL_WINDOWS_BUILD_DIR, which scripts/test-windows sets.

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/test_env.hpp"

namespace tavrel::test {

inline constexpr const char* WINDOWS_BUILD_DIR_ENV = "TAVREL_WINDOWS_BUILD_DIR";

class WinePrefix {
public:
    // Empty when the Windows build and Wine are here; otherwise why not.
    static std::string unavailable_reason();

    // Creates the prefix (some seconds) and keeps its wine server up. With
    // `display`, its programs may open windows on $DISPLAY; without, they
    // see no display at all.
    explicit WinePrefix(bool display = false);
    // Ends the wine server and every Windows program of the prefix.
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    static std::filesystem::path build_dir();
    // A program of the Windows build's bin folder ("tavrel-cli.exe").
    static std::filesystem::path built(const std::string& name);
    // How a Windows program names a folder of this machine ("Z:\tmp\...").
    static std::string windows_path(const std::filesystem::path& path);

    const std::filesystem::path& home() const { return _home.path(); }
    // The Desktop of the prefix's user, where the programs' diagnostics log
    // goes.
    std::filesystem::path desktop() const { return home() / "Desktop"; }
    // What every Windows program of the prefix runs with; `search_path`
    // comes first on its PATH.
    EnvChanges environment(const std::vector<std::filesystem::path>& search_path = {}) const;
    // `wine PROGRAM ARGS...` with environment() and `extra`.
    ProgramResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvChanges& extra = {}) const;
    // The arguments of `wine` that start `program`.
    static std::vector<std::string> wine_argv(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

private:
    TempDir _home{"tavrel-wine"};
    bool _display;
};

}  // namespace tavrel::test
