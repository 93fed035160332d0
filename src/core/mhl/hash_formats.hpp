#pragma once

// The hash formats an ASC MHL record may hold. Tavrel records XXH3-128; a
// history begun by another tool may hold MD5, SHA-1, C4, XXH32, XXH64 or
// XXH3 (64 bits) instead, and checking such a folder hashes each file in a
// format its record holds.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/checksum/xxh128.hpp"

namespace tavrel::platform {
class FileReader;
}

namespace tavrel::mhl {

// What a generation says of a hash: the first record of a file in the
// history, a later hash that equals the earlier one, or one that does not.
enum class HashAction { Original, Verified, Failed };

// One hash of a record: its ASC MHL element name, its text form and what
// the generation said of it.
struct HashValue {
    std::string format;
    std::string value;
    HashAction action = HashAction::Original;
};

// Whether `format` (an element name such as "md5") is one this program
// computes.
bool is_known_hash_format(std::string_view format);

// The file's hash in `format`, in the text form an ASC MHL record holds
// (lower-case hex digits, or the C4 id), and its size; nothing when a stop
// was requested before the end. Throws std::invalid_argument for a format
// that is_known_hash_format refuses, and std::filesystem::filesystem_error.
std::optional<checksum::FileChecksum> hash_of_file(const std::filesystem::path& path,
                                                   std::string_view format,
                                                   const platform::FileReader& reader,
                                                   std::stop_token stop = {});

// The file's hashes in each of `formats` from one read of it, in that order,
// and its size. Same errors as hash_of_file.
struct FileHashes {
    std::vector<std::string> values;
    std::uint64_t size = 0;
};
std::optional<FileHashes> hashes_of_file(const std::filesystem::path& path,
                                         const std::vector<std::string>& formats,
                                         const platform::FileReader& reader,
                                         std::stop_token stop = {});

// Whether two text forms of a hash in `format` are the same value: hex
// digits in either case, a C4 id exactly.
bool same_hash(std::string_view format, std::string_view a, std::string_view b);

}  // namespace tavrel::mhl
