/*
 * Settles the central reporting endpoint, builds the configuration of one profile, and checks that
 * its local folder can be used or created. Data flows from the stored profile and the state file
 * into a JSON record, then into the typed RuntimeConfig; validation turns the typed form back into
 * a record, because the profile rules read members by key. Host, port and URL are static values
 * fixed at first use, the URL drawing on the other two, so a later change of the environment has
 * no effect. Folder checks work on path text and reach the machine only through the callbacks of a
 * FolderSystem.
 */
#include "core/config/runtime_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/config/app_state.hpp"
#include "core/config/profile_file.hpp"
#include "core/errors.hpp"
#include "core/platform/platform.hpp"
#include "core/text_utils.hpp"

#ifndef TAVREL_DEFAULT_CENTRAL_SAAS_HOST
#error "TAVREL_DEFAULT_CENTRAL_SAAS_HOST must come from the build settings"
#endif

namespace tavrel {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using platform::Platform;

namespace {

constexpr const char* NO_ACTIVE_PROFILE = "No active project profile selected.";
constexpr const char* BAD_SAAS_PORT =
    "TAVREL_SAAS_PORT '{}' is not a port number from 1 to 65535; using {}.";

constexpr const char* FOLDER_REQUIRED = "'local_target_folder' is required.";
constexpr const char* NOT_A_FOLDER = "Local target path is not a folder: {}";
constexpr const char* FOLDER_NOT_WRITABLE = "Local target folder is not writable: {}";
constexpr const char* NO_EXISTING_PARENT =
    "Local target folder path is invalid (no existing parent): {}";
constexpr const char* PARENT_NOT_A_DIRECTORY = "Local target folder parent is not a directory: {}";
constexpr const char* NO_WRITE_PERMISSION =
    "Cannot create local target folder '{}': no write permission on '{}'.";
// The placeholders are filled by position: the requested folder, the missing profile folder, then
// the suggested one.
constexpr const char* NO_WINDOWS_PROFILE =
    "Local target folder '{}' cannot be created: Windows user profile '{}' does not exist. "
    "Choose an existing folder, for example: {}";
constexpr const char* MISSING_INTERMEDIATE =
    "Cannot create local target folder '{}': intermediate folder '{}' does not exist.";

// A path as text in the normal form of one platform: its separators, no
// repeated separators or "." components, ".." kept, no trailing separator.
// It is worked on as text so that Windows paths can be checked anywhere.
struct TextPath {
    Platform platform;
    std::string anchor;  // "/", "C:\", "\\server\share\", "C:", "\" or empty
    std::vector<std::string> parts;

    char separator() const { return platform == Platform::Windows ? '\\' : '/'; }

    // No separator goes between the anchor and the first part: an anchor such as "/" already ends
    // in one, and "C:" must stay joined, since "C:logs" and "C:\logs" are different places. With
    // nothing to show the text is ".", so a relative path can still be looked up.
    std::string str() const {
        if (anchor.empty() && parts.empty()) return ".";
        std::string out = anchor;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) out += separator();
            out += parts[i];
        }
        return out;
    }
    // Drops the last component as text, without resolving ".." or links. A path with no parts is
    // its own parent, and the upward walk in validate_local_target_folder relies on that to end.
    TextPath parent() const {
        TextPath up = *this;
        if (!up.parts.empty()) up.parts.pop_back();
        return up;
    }
    TextPath child(const std::string& name) const {
        TextPath down = *this;
        down.parts.push_back(name);
        return down;
    }
    // The platform is left out and case counts, which suits comparing a path with its own parent;
    // the Windows home check lowers both texts itself.
    bool operator==(const TextPath& other) const {
        return anchor == other.anchor && parts == other.parts;
    }
};

