#pragma once

// What the known-hosts store holds for one station, for a client that checks
// host keys itself (the system OpenSSH client): the types of the keys
// recorded, and the operator's text for a key that no longer matches.

#include <filesystem>
#include <string>
#include <vector>

namespace tavrel::ssh {

// The key types ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...) of
// the entries of `file` that match the host at this port, plain or hashed;
// empty when there are none or the file cannot be read.
std::vector<std::string> recorded_key_types(const std::filesystem::path& file,
                                            const std::string& host, int port);

// The host as the operator's texts name it: "host", or "host port N" off 22.
std::string host_display(const std::string& host, int port);

// The HostKeyError text for a station whose key differs from the recorded one.
std::string host_key_changed_text(const std::string& host, int port,
                                  const std::filesystem::path& file);

}  // namespace tavrel::ssh
