/*
 * Runs the system's OpenSSH client as the transport for an SFTP Client: finds a usable ssh, builds
 * its command line, starts it and turns what it prints on failure into the program's ssh
 * exceptions. The version probe runs apart from connecting; connect_openssh_sftp does not call it
 * and starts whatever program the target names. Connecting goes from argument checks to the child
 * process, then to Client::start. Error handling rests on the wording of ssh's standard error, so
 * the options chosen for the command line and the phrases matched in openssh_failure have to be
 * changed together.
 */
#include "core/sftp/openssh.hpp"
#include "core/platform/platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/app_logger.hpp"
#include "core/ssh/known_host_types.hpp"
#include "core/ssh/session.hpp"
#include "core/ssh/ssh_errors.hpp"

namespace tavrel::sftp {

namespace {

// Shorter than the default start_limit of ClientOptions (75 s), so an unreachable station normally
// ends with ssh's own message before the client's limit runs out.
constexpr int CONNECT_TIMEOUT_SEC = 30;
constexpr auto VERSION_PROBE_LIMIT = std::chrono::seconds(10);
// The askpass program of Windows builds, beside the executable: Windows
// cannot run a shell script as SSH_ASKPASS.
constexpr std::string_view WINDOWS_ASKPASS_PROGRAM = "tavrel-askpass.exe";

std::string_view null_device(platform::Platform platform) {
    return platform == platform::Platform::Windows ? "NUL" : "/dev/null";
}

// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and count as
// below 0x20, so names with accented letters would be refused.
bool has_control_or_blank(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == ' ';
    });
}

// A path as the value of an ssh -o option: ssh expands %-tokens in it and
// splits it at blanks unless quoted.
std::string option_path(const std::filesystem::path& path, platform::Platform platform) {
    std::string text = platform::path_to_utf8(path);
    if (platform == platform::Platform::Windows) std::replace(text.begin(), text.end(), '\\', '/');
    // These characters would break the quoting added below: a quote would end the value early, and
    // a line break has no place inside it.
    if (text.find_first_of("\"\r\n") != std::string::npos)
        throw std::invalid_argument("known-hosts path cannot be handed to ssh: " + text);
    std::string escaped;
    for (const char c : text) {
        // A doubled percent sign is ssh's way to write a plain one: /a b/50% becomes "/a b/50%%",
        // with the quotes added because of the blank.
        if (c == '%') escaped += '%';
        escaped += c;
    }
    return escaped.find_first_of(" \t") == std::string::npos ? escaped : '"' + escaped + '"';
}

// Host-key algorithms that prove a key of the recorded types. RSA keys sign
// with SHA-2; the SHA-1 "ssh-rsa" signature stays off as OpenSSH has it.
std::string host_key_algorithms(const std::vector<std::string>& key_types) {
    // Keeps the order of the recorded types: ssh-rsa followed by ssh-ed25519 gives
    // rsa-sha2-512,rsa-sha2-256,ssh-ed25519. An empty list gives an empty string, which the caller
    // avoids by leaving the option out.
    std::vector<std::string> names;
    for (const auto& type : key_types) {
        if (type == "ssh-rsa") {
            names.insert(names.end(), {"rsa-sha2-512", "rsa-sha2-256"});
        } else {
            names.push_back(type);
        }
    }
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// The line of ssh's output that says what went wrong: the last one that is
// not the note of a newly recorded host key.
std::string telling_line(const std::string& error_output) {
    // Stays empty when there is no output or only blank lines and host-key notes; openssh_failure
    // then takes the connection as dropped. A last line without a newline still counts, since its
    // end is set to the end of the text.
    std::string last;
    std::size_t start = 0;
    while (start < error_output.size()) {
        auto end = error_output.find('\n', start);
        if (end == std::string::npos) end = error_output.size();
        std::string line = error_output.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line.rfind("Warning: Permanently added", 0) != 0) last = line;
        start = end + 1;
    }
    return last;
}

}  // namespace

// Reads the first two numbers after the prefix and ignores the rest: OpenSSH_9.6p1 gives 9 and 6,
// as from_chars stops at the p. OpenSSH_for_Windows_8.1p1 gives 8 and 1 once the 12 characters of
// for_Windows_ are dropped.
std::optional<OpenSshVersion> parse_openssh_version(std::string_view banner) {
    constexpr std::string_view PREFIX = "OpenSSH_";
    const auto at = banner.find(PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = banner.substr(at + PREFIX.size());
    if (rest.rfind("for_Windows_", 0) == 0) rest.remove_prefix(12);
    OpenSshVersion version;
    const char* end = rest.data() + rest.size();
    auto [after_major, major_error] = std::from_chars(rest.data(), end, version.major);
    // The end test must come before the dereference: a banner that stops after the major number
    // leaves nothing to read there.
    if (major_error != std::errc() || after_major == end || *after_major != '.')
        return std::nullopt;
    auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, version.minor);
    if (minor_error != std::errc()) return std::nullopt;
    return version;
}

