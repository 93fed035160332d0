/*
 * Turns card records into JSON lines and back, and rewrites the whole history file for each new
 * card. An append reads the existing records, adds the new one at the end, trims from the front
 * and hands the full text to an atomic replace, so the file runs from oldest to newest;
 * load_card_history reverses that order for its caller. RESULT_NAMES ties each result to its
 * stored key and its display text. cycle_summary_text works on records in memory and touches no
 * file.
 */
#include "core/card_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/job_figures.hpp"
#include "core/platform/platform.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct ResultName {
    CardResult result;
    const char* text;
    // The form stored in the file. Changing a key makes result_from_key reject records already on
    // disk, and from_json then drops them.
    const char* key;
};

constexpr ResultName RESULT_NAMES[] = {{CardResult::Copied, "copied", "copied"},
                                       {CardResult::NothingNew, "nothing new", "nothing_new"},
                                       {CardResult::Failed, "failed", "failed"},
                                       {CardResult::Stopped, "stopped", "stopped"}};

// A result without a row in RESULT_NAMES would be stored as "failed", so a new enum value needs
// its own row.
const char* result_key(CardResult result) {
    for (const auto& name : RESULT_NAMES) {
        if (name.result == result) return name.key;
    }
    return "failed";
}

std::optional<CardResult> result_from_key(const std::string& key) {
    for (const auto& name : RESULT_NAMES) {
        if (key == name.key) return name.result;
    }
    return std::nullopt;
}

json to_json(const CardRecord& r) {
    json destinations = json::array();
    for (const DestinationResult& d : r.destinations)
        destinations.push_back(json{{"folder", d.folder}, {"result", d.result}});
    json record{{"volume", r.volume},
                {"result", result_key(r.result)},
                {"reason", r.reason},
                {"files_copied", r.files_copied},
                {"files_skipped", r.files_skipped},
                {"files_beside", r.files_beside},
                {"files_resumed", r.files_resumed},
                {"bytes_copied", r.bytes_copied},
                {"started_at", r.started_at},
                {"ended_at", r.ended_at},
                {"verified", r.verified},
                {"ejected", r.ejected},
                {"local_folder", r.local_folder},
                {"report_path", r.report_path}};
    // Left out when empty; from_json reads an absent member back as an empty list, so the record
    // survives the round trip unchanged.
    if (!r.destinations.empty()) record["destinations"] = std::move(destinations);
    return record;
}

// Only the volume and a known result are required; any other member that is absent takes its
// default, so lines written before a member existed still load. A member that is present with the
// wrong type makes value() throw, which read_in_file_order catches.
std::optional<CardRecord> from_json(const json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto result = result_from_key(j.value("result", std::string()));
    if (!result || !j.contains("volume") || !j["volume"].is_string()) return std::nullopt;
    CardRecord r;
    r.volume = j["volume"].get<std::string>();
    r.result = *result;
    r.reason = j.value("reason", std::string());
    r.files_copied = j.value("files_copied", std::int64_t{0});
    r.files_skipped = j.value("files_skipped", std::int64_t{0});
    r.files_beside = j.value("files_beside", std::int64_t{0});
    r.files_resumed = j.value("files_resumed", std::int64_t{0});
    r.bytes_copied = j.value("bytes_copied", std::int64_t{0});
    r.started_at = j.value("started_at", std::int64_t{0});
    r.ended_at = j.value("ended_at", std::int64_t{0});
    r.verified = j.value("verified", false);
    r.ejected = j.value("ejected", false);
    r.local_folder = j.value("local_folder", std::string());
    r.report_path = j.value("report_path", std::string());
    if (const auto it = j.find("destinations"); it != j.end() && it->is_array()) {
        for (const json& d : *it) {
            if (!d.is_object()) continue;
            r.destinations.push_back(
                {d.value("folder", std::string()), d.value("result", std::string())});
        }
    }
    return r;
}

// Oldest first, as the file holds them.
std::vector<CardRecord> read_in_file_order(const fs::path& file) {
    // A file that cannot be opened yields no lines and so an empty list, which is how the first
    // append starts a new history.
    std::vector<CardRecord> records;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        try {
            // json::exception covers both text that does not parse and members of the wrong type,
            // so either costs just that one line.
            if (auto record = from_json(json::parse(line))) records.push_back(std::move(*record));
        } catch (const json::exception&) {
            // A line cut short by an edit by hand: the others still count.
        }
    }
    return records;
}

}  // namespace

std::string card_result_text(CardResult result) {
    for (const auto& name : RESULT_NAMES) {
        if (name.result == result) return name.text;
    }
    return "failed";
}

std::optional<double> CardRecord::average_speed() const {
    // Rules out a division by zero and a clock that was set back during the copy. For example,
    // 300,000,000 bytes from second 100 to second 160 give 5,000,000 bytes per second.
    if (ended_at <= started_at || bytes_copied <= 0) return std::nullopt;
    return static_cast<double>(bytes_copied) / seconds();
}

fs::path card_history_path(const fs::path& app_dir, const std::string& profile_id) {
    return app_dir / platform::path_from_utf8(fmt::format("card_history_{}.jsonl", profile_id));
}

std::vector<CardRecord> load_card_history(const fs::path& file) {
    auto records = read_in_file_order(file);
    std::reverse(records.begin(), records.end());
    return records;
}

void append_card_record(const fs::path& file, const CardRecord& record, std::size_t limit) {
    auto records = read_in_file_order(file);
    records.push_back(record);
    // Drops from the front, where the oldest records are: with a limit of 1000 and 1001 records,
    // the first one goes.
    if (records.size() > limit) {
        records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(limit));
    }
    std::string text;
    for (const auto& r : records) {
        // The indent of -1 keeps each record on one line, and JSON escapes any line break inside a
        // string. The replace handler swaps invalid UTF-8, such as an odd volume name, for a
        // replacement character instead of throwing and losing the record.
        text += to_json(r).dump(-1, ' ', false, json::error_handler_t::replace);
        text += '\n';
    }
    // A bare file name has no parent, and an empty path is not a directory that could be created.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    platform::replace_file_atomically(file, text);
}

std::optional<std::string> cycle_summary_text(const std::vector<CardRecord>& cards) {
    if (cards.empty()) return std::nullopt;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t started = cards.front().started_at;
    std::int64_t ended = cards.front().ended_at;
    std::size_t done = 0;
    std::size_t failed = 0;
    for (const auto& card : cards) {
        files += card.files_copied;
        bytes += card.bytes_copied;
        // The span runs from the earliest start to the latest end, so cards copied at the same
        // time are not counted twice: 100 to 200 and 150 to 400 give 300 seconds, not 350.
        started = std::min(started, card.started_at);
        ended = std::max(ended, card.ended_at);
        if (card.result == CardResult::Copied || card.result == CardResult::NothingNew) ++done;
        if (card.result == CardResult::Failed) ++failed;
    }
    if (done == 0) return fmt::format("{} {} failed", failed, failed == 1 ? "card" : "cards");
    std::string text =
        fmt::format("{} {}, {} {}, {} copied and ejected in {}", done, done == 1 ? "card" : "cards",
                    files, files == 1 ? "file" : "files", size_text(bytes),
                    duration_text(static_cast<double>(ended - started)));
    if (failed > 0) text += fmt::format("; {} failed", failed);
    return text;
}

}  // namespace tavrel
