#pragma once

// Pieces shared by the engine's concerns but not part of its interface.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/login_fields.hpp"
#include "core/sync_engine.hpp"
#include "core/text_utils.hpp"

namespace tavrel::engine_detail {

inline std::string trimmed(std::string_view text) { return strip_unicode(text); }

// The station's login settings of a runtime configuration: host and user
// name without surrounding blanks, the password as it is.
struct SshSettings {
    std::string host;
    std::string username;
    std::string password;

    explicit SshSettings(const RuntimeConfig& config)
        : host(trimmed(config.remote_ip)),
          username(trimmed(config.ssh_username)),
          password(config.ssh_password) {}

    bool complete() const { return !host.empty() && !username.empty() && !password.empty(); }

    // Why the host or the user name must not reach a command line (they
    // would be read as options or split), or nothing.
    std::optional<std::string> problem() const {
        if (auto host_problem = login_field_problem("remote_ip", host)) return host_problem;
        return login_field_problem("ssh_username", username);
    }
};

// One line for the diagnostics log. A log that cannot be written (its folder
// gone, the disk full) costs the line, never the operation that wrote it.
void diagnostic_line(std::string_view message, std::string_view source, std::string_view level);

// Runs `action` when the scope ends, on every path.
template <typename Action>
struct AtScopeEnd {
    Action action;
    ~AtScopeEnd() { action(); }
};
template <typename Action>
AtScopeEnd(Action) -> AtScopeEnd<Action>;

// Raises a shared counter to `value` unless it is already higher.
inline void raise_to(std::atomic<std::int64_t>& counter, std::int64_t value) {
    for (auto seen = counter.load(); seen < value && !counter.compare_exchange_weak(seen, value);) {
    }
}

}  // namespace tavrel::engine_detail
