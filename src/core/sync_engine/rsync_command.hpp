#pragma once

// The words of an rsync run: where rsync is looked for on a Mac, local paths
// in the form the rsync found understands, the card's paths as the station's
// shell reads them, and the remote shell rsync starts.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"

namespace tavrel {

class SshHelperFiles;

namespace rsync {

// The PATH value with those of `candidates` added in front that are not in
// it yet and name a directory; and the ones added.
std::pair<std::string, std::vector<std::string>> search_path_with(
    std::string_view path_value, std::span<const std::string_view> candidates,
    const std::function<bool(const std::string&)>& is_directory);

// Puts the Homebrew folders in front of this process's PATH where they exist
// and are missing; the folders added. An application started from the
// Finder sees only the system folders.
std::vector<std::string> extend_macos_executable_path();

// The MSYS or Cygwin form of an absolute path's text for `target`, with
// `rsync_program` the rsync found on PATH; other systems keep the text with
// forward slashes.
std::string msys_path_text(std::string_view absolute_path, platform::Platform target,
                           const std::optional<std::filesystem::path>& rsync_program);
// A local path, made absolute and resolved, in that form.
std::string to_msys_path(const std::filesystem::path& path, platform::Platform target);
// The same with a "/" at the end: rsync's destination folder.
std::string to_rsync_local_path(const std::filesystem::path& path, platform::Platform target);

// "{user}@{host}:/Volumes/{volume}/" and one card file as rsync's source
// operand, the path quoted for the station's shell (see the .cpp).
std::string remote_source(std::string_view username, std::string_view host,
                          std::string_view volume_name);
std::string remote_file(std::string_view username, std::string_view host,
                        std::string_view remote_path);

// The program rsync starts to reach the station (its -e value): the system
// ssh client, or on Windows a small script in the temporary folder that
// starts sshlib_rsh. The script is registered with the helper files and made
// again once they are removed.
class RemoteShell {
public:
    RemoteShell(platform::Platform target, SshHelperFiles& helpers,
                std::filesystem::path system_known_hosts = {});

    // The script that starts sshlib_rsh, or nothing when sshlib_rsh is not
    // installed.
    std::optional<std::filesystem::path> sshlib_rsh_wrapper();
    std::string command(std::optional<int> port = std::nullopt);

private:
    platform::Platform _target;
    SshHelperFiles& _helpers;
    std::filesystem::path _system_known_hosts;
    std::optional<std::filesystem::path> _wrapper;
};

}  // namespace rsync
}  // namespace tavrel
