#pragma once

// tavrel-cli: the engine without a window, for sites without a desk and for
// automation. Each command lives in its own file and is listed once in
// COMMANDS below; adding a command is one new file and one table line.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {
struct SyncEngineOptions;
}

namespace tavrel::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the operator text is on standard error
inline constexpr int EXIT_USAGE = 2;

// Wrong arguments: reported with the command's usage, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The arguments after the command name.
using Args = std::span<const std::string>;

// Returns the exit status. Operator errors (ValueError, RuntimeError,
// file-system errors) may simply be thrown: the dispatcher prints their text
// on standard error and exits with 1; UsageError exits with 2.
using Handler = int (*)(Args args);

struct Command {
    const char* name;
    const char* usage;  // one or more lines, each starting with the name
    Handler run;
    // Commands that reach the capture station write the diagnostics log on
    // the Desktop; quick configuration commands leave it alone.
    bool uses_diagnostics_log;
    // What each usage line does, one line each, for --help.
    const char* summary = nullptr;
};

inline constexpr const char* NO_ACTIVE_PROFILE = "No active project profile selected.";
// How to choose the active profile: `profile use` when some are installed,
// `profile import` in any case. One or more lines, no line end after the last.
std::string how_to_choose_a_profile();

// profile_commands.cpp
int profile_command(Args args);
int folder_command(Args args);
int destination_command(Args args);
int config_command(Args args);

// station_commands.cpp
// The engine settings that the environment chooses (TAVREL_TRANSFER_ENGINE,
// TAVREL_READ_BACK).
SyncEngineOptions engine_options();
int scan_command(Args args);
int eject_command(Args args);

// sync_command.cpp
int sync_command(Args args);

// verify_command.cpp
int verify_command(Args args);

inline constexpr Command COMMANDS[] = {
    {"profile",
     "profile import FILE\n"
     "profile list\n"
     "profile active\n"
     "profile use ID\n"
     "profile remove ID\n"
     "profile export OUT --name N --host H --user U [--license L] [--interval M] --url URL "
     "--password-stdin",
     profile_command, false,
     "install a .vesk profile file and make it active; prints its id\n"
     "the installed profiles, \"<id><TAB><name>\" each\n"
     "the active profile's id\n"
     "make an installed profile the active one\n"
     "remove an installed profile\n"
     "write a .vesk file; the password is read from standard input"},
    {"folder", "folder [PATH]", folder_command, false,
     "show the local sync folder, or check and store PATH as the new one"},
    {"destination",
     "destination\n"
     "destination add PATH\n"
     "destination remove PATH",
     destination_command, false,
     "list where each card is copied, the local sync folder first\n"
     "add a folder on a drive of its own as a further copy of every card\n"
     "stop copying to PATH"},
    {"config", "config", config_command, false,
     "the active project's settings without the password, then any problem with them"},
    {"scan", "scan", scan_command, true,
     "Activate & Scan: connect and list the camera volumes of the station"},
    {"eject", "eject VOLUME", eject_command, true, "safely eject one volume of the station"},
    {"sync", "sync [--once]", sync_command, true,
     "copy and eject every volume, wait, scan again, until Ctrl-C; --once: one cycle"},
    {"verify", "verify FOLDER", verify_command, false,
     "check a copied card folder against its ASC MHL manifests; exit 0 when all match"},
};

// Runs tavrel-cli with the arguments after the program name.
int run(const std::vector<std::string>& args);

// Options of one command: "--name VALUE" (or "--name=VALUE") for the names
// in `valued`, bare "--flag" for those in `flags`; anything else starting
// with "--" is a usage error, as is a missing value. "--" ends the options.
struct Options {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    std::optional<std::string> value(std::string_view name) const;
    bool has(std::string_view flag) const { return flags.contains(flag); }
};
Options parse_options(Args args, std::initializer_list<std::string_view> valued,
                      std::initializer_list<std::string_view> flags = {});

// Exactly `count` positional arguments, or a UsageError.
void expect_positional(const Options& options, size_t count);

}  // namespace tavrel::cli
