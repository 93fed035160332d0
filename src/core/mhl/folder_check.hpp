#pragma once

// Checking a folder against its ASC MHL history, long after the copy: every
// file the history lists is hashed again from disk and compared with the
// hash the history holds for its bytes (see FileJudgement); a file the
// history records as failed is failed without reading it; files the
// history does not know, and that its ignore patterns do not leave out,
// are named too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/mhl/hash_formats.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel::mhl {

struct ChangedFile {
    std::string path;
    std::string format = "xxh128";  // the ASC MHL name of the hash compared
    std::string recorded;           // text forms in that format
    std::string found;
    std::string generation;  // the generation file that recorded `recorded`
};

// A file a generation recorded as failed.
struct FailedFile {
    std::string path;
    HashValue recorded;      // the hash recorded as failed
    std::string generation;  // the newest generation file recording it
};

struct FolderCheck {
    std::filesystem::path generation;  // the newest generation file
    std::size_t matched = 0;
    std::vector<std::string> missing;   // listed, not on disk
    std::vector<ChangedFile> changed;   // listed, different bytes on disk
    std::vector<FailedFile> failed;     // listed, recorded as failed
    std::vector<std::string> unlisted;  // on disk, in no generation
    // Generation files the chain does not list, which were not read.
    std::vector<std::string> unlisted_generations;
    bool stopped = false;  // a stop ended the check early

    std::size_t listed() const { return matched + missing.size() + changed.size() + failed.size(); }
    bool all_match() const {
        return !stopped && missing.empty() && changed.empty() && failed.empty() && unlisted.empty();
    }
};

struct CheckProgress {
    std::size_t files_done = 0;
    std::size_t files_total = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::string current;  // the file being hashed
};

// Checks `root` (which holds the ascmhl folder). `progress` hears before
// each file and after the last. Throws RuntimeError when the folder has no
// history or the history cannot be trusted, and
// std::filesystem::filesystem_error when the folder cannot be read.
FolderCheck check_folder(const std::filesystem::path& root, const platform::FileReader& reader,
                         const std::function<void(const CheckProgress&)>& progress = {},
                         std::stop_token stop = {});

}  // namespace tavrel::mhl
