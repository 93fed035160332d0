#pragma once

// The station's login as the engine's units take it from a profile.

#include <optional>
#include <string>

#include "core/config/login_fields.hpp"
#include "core/config/runtime_config.hpp"
#include "core/text_utils.hpp"

namespace tavrel::engine_detail {

// The station's login settings of a runtime configuration: host and user
// name without surrounding blanks, the password as it is.
struct SshSettings {
    std::string host;
    std::string username;
    std::string password;

    explicit SshSettings(const RuntimeConfig& config)
        : host(strip_unicode(config.remote_ip)),
          username(strip_unicode(config.ssh_username)),
          password(config.ssh_password) {}

    bool complete() const { return !host.empty() && !username.empty() && !password.empty(); }

    // Why the host or the user name must not reach a command line (they
    // would be read as options or split), or nothing.
    std::optional<std::string> problem() const {
        if (auto host_problem = login_field_problem("remote_ip", host)) return host_problem;
        return login_field_problem("ssh_username", username);
    }
};

}  // namespace tavrel::engine_detail
