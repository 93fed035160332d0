#pragma once

// The ASC MHL history of one folder: reading what earlier generations
// recorded and adding a generation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/mhl/hash_list.hpp"

namespace tavrel::mhl {

class History {
public:
    // Reads `<root>/ascmhl`. A folder without one has an empty history.
    // Every generation the chain lists must be there with the C4 id the chain
    // gives it. Throws RuntimeError when the history cannot be trusted (a
    // generation changed or missing, a file that is not ASC MHL) and
    // std::filesystem::filesystem_error when it cannot be read.
    static History load(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return _root; }
    std::filesystem::path folder() const;
    bool empty() const { return _generations.empty(); }
    // The highest generation number in the chain or among the files; 0 for
    // none.
    int latest_number() const { return _latest_number; }
    const std::vector<ChainEntry>& chain() const { return _chain; }

    // Every path any generation lists, with its newest record that holds an
    // XXH3-128 hash (a later generation overrides an earlier one).
    const std::map<std::string, FileHash>& known_files() const { return _known; }
    const FileHash* find(const std::string& path) const;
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

private:
    std::filesystem::path _root;
    std::vector<ChainEntry> _chain;
    std::map<int, std::filesystem::path> _generations;
    int _latest_number = 0;
    std::map<std::string, FileHash> _known;
    std::vector<std::string> _ignore_patterns;
    std::filesystem::path _newest_file;
};

}  // namespace tavrel::mhl
