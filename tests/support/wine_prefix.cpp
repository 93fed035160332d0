#include "support/wine_prefix.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/platform/child_process.hpp"

namespace tavrel::test {

namespace fs = std::filesystem;

std::string WinePrefix::unavailable_reason() {
    const char* dir = std::getenv(WINDOWS_BUILD_DIR_ENV);
    if (dir == nullptr || *dir == '\0')
        return std::string(WINDOWS_BUILD_DIR_ENV) +
               " is not set: scripts/test-windows runs this against the Windows build";
    if (!fs::exists(built("tavrel-cli.exe")))
        return "no tavrel-cli.exe in " + (build_dir() / "bin").string();
    if (!platform::find_program("wine")) return "Wine is not installed";
    return {};
}

fs::path WinePrefix::build_dir() {
    const char* dir = std::getenv(WINDOWS_BUILD_DIR_ENV);
    if (dir == nullptr) throw std::runtime_error("TAVREL_WINDOWS_BUILD_DIR is not set");
    return fs::absolute(dir);
}

fs::path WinePrefix::built(const std::string& name) { return build_dir() / "bin" / name; }

std::string WinePrefix::windows_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).lexically_normal().string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

EnvChanges WinePrefix::environment(const std::vector<fs::path>& search_path) const {
    std::string wine_path;
    for (const auto& folder : search_path) wine_path += windows_path(folder) + ";";
    wine_path += windows_path(build_dir() / "sdk/prefix/bin");
    EnvChanges env{{"WINEPREFIX", (home() / "prefix").string()},
                   {"WINEARCH", "win64"},
                   {"WINEDEBUG", "-all"},
                   // No prompts to install Mono or Gecko.
                   {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                   {"WINEPATH", wine_path},
                   {"HOME", home().string()},
                   // Wine turns the command line and the environment into UTF-16
                   // through the locale's character set.
                   {"LC_ALL", "C.UTF-8"}};
    if (!_display) env["DISPLAY"] = std::nullopt;
    return env;
}

std::vector<std::string> WinePrefix::wine_argv(const fs::path& program,
                                               const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ProgramResult WinePrefix::run(const fs::path& program, const std::vector<std::string>& args,
                              const EnvChanges& extra) const {
    EnvChanges env = environment();
    for (const auto& [name, value] : extra) env[name] = value;
    return run_program("wine", wine_argv(program, args), env);
}

// The wine server and the services wineboot starts outlive the command
// that started them: with our pipes they would keep its output open.
WinePrefix::WinePrefix(bool display) : _display(display) {
    // Wine links the user's Desktop to $HOME/Desktop when that exists.
    fs::create_directories(desktop());
    // The server first (it wants the prefix folder): a server that wineboot
    // started would not become persistent.
    fs::create_directories(home() / "prefix");
    run_program("sh",
                {"-c",
                 "wineserver -p </dev/null >/dev/null 2>&1; "
                 "wineboot --init </dev/null >/dev/null 2>&1"},
                environment(), "", std::chrono::seconds(180));
    if (!fs::exists(home() / "prefix/drive_c/windows"))
        throw std::runtime_error("wineboot --init made no Wine prefix");
}

WinePrefix::~WinePrefix() {
    run_program("sh", {"-c", "wineserver -k </dev/null >/dev/null 2>&1"}, environment());
}

}  // namespace tavrel::test
