/*
 * Works on text alone: it opens no connection and keeps no state, so its functions can be called
 * in any order and from any thread. Commands built here go out through a runner, whose output
 * comes back to the volume filter or, on a non-zero status, to the failure text. That text is
 * chosen by searching for marker phrases, the refused login first, then the access controls, then
 * the bare detail or the exit code. Station::run_ssh_command searches the finished message again,
 * so rewording one can change how it is classified.
 */
#include "core/sync_engine/station_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/sync_engine.hpp"
#include "core/sync_engine/shell_quote.hpp"
#include "core/text_utils.hpp"

namespace tavrel::station {

namespace {

// Only the detail is lowered, so the markers themselves must be written in lower case or they will
// never match. A marker counts anywhere in the text, even inside a longer word.
template <std::size_t N>
bool contains_marker(std::string_view detail, const std::array<std::string_view, N>& markers) {
    if (detail.empty()) return false;
    const std::string lowered = lower_unicode(detail);
    return std::any_of(markers.begin(), markers.end(), [&](std::string_view marker) {
        return lowered.find(marker) != std::string::npos;
    });
}

}  // namespace

std::vector<std::string> filter_camera_volumes(std::string_view listing) {
    std::vector<std::string> names;
    std::string_view rest = listing;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // For a last line without a newline, end is npos and substr takes all that is left.
        // "A\r\n.B\nC" gives "A", ".B" and "C", and the filter below then drops ".B".
        std::string_view line = rest.substr(0, end);
        // Blanks at either end are part of a volume's name, and
        // /Volumes/<name> is found only under the whole of it; only a line
        // end from a shell that writes CRLF is not.
        if (line.ends_with('\r')) line.remove_suffix(1);
        names.emplace_back(line);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Character-code order: std::string compares bytes as unsigned, which
    // for UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    // The empty test comes first because front() on an empty string is undefined. System names are
    // matched whole and case-sensitively, so a name that merely contains one is kept.
    std::erase_if(names, [](const std::string& name) {
        return name.empty() || name.front() == '.' ||
               std::find(IGNORED_VOLUME_NAMES.begin(), IGNORED_VOLUME_NAMES.end(), name) !=
                   IGNORED_VOLUME_NAMES.end();
    });
    return names;
}

// The joined path is quoted as a whole, so a volume name with blanks or shell characters stays one
// argument.
std::string eject_command(std::string_view volume_name) {
    return "diskutil eject " +
           quote_posix_shell(fmt::format("{}/{}", REMOTE_VOLUMES_PATH, volume_name));
}

bool is_ssh_auth_error(std::string_view detail) {
    return contains_marker(detail, SSH_AUTH_ERROR_MARKERS);
}

// A text that carries markers of both kinds counts as a refused login.
bool is_tcc_or_volume_access_error(std::string_view detail) {
    if (is_ssh_auth_error(detail)) return false;
    return contains_marker(detail, TCC_ACCESS_ERROR_MARKERS);
}

std::string ssh_auth_failed_message(std::string_view username, std::string_view host) {
    return fmt::format(
        "SSH authentication failed for {}@{}. Check ssh_username and ssh_password in the "
        "project profile.",
        username, host);
}

std::string remote_command_failure_text(std::string_view username, std::string_view host,
                                        std::string_view stdout_text, std::string_view stderr_text,
                                        int exit_status) {
    const std::string detail = strip_unicode(stderr_text.empty() ? stdout_text : stderr_text);
    if (is_ssh_auth_error(detail)) {
        return fmt::format("{} Detail: {}", ssh_auth_failed_message(username, host), detail);
    }
    if (is_tcc_or_volume_access_error(detail)) {
        return fmt::format(
            "Remote macOS security policy blocked the requested operation (TCC/volume access). "
            "Detail: {}",
            detail);
    }
    // Unclassified detail is passed on as the station wrote it. With both streams empty and status
    // 3 the text is "ssh exited with code 3".
    if (!detail.empty()) return detail;
    return fmt::format("ssh exited with code {}", exit_status);
}

}  // namespace tavrel::station
