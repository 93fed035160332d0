#pragma once

// C4 ids (SMPTE ST 2114): the SHA-512 of some bytes written as a base-58
// number with the C4 alphabet, left-padded with the alphabet's zero to 88
// digits and prefixed with "c4". The ASC MHL chain names each generation
// file by its C4 id.

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::mhl {

inline constexpr std::size_t C4_ID_LENGTH = 90;

std::string c4_id(std::string_view bytes);

// The C4 id of a SHA-512 digest (64 bytes) already taken.
std::string c4_id_of_digest(std::string_view sha512_digest);

// The C4 id of a file's bytes. Throws std::filesystem::filesystem_error.
std::string c4_id_of_file(const std::filesystem::path& path);

}  // namespace tavrel::mhl
