#pragma once

// The station address and the SSH user name reach the ssh and rsync
// programs as command words. A value that begins with "-" would be read as
// an option there (`-oProxyCommand=...` runs a program of the profile's
// choosing), and one with white space or control characters would be split
// or mangled on its way. Such values are refused before anything runs.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The operator's message for an unusable value of `field` ("remote_ip" or
// "ssh_username"), or nullopt. The value is judged as the engine uses it,
// without white space at both ends; an empty value is left to the
// required-field check.
std::optional<std::string> login_field_problem(std::string_view field, std::string_view value);

// The messages for `remote_ip` and `ssh_username` of a profile or runtime
// configuration, in that order; members that are absent or not text are
// left to the required-field check.
std::vector<std::string> validate_login_fields(const nlohmann::ordered_json& record);

}  // namespace tavrel
