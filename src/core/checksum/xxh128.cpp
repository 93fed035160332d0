/*
 * Wraps the streaming state of the xxHash library in a move-only owner and builds the one-shot
 * text and file checksums on it. Bytes enter through update, which also counts them; digest reads
 * the value without ending the stream, and to_hex makes it text. A state belongs to one hasher at
 * a time, and a move leaves the source with a null pointer.
 */
#include "core/checksum/xxh128.hpp"

#include <xxhash.h>

#include "core/platform/read_back.hpp"

#include <new>
#include <utility>

namespace tavrel::checksum {

std::string to_hex(std::span<const std::uint8_t> digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        // High four bits first: the byte 0xa7 becomes "a7".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0f];
    }
    return text;
}

Xxh128Hasher::Xxh128Hasher() : _state(XXH3_createState()) {
    if (_state == nullptr) throw std::bad_alloc();
    // A newly created state holds no usable start values until it is reset.
    reset();
}

Xxh128Hasher::~Xxh128Hasher() {
    if (_state != nullptr) XXH3_freeState(_state);
}

Xxh128Hasher::Xxh128Hasher(Xxh128Hasher&& other) noexcept
    : _state(std::exchange(other._state, nullptr)), _bytes(std::exchange(other._bytes, 0)) {}

Xxh128Hasher& Xxh128Hasher::operator=(Xxh128Hasher&& other) noexcept {
    // Without this check, self-assignment would free the state it is about to keep.
    if (this != &other) {
        if (_state != nullptr) XXH3_freeState(_state);
        _state = std::exchange(other._state, nullptr);
        _bytes = std::exchange(other._bytes, 0);
    }
    return *this;
}

void Xxh128Hasher::reset() {
    // Resetting without a seed or secret cannot fail.
    XXH3_128bits_reset(_state);
    _bytes = 0;
}

void Xxh128Hasher::update(std::span<const char> bytes) {
    if (bytes.empty()) return;
    XXH3_128bits_update(_state, bytes.data(), bytes.size());
    _bytes += bytes.size();
}

Xxh128Digest Xxh128Hasher::digest() const {
    // The canonical form is big-endian on every machine, which is the order
    // xxhsum prints.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(_state));
    Xxh128Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = canonical.digest[i];
    return digest;
}

std::string xxh128_hex(std::string_view bytes) {
    Xxh128Hasher hasher;
    hasher.update(bytes);
    return hasher.hex();
}

std::optional<FileChecksum> xxh128_of_file(const std::filesystem::path& path,
                                           const platform::FileReader& reader,
                                           std::stop_token stop) {
    Xxh128Hasher hasher;
    const bool complete = reader.read(
        path, [&hasher](std::span<const char> bytes) { hasher.update(bytes); }, stop);
    // After a stop the hasher has seen only part of the file, so its value is discarded.
    if (!complete) return std::nullopt;
    return FileChecksum{hasher.hex(), hasher.bytes_hashed()};
}

}  // namespace tavrel::checksum
