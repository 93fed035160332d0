#pragma once

// The runtime configuration handed to the engine, the folder and record
// validation, and the central default endpoint of the reporting server.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config/profile_file.hpp"
#include "core/platform/platform.hpp"

namespace tavrel {

// The active profile as the engine and the window use it, parsed once from
// the stored profile and the state file: the seven profile fields, the local
// folder and the profile id. Text is kept as stored (the login fields are
// trimmed where they are used); a text member that was missing or not text
// reads as empty, a licence id given as a number reads as its digits.
struct RuntimeConfig {
    std::string license_id;
    std::string profile_name;
    std::string remote_ip;  // the station's address, "host" or "host:port"
    std::string ssh_username;
    std::string ssh_password;
    int check_interval_mins = DEFAULT_CHECK_INTERVAL_MINS;
    std::string saas_api_url;
    std::string local_target_folder;
    std::string profile_id;

    bool operator==(const RuntimeConfig&) const = default;
};

// The stored form, as "tavrel-cli config" shows it: the seven profile fields
// in profile order, then local_target_folder, then _profile_id.
using RuntimeRecord = nlohmann::ordered_json;

inline constexpr int DEFAULT_CENTRAL_SAAS_API_PORT = 5000;
inline constexpr const char* SAAS_PORT_ENV = "TAVREL_SAAS_PORT";

// CENTRAL_SAAS_API_HOST: the build's central reporting server address.
const std::string& central_saas_api_host();
// CENTRAL_SAAS_API_PORT: TAVREL_SAAS_PORT read once, 5000 when unset; a
// value that is not a whole number in 1..65535 gives 5000 and a warning.
int central_saas_api_port();
// CENTRAL_SAAS_API_URL: "http://<host>:<port>", no trailing "/".
const std::string& central_saas_api_url();

struct PortSetting {
    int port;
    std::string warning;  // empty when the value was usable or absent
};
PortSetting parse_saas_port(const std::optional<std::string>& env_value);
std::string central_url_for(const std::string& host, int port);

// Called by every program at start: refuses an unusable profile scramble key
// (ValueError) and settles the central endpoint, so that its warning, if
// any, lands in the diagnostics log at start-up.
void check_startup_settings();

// A new record for the given id, else the active one. ValueError with an
// operator text: "No active project profile selected.", "Profile '{id}' was
// not found.", or a profile-file error.
RuntimeConfig build_runtime_config(std::optional<std::string> profile_id = std::nullopt);
// The same record in its stored form, members as the profile file holds them.
RuntimeRecord build_runtime_record(std::optional<std::string> profile_id = std::nullopt);

// The typed record of a stored one; the only reader of its members by key.
RuntimeConfig runtime_config_from_record(const RuntimeRecord& record);
// The stored form of a typed record.
RuntimeRecord runtime_record_of(const RuntimeConfig& config);

// What the folder validation needs to know about the machine, so that the
// rules of every platform can be exercised anywhere.
struct FolderSystem {
    enum class Kind { Missing, Directory, Other };

    platform::Platform platform;
    std::optional<std::string> home;  // the current user's home folder
    std::function<std::optional<std::string>(const std::string& user)> user_home;
    std::function<Kind(const std::string& path)> kind;  // links followed
    std::function<bool(const std::string& path)> writable;
};
FolderSystem system_folder_system();

// A leading "~" or "~name" replaced by that home folder, as the folder
// validation reads it; other texts unchanged.
std::string expand_user_folder(const std::string& folder);

// A folder as it is stored, so that a command run elsewhere later still
// finds it: a relative one made absolute and normal, without a separator at
// the end; one starting with "~" unchanged.
std::string stored_folder_text(const std::string& folder);

// Empty, or exactly one operator message.
std::vector<std::string> validate_local_target_folder(const std::string& folder);
std::vector<std::string> validate_local_target_folder(const std::string& folder,
                                                      const FolderSystem& system);

// Profile messages first, then the folder message.
std::vector<std::string> validate_runtime_config(const RuntimeConfig& config);

}  // namespace tavrel
