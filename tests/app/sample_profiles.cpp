/*
 * Turns a SampleProfile into the JSON record that export_profile writes out, creating the target
 * folder first.
 */
#include "sample_profiles.hpp"

#include <nlohmann/json.hpp>

#include "core/config_manager.hpp"

namespace tavrel::app {

std::filesystem::path write_profile_file(const std::filesystem::path& folder,
                                         const SampleProfile& profile) {
    const nlohmann::ordered_json record = {
        {"license_id", profile.license_id},
        {"profile_name", profile.profile_name},
        {"remote_ip", profile.remote_ip},
        {"ssh_username", profile.ssh_username},
        {"ssh_password", profile.ssh_password},
        {"check_interval_mins", profile.check_interval_mins},
        {"saas_api_url", profile.saas_api_url},
    };
    // The profile name becomes the file name, so "Demo Project" gives "Demo Project" plus the
    // extension, and two profiles of the same name in one folder share a path.
    const auto path = folder / (profile.profile_name + PROFILE_EXTENSION);
    std::filesystem::create_directories(folder);
    export_profile(record, path);
    return path;
}

}  // namespace tavrel::app
