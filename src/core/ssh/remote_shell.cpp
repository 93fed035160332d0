/*
 * Turns the words rsync passes to its remote shell into a login target and a command string, in
 * two steps. The first step only records what the words say, leaving absent parts unset. The
 * second fills those gaps from the engine's settings, so it can tell a port that was given from a
 * default one. Both report bad input as ValueError.
 */
#include "core/ssh/remote_shell.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "core/errors.hpp"
#include "core/ssh/remote_address.hpp"

namespace tavrel::ssh {

namespace {

// OpenSSH's single-letter options, with and without a value.
constexpr std::string_view FLAG_LETTERS = "46AaCfGgKkMNnqsTtVvXxYy";
// A letter moved to the wrong list shifts the parse: its value would be taken for the host, or the
// host for its value.
constexpr std::string_view VALUE_LETTERS = "BbcDEeFIiJLlmOoPpQRSWw";

int parse_port(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port < 1 ||
        port > 65535) {
        throw ValueError(fmt::format("Invalid port: {}", text));
    }
    return port;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "-o Name=value" or "-o Name value": only the port and the user matter here.
void apply_config_option(std::string_view option, RemoteShellArgs& parsed) {
    // In "Port = 2222" the name ends at 4 and the value starts at 7, past the whole run of blanks
    // and equals signs.
    const auto split = option.find_first_of("= ");
    if (split == std::string_view::npos) return;
    const auto name = option.substr(0, split);
    const auto value_start = option.find_first_not_of("= ", split);
    const auto value =
        value_start == std::string_view::npos ? std::string_view() : option.substr(value_start);
    // "Port=" yields an empty value, which parse_port rejects.
    if (equals_ignoring_case(name, "Port")) parsed.port = parse_port(value);
    if (equals_ignoring_case(name, "User")) parsed.user = std::string(value);
}

// Letters other than these three have had their value consumed by the caller, and it is dropped
// here.
void apply_option(char letter, std::string_view value, RemoteShellArgs& parsed) {
    if (letter == 'p') parsed.port = parse_port(value);
    if (letter == 'l') parsed.user = std::string(value);
    if (letter == 'o') apply_config_option(value, parsed);
}

}  // namespace

RemoteShellArgs parse_remote_shell_args(std::span<const std::string> args) {
    RemoteShellArgs parsed;
    std::size_t i = 0;
    bool options_ended = false;
    // Like ssh, options may stand before and right after the host; the
    // first word after the host that is not an option starts the command.
    while (i < args.size()) {
        const std::string& word = args[i];
        if (!options_ended && word == "--") {
            options_ended = true;
            ++i;
            continue;
        }
        // A lone "-" counts as a plain word, and after "--" so does everything else.
        if (options_ended || word.size() < 2 || word[0] != '-') {
            // Leaves i on this word, the first of the command.
            if (parsed.host) break;
            parsed.host = word;
            ++i;
            continue;
        }
        // Moves on before the letters are read, so args[i] below is the word that may hold a
        // separate value.
        ++i;
        // Letters may be bundled: "-vp2222" passes over the flag v, then gives p the rest of the
        // word, "2222"; "-p 2222" takes the next word instead.
        for (std::size_t pos = 1; pos < word.size(); ++pos) {
            const char letter = word[pos];
            if (FLAG_LETTERS.find(letter) != std::string_view::npos) continue;
            if (VALUE_LETTERS.find(letter) == std::string_view::npos) {
                throw ValueError(fmt::format("Unknown option: -{}", letter));
            }
            std::string_view value = std::string_view(word).substr(pos + 1);
            if (value.empty()) {
                if (i == args.size())
                    throw ValueError(fmt::format("Option -{} needs a value", letter));
                value = args[i++];
            }
            apply_option(letter, value, parsed);
            // The rest of the word was the value, not more letters.
            break;
        }
    }
    // Words are joined without quoting, so blanks inside a word are not marked.
    for (const std::size_t first = i; i < args.size(); ++i) {
        if (i > first) parsed.command += ' ';
        parsed.command += args[i];
    }
    return parsed;
}

RemoteShellTarget resolve_remote_shell_target(const RemoteShellArgs& args,
                                              const std::string& fallback_host,
                                              const std::string& default_user) {
    RemoteShellTarget target;
    std::optional<std::string> user = args.user;
    std::string host;
    if (args.host) {
        host = *args.host;
        // The last "@" splits, so a user name may contain one. A user from the options wins, but
        // the prefix is still cut from the host.
        if (const auto at = host.rfind('@'); at != std::string::npos) {
            if (!user) user = host.substr(0, at);
            host = host.substr(at + 1);
        }
        // Brackets go because the fallback's host is stored without them and the two are compared
        // below.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    std::optional<RemoteAddress> fallback;
    // Parsed even when the arguments name a host, so a malformed fallback port throws in that case
    // too.
    if (!fallback_host.empty()) fallback = parse_remote_address(fallback_host);
    if (host.empty() && fallback) host = fallback->host;
    if (host.empty()) throw ValueError("No remote host given.");

    target.host = host;
    // With fallback "station:2222", the host "station" gets 2222 but any other host gets 22, as a
    // forwarded port belongs to one address. The comparison is exact, including case.
    if (args.port) {
        target.port = *args.port;
    } else if (fallback && fallback->port_given && fallback->host == host) {
        target.port = fallback->port;
    }
    // The default replaces only an absent user; "@host" sets an empty one, which throws below.
    target.user = user.value_or(default_user);
    if (target.user.empty()) throw ValueError("No remote user given.");
    return target;
}

}  // namespace tavrel::ssh