// Empty and "." components are dropped, which also absorbs leading, doubled and trailing
// separators: "/srv//data/./x/" gives "srv", "data", "x".
std::vector<std::string> split_components(std::string_view rest, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes size(), where one last empty part is found and dropped; start then
    // becomes size() + 1 and the loop ends, also for empty text.
    while (start <= rest.size()) {
        size_t end = rest.find(separator, start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view part = rest.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

TextPath parse_text_path(std::string text, Platform p) {
    TextPath path{p, "", {}};
    if (p != Platform::Windows) {
        if (text.starts_with('/')) path.anchor = "/";
        path.parts = split_components(text, '/');
        return path;
    }
    std::replace(text.begin(), text.end(), '/', '\\');
    std::string_view rest(text);
    // Exactly two leading backslashes mark a network path; with three or more the text is treated
    // as rooted at a single one.
    if (rest.starts_with("\\\\") && !rest.starts_with("\\\\\\")) {
        // \\server\share\ is the anchor of a network path.
        size_t server_end = rest.find('\\', 2);
        // Without this test npos + 1 would wrap to 0 and the search would restart at the front of
        // the text.
        size_t share_end =
            server_end == std::string_view::npos ? server_end : rest.find('\\', server_end + 1);
        if (server_end != std::string_view::npos && server_end > 2 && share_end != server_end + 1) {
            std::string_view anchor = rest.substr(0, share_end);
            // For "\\srv\share\logs" server_end is 5 and share_end is 11, so the anchor becomes
            // "\\srv\share\" and "\logs" is left to split into "logs".
            path.anchor = std::string(anchor) + "\\";
            rest =
                share_end == std::string_view::npos ? std::string_view{} : rest.substr(share_end);
        }
    } else if (rest.size() >= 2 && rest[1] == ':' &&
               std::isalpha(static_cast<unsigned char>(rest[0]))) {
        path.anchor = std::string(rest.substr(0, 2));
        rest.remove_prefix(2);
        // The backslash is only looked at, not consumed, because split_components drops the empty
        // part before it. "C:/logs" gets the anchor "C:\", while "C:logs" keeps "C:".
        if (rest.starts_with('\\')) path.anchor += '\\';
    } else if (rest.starts_with('\\')) {
        path.anchor = "\\";
    }
    path.parts = split_components(rest, '\\');
    return path;
}

// "~" and "~name" at the start, the way shells and the usual path helpers
// expand them; an unknown user leaves the text as it is.
std::string expand_user(const std::string& folder, const FolderSystem& system) {
    if (!folder.starts_with('~')) return folder;
    const char* separators = system.platform == Platform::Windows ? "/\\" : "/";
    size_t end = folder.find_first_of(separators, 1);
    if (end == std::string::npos) end = folder.size();
    // An end of 1 means a bare "~", the current user. For "~name/x" end is 5 and the four
    // characters after "~" are looked up.
    std::optional<std::string> home =
        end == 1 ? system.home : system.user_home(folder.substr(1, end - 1));
    if (!home) return folder;
    std::string base = *home;
    // The tail keeps its own leading separator, so those ending the home text are removed first:
    // "/home/me/" and "~/x" give "/home/me/x". The size test keeps a home of just "/" from
    // becoming empty.
    while (base.size() > 1 &&
           std::string_view(separators).find(base.back()) != std::string_view::npos) {
        base.pop_back();
    }
    std::string expanded = base + folder.substr(end);
    // Empty only when the home text is empty and nothing follows the user part; the root then
    // stands in for it.
    return expanded.empty() ? std::string(1, system.platform == Platform::Windows ? '\\' : '/')
                            : expanded;
}

FolderSystem::Kind system_kind(const std::string& path) {
    std::error_code ec;
    fs::file_status status = fs::status(platform::path_from_utf8(path), ec);
    // A path that cannot be queried counts as missing, as does a link whose target is gone, so
    // validation moves on to the parent.
    if (ec || !fs::exists(status)) return FolderSystem::Kind::Missing;
    return fs::is_directory(status) ? FolderSystem::Kind::Directory : FolderSystem::Kind::Other;
}

}  // namespace

const std::string& central_saas_api_host() {
    static const std::string host = TAVREL_DEFAULT_CENTRAL_SAAS_HOST;
    return host;
}

// An unset or empty value gives the default silently, but one made only of blanks is warned about.
// " +8080 " gives 8080; "0", "65536" and "80a" give the default and a warning quoting the value
// untrimmed.
PortSetting parse_saas_port(const std::optional<std::string>& env_value) {
    if (!env_value || env_value->empty()) return {DEFAULT_CENTRAL_SAAS_API_PORT, ""};
    const std::string text = strip_unicode(*env_value);
    std::string_view digits(text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Five digits are enough for 65535, and the limit keeps std::stoi from overflowing. Leading
    // zeros count towards it, so "00080" is 80 but "000080" is refused.
    bool whole =
        !digits.empty() && digits.size() <= 5 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    int port = whole ? std::stoi(std::string(digits)) : 0;
    if (port >= 1 && port <= 65535) return {port, ""};
    return {DEFAULT_CENTRAL_SAAS_API_PORT,
            fmt::format(BAD_SAAS_PORT, *env_value, DEFAULT_CENTRAL_SAAS_API_PORT)};
}

// The host must come without a port, since a colon in it is taken as the sign of an IPv6 address.
std::string central_url_for(const std::string& host, int port) {
    // An IPv6 address needs its brackets inside a URL.
    bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return bare_ipv6 ? fmt::format("http://[{}]:{}", host, port)
                     : fmt::format("http://{}:{}", host, port);
}

int central_saas_api_port() {
    // The initialiser runs once even with several threads, so the warning is logged at most once
    // per process.
    static const int port = [] {
        const char* from_env = std::getenv(SAAS_PORT_ENV);
        // getenv gives a null pointer for an unset variable, and building a std::string from null
        // is undefined, hence the nullopt.
        PortSetting setting =
            parse_saas_port(from_env ? std::optional<std::string>(from_env) : std::nullopt);
        if (!setting.warning.empty()) get_logger("tavrel").warning(setting.warning);
        return setting.port;
    }();
    return port;
}

const std::string& central_saas_api_url() {
    static const std::string url =
        central_url_for(central_saas_api_host(), central_saas_api_port());
    return url;
}

void check_startup_settings() {
    // Goes first, so an unusable key throws before this call settles the endpoint or logs its
    // warning.
    check_profile_scramble_key();
    (void)central_saas_api_url();
}

RuntimeRecord build_runtime_record(std::optional<std::string> profile_id) {
    AppState state = load_app_state();
    std::string id = profile_id.value_or("");
    // An empty id given by the caller counts as none and selects the active profile.
    if (id.empty()) id = json_to_text(state["active_profile_id"]);
    if (id.empty()) throw ValueError(NO_ACTIVE_PROFILE);

    RuntimeRecord config = load_profile(id);
    // ordered_json appends new keys and overwrites existing ones in place, so adding the folder
    // here and _profile_id last keeps the documented member order.
    config["local_target_folder"] = json_to_text(state["local_target_folder"]);

    // The first address that is set wins: the profile's, then the state file's, then the central
    // one. strip_url runs after the choice, so it applies to whichever was taken.
    json url = config["saas_api_url"];
    if (!json_truthy(url)) url = state["saas_api_url"];
    if (!json_truthy(url)) url = central_saas_api_url();
    config["saas_api_url"] = strip_url(json_to_text(url));

    config["_profile_id"] = id;
    return config;
}

RuntimeConfig build_runtime_config(std::optional<std::string> profile_id) {
    return runtime_config_from_record(build_runtime_record(std::move(profile_id)));
}

RuntimeConfig runtime_config_from_record(const RuntimeRecord& record) {
    // Both a missing member and one of another type read as empty text instead of throwing; a
    // record that is not an object therefore yields a configuration of defaults.
    auto text = [&record](const char* key) {
        if (!record.is_object()) return std::string();
        const auto member = record.find(key);
        return member != record.end() && member->is_string() ? member->get<std::string>()
                                                             : std::string();
    };
    RuntimeConfig config;
    // A licence id may arrive as a number; the reports carry its digits.
    if (record.is_object() && record.contains("license_id")) {
        config.license_id = json_to_text(record.at("license_id"));
    }
    config.profile_name = text("profile_name");
    config.remote_ip = text("remote_ip");
    config.ssh_username = text("ssh_username");
    config.ssh_password = text("ssh_password");
    // Only a value that stands for no whole number takes the default of 5; no range is imposed
    // here, so 0 stays 0.
    config.check_interval_mins =
        to_whole_number(record.is_object() && record.contains("check_interval_mins")
                            ? record.at("check_interval_mins")
                            : json())
            .value_or(DEFAULT_CHECK_INTERVAL_MINS);
    config.saas_api_url = text("saas_api_url");
    config.local_target_folder = text("local_target_folder");
    config.profile_id = text("_profile_id");
    return config;
}

// Each entry must stay a pair with its key text first, or nlohmann builds an array instead of an
// object. A licence id read as the number 42 comes back as the text "42".
RuntimeRecord runtime_record_of(const RuntimeConfig& config) {
    return RuntimeRecord{
        {"license_id", config.license_id},     {"profile_name", config.profile_name},
        {"remote_ip", config.remote_ip},       {"ssh_username", config.ssh_username},
        {"ssh_password", config.ssh_password}, {"check_interval_mins", config.check_interval_mins},
        {"saas_api_url", config.saas_api_url}, {"local_target_folder", config.local_target_folder},
        {"_profile_id", config.profile_id}};
}

FolderSystem system_folder_system() {
    std::optional<std::string> home;
    // An unknown home is not an error: it stays unset, a bare "~" is then left unexpanded, and the
    // Windows profile message is not used.
    try {
        home = platform::path_to_utf8(platform::home_dir());
    } catch (const std::exception&) {
        home.reset();
    }
    return FolderSystem{
        platform::current_platform(),
        home,
        [](const std::string& user) -> std::optional<std::string> {
            std::optional<fs::path> found = platform::user_home_dir(user);
            return found ? std::optional(platform::path_to_utf8(*found)) : std::nullopt;
        },
        system_kind,
        [](const std::string& path) {
            return platform::is_writable(platform::path_from_utf8(path));
        },
    };
}

std::string expand_user_folder(const std::string& folder) {
    return expand_user(folder, system_folder_system());
}

std::string stored_folder_text(const std::string& folder) {
    if (folder.starts_with('~')) return folder;
    fs::path absolute = fs::absolute(platform::path_from_utf8(folder)).lexically_normal();
    // The normal form of "." or "out/" ends in a separator and so has no file name; taking the
    // parent removes just that separator, giving "/work/out" for "out/" in "/work". A root has no
    // relative part and is left alone, as its separator belongs to it.
    if (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return platform::path_to_utf8(absolute);
}

std::vector<std::string> validate_local_target_folder(const std::string& folder) {
    return validate_local_target_folder(folder, system_folder_system());
}

// An existing path must be a writable folder. Otherwise the nearest existing ancestor must be one,
// and at most one level may be missing: with only "/srv" present, "/srv/a" passes and "/srv/a/b"
// is refused.
std::vector<std::string> validate_local_target_folder(const std::string& folder,
                                                      const FolderSystem& system) {
    using Kind = FolderSystem::Kind;
    const std::string trimmed = strip_unicode(folder);
    if (trimmed.empty()) return {FOLDER_REQUIRED};

    // Blanks are trimmed beforehand because "~" is expanded only as the very first character.
    const TextPath path = parse_text_path(expand_user(trimmed, system), system.platform);
    const std::string shown = path.str();
    if (Kind kind = system.kind(shown); kind != Kind::Missing) {
        if (kind != Kind::Directory) return {fmt::format(NOT_A_FOLDER, shown)};
        if (!system.writable(shown)) return {fmt::format(FOLDER_NOT_WRITABLE, shown)};
        return {};
    }

    TextPath probe = path;
    std::vector<std::string> missing;  // deepest first
    // Stops at the first existing ancestor, or at the anchor or "." when there is none. The parent
    // test also guarantees that parts is not empty when back() is read.
    while (system.kind(probe.str()) == Kind::Missing && !(probe.parent() == probe)) {
        missing.push_back(probe.parts.back());
        probe = probe.parent();
    }
    const std::string probe_text = probe.str();
    // Asked again because the walk can also end on a path that does not exist, such as an absent
    // drive.
    const Kind probe_kind = system.kind(probe_text);
    if (probe_kind == Kind::Missing) return {fmt::format(NO_EXISTING_PARENT, shown)};
    if (probe_kind != Kind::Directory) return {fmt::format(PARENT_NOT_A_DIRECTORY, probe_text)};
    if (!system.writable(probe_text)) return {fmt::format(NO_WRITE_PERMISSION, shown, probe_text)};
    if (missing.size() < 2) return {};

    // The last name collected is the topmost missing one: for "/srv/a/b" missing holds "b", "a",
    // so this is "/srv/a".
    const std::string first_missing = probe.child(missing.back()).str();
    if (system.platform == Platform::Windows && system.home) {
        const TextPath home = parse_text_path(*system.home, system.platform);
        // The walk stopped in the folder that holds the user profiles. With the home
        // "C:\Users\me", "C:\Users\old\data" stops at "C:\Users", and the message names
        // "C:\Users\old" and suggests "C:\Users\me\Downloads". Case is ignored, as Windows paths
        // usually differ in case without differing in meaning.
        if (lower_unicode(probe_text) == lower_unicode(home.parent().str())) {
            return {fmt::format(NO_WINDOWS_PROFILE, shown, first_missing,
                                home.child("Downloads").str())};
        }
    }
    return {fmt::format(MISSING_INTERMEDIATE, shown, first_missing)};
}

std::vector<std::string> validate_runtime_config(const RuntimeConfig& config) {
    std::vector<std::string> messages = validate_profile(runtime_record_of(config));
    // A blank folder is answered here with the same text the folder check would give, without
    // querying the machine.
    if (strip_unicode(config.local_target_folder).empty()) {
        messages.emplace_back(FOLDER_REQUIRED);
        return messages;
    }
    // The returned vector lives until the loop ends, so its texts can be moved out.
    for (std::string& message : validate_local_target_folder(config.local_target_folder)) {
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace tavrel
