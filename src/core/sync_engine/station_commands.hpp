#pragma once

// What the engine says to the capture station's shell and how it reads the
// answers: the volume listing and its filter, the safe-eject command, and
// the operator's text of a remote command that failed.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::station {

// Lists the station's volumes, one name per line.
inline constexpr std::string_view VOLUME_LISTING_COMMAND = "ls -1 /Volumes 2>/dev/null";

// The camera volumes of a listing: blank, hidden and system volumes left
// out, in character-code order.
std::vector<std::string> filter_camera_volumes(std::string_view listing);

// "diskutil eject /Volumes/<name>", the path quoted for the station's shell.
std::string eject_command(std::string_view volume_name);

// Whether a detail text says the login was refused, or (a refused login
// aside) that the station's privacy and volume-access controls refused.
bool is_ssh_auth_error(std::string_view detail);
bool is_tcc_or_volume_access_error(std::string_view detail);

std::string ssh_auth_failed_message(std::string_view username, std::string_view host);

// The error text of a remote command that ended with a non-zero status,
// classified by its detail: the error stream, or the output when that is
// empty.
std::string remote_command_failure_text(std::string_view username, std::string_view host,
                                        std::string_view stdout_text, std::string_view stderr_text,
                                        int exit_status);

}  // namespace tavrel::station
