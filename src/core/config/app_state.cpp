/*
 * Keeps the settings and the registry of installed profiles in one JSON file, and each profile's
 * contents in a file of its own. Nothing is cached: a change loads the state, edits that copy and
 * saves it whole, so a function must finish its own save before it calls another setter, or one
 * would overwrite the other. Reading passes through parse_state_bytes and normalised_state, and
 * saving normalises once more. All paths start from get_app_dir, which is worked out anew on each
 * call.
 */
#include "core/config/app_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/app_logger.hpp"
#include "core/errors.hpp"
#include "core/platform/environment.hpp"
#include "core/text_utils.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* PROFILE_NOT_FOUND = "Profile '{}' was not found.";
constexpr const char* PROFILE_NOT_INSTALLED = "Profile '{}' is not installed.";
constexpr const char* STATE_KEPT_AS_CORRUPT =
    "Application state file {} could not be read as JSON; kept it as {} before saving new state.";
constexpr const char* STATE_NOT_UTF8 = "Settings must be UTF-8 text.";
constexpr const char* STATE_UNREADABLE = "the settings file {} cannot be read";
constexpr const char* TEXT_MEMBERS[] = {"active_profile_id", "local_target_folder", "saas_api_url"};
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Missing and Unusable are kept apart because an unusable file may still hold something worth
// keeping: a save moves it aside and read_app_state refuses it, while a missing file simply means
// the defaults.
enum class StateFile { Missing, Usable, Unusable };

// The object is filled only when the condition is Usable; otherwise it is null.
struct StateFileRead {
    StateFile condition;
    json object;
};

StateFileRead parse_state_bytes(std::string_view bytes) {
    // JSON readers differ on a leading byte-order mark; the state file is
    // written without one, so one here means somebody else wrote the file.
    if (bytes.starts_with(UTF8_BOM) || !is_valid_utf8(bytes)) return {StateFile::Unusable, {}};
    // The last argument turns exceptions off, so bad text comes back as a discarded value. An
    // empty file and a top-level array both end up Unusable.
    json parsed = json::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return {StateFile::Unusable, {}};
    return {StateFile::Usable, std::move(parsed)};
}

StateFileRead read_state_file(const fs::path& path) {
    std::error_code ec;
    // Missing needs a clear "no" from the file system. If the check itself fails, ec is set and
    // the open below decides, so a file that cannot be reached is not mistaken for a first start.
    if (!fs::exists(path, ec) && !ec) return {StateFile::Missing, {}};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {StateFile::Unusable, {}};
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return {StateFile::Unusable, {}};
    return parse_state_bytes(bytes);
}

// Gives an empty string for an absent member, for a state that is not an object and for a value
// json_truthy rejects, so callers need no type checks of their own.
std::string text_member(const json& state, const char* key) {
    if (!state.is_object() || !state.contains(key)) return "";
    const json& value = state.at(key);
    return json_truthy(value) ? json_to_text(value) : "";
}

// The four members in their order, whatever the given record holds, and the
// further destinations once the operator has added any (a state without
// them keeps the bytes it always had).
AppState normalised_state(const json& source) {
    // Starting from the defaults guarantees that all four members exist, with "profiles" as an
    // object even when the source holds something else there. Members not named in this function
    // are dropped, so a new setting must be added here or it is lost on the next load or save.
    AppState state = default_app_state();
    for (const char* key : TEXT_MEMBERS) state[key] = text_member(source, key);
    if (source.is_object() && source.contains("profiles") && source.at("profiles").is_object()) {
        state["profiles"] = source.at("profiles");
    }
    if (source.is_object() && source.contains("destinations") &&
        source.at("destinations").is_array()) {
        state["destinations"] = source.at("destinations");
    }
    return state;
}

