#pragma once

// The ASC MHL record of one copy of a card: every file of the card's local
// folder that the copy wrote or found already there, with its XXH3-128
// hash, gathered while the copy runs and written as the folder's next
// generation before the card is ejected.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/mhl/hash_list.hpp"
#include "core/mhl/history.hpp"
#include "core/mhl/ignore_rules.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel::mhl {

inline constexpr std::string_view TOOL_NAME = "Tavrel";

// Who writes the manifests.
struct ManifestAuthor {
    std::string tool_version;
    std::string hostname;  // empty: this machine's name
};

// A file found already in place, hashed from disk and compared with the
// history.
struct PresentFile {
    HashAction action = HashAction::Original;
    // The format compared: xxh128, or for a record another tool wrote
    // without one, a format that record holds.
    std::string format = "xxh128";
    std::string recorded;  // the history's hash, empty when it has none
    std::string found;     // the hash of the bytes on disk now, in `format`
    // The generation the history's judgement comes from (its file name);
    // empty when the history does not know the file.
    std::string generation;
};

class VolumeManifest {
public:
    // Reads the history of `local_dest`, the card's local folder. Throws
    // RuntimeError when that history cannot be trusted.
    VolumeManifest(std::filesystem::path local_dest, ManifestAuthor author);

    const std::filesystem::path& local_dest() const { return _local_dest; }

    // A file this copy wrote, hashed on its way to disk; `verified` when its
    // read-back from disk gave the same hash.
    void record_copy(const std::filesystem::path& target, std::uint64_t size,
                     std::int64_t card_mtime, std::string xxh128, bool verified,
                     std::int64_t hash_date);

    // A file another program (rsync) either wrote or left in place, hashed
    // from disk. Equal to the history: "verified". Different although size
    // and time equal the history's record, which such a program takes for
    // an unchanged file and leaves alone: "failed", as is such a file whose
    // history holds a failure. Otherwise new bytes: "original". Nothing when a stop came first.
    // Throws std::filesystem::filesystem_error.
    std::optional<PresentFile> record_from_disk(const std::filesystem::path& target,
                                                std::int64_t card_mtime,
                                                const platform::FileReader& reader,
                                                std::stop_token stop, std::int64_t hash_date);

    // A file left in place because it matched the card's size and time,
    // hashed from disk and compared with the history: "verified" when equal,
    // "original" when the history does not know it, "failed" when it
    // differs or when the history holds a failure for it that no later
    // original superseded (see FileJudgement). Nothing when a stop came first. Throws
    // std::filesystem::filesystem_error.
    std::optional<PresentFile> check_present(const std::filesystem::path& target,
                                             std::int64_t card_mtime,
                                             const platform::FileReader& reader,
                                             std::stop_token stop, std::int64_t hash_date);

    std::size_t file_count() const { return _hashes.size(); }
    // What the generation lists, in the order the files were recorded.
    const std::vector<FileHash>& hashes() const { return _hashes; }
    // Files whose bytes on disk were shown to equal a hash taken earlier.
    std::size_t verified_count() const { return _verified; }
    std::size_t failed_count() const { return _failed; }

    // Adds the generation, dated `now`. Returns its path. Throws
    // RuntimeError or std::filesystem::filesystem_error.
    std::filesystem::path write(std::int64_t now);

private:
    std::string _relative(const std::filesystem::path& target) const;
    std::optional<PresentFile> _hash_from_disk(const std::filesystem::path& target,
                                               std::int64_t card_mtime,
                                               const platform::FileReader& reader,
                                               std::stop_token stop, std::int64_t hash_date,
                                               bool may_be_rewritten);
    // `read_back`: the bytes on disk were shown to equal the hash.
    void _add(FileHash hash, bool read_back);

    std::filesystem::path _local_dest;
    ManifestAuthor _author;
    History _history;
    IgnoreRules _ignored;
    std::vector<FileHash> _hashes;
    std::size_t _verified = 0;
    std::size_t _failed = 0;
};

}  // namespace tavrel::mhl
