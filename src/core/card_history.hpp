#pragma once

// A record of every card: what became of each volume the service met, kept
// per project in the application folder as one JSON object per line
// (card_history_<profile id>.jsonl). Written whole and atomically on every
// change, and bounded, so that neither a crash nor years of shooting leave a
// broken or huge file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

inline constexpr std::size_t CARD_HISTORY_LIMIT = 1000;

enum class CardResult { Copied, NothingNew, Failed, Stopped };

// "copied", "nothing new", "failed", "stopped".
std::string card_result_text(CardResult result);

// What one destination holds of a card.
struct DestinationResult {
    std::string folder;  // the destination as the operator added it
    // "verified", "copied" (not read back), or why it holds the card only in
    // part ("is not mounted", "is full", ...).
    std::string result;
    bool operator==(const DestinationResult&) const = default;
};

struct CardRecord {
    std::string volume;
    CardResult result = CardResult::Copied;
    std::string reason;  // why it failed; empty otherwise
    std::int64_t files_copied = 0;
    std::int64_t files_skipped = 0;
    // Stored beside a differing local file under a numbered name.
    std::int64_t files_beside = 0;
    // Taken up where an interrupted copy of them had stopped.
    std::int64_t files_resumed = 0;
    std::int64_t bytes_copied = 0;
    std::int64_t started_at = 0;  // seconds since the epoch
    std::int64_t ended_at = 0;
    bool verified = false;  // every copied file's checksum was checked
    bool ejected = false;
    std::string local_folder;  // <local folder>/<volume name>
    std::string report_path;   // the card's HTML offload report, if written
    // Every destination, the local folder first; empty when the local folder
    // is the only one.
    std::vector<DestinationResult> destinations;

    double seconds() const { return static_cast<double>(ended_at - started_at); }
    // Bytes per second over the card's whole duration; nothing when unknown.
    std::optional<double> average_speed() const;
    bool operator==(const CardRecord&) const = default;
};

std::filesystem::path card_history_path(const std::filesystem::path& app_dir,
                                        const std::string& profile_id);

// Newest first. A missing file is an empty history; lines that cannot be
// read (a foreign edit) are skipped.
std::vector<CardRecord> load_card_history(const std::filesystem::path& file);

// Appends `record`, keeps the newest CARD_HISTORY_LIMIT, and replaces the
// file atomically. Throws std::filesystem::filesystem_error.
void append_card_record(const std::filesystem::path& file, const CardRecord& record,
                        std::size_t limit = CARD_HISTORY_LIMIT);

// The end of a cycle in one line: "2 cards, 402 files, 97.3 GB copied and
// ejected in 6 min 12 s". Nothing when the cycle met no card.
std::optional<std::string> cycle_summary_text(const std::vector<CardRecord>& cards);

}  // namespace tavrel