// A state file that cannot be parsed still holds the operator's registry;
// keep it for them to recover instead of letting the save destroy it.
void keep_unusable_state_file(const fs::path& path) {
    if (read_state_file(path).condition != StateFile::Unusable) return;
    fs::path kept = path;
    kept += CORRUPT_APP_STATE_SUFFIX;
    // A failed rename throws, which ends the save before the original file is overwritten.
    fs::rename(path, kept);
    get_logger("tavrel").warning(fmt::format(STATE_KEPT_AS_CORRUPT, platform::path_to_utf8(path),
                                             platform::path_to_utf8(kept)));
}

// Profile ids come from the state file; one that is not a plain file name
// must never lead outside the profiles folder.
bool is_plain_file_name(const std::string& id) {
    // Both slashes and the colon are refused on every platform, so "../x", "a\b" and "C:x" all
    // fail. A NUL could cut the name short in a system call.
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of("/\\:") == std::string::npos && id.find('\0') == std::string::npos;
}

std::optional<fs::path> stored_profile_path(const std::string& profile_id) {
    if (!is_plain_file_name(profile_id)) return std::nullopt;
    return get_profiles_dir() / platform::path_from_utf8(profile_id + PROFILE_EXTENSION);
}

std::string active_id(const AppState& state) { return text_member(state, "active_profile_id"); }

// Indexing a const object needs the key to be there; states from load_app_state have passed
// through normalised_state or the defaults, so "profiles" exists.
bool is_registered(const AppState& state, const std::string& profile_id) {
    return state["profiles"].is_object() && state["profiles"].contains(profile_id);
}

}  // namespace

// The ordered JSON type keeps insertion order, so this is also the order of the members in the
// saved file.
AppState default_app_state() {
    return AppState{{"active_profile_id", ""},
                    {"local_target_folder", ""},
                    {"saas_api_url", ""},
                    {"profiles", json::object()}};
}

// Order of preference: the environment variable, then the executable's folder if it is portable,
// then the per-user folder. The facts come in as arguments, so the choice can be tried without a
// real installation. A relative variable is resolved against the current directory.
fs::path choose_app_dir(const std::optional<std::string>& app_dir_env,
                        const std::optional<fs::path>& executable_dir, bool executable_dir_portable,
                        const fs::path& user_data_dir) {
    if (app_dir_env && !app_dir_env->empty()) {
        return fs::absolute(platform::path_from_utf8(*app_dir_env));
    }
    if (executable_dir && executable_dir_portable) return *executable_dir;
    return user_data_dir / APP_DATA_DIRNAME;
}

fs::path get_app_dir() {
    std::optional<std::string> app_dir_env = platform::environment_variable(APP_DIR_ENV);
    // A variable that is set but empty counts as unset, so the lookups below still run.
    if (app_dir_env && app_dir_env->empty()) app_dir_env.reset();
    std::optional<fs::path> exe_dir = app_dir_env ? std::nullopt : platform::executable_dir();
    std::error_code ignored;
    // A portable copy on a read-only medium cannot keep its state there, so
    // it falls back to the per-user data folder like an installed one.
    const bool portable = exe_dir &&
                          fs::is_regular_file(*exe_dir / PORTABLE_MARKER_FILENAME, ignored) &&
                          platform::is_writable(*exe_dir);
    // The condition groups as (app_dir_env || portable). In both cases choose_app_dir returns
    // before it uses the data folder, so an empty path will do and the lookup is skipped.
    fs::path data_dir = app_dir_env || portable ? fs::path() : platform::user_data_dir();
    return choose_app_dir(app_dir_env, exe_dir, portable, data_dir);
}

const std::string_view HELPER_DIR_FROM_PROGRAM = TAVREL_HELPER_DIR_FROM_PROGRAM;

