#pragma once

// Project profiles: the record, its normalisation and validation, the .vesk
// file format (scrambled, Base64-encoded JSON) and the profile id.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/platform.hpp"

namespace tavrel {

// A profile record: after normalisation exactly PROFILE_FIELDS, in order.
using Profile = nlohmann::ordered_json;

inline constexpr std::array<const char*, 7> PROFILE_FIELDS = {
    "license_id",   "profile_name",        "remote_ip",    "ssh_username",
    "ssh_password", "check_interval_mins", "saas_api_url",
};
inline constexpr std::array<const char*, 5> REQUIRED_PROFILE_FIELDS = {
    "profile_name", "remote_ip", "ssh_username", "ssh_password", "saas_api_url",
};
inline constexpr const char* PROFILE_EXTENSION = ".vesk";
inline constexpr int DEFAULT_CHECK_INTERVAL_MINS = 5;
inline constexpr size_t PROFILE_SCRAMBLE_KEY_LENGTH = 25;
// Environment variable that replaces the scramble key chosen at build time.
inline constexpr const char* PROFILE_KEY_ENV = "TAVREL_PROFILE_KEY";

// Why `key` cannot scramble profiles, or empty text when it can: it must be
// exactly 25 printable ASCII bytes.
std::string scramble_key_problem(std::string_view key);

// PROFILE_SCRAMBLE_KEY: TAVREL_PROFILE_KEY when set, else the build's key.
// Throws ValueError naming the problem when that key is unusable.
std::string profile_scramble_key();

// Called by every program at start so that a wrong deployment key stops it
// with a clear message instead of failing at the first profile.
void check_profile_scramble_key();

std::string _xor_bytes(std::string_view data, std::string_view key);

// The file line without its line end, for a JSON text.
std::string encrypt_profile_payload(std::string_view plain_text);
std::string encrypt_profile_payload(std::string_view plain_text, std::string_view key);
// The JSON text for a file line. Throws ValueError for text that is not
// ASCII, not Base64, or does not unscramble to UTF-8.
std::string decrypt_profile_payload(std::string_view cipher_text);
std::string decrypt_profile_payload(std::string_view cipher_text, std::string_view key);

// The profile id: "Studio A" -> "studio_a", "###" -> "profile".
std::string _slugify_profile_name(std::string_view name);

// The whole number a setting stands for: text of a decimal integer with
// blanks around it, a JSON number cut toward zero, or true/false as 1/0.
// Values beyond the int range are held at its ends.
std::optional<int> to_whole_number(const nlohmann::ordered_json& value);

// Any JSON value -> normalised record; never throws on ordinary JSON.
Profile _coerce_profile(const nlohmann::ordered_json& raw);

// Operator messages, empty when valid. Works on any record holding the
// profile keys, the runtime configuration included.
std::vector<std::string> validate_profile(const nlohmann::ordered_json& profile);

// The one-line JSON text of a profile file: ", " and ": " separators,
// non-ASCII as itself, members in record order.
std::string profile_json_text(const nlohmann::ordered_json& profile);

// The whole file for a normalised record, line end included.
std::string profile_file_bytes(const Profile& profile,
                               platform::Platform target = platform::current_platform());

// The path export_profile writes for `destination` (".vesk" appended unless
// the last component already has an extension).
std::filesystem::path profile_export_path(const std::filesystem::path& destination);

// Normalises, validates (ValueError with the messages joined by "; ") and
// writes. File-system errors reach the caller unchanged.
void export_profile(const nlohmann::ordered_json& profile,
                    const std::filesystem::path& destination);

// A normalised, valid profile, or ValueError.
Profile import_profile_file(const std::filesystem::path& source_path);
// The same for the bytes of a profile file already in memory; `shown` names
// the file in the messages.
Profile profile_from_file_bytes(std::string_view bytes, const std::string& shown);

// Mode 0600 on POSIX systems; never fails, does nothing on Windows.
void _secure_file(const std::filesystem::path& path);

// The file written afresh through a temporary file in the same folder and
// a rename, then made owner-only.
void write_secret_file(const std::filesystem::path& path, std::string_view bytes);

// "'a' is required.; 'b' is required."
std::string join_messages(const std::vector<std::string>& messages);

}  // namespace tavrel
