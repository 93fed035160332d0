#pragma once

// Checking a folder against its ASC MHL history, long after the copy: every
// file the history lists is hashed again from disk and compared with its
// newest record; files the history does not know, and that its ignore
// patterns do not leave out, are named too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace tavrel::platform {
class FileReader;
}

namespace tavrel::mhl {

struct ChangedFile {
    std::string path;
    std::string format = "xxh128";  // the ASC MHL name of the hash compared
    std::string recorded;           // text forms in that format
    std::string found;
};

struct FolderCheck {
    std::filesystem::path generation;  // the newest generation file
    std::size_t matched = 0;
    std::vector<std::string> missing;   // listed, not on disk
    std::vector<ChangedFile> changed;   // listed, different bytes on disk
    std::vector<std::string> unlisted;  // on disk, in no generation
    bool stopped = false;               // a stop ended the check early

    bool all_match() const {
        return !stopped && missing.empty() && changed.empty() && unlisted.empty();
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