bool honours_askpass_require(const OpenSshVersion& version) {
    return version.major > ASKPASS_REQUIRE_MAJOR ||
           (version.major == ASKPASS_REQUIRE_MAJOR && version.minor >= ASKPASS_REQUIRE_MINOR);
}

// The probe runs once per process and its outcome is kept, so an ssh installed or replaced later
// goes unnoticed until a restart. Threads that call during the probe wait for it. When a client
// was found, why_not receives an empty string.
std::optional<std::filesystem::path> usable_openssh_client(std::string* why_not) {
    static std::once_flag probed;
    static std::optional<std::filesystem::path> found;
    static std::string reason;
    std::call_once(probed, [] {
        const auto program = platform::find_program("ssh");
        if (!program) {
            reason = "no ssh program on the search path";
            return;
        }
        platform::CapturedOutput result;
        try {
            result = platform::run_captured({program->string(), "-V"},
                                            platform::current_environment(), VERSION_PROBE_LIMIT);
        } catch (const std::system_error& e) {
            reason = fmt::format("{} -V could not run: {}", program->string(), e.what());
            return;
        }
        // OpenSSH prints its banner on standard error.
        const std::string banner = result.err + result.out;
        const auto version = parse_openssh_version(banner);
        if (!version) {
            reason = fmt::format("{} is not OpenSSH ({})", program->string(), telling_line(banner));
        } else if (!honours_askpass_require(*version)) {
            reason = fmt::format("{} is OpenSSH {}.{}, older than {}.{}", program->string(),
                                 version->major, version->minor, ASKPASS_REQUIRE_MAJOR,
                                 ASKPASS_REQUIRE_MINOR);
        } else {
            found = program;
        }
    });
    if (why_not) *why_not = reason;
    return found;
}

std::vector<std::string> openssh_sftp_argv(const OpenSshTarget& target) {
    // The empty test comes first so that front() is valid. A leading dash could be read as an
    // option, and an @ would let the host carry a user name of its own.
    if (target.host.empty() || has_control_or_blank(target.host) ||
        target.host.find('@') != std::string::npos || target.host.front() == '-')
        throw std::invalid_argument("station address cannot be handed to ssh: " + target.host);
    if (target.user.empty() || has_control_or_blank(target.user) || target.user.front() == '-')
        throw std::invalid_argument("user name cannot be handed to ssh: " + target.user);
    const auto null = std::string(null_device(target.platform));
    const auto option = [](std::string_view name, const auto& value) {
        return fmt::format("{}={}", name, value);
    };
    // The null device as -F keeps the user's and the system's ssh configuration from changing
    // these settings. Only password and keyboard-interactive logins remain, with a single prompt,
    // so a wrong password ends ssh instead of asking again. accept-new records an unknown station
    // but refuses one whose key differs from the record.
    std::vector<std::string> argv = {
        platform::path_to_utf8(target.program),
        "-F",
        null,
        "-T",
        "-a",
        "-x",
        "-k",
        "-o",
        option("ClearAllForwardings", "yes"),
        "-o",
        option("IdentityAgent", "none"),
        "-o",
        option("ControlMaster", "no"),
        "-o",
        option("ControlPath", "none"),
        "-o",
        option("BatchMode", "no"),
        "-o",
        option("ConnectTimeout", CONNECT_TIMEOUT_SEC),
        "-o",
        option("ServerAliveInterval", SERVER_ALIVE_INTERVAL_SEC),
        "-o",
        option("ServerAliveCountMax", SERVER_ALIVE_COUNT_MAX),
        "-o",
        option("UserKnownHostsFile", option_path(target.known_hosts, target.platform)),
        "-o",
        option("GlobalKnownHostsFile", null),
        "-o",
        option("StrictHostKeyChecking", "accept-new"),
        "-o",
        option("UpdateHostKeys", "no"),
        "-o",
        option("PreferredAuthentications", "password,keyboard-interactive"),
        "-o",
        option("PubkeyAuthentication", "no"),
        "-o",
        option("NumberOfPasswordPrompts", 1),
        "-o",
        option("Ciphers", ssh::CIPHER_PREFERENCE),
        "-o",
        option("Compression", "no")};
    // A station already recorded must prove a key of a recorded type: a key
    // of another type is no first meeting but a change, as the SSH library
    // holds it too.
    const auto recorded = ssh::recorded_key_types(target.known_hosts, target.host, target.port);
    // Without a record the option is left out and ssh offers its default algorithms. With one, a
    // station that has no key of those types fails with "no matching host key type", which
    // openssh_failure reports as a changed host key.
    if (!recorded.empty()) {
        argv.insert(argv.end(), {"-o", option("HostKeyAlgorithms", host_key_algorithms(recorded))});
    }
    // With -s, the word after the host names a subsystem instead of a command. Options have to
    // stand before the --, which ends them.
    argv.insert(argv.end(), {"-p", std::to_string(target.port), "-l", target.user, "-s", "--",
                             target.host, "sftp"});
    return argv;
}