// The first regular file wins: the application folder, then the executable's folder, then the
// helper folder relative to it. A copy in the application folder therefore takes precedence over
// one shipped beside the program.
std::optional<fs::path> find_helper_program(std::string_view file_name, const fs::path& app_dir,
                                            const std::optional<fs::path>& executable_dir) {
    std::vector<fs::path> candidates{app_dir / file_name};
    if (executable_dir) {
        candidates.push_back(*executable_dir / file_name);
        candidates.push_back(
            (*executable_dir / platform::path_from_utf8(HELPER_DIR_FROM_PROGRAM) / file_name)
                .lexically_normal());
    }
    for (const fs::path& candidate : candidates) {
        std::error_code ignored;
        // An error while checking counts as "not there", so one unreadable candidate does not end
        // the search.
        if (fs::is_regular_file(candidate, ignored)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> find_helper_program(std::string_view file_name) {
    return find_helper_program(file_name, get_app_dir(), platform::executable_dir());
}

fs::path get_profiles_dir() { return get_app_dir() / PROFILES_DIRNAME; }

fs::path get_app_state_path() { return get_app_dir() / APP_STATE_FILENAME; }

// The lenient reader: an unusable file gives the defaults, just as a missing one does. The setters
// build on it, and save_app_state then moves the unusable file aside before writing.
AppState load_app_state() {
    StateFileRead read = read_state_file(get_app_state_path());
    if (read.condition != StateFile::Usable) return default_app_state();
    return normalised_state(read.object);
}

// The strict reader, for callers that must not take an unusable file for empty settings. A missing
// file still gives the defaults.
AppState read_app_state() {
    const fs::path path = get_app_state_path();
    StateFileRead read = read_state_file(path);
    if (read.condition == StateFile::Unusable)
        throw RuntimeError(fmt::format(STATE_UNREADABLE, platform::path_to_utf8(path)));
    if (read.condition != StateFile::Usable) return default_app_state();
    return normalised_state(read.object);
}

AppState app_state_from_bytes(std::string_view bytes) {
    StateFileRead read = parse_state_bytes(bytes);
    if (read.condition != StateFile::Usable) return default_app_state();
    return normalised_state(read.object);
}

std::string app_state_text(const AppState& state, platform::Platform target) {
    std::string text;
    try {
        // This dump is strict about UTF-8 and throws on invalid text, which becomes a ValueError
        // here. Other non-ASCII characters are written as they are, not escaped.
        text = normalised_state(state).dump(2, ' ', false);
    } catch (const json::type_error&) {
        throw ValueError(STATE_NOT_UTF8);
    }
    return platform::as_text_lines(text, target);
}

void save_app_state(const AppState& state) {
    // The text is built before anything on disk is touched, so a state that cannot be written as
    // UTF-8 leaves the old file in place. The unusable file must be moved aside before the write,
    // which would otherwise replace it.
    const std::string text = app_state_text(state);
    fs::create_directories(get_app_dir());
    const fs::path path = get_app_state_path();
    keep_unusable_state_file(path);
    write_secret_file(path, text);
}

std::vector<std::pair<std::string, std::string>> list_installed_profiles() {
    return installed_profiles(load_app_state());
}

std::vector<std::pair<std::string, std::string>> installed_profiles(const AppState& state) {
    std::vector<std::pair<std::string, std::string>> listed;
    if (!state.is_object() || !state.contains("profiles")) return {};
    for (const auto& [profile_id, entry] : state.at("profiles").items()) {
        if (!entry.is_object()) continue;
        // A profile without a name, or with a null one, is listed under its id.
        bool named = entry.contains("profile_name") && !entry.at("profile_name").is_null();
        listed.emplace_back(profile_id,
                            named ? json_to_text(entry.at("profile_name")) : profile_id);
    }
    // Sorts positions rather than entries, so each name is lower-cased once and not in every
    // comparison. "beta" and "Alpha" come out as "Alpha", "beta"; names equal in lower case keep
    // their registry order.
    std::vector<std::string> sort_keys;
    for (const auto& entry : listed) sort_keys.push_back(lower_unicode(entry.second));
    std::vector<size_t> order(listed.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Code point order: UTF-8 bytes compare the same way.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sort_keys[a] < sort_keys[b]; });
    std::vector<std::pair<std::string, std::string>> sorted;
    for (size_t i : order) sorted.push_back(listed[i]);
    return sorted;
}

Profile load_profile(const std::string& profile_id) {
    std::optional<fs::path> path = stored_profile_path(profile_id);
    std::error_code ec;
    // An id that is not a plain file name gets the same "not found" error as a file that does not
    // exist.
    if (!path || !fs::exists(*path, ec)) {
        throw ValueError(fmt::format(PROFILE_NOT_FOUND, profile_id));
    }
    return import_profile_file(*path);
}

std::string install_profile_from_file(const fs::path& source_path) {
    Profile profile = import_profile_file(source_path);
    const std::string profile_id =
        _slugify_profile_name(profile["profile_name"].get<std::string>());
    // The profile file is written before the registry names it, so a failed export leaves no entry
    // without a file.
    fs::create_directories(get_profiles_dir());
    export_profile(profile, *stored_profile_path(profile_id));

    AppState state = load_app_state();
    state["profiles"][profile_id] = json{{"profile_name", profile["profile_name"]}};
    // The first profile installed becomes the active one; later installs leave the operator's
    // choice alone.
    if (active_id(state).empty()) state["active_profile_id"] = profile_id;
    save_app_state(state);

    // Loads the state from disk again and saves it, so the save above has to come first or the new
    // registry entry would be missing from that copy.
    save_saas_api_url(json_to_text(profile["saas_api_url"]));
    return profile_id;
}

void set_active_profile(const std::string& profile_id) {
    AppState state = load_app_state();
    // An empty id is allowed and means that no profile is active; any other id must be registered.
    if (!profile_id.empty() && !is_registered(state, profile_id)) {
        throw ValueError(fmt::format(PROFILE_NOT_INSTALLED, profile_id));
    }
    state["active_profile_id"] = profile_id;
    save_app_state(state);
    // Clearing the active profile leaves the stored URL as it was.
    if (profile_id.empty()) return;
    Profile profile = load_profile(profile_id);
    save_saas_api_url(json_to_text(profile["saas_api_url"]));
}

void remove_profile(const std::string& profile_id) {
    AppState state = load_app_state();
    if (!is_registered(state, profile_id)) {
        throw ValueError(fmt::format(PROFILE_NOT_INSTALLED, profile_id));
    }
    // An id that is not a plain file name has no files to delete, but its registry entry is still
    // removed below. fs::remove does not fail on a file that is already gone.
    if (std::optional<fs::path> path = stored_profile_path(profile_id)) {
        fs::remove(*path);
        fs::remove(get_app_dir() /
                   platform::path_from_utf8("transfer_history_" + profile_id + ".json"));
    }
    state["profiles"].erase(profile_id);

    // Removing an inactive profile leaves the active id and URL untouched. Otherwise the first
    // remaining entry in registry order takes over: with a, b and c installed and a active,
    // removing a makes b active and stores its URL.
    if (active_id(state) == profile_id) {
        std::string next_id;
        std::string next_url;
        if (!state["profiles"].empty()) {
            next_id = state["profiles"].begin().key();
            try {
                // A successor whose file is missing raises ValueError here; it still becomes
                // active, with an empty URL, so that the removal can be completed.
                next_url = strip_url(json_to_text(load_profile(next_id)["saas_api_url"]));
            } catch (const ValueError&) {
                next_url.clear();
            }
        }
        state["active_profile_id"] = next_id;
        state["saas_api_url"] = next_url;
    }
    // One save covers the registry, the active id and the URL, so the file never shows the removed
    // profile as still active.
    save_app_state(state);
}

void save_local_target_folder(const std::string& folder) {
    AppState state = load_app_state();
    state["local_target_folder"] = strip_unicode(folder);
    save_app_state(state);
}

std::string get_local_target_folder() {
    return text_member(load_app_state(), "local_target_folder");
}

void save_saas_api_url(const std::string& url) {
    AppState state = load_app_state();
    state["saas_api_url"] = strip_url(url);
    save_app_state(state);
}

}  // namespace tavrel
