#pragma once

// Client for the reporting server's session API. Reporting is best-effort:
// no operation throws for anything the server or the network does.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/config/runtime_config.hpp"

namespace tavrel {

inline constexpr int DEFAULT_TIMEOUT_SEC = 10;

// One per-file record: drive_name, source_path, target_path, file_size,
// action. Kept as JSON so that odd values from callers are normalised here.
using FileLogEntry = nlohmann::ordered_json;

// UTC timestamp text, whole seconds (truncated): "2024-03-05T07:08:09+00:00".
std::string utc_now_iso();
std::string utc_iso(std::chrono::system_clock::time_point when);

// The request body for a payload: UTF-8, non-ASCII characters as themselves,
// members in the payload's order, ", " and ": " between items.
std::string to_request_body(const nlohmann::ordered_json& payload);

class SaaSReporter {
public:
    SaaSReporter(std::string base_url, std::string license_id,
                 int timeout_sec = DEFAULT_TIMEOUT_SEC);

    bool enabled() const;
    const std::string& base_url() const { return _base_url; }
    const std::string& license_id() const { return _license_id; }
    int timeout_sec() const { return _timeout_sec; }

    std::optional<std::string> session_start(const std::string& drive_name,
                                             const std::optional<std::string>& mount_time,
                                             long long total_size_bytes = 0);
    // A stop request ends the report's request early (nothing is logged).
    void session_progress(const std::string& session_id, const std::string& status = "Syncing",
                          double progress_percent = 0.0, const std::string& active_file = "",
                          double speed_mbs = 0.0, std::stop_token stop = {});
    void session_complete(const std::string& session_id, long long total_size_bytes,
                          const std::string& start_time, const std::string& end_time,
                          const std::string& eject_time, double average_speed_mbs);
    void session_fail(const std::string& session_id, const std::string& error);
    void log_files_batch(const std::string& session_id, const std::vector<FileLogEntry>& entries);
    void session_notify_event(const std::string& session_id, const std::string& event,
                              const std::string& drive_name = "");

private:
    std::optional<nlohmann::ordered_json> _post(const std::string& path,
                                                const nlohmann::ordered_json& payload,
                                                std::stop_token stop = {});
    bool _is_closed(const std::string& session_id) const;
    void _close(const std::string& session_id);
    void _reopen(const std::string& session_id);

    std::string _base_url;
    std::string _license_id;
    int _timeout_sec;
    mutable std::mutex _closed_lock;
    std::set<std::string> _closed_sessions;
};

SaaSReporter build_reporter_from_config(const RuntimeConfig& config);

}  // namespace tavrel
