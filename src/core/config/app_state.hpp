#pragma once

// The application's own state in the application directory: app_state.json
// (active profile, local folder, last reporting URL, registry of installed
// profiles) and the profiles folder. Nothing is cached; every call reads the file and
// every change is a read-modify-write of the whole file.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/profile_file.hpp"
#include "core/platform/platform.hpp"

namespace tavrel {

// Members active_profile_id, local_target_folder, saas_api_url, profiles and,
// once any were added, destinations (destinations.hpp).
using AppState = nlohmann::ordered_json;

inline constexpr const char* APP_STATE_FILENAME = "app_state.json";
inline constexpr const char* CORRUPT_APP_STATE_SUFFIX = ".corrupt";
inline constexpr const char* PROFILES_DIRNAME = "profiles";
// Environment variable naming the application directory.
inline constexpr const char* APP_DIR_ENV = "TAVREL_APP_DIR";
// The folder under the per-user data location that holds the state of an
// installed program.
inline constexpr const char* APP_DATA_DIRNAME = "Tavrel";
// A file of this name beside the program makes a portable copy: it keeps its
// state in the program's own folder. An installed program has none, so it
// never writes into its installation (which root, for one, could do).
inline constexpr const char* PORTABLE_MARKER_FILENAME = "tavrel.portable";

// DEFAULT_APP_STATE, a fresh copy.
AppState default_app_state();

// The application directory: TAVREL_APP_DIR when set; else the program's
// folder when it holds PORTABLE_MARKER_FILENAME and can be written (a
// portable copy); else the per-user data folder "Tavrel". Worked out again
// at every call.
std::filesystem::path get_app_dir();
// The rule above with its inputs given; `user_data_dir` is only asked for
// when the first two do not decide.
std::filesystem::path choose_app_dir(const std::optional<std::string>& app_dir_env,
                                     const std::optional<std::filesystem::path>& executable_dir,
                                     bool executable_dir_portable,
                                     const std::filesystem::path& user_data_dir);
// Where one of Tavrel's helper programs (sshlib_rsh) is: the application
// directory, else beside the program (a portable copy, a Windows
// installation, the build tree), else the installed helper folder
// (`HELPER_DIR_FROM_PROGRAM`). Nothing when none of them holds the file.
std::optional<std::filesystem::path> find_helper_program(std::string_view file_name);
// The rule above with its folders given.
std::optional<std::filesystem::path> find_helper_program(
    std::string_view file_name, const std::filesystem::path& app_dir,
    const std::optional<std::filesystem::path>& executable_dir);
// The installed helper folder as seen from the program's folder ("../lib/tavrel"
// on Linux, "." on Windows), chosen by the build's install layout.
extern const std::string_view HELPER_DIR_FROM_PROGRAM;

std::filesystem::path get_profiles_dir();
std::filesystem::path get_app_state_path();

// Never fails: a missing, unreadable or corrupt file reads as the defaults.
AppState load_app_state();
// The state as stored, for decisions that must not rest on defaults: throws
// RuntimeError when the file exists but cannot be read as the state.
AppState read_app_state();
// The state a file holding `bytes` reads as, by the same rule.
AppState app_state_from_bytes(std::string_view bytes);
// A file that cannot be parsed is first kept as app_state.json.corrupt (with
// a warning in the diagnostics log); the new file replaces the old one
// through a rename. File-system errors reach the caller.
void save_app_state(const AppState& state);
// The exact bytes of the state file.
std::string app_state_text(const AppState& state,
                           platform::Platform target = platform::current_platform());

// (profile id, display name), sorted by lower-cased display name.
std::vector<std::pair<std::string, std::string>> list_installed_profiles();
// The same listing for a state already read.
std::vector<std::pair<std::string, std::string>> installed_profiles(const AppState& state);

Profile load_profile(const std::string& profile_id);
// Returns the profile id.
std::string install_profile_from_file(const std::filesystem::path& source_path);
void set_active_profile(const std::string& profile_id);
void remove_profile(const std::string& profile_id);

void save_local_target_folder(const std::string& folder);
std::string get_local_target_folder();
void save_saas_api_url(const std::string& url);

}  // namespace tavrel
