/*
 * Splits a station's address text into host and port by looking at brackets first and colons
 * second. Text that fits no port form is kept whole as the host with the default port, while a
 * port that is present but malformed throws.
 */
#include "core/ssh/remote_address.hpp"

#include <algorithm>
#include <charconv>

#include "core/errors.hpp"

namespace tavrel::ssh {

namespace {

int parse_port(std::string_view text, std::string_view whole) {
    int port = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    const bool digits_only =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    // "22x" stops before the end, "70000" is out of range, and a number too big for int sets ec.
    if (text.empty() || !digits_only || ec != std::errc() || ptr != end || port < 1 || port > 65535)
        throw ValueError("Invalid port in remote address: " + std::string(whole));
    return port;
}

}  // namespace

RemoteAddress parse_remote_address(std::string_view remote_ip) {
    if (remote_ip.starts_with('[')) {
        const auto close = remote_ip.find(']');
        if (close != std::string_view::npos) {
            // For "[fe80::1]:2222" close is 8, so the host is the 7 characters "fe80::1" and rest
            // is ":2222".
            const auto host = remote_ip.substr(1, close - 1);
            const auto rest = remote_ip.substr(close + 1);
            if (rest.empty()) return {std::string(host), DEFAULT_SSH_PORT, false};
            if (rest.starts_with(':'))
                return {std::string(host), parse_port(rest.substr(1), remote_ip), true};
        }
        // An unclosed bracket, or other text after it, leaves the brackets in the host.
        return {std::string(remote_ip), DEFAULT_SSH_PORT, false};
    }
    const auto colon = remote_ip.find(':');
    if (colon == std::string_view::npos || remote_ip.find(':', colon + 1) != std::string_view::npos)
        return {std::string(remote_ip), DEFAULT_SSH_PORT, false};
    return {std::string(remote_ip.substr(0, colon)),
            parse_port(remote_ip.substr(colon + 1), remote_ip), true};
}

}  // namespace tavrel::ssh
