#include "core/mhl/hash_formats.hpp"

#include <xxhash.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/mhl/c4_id.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel::mhl {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0x0f];
    }
    return text;
}

// Feeds bytes in and gives the finished text form once.
class Hasher {
public:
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
        if (_c4) return c4_id_of_digest(std::string_view(digest.constData(), digest.size()));
        return hex_of(reinterpret_cast<const unsigned char*>(digest.constData()),
                      static_cast<std::size_t>(digest.size()));
    }

private:
    QCryptographicHash _hash;
    bool _c4;
};

// The 32- and 64-bit XXH formats, written most significant byte first as
// xxhsum prints them.
template <typename State, typename Canonical, typename Digest>
class XxhHasher final : public Hasher {
public:
    using Create = State* (*)();
    using Free = XXH_errorcode (*)(State*);
    using Update = XXH_errorcode (*)(State*, const void*, std::size_t);
    using Finish = Digest (*)(const State*);
    using ToCanonical = void (*)(Canonical*, Digest);

    XxhHasher(Create create, Free free, std::function<void(State*)> reset, Update update,
              Finish finish, ToCanonical canonical)
        : _state(create(), free), _update(update), _finish(finish), _canonical(canonical) {
        if (!_state) throw std::bad_alloc();
        reset(_state.get());
    }
    void update(std::span<const char> bytes) override {
        _update(_state.get(), bytes.data(), bytes.size());
    }
    std::string text() override {
        Canonical canonical{};
        _canonical(&canonical, _finish(_state.get()));
        return hex_of(canonical.digest, sizeof(canonical.digest));
    }

private:
    std::unique_ptr<State, Free> _state;
    Update _update;
    Finish _finish;
    ToCanonical _canonical;
};

class Xxh128 final : public Hasher {
public:
    void update(std::span<const char> bytes) override { _hasher.update(bytes); }
    std::string text() override { return _hasher.hex(); }

private:
    checksum::Xxh128Hasher _hasher;
};

std::unique_ptr<Hasher> hasher_for(std::string_view format) {
    if (format == "xxh128") return std::make_unique<Xxh128>();
    if (format == "md5") return std::make_unique<QtHasher>(QCryptographicHash::Md5, false);
    if (format == "sha1") return std::make_unique<QtHasher>(QCryptographicHash::Sha1, false);
    if (format == "c4") return std::make_unique<QtHasher>(QCryptographicHash::Sha512, true);
    if (format == "xxh32") {
        return std::make_unique<XxhHasher<XXH32_state_t, XXH32_canonical_t, XXH32_hash_t>>(
            &XXH32_createState, &XXH32_freeState,
            [](XXH32_state_t* state) { XXH32_reset(state, 0); }, &XXH32_update, &XXH32_digest,
            &XXH32_canonicalFromHash);
    }
    if (format == "xxh64") {
        return std::make_unique<XxhHasher<XXH64_state_t, XXH64_canonical_t, XXH64_hash_t>>(
            &XXH64_createState, &XXH64_freeState,
            [](XXH64_state_t* state) { XXH64_reset(state, 0); }, &XXH64_update, &XXH64_digest,
            &XXH64_canonicalFromHash);
    }
    if (format == "xxh3") {
        return std::make_unique<XxhHasher<XXH3_state_t, XXH64_canonical_t, XXH64_hash_t>>(
            &XXH3_createState, &XXH3_freeState,
            [](XXH3_state_t* state) { XXH3_64bits_reset(state); }, &XXH3_64bits_update,
            &XXH3_64bits_digest, &XXH64_canonicalFromHash);
    }
    return nullptr;
}

}  // namespace

bool is_known_hash_format(std::string_view format) { return hasher_for(format) != nullptr; }

std::optional<FileHashes> hashes_of_file(const std::filesystem::path& path,
                                         const std::vector<std::string>& formats,
                                         const platform::FileReader& reader, std::stop_token stop) {
    std::vector<std::unique_ptr<Hasher>> hashers;
    for (const std::string& format : formats) {
        hashers.push_back(hasher_for(format));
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
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace tavrel::mhl
