/*
 * Turns bytes, a finished SHA-512 digest or a file into a C4 id. The three public functions differ
 * in how they come by the 64 digest bytes and all end in c4_from_digest, so digit order and
 * padding are settled in one place. No state is kept between calls.
 */
#include "core/mhl/c4_id.hpp"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tavrel::mhl {

namespace {

constexpr std::string_view C4_ALPHABET =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The 512-bit digest read as one big-endian number, written in base 58.
std::string c4_from_digest(const QByteArray& digest) {
    std::array<std::uint8_t, 64> number{};
    std::copy(digest.begin(), digest.end(), number.begin());
    std::string digits;
    const auto is_zero = [&number] {
        return std::all_of(number.begin(), number.end(), [](std::uint8_t b) { return b == 0; });
    };
    while (!is_zero()) {
        // Long division of the whole number by 58, most significant byte
        // first; what is left over is the next digit from the right.
        unsigned remainder = 0;
        for (std::uint8_t& byte : number) {
            // The remainder is at most 57, so value is at most 57 * 256 + 255 = 14847, and 14847 /
            // 58 = 255 still fits the byte.
            const unsigned value = (remainder << 8) | byte;
            byte = static_cast<std::uint8_t>(value / 58);
            remainder = value % 58;
        }
        digits += C4_ALPHABET[remainder];
    }
    // The digits stand lowest first here, so what is appended becomes leading zeros after the
    // reversal. 58^88 is larger than 2^512, so resize never cuts a digit off.
    digits.resize(C4_ID_LENGTH - 2, C4_ALPHABET[0]);
    std::reverse(digits.begin(), digits.end());
    return "c4" + digits;
}

}  // namespace

std::string c4_id(std::string_view bytes) {
    return c4_from_digest(
        QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                 QCryptographicHash::Sha512));
}

std::string c4_id_of_digest(std::string_view sha512_digest) {
    if (sha512_digest.size() != 64) throw std::invalid_argument("a SHA-512 digest has 64 bytes");
    return c4_from_digest(
        QByteArray(sha512_digest.data(), static_cast<qsizetype>(sha512_digest.size())));
}

std::string c4_id_of_file(const std::filesystem::path& path) {
    const auto fail = [&path] {
        throw std::filesystem::filesystem_error(
            "cannot read", path,
            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    };
    // Cleared so that fail reports an error of this file and not one left over from an earlier
    // call.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) fail();
    QCryptographicHash hash(QCryptographicHash::Sha512);
    std::vector<char> buffer(1 << 16);
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.addData(QByteArrayView(buffer.data(), static_cast<qsizetype>(file.gcount())));
    }
    // The loop also ends on a read error; only end of file shows that the whole file went into the
    // hash.
    if (!file.eof()) fail();
    return c4_from_digest(hash.result());
}

}  // namespace tavrel::mhl
