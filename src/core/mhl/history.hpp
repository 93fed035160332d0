#pragma once

// The ASC MHL history of one folder: reading what earlier generations
// recorded and adding a generation. A history may come from another tool
// or another machine, so it is read as any outside input: only the
// generations its chain lists, each with the C4 id the chain gives it,
// each within a size limit, naming only files inside the folder.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mhl/hash_list.hpp"

namespace tavrel::mhl {

// Far above what a card's generation holds (about 400 bytes a file), and
// low enough that reading one whole cannot exhaust the machine.
inline constexpr std::uintmax_t MAX_HISTORY_FILE_BYTES = std::uintmax_t{256} << 20;

struct HistoryLimits {
    // The largest chain or generation file read; a larger one is refused.
    std::uintmax_t max_file_bytes = MAX_HISTORY_FILE_BYTES;
};

// What the history says of one file's bytes.
struct FileJudgement {
    // The hash the bytes must have: the first one recorded in its format
    // (as original or verified) since the file's bytes were last recorded
    // as new, XXH3-128 when there is one. Empty value when the history
    // holds no hash this program computes.
    HashValue reference;
    // Size and modification time of the record that holds `reference`.
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    // The generation (its file name in the ascmhl folder) the judgement
    // comes from: the one that recorded `reference`, or for a failed file
    // the newest one that recorded the failure.
    std::string generation;
    // A generation recorded the bytes as differing from their earlier hash,
    // and no later one recorded new bytes as original.
    bool failed = false;
    HashValue failed_hash;  // what that generation recorded
};

class History {
public:
    // Reads `<root>/ascmhl`. A folder without one has an empty history.
    // Every generation the chain lists must be there with the C4 id the chain
    // gives it; generation files the chain does not list are not read (see
    // unlisted_generations). Throws RuntimeError when the history cannot be
    // trusted (a generation changed, missing, too large or naming a place
    // outside the folder, a file that is not ASC MHL) and
    // std::filesystem::filesystem_error when it cannot be read.
    static History load(const std::filesystem::path& root, const HistoryLimits& limits = {});

    const std::filesystem::path& root() const { return _root; }
    std::filesystem::path folder() const;
    // No generation the chain lists.
    bool empty() const { return _chain.empty(); }
    // The highest generation number in the chain or among the files; 0 for
    // none.
    int latest_number() const { return _latest_number; }
    const std::vector<ChainEntry>& chain() const { return _chain; }
    // Files in the ascmhl folder named like generations that the chain does
    // not list: left by a run that stopped before its chain was written, or
    // put there by hand. Never read; their numbers are not reused.
    const std::vector<std::string>& unlisted_generations() const { return _unlisted; }

    // Every path a listed generation names, with its newest record that
    // holds an XXH3-128 hash (a later generation overrides an earlier one):
    // what the history said last, to show. Whether bytes on disk are right
    // is for judge, which does not take a later record's word for it.
    const std::map<std::string, FileHash>& known_files() const { return _known; }
    const FileHash* find(const std::string& path) const;

    // Every path a listed generation names, with what the history says of
    // it.
    const std::map<std::string, FileJudgement>& judgements() const { return _judged; }
    const FileJudgement* judge(const std::string& path) const;
    // The ignore patterns of the newest generation.
    const std::vector<std::string>& ignore_patterns() const { return _ignore_patterns; }
    // The newest generation file; empty for an empty history.
    const std::filesystem::path& newest_generation() const { return _newest_file; }

    // Writes `list` as the next generation of the folder, named after the
    // folder and `list.creation_date`, and lists it in the chain. Both files
    // are written under a temporary name and renamed into place, so a
    // reader never meets half a manifest. Returns the generation file's
    // path. Throws std::filesystem::filesystem_error or RuntimeError.
    std::filesystem::path append(const HashList& list);

    // One generation's record of a file.
    struct Record {
        std::string generation;
        FileHash hash;
    };
    // Adds a generation's record of a file to its records. A generation
    // that lists the file twice gives one record holding both, so that what
    // it says in one place cannot supersede what it says in the other.
    static void add_record(std::vector<Record>& records, const std::string& generation,
                           const FileHash& hash);
    // The judgement of a file from its records, oldest first.
    static FileJudgement judge_records(const std::vector<Record>& records);

private:
    void _add_generation(const std::string& name, const HashList& list);

    std::filesystem::path _root;
    std::vector<ChainEntry> _chain;
    std::vector<std::string> _unlisted;
    int _latest_number = 0;
    // Each path's records, oldest generation first.
    std::map<std::string, std::vector<Record>> _records;
    std::map<std::string, FileJudgement> _judged;
    std::map<std::string, FileHash> _known;
    std::vector<std::string> _ignore_patterns;
    std::filesystem::path _newest_file;
};

}  // namespace tavrel::mhl
