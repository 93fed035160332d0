#pragma once

// XXH3-128 over a stream of bytes, the checksum of every copied file and of
// the media hash lists. The text form is the one `xxhsum -H2` prints and the
// ASC MHL `xxh128` element holds: the 128-bit value as 32 lower-case hex
// digits, most significant first.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

struct XXH3_state_s;

namespace tavrel::platform {
class FileReader;
}

namespace tavrel::checksum {

// The 16 bytes of a finished XXH3-128 value, most significant first.
using Xxh128Digest = std::array<std::uint8_t, 16>;

// Bytes as lower-case hex digits, the first byte first.
std::string to_hex(std::span<const std::uint8_t> digest);

class Xxh128Hasher {
public:
    // Throws std::bad_alloc when the library cannot allocate its state.
    Xxh128Hasher();
    ~Xxh128Hasher();
    Xxh128Hasher(const Xxh128Hasher&) = delete;
    Xxh128Hasher& operator=(const Xxh128Hasher&) = delete;
    Xxh128Hasher(Xxh128Hasher&& other) noexcept;
    Xxh128Hasher& operator=(Xxh128Hasher&& other) noexcept;

    void update(std::span<const char> bytes);
    void update(std::string_view bytes) {
        update(std::span<const char>(bytes.data(), bytes.size()));
    }
    std::uint64_t bytes_hashed() const { return _bytes; }

    // The value of everything hashed so far; more bytes may follow.
    Xxh128Digest digest() const;
    std::string hex() const { return to_hex(digest()); }

    // Starts over as if nothing had been hashed.
    void reset();

    // A moved-from hasher may only be destroyed or assigned to.

private:
    XXH3_state_s* _state;
    std::uint64_t _bytes = 0;
};

// The XXH3-128 text form of `bytes` in one go.
std::string xxh128_hex(std::string_view bytes);

// The XXH3-128 text form of the file at `path` as `reader` hands it over, and
// its size; nothing when a stop was requested before the end. Throws
// std::filesystem::filesystem_error.
struct FileChecksum {
    std::string xxh128;
    std::uint64_t size = 0;
};
std::optional<FileChecksum> xxh128_of_file(const std::filesystem::path& path,
                                           const platform::FileReader& reader,
                                           std::stop_token stop = {});

}  // namespace tavrel::checksum