// Returns the exception instead of throwing it. Phrases are sought in the whole lower-cased
// output, while messages use the telling line in its original case. The first matching group wins,
// so the order of the tests is part of the result.
std::exception_ptr openssh_failure(const std::string& error_output, const OpenSshTarget& target) {
    const std::string text = lower(error_output);
    std::string line = telling_line(error_output);
    if (!line.empty()) get_logger("sftp").info(fmt::format("ssh ended: {}", line));
    if (contains_any(text, {"remote host identification has changed",
                            "host key verification failed", "no matching host key type"})) {
        return std::make_exception_ptr(ssh::HostKeyError(
            ssh::host_key_changed_text(target.host, target.port, target.known_hosts)));
    }
    // Has to precede the dropped-connection test: output with "Permission denied" followed by
    // "Connection closed" is a failed login, not a lost link.
    if (contains_any(text, {"permission denied", "too many authentication failures",
                            "no supported authentication methods", "authentication failed"})) {
        return std::make_exception_ptr(ssh::AuthenticationError(line));
    }
    const auto network = [&](std::errc code) {
        return std::make_exception_ptr(ssh::NetworkError(code, line));
    };
    // The same words as the SSH library's own connect, whatever ssh printed.
    if (contains_any(text, {"connection refused"})) {
        return std::make_exception_ptr(
            ssh::NetworkError(std::errc::connection_refused,
                              fmt::format("Could not connect to {} port {}: Connection refused",
                                          target.host, target.port)));
    }
    // ssh's keep-alive gave up on a station that stopped answering.
    if (contains_any(text, {"not responding"})) {
        return std::make_exception_ptr(ssh::NetworkError(
            std::errc::timed_out, ssh::no_progress_message(target.no_progress_limit)));
    }
    if (contains_any(text, {"timed out", "timeout"})) return network(std::errc::timed_out);
    if (contains_any(text, {"could not resolve", "name or service not known",
                            "nodename nor servname", "no route to host", "network is unreachable"}))
        return network(std::errc::host_unreachable);
    // Comes late because ssh may add such closing words after a more telling cause. Silence also
    // lands here, so the fallback below always has a line to show.
    if (line.empty() || contains_any(text, {"connection reset", "broken pipe", "connection closed",
                                            "closed by remote host", "killed by signal"})) {
        return std::make_exception_ptr(
            ssh::NetworkError(std::errc::connection_aborted, std::string(CONNECTION_DROPPED_TEXT)));
    }
    return std::make_exception_ptr(ssh::Error(line));
}

std::unique_ptr<Client> connect_openssh_sftp(const OpenSshTarget& target,
                                             const platform::Environment& env,
                                             ClientOptions options, std::stop_token stop) {
    platform::Environment child_env = env;
    // An SSH_ASKPASS given by the caller is kept, along with whatever SSH_ASKPASS_REQUIRE came
    // with it. Otherwise both are set together: force makes ssh use the program even when a
    // terminal is present. If the executable's directory is unknown, neither is set.
    if (target.platform == platform::Platform::Windows && !child_env.count("SSH_ASKPASS")) {
        if (const auto dir = platform::executable_dir()) {
            child_env["SSH_ASKPASS"] = platform::path_to_utf8(*dir / WINDOWS_ASKPASS_PROGRAM);
            child_env["SSH_ASKPASS_REQUIRE"] = "force";
        }
    }
    // The arguments are built first, so a refused host, user or path throws before any process
    // exists.
    auto child = std::make_unique<platform::ChildProcess>(
        openssh_sftp_argv(target), child_env, platform::child_creation_flags(target.platform),
        platform::ChildProcess::Streams::Duplex);
    auto client = std::make_unique<Client>(std::move(child), options);
    // The client already owns the child here, so an exception from start destroys both on the way
    // out. A caller that gets a client back can send requests at once, as INIT has been answered.
    with_openssh_errors(target, [&] { client->start(stop); });
    return client;
}

}  // namespace tavrel::sftp
