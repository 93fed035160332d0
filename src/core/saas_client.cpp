/*
 * Reports a session's life to the server as JSON POST requests and turns transport errors, HTTP
 * errors and bad JSON into a log line and an empty result. session_start obtains the id that
 * callers pass to the other reports; these build an ordered payload and hand it to _post, which
 * serialises it, sends it and sorts the outcomes. They share a mutex-guarded set of closed session
 * ids: completion, failure or a 404 on progress adds an id, and from then on progress, file log
 * and event reports for it are dropped before any request.
 */
#include "core/saas_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "core/app_logger.hpp"
#include "core/config/runtime_config.hpp"
#include "core/http/http_client.hpp"
#include "core/text_utils.hpp"
#include "tavrel/version.hpp"

namespace tavrel {
namespace {

using nlohmann::ordered_json;

constexpr const char* PATH_START = "/api/session/start";
constexpr const char* PATH_PROGRESS = "/api/session/progress";
constexpr const char* PATH_LOG_FILE = "/api/session/log_file";
constexpr const char* PATH_NOTIFY_EVENT = "/api/session/notify_event";
constexpr const char* PATH_COMPLETE = "/api/session/complete";
constexpr const char* PATH_FAIL = "/api/session/fail";

// Both limits count characters, not bytes, so a cut cannot split a multi-byte UTF-8 sequence.
constexpr std::size_t ACTIVE_FILE_MAX_CHARS = 512;
constexpr std::size_t ERROR_MAX_CHARS = 4000;
constexpr const char* UNKNOWN_FAILURE = "Unknown failure";

const Logger& logger() { return get_logger("saas_client"); }

bool is_one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    return std::any_of(allowed.begin(), allowed.end(),
                       [&](const char* candidate) { return value == candidate; });
}

// Invalid UTF-8 becomes the replacement character instead of an exception. _post relies on this:
// the try around its request catches transport errors only, so a throw from here would reach the
// caller.
std::string dump_scalar(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A record that is no object and a missing member both give empty text, so callers need one
// emptiness check for every kind of absence.
std::string member_text(const ordered_json& record, const char* key) {
    if (!record.is_object()) {
        return "";
    }
    auto it = record.find(key);
    return it == record.end() ? std::string() : json_to_text(*it);
}

// Whole decimal number with optional sign; anything else is not a size.
std::optional<long long> parse_integer(std::string_view text) {
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. The second check
    // stops "+-5" from passing as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12kB", and a number too large for long long
    // comes back as an error, not as a clipped value.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

long long to_file_size(const ordered_json& value) {
    long long size = 0;
    if (value.is_number_integer()) {
        // An unsigned value above the long long maximum is capped there; a plain conversion would
        // turn it negative and the final max would then report 0.
        size = value.is_number_unsigned()
                   ? static_cast<long long>(std::min<std::uint64_t>(
                         value.get<std::uint64_t>(),
                         static_cast<std::uint64_t>(std::numeric_limits<long long>::max())))
                   : value.get<long long>();
    } else if (value.is_number_float()) {
        // The bound lies just under 2^63 (about 9.223e18), because converting a double outside the
        // range of long long is undefined behaviour.
        const double number = value.get<double>();
        // Out-of-range or non-finite values cannot be sizes.
        if (std::isfinite(number) && std::fabs(number) < 9.2e18) {
            size = static_cast<long long>(number);
        }
    } else if (value.is_boolean()) {
        size = value.get<bool>() ? 1 : 0;
    } else if (value.is_string()) {
        size = parse_integer(strip_unicode(value.get<std::string>())).value_or(0);
    }
    return std::max(size, 0LL);
}

// Rounds to two decimals the way a decimal reader expects: the exact value
// of the double decides, and only an exact tie goes to the even digit
// (0.125 -> 0.12, while 2.675, stored just below 2.675, -> 2.67).
// to_chars with a precision rounds the exact binary value that way; reading
// the text back gives the double nearest to the rounded decimal.
double round_2_decimals(double value) {
    if (!std::isfinite(value)) {
        return 0.0;
    }
    // The largest double has 309 digits before the point; with sign, point and two decimals that
    // is 313 characters, so 400 hold any finite value.
    char buffer[400];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    if (error != std::errc()) {
        return 0.0;
    }
    double rounded = 0.0;
    std::from_chars(buffer, end, rounded);
    // A value such as -0.001 is printed as "-0.00" and read back as negative zero; adding positive
    // zero makes it plain 0.0.
    return rounded + 0.0;  // never send "-0.0"
}

// The comparison is false for NaN, which therefore becomes 0 like a negative value. Positive
// infinity passes it, but the rounding then gives 0.
double non_negative_2_decimals(double value) { return round_2_decimals(value > 0.0 ? value : 0.0); }

// Infinities are clamped to 0 or 100 before rounding, so positive infinity reports 100 here,
// unlike in non_negative_2_decimals.
double percent_2_decimals(double value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    return round_2_decimals(std::clamp(value, 0.0, 100.0));
}

// Answers a cleaned copy, or nothing when the entry cannot be reported: an action outside the
// three known ones, or a drive name or path that is missing or blank. A missing size is tolerated
// and sent as 0. The action is matched after trimming and upper-casing, so " copy " is sent as
// "COPY".
std::optional<ordered_json> normalise_file_entry(const FileLogEntry& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const std::string action = utf8::ascii_upper(strip_unicode(member_text(entry, "action")));
    if (!is_one_of(action, {"COPY", "SKIP", "RENAME_COPY"})) {
        return std::nullopt;
    }
    ordered_json normalised = ordered_json::object();
    for (const char* key : {"drive_name", "source_path", "target_path"}) {
        std::string value = strip_unicode(member_text(entry, key));
        if (value.empty()) {
            return std::nullopt;
        }
        normalised[key] = std::move(value);
    }
    auto size = entry.find("file_size");
    normalised["file_size"] = size == entry.end() ? 0LL : to_file_size(*size);
    normalised["action"] = action;
    return normalised;
}

}  // namespace

std::string utc_iso(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds towards the past also before 1970: half a second before the epoch gives
    // 1969-12-31T23:59:59. It also keeps the time of day non-negative.
    const auto whole_seconds = floor<seconds>(when);
    const auto day = floor<days>(whole_seconds);
    const year_month_day date{day};
    const hh_mm_ss time{whole_seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string utc_now_iso() { return utc_iso(std::chrono::system_clock::now()); }

// Walks objects and arrays itself because the library's compact dump puts no space after
// separators. An object holding "a" with the list 1, 2 becomes {"a": [1, 2]}. Keys go through the
// same scalar dump as values, so quotes and control characters in them are escaped.
std::string to_request_body(const nlohmann::ordered_json& payload) {
    if (payload.is_object()) {
        std::string out = "{";
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (it != payload.begin()) {
                out += ", ";
            }
            out += dump_scalar(ordered_json(it.key()));
            out += ": ";
            out += to_request_body(it.value());
        }
        return out + "}";
    }
    if (payload.is_array()) {
        std::string out = "[";
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (it != payload.begin()) {
                out += ", ";
            }
            out += to_request_body(*it);
        }
        return out + "]";
    }
    return dump_scalar(payload);
}

// Both texts are trimmed once here, so enabled() and the request paths work on the final values.
SaaSReporter::SaaSReporter(std::string base_url, std::string license_id, int timeout_sec)
    : _base_url(strip_url(base_url)),
      _license_id(strip_unicode(license_id)),
      _timeout_sec(timeout_sec) {}

bool SaaSReporter::enabled() const { return !_base_url.empty() && !_license_id.empty(); }

std::optional<std::string> SaaSReporter::session_start(const std::string& drive_name,
                                                       const std::optional<std::string>& mount_time,
                                                       long long total_size_bytes) {
    // A reporter without server or project stays silent, not even a debug line.
    if (!enabled()) {
        return std::nullopt;
    }
    ordered_json payload = ordered_json::object();
    payload["license_id"] = _license_id;
    payload["drive_name"] = drive_name;
    payload["mount_time"] = mount_time && !mount_time->empty() ? *mount_time : utc_now_iso();
    payload["total_size_bytes"] = total_size_bytes;
    logger().debug(fmt::format("SaaS session/start drive={} total_size_bytes={}", drive_name,
                               total_size_bytes));

    const auto reply = _post(PATH_START, payload);
    // An empty object stands for a success without usable content. It carries no session id, so it
    // ends like a failed request.
    if (!reply || reply->empty()) {
        return std::nullopt;
    }
    std::string session_id = strip_unicode(member_text(*reply, "session_id"));
    if (session_id.empty()) {
        return std::nullopt;
    }
    // The server may hand out an id that was closed earlier in this process; without clearing that
    // mark, the new session's progress would be dropped.
    _reopen(session_id);
    logger().info(fmt::format("SaaS session started: {} (drive={})", session_id, drive_name));
    return session_id;
}

void SaaSReporter::session_progress(const std::string& session_id, const std::string& status,
                                    double progress_percent, const std::string& active_file,
                                    double speed_mbs, std::stop_token stop) {
    const std::string sid = strip_unicode(session_id);
    // The closed check comes before the request, so a report already on its way when another
    // thread closes the session is still sent.
    if (sid.empty() || _is_closed(sid)) {
        return;
    }
    ordered_json payload = ordered_json::object();
    payload["session_id"] = sid;
    payload["status"] = status;
    payload["progress_percent"] = percent_2_decimals(progress_percent);
    // Decoding comes before the cut, because the limit counts characters and the path may hold
    // bytes that are not valid UTF-8.
    payload["active_file"] =
        utf8::first_chars(utf8::decode_lossy(active_file), ACTIVE_FILE_MAX_CHARS);
    payload["speed_mbs"] = non_negative_2_decimals(speed_mbs);
    _post(PATH_PROGRESS, payload, std::move(stop));
}

void SaaSReporter::session_complete(const std::string& session_id, long long total_size_bytes,
                                    const std::string& start_time, const std::string& end_time,
                                    const std::string& eject_time, double average_speed_mbs) {
    const std::string sid = strip_unicode(session_id);
    // No closed check here: a session that a 404 on progress has closed still gets its completion
    // sent.
    if (sid.empty()) {
        return;
    }
    ordered_json payload = ordered_json::object();
    payload["session_id"] = sid;
    payload["total_size_bytes"] = total_size_bytes;
    payload["start_time"] = start_time;
    payload["end_time"] = end_time;
    payload["eject_time"] = eject_time;
    payload["average_speed_mbs"] = non_negative_2_decimals(average_speed_mbs);
    _post(PATH_COMPLETE, payload);
    // Closed after the request and whatever its outcome, so a failed completion also ends the
    // session's progress reports.
    _close(sid);
}

void SaaSReporter::session_fail(const std::string& session_id, const std::string& error) {
    const std::string sid = strip_unicode(session_id);
    if (sid.empty()) {
        return;
    }
    // Closed before the request, unlike in session_complete, so that progress calls from other
    // threads stop while the failure report is under way.
    _close(sid);
    ordered_json payload = ordered_json::object();
    payload["session_id"] = sid;
    payload["error"] = utf8::first_chars(
        utf8::decode_lossy(error.empty() ? UNKNOWN_FAILURE : error), ERROR_MAX_CHARS);
    _post(PATH_FAIL, payload);
}

void SaaSReporter::log_files_batch(const std::string& session_id,
                                   const std::vector<FileLogEntry>& entries) {
    const std::string sid = strip_unicode(session_id);
    if (sid.empty() || _is_closed(sid) || entries.empty()) {
        return;
    }
    ordered_json normalised = ordered_json::array();
    for (const FileLogEntry& entry : entries) {
        // Bad entries are left out one by one: three entries with one bad action still send two.
        // The request is skipped only when none remains.
        if (auto record = normalise_file_entry(entry)) {
            normalised.push_back(std::move(*record));
        }
    }
    if (normalised.empty()) {
        return;
    }
    ordered_json payload = ordered_json::object();
    payload["session_id"] = sid;
    payload["entries"] = std::move(normalised);
    _post(PATH_LOG_FILE, payload);
}

void SaaSReporter::session_notify_event(const std::string& session_id, const std::string& event,
                                        const std::string& drive_name) {
    const std::string sid = strip_unicode(session_id);
    if (sid.empty() || _is_closed(sid)) {
        return;
    }
    const std::string name = lower_unicode(strip_unicode(event));
    // The list is matched against the trimmed, lower-cased name, so " Eject " is sent as "eject".
    // An unknown event is dropped without a log line.
    if (!is_one_of(name, {"end", "eject", "start", "detected"})) {
        return;
    }
    ordered_json payload = ordered_json::object();
    payload["session_id"] = sid;
    payload["event"] = name;
    payload["drive_name"] = strip_unicode(drive_name);
    _post(PATH_NOTIFY_EVENT, payload);
}

// Nothing means the request was not made or failed; an object, perhaps empty, means the server
// accepted it. Failures end here as warnings, except a disabled reporter or a requested stop,
// which stay silent.
std::optional<ordered_json> SaaSReporter::_post(const std::string& path,
                                                const ordered_json& payload, std::stop_token stop) {
    if (!enabled()) {
        return std::nullopt;
    }
    // libcurl reads a zero time-out as "wait forever"; a request must end.
    const std::chrono::seconds timeout(std::max(_timeout_sec, 1));
    const http::Client client({timeout, timeout});
    http::Response response;
    try {
        response = client.post(_base_url + path, to_request_body(payload),
                               {{"Content-Type", "application/json"},
                                {"Accept", "application/json"},
                                {"User-Agent", fmt::format("Tavrel/{}", TAVREL_VERSION)}},
                               stop);
    } catch (const http::TransportError& error) {
        if (stop.stop_requested()) return std::nullopt;
        logger().warning(fmt::format("SaaS API unreachable for {}: {}", path, error.what()));
        return std::nullopt;
    }

    if (!response.ok()) {
        const std::string error_body = utf8::decode_lossy(response.body);
        // A 404 on progress is taken as the server no longer knowing the session. Closing it
        // spares a failing request and a warning for each later update; a 404 on another path
        // leaves the session open.
        if (path == PATH_PROGRESS && response.status == 404) {
            const std::string sid = strip_unicode(member_text(payload, "session_id"));
            if (!sid.empty()) {
                _close(sid);
            }
            logger().warning(fmt::format("SaaS API HTTP 404 for {} (session={}): {}", path,
                                         sid.empty() ? "-" : sid, error_body));
        } else {
            logger().warning(
                fmt::format("SaaS API HTTP {} for {}: {}", response.status, path, error_body));
        }
        return std::nullopt;
    }

    if (strip_unicode(response.body).empty()) {
        return ordered_json::object();
    }
    try {
        ordered_json reply = ordered_json::parse(response.body);
        // A valid reply that is no object, such as a list or null, counts as success without
        // content, so callers can look up members directly.
        return reply.is_object() ? reply : ordered_json::object();
    } catch (const ordered_json::exception& error) {
        logger().warning(fmt::format("SaaS API unreachable for {}: {}", path, error.what()));
        return std::nullopt;
    }
}

// The lock covers just the set lookup and is not held during a request, so a slow server does not
// block other threads' checks.
bool SaaSReporter::_is_closed(const std::string& session_id) const {
    std::lock_guard lock(_closed_lock);
    return _closed_sessions.count(session_id) != 0;
}

void SaaSReporter::_close(const std::string& session_id) {
    std::lock_guard lock(_closed_lock);
    _closed_sessions.insert(session_id);
}

void SaaSReporter::_reopen(const std::string& session_id) {
    std::lock_guard lock(_closed_lock);
    _closed_sessions.erase(session_id);
}

// Falls back to the profile id when the licence id is blank. With both blank, the reporter is
// still built but enabled() is false, so its reports send nothing.
SaaSReporter build_reporter_from_config(const RuntimeConfig& config) {
    // Chosen before trimming: a URL of blanks alone disables reporting.
    const std::string base_url =
        config.saas_api_url.empty() ? central_saas_api_url() : config.saas_api_url;

    std::string license_id = strip_unicode(config.license_id);
    if (license_id.empty()) {
        std::string profile_id = strip_unicode(config.profile_id);
        if (!profile_id.empty()) {
            logger().warning(fmt::format(
                "license_id missing in .vesk profile; using profile id '{}' for SaaS reporting.",
                profile_id));
            license_id = std::move(profile_id);
        }
    }
    // The mutex member makes the reporter neither copyable nor movable. Returning it works because
    // it is constructed directly in the caller's object; a named local variable would not compile.
    return SaaSReporter(base_url, license_id);
}

}  // namespace tavrel
