#pragma once

// ASC MHL v2.0 media hash lists: the records of one generation and the chain
// that lists the generations of a folder, with their XML forms. A folder's
// history lives in its "ascmhl" subfolder: one generation file per run that
// touched the folder, "NNNN_<folder name>_<YYYY-MM-DD>_<HHMMSS>Z.mhl"
// (namespace urn:ASC:MHL:v2.0), and "ascmhl_chain.xml" (namespace
// urn:ASC:MHL:DIRECTORY:v2.0) naming each generation with its sequence
// number and the C4 id of its file, so that a changed or missing generation
// shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mhl/hash_formats.hpp"

namespace tavrel::mhl {

inline constexpr std::string_view MHL_NAMESPACE = "urn:ASC:MHL:v2.0";
inline constexpr std::string_view MHL_DIRECTORY_NAMESPACE = "urn:ASC:MHL:DIRECTORY:v2.0";
inline constexpr std::string_view ASCMHL_FOLDER_NAME = "ascmhl";
inline constexpr std::string_view CHAIN_FILE_NAME = "ascmhl_chain.xml";
inline constexpr std::string_view GENERATION_EXTENSION = ".mhl";

std::string_view action_text(HashAction action);

// One file of a generation.
struct FileHash {
    // Relative to the folder the history belongs to, "/" between the parts.
    std::string path;
    std::uint64_t size = 0;
    // Seconds since the epoch; 0 when unknown (then not written).
    std::int64_t modified = 0;
    // XXH3-128 in its text form; empty when the record holds none.
    std::string xxh128;
    HashAction action = HashAction::Original;
    // When the hash was taken, seconds since the epoch.
    std::int64_t hash_date = 0;
    // The record's hashes in other formats this program computes, as read
    // from a generation another tool wrote; never written.
    std::vector<HashValue> other_hashes;
};

// One generation file.
struct HashList {
    std::int64_t creation_date = 0;  // seconds since the epoch
    std::string hostname;
    std::string tool_name;
    std::string tool_version;
    std::string process = "transfer";
    std::vector<std::string> ignore_patterns;
    std::vector<FileHash> hashes;
};

// One generation as the chain lists it.
struct ChainEntry {
    int sequence_number = 0;
    std::string path;  // the generation file's name inside the ascmhl folder
    std::string c4;
};

// XML forms. The readers throw RuntimeError naming `source` when the text
// is not such a document, and when it names a place outside its folder: a
// generation's file path that is absolute, starts with a drive letter or
// climbs with "..", a chain entry that is not a file name inside the
// ascmhl folder. A chain that lists one generation number or one file twice
// is refused too.
std::string hash_list_to_xml(const HashList& list);
HashList hash_list_from_xml(std::string_view xml, std::string_view source);
std::string chain_to_xml(const std::vector<ChainEntry>& chain);
std::vector<ChainEntry> chain_from_xml(std::string_view xml, std::string_view source);

// Why a file path read from a history cannot name a file inside the
// history's folder ("an absolute path", ...); nothing when it can.
std::optional<std::string_view> outside_folder_reason(std::string_view path);

// Dates as the format writes them: UTC, whole seconds, offset "+00:00".
std::string xml_date_time(std::int64_t seconds);
// Any xs:dateTime with an offset; nothing when the text is not one.
std::optional<std::int64_t> parse_xml_date_time(std::string_view text);

// "0007_A001_2026-12-15_132010Z.mhl" for generation 7 of folder A001.
std::string generation_file_name(int number, std::string_view folder_name, std::int64_t when);
// The generation number at the start of such a name (at least four digits
// and an underscore or the extension), or nothing.
std::optional<int> generation_number_of(std::string_view file_name);

}  // namespace tavrel::mhl
