// The engine's use of the SSH layer: remote commands over the SSH library and
// the abort of handles registered for a transfer.

#include <charconv>

#include "core/errors.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_engine/engine_internal.hpp"

namespace tavrel {

namespace engine_detail {

HostAddress split_host_port(const std::string& remote_ip) {
    HostAddress address{remote_ip, 22, false};
    std::string_view text = remote_ip;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return address;
        host = text.substr(1, close - 1);
        if (close + 1 == text.size()) {
            address.host = std::string(host);
            return address;
        }
        if (text[close + 1] != ':') return address;
        port = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        // A bare IPv6 address holds several colons: it is a host.
        if (colon == std::string_view::npos ||
            text.find(':', colon + 1) != std::string_view::npos) {
            return address;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
        return address;
    }
    address.host = std::string(host);
    address.port = value;
    address.port_given = true;
    return address;
}

void abort_ssh_handle(ssh::Session&) noexcept {}
void abort_ssh_handle(ssh::Sftp&) noexcept {}

}  // namespace engine_detail

std::string SyncEngine::_run_ssh_command_sshlib(const std::string& username,
                                                const std::string& host, const std::string&,
                                                const std::string&) const {
    throw RuntimeError("SSH connection failed for " + username + "@" + host +
                       ": the SSH layer is not built in yet");
}

}  // namespace tavrel
