#pragma once

// Project profiles as a production office issues them, for the window tests,
// the screenshot tool and the end-to-end test.

#include <filesystem>
#include <string>

namespace tavrel::app {

// The fields of a project profile that the tests vary.
struct SampleProfile {
    std::string profile_name = "Demo Project";
    std::string license_id = "LIC-001";
    std::string saas_api_url = "http://127.0.0.1:5000";
    int check_interval_mins = 5;
    std::string remote_ip = "127.0.0.1";
    std::string ssh_username = "wrangler";
    std::string ssh_password = "card-pass";
};

// Writes `profile` as a .vesk file into `folder` and answers its path.
std::filesystem::path write_profile_file(const std::filesystem::path& folder,
                                         const SampleProfile& profile);

}  // namespace tavrel::app
