/*
 * Hashes files in the supported formats behind one small interface and compares the resulting
 * texts. hasher_for turns a format name into a Hasher; hashes_of_file makes one per requested
 * format, reads the file once through the FileReader, feeds each block to all of them and then
 * collects their texts. hash_of_file takes the same path with a single format. A Hasher serves one
 * file: it is made, updated block by block, asked for its text and dropped.
 */
#include "core/mhl/hash_formats.hpp"

#include <xxhash.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "core/mhl/c4_id.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel::mhl {

namespace {

// Feeds bytes in and gives the finished text form once.
class Hasher {
public:
    // Hashers are owned and deleted through pointers to this base, so the destructor has to be
    // virtual for the library states to be released.
    virtual ~Hasher() = default;
    virtual void update(std::span<const char> bytes) = 0;
    virtual std::string text() = 0;
};

class QtHasher final : public Hasher {
public:
    QtHasher(QCryptographicHash::Algorithm algorithm, bool c4) : _hash(algorithm), _c4(c4) {}
    void update(std::span<const char> bytes) override {
        _hash.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    std::string text() override {
        const QByteArray digest = _hash.result();
        // c4_id_of_digest throws for any length but 64 bytes, so the c4 flag goes with Sha512
        // alone, as hasher_for pairs them.
        if (_c4) return c4_id_of_digest(std::string_view(digest.constData(), digest.size()));
        return digest.toHex().toStdString();
    }

private:
    QCryptographicHash _hash;
    bool _c4;
};

// The 32- and 64-bit XXH formats are written most significant byte first,
// as xxhsum prints them (the library's canonical form).
class Xxh32 final : public Hasher {
public:
    Xxh32() {
        // XXH32_createState returns null when memory runs out, so the state is checked before the
        // reset touches it.
        if (!_state) throw std::bad_alloc();
        XXH32_reset(_state.get(), 0);
    }
    void update(std::span<const char> bytes) override {
        XXH32_update(_state.get(), bytes.data(), bytes.size());
    }
    std::string text() override {
        XXH32_canonical_t canonical{};
        // The canonical form fixes the byte order on every machine: the hash 0x01020304 becomes
        // the bytes 01 02 03 04, even where integers are stored lowest byte first.
        XXH32_canonicalFromHash(&canonical, XXH32_digest(_state.get()));
        return checksum::to_hex(canonical.digest);
    }

private:
    std::unique_ptr<XXH32_state_t, decltype(&XXH32_freeState)> _state{XXH32_createState(),
                                                                      &XXH32_freeState};
};

class Xxh64 final : public Hasher {
public:
    Xxh64() {
        if (!_state) throw std::bad_alloc();
        XXH64_reset(_state.get(), 0);
    }
    void update(std::span<const char> bytes) override {
        XXH64_update(_state.get(), bytes.data(), bytes.size());
    }
    std::string text() override {
        XXH64_canonical_t canonical{};
        XXH64_canonicalFromHash(&canonical, XXH64_digest(_state.get()));
        return checksum::to_hex(canonical.digest);
    }

private:
    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> _state{XXH64_createState(),
                                                                      &XXH64_freeState};
};

// XXH3 with its 64-bit result.
class Xxh3 final : public Hasher {
public:
    Xxh3() {
        if (!_state) throw std::bad_alloc();
        XXH3_64bits_reset(_state.get());
    }
    void update(std::span<const char> bytes) override {
        XXH3_64bits_update(_state.get(), bytes.data(), bytes.size());
    }
    std::string text() override {
        XXH64_canonical_t canonical{};
        // The 64-bit XXH3 result has the same integer type as an XXH64 one, so XXH64's canonical
        // conversion serves here too.
        XXH64_canonicalFromHash(&canonical, XXH3_64bits_digest(_state.get()));
        return checksum::to_hex(canonical.digest);
    }

private:
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> _state{XXH3_createState(),
                                                                    &XXH3_freeState};
};

class Xxh128 final : public Hasher {
public:
    void update(std::span<const char> bytes) override { _hasher.update(bytes); }
    std::string text() override { return _hasher.hex(); }

private:
    checksum::Xxh128Hasher _hasher;
};

// The one table of format names. They match exactly, so "MD5" gives null where "md5" gives a
// hasher; callers must test for null.
std::unique_ptr<Hasher> hasher_for(std::string_view format) {
    if (format == "xxh128") return std::make_unique<Xxh128>();
    if (format == "md5") return std::make_unique<QtHasher>(QCryptographicHash::Md5, false);
    if (format == "sha1") return std::make_unique<QtHasher>(QCryptographicHash::Sha1, false);
    if (format == "c4") return std::make_unique<QtHasher>(QCryptographicHash::Sha512, true);
    if (format == "xxh32") return std::make_unique<Xxh32>();
    if (format == "xxh64") return std::make_unique<Xxh64>();
    if (format == "xxh3") return std::make_unique<Xxh3>();
    return nullptr;
}

}  // namespace

// Makes a hasher and drops it again, so that this answer cannot drift from what hasher_for can
// build.
bool is_known_hash_format(std::string_view format) { return hasher_for(format) != nullptr; }

std::optional<FileHashes> hashes_of_file(const std::filesystem::path& path,
                                         const std::vector<std::string>& formats,
                                         const platform::FileReader& reader, std::stop_token stop) {
    std::vector<std::unique_ptr<Hasher>> hashers;
    for (const std::string& format : formats) {
        hashers.push_back(hasher_for(format));
        // Checked before the read starts, so an unknown format throws without any of the file
        // being read.
        if (!hashers.back()) throw std::invalid_argument("unknown hash format " + format);
    }
    FileHashes result;
    const bool complete = reader.read(
        path,
        [&](std::span<const char> bytes) {
            for (const auto& hasher : hashers) hasher->update(bytes);
            result.size += bytes.size();
        },
        std::move(stop));
    // After an early stop the hashers hold only part of the file, so neither their values nor the
    // size are handed out.
    if (!complete) return std::nullopt;
    for (const auto& hasher : hashers) result.values.push_back(hasher->text());
    return result;
}

std::optional<checksum::FileChecksum> hash_of_file(const std::filesystem::path& path,
                                                   std::string_view format,
                                                   const platform::FileReader& reader,
                                                   std::stop_token stop) {
    const auto hashes = hashes_of_file(path, {std::string(format)}, reader, std::move(stop));
    if (!hashes) return std::nullopt;
    return checksum::FileChecksum{hashes->values.front(), hashes->size};
}

bool same_hash(std::string_view format, std::string_view a, std::string_view b) {
    if (format == "c4") return a == b;
    // The four-iterator form finds texts of different length unequal instead of running past the
    // shorter one. The cast matters because tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace tavrel::mhl
