#pragma once

// A runtime configuration that holds only the station's login, for tests
// that never get as far as a copy.

#include <string>

#include "core/config/runtime_config.hpp"

namespace tavrel::test {

inline RuntimeConfig login_config(std::string host, std::string user, std::string password) {
    RuntimeConfig config;
    config.remote_ip = std::move(host);
    config.ssh_username = std::move(user);
    config.ssh_password = std::move(password);
    return config;
}

}  // namespace tavrel::test
