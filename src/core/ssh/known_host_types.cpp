/*
 * Looks up which key types a known-hosts file records for a host, and words the message about a
 * changed host key. Lines are parsed by libssh, so host matching follows its rules.
 */
#include "core/ssh/known_host_types.hpp"

#include <libssh/libssh.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "core/platform/platform.hpp"

namespace tavrel::ssh {

std::vector<std::string> recorded_key_types(const std::filesystem::path& file,
                                            const std::string& host, int port) {
    // The form both OpenSSH and the SSH library write for the host.
    const std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);
    std::vector<std::string> types;
    std::ifstream in(file);
    // A file that is missing or cannot be opened yields no lines, hence an empty list and no
    // error.
    for (std::string line; std::getline(in, line);) {
        ssh_knownhosts_entry* entry = nullptr;
        // Lines for other hosts, comments and malformed lines are all passed over here.
        if (ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &entry) != SSH_OK) {
            SSH_KNOWNHOSTS_ENTRY_FREE(entry);
            continue;
        }
        if (entry->publickey) {
            std::string type = ssh_key_type_to_char(ssh_key_type(entry->publickey));
            // A type recorded twice is listed once, in the order the file first gives it.
            if (std::find(types.begin(), types.end(), type) == types.end())
                types.push_back(std::move(type));
        }
        SSH_KNOWNHOSTS_ENTRY_FREE(entry);
    }
    return types;
}

// For people, not for lookups: port 2222 on "station" reads "station port 2222", whereas the
// file's form is "[station]:2222".
std::string host_display(const std::string& host, int port) {
    return port == 22 ? host : fmt::format("{} port {}", host, port);
}

std::string host_key_changed_text(const std::string& host, int port,
                                  const std::filesystem::path& file) {
    return fmt::format("host key for {} has changed (it does not match the key recorded in {})",
                       host_display(host, port), platform::path_to_utf8(file));
}

}  // namespace tavrel::ssh
