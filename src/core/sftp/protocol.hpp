#pragma once

// SFTP version 3 (draft-ietf-secsh-filexfer-02, the version OpenSSH's
// sftp-server speaks) as bytes: the requests a reading client sends and the
// replies it reads. Pure functions over values; no I/O.
//
// Every packet is a uint32 length (of what follows), a type byte and, except
// for INIT and VERSION, a uint32 request id. Integers are big-endian; a
// string is a uint32 length and that many bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ssh/ssh_errors.hpp"

namespace tavrel::sftp {

inline constexpr std::uint32_t PROTOCOL_VERSION = 3;

enum PacketType : std::uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_FSTAT = 8,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

enum StatusCode : std::uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
};

inline constexpr std::uint32_t OPEN_READ = 0x01;

inline constexpr std::string_view LIMITS_EXTENSION = "limits@openssh.com";

// The largest packet accepted. Replies to our requests (at most 256 KiB of
// data) fit well within it; a larger length means a broken stream, and is
// refused rather than allocated.
inline constexpr std::uint32_t MAX_PACKET_BYTES = 1u << 20;

// Bytes before the data of a DATA reply: length, type, id, data length.
inline constexpr std::size_t DATA_HEADER_BYTES = 13;

// The stream does not hold what the protocol says it must. An SSH-layer
// error, so that the engine fails the attempt and tries again on a new
// connection; what() is the operator's sentence, with `detail` in it.
class ProtocolError : public ssh::Error {
public:
    explicit ProtocolError(const std::string& detail);
    // Text where the server's VERSION belongs: the station user's shell
    // printed something (a start-up file) before it started the SFTP server.
    static ProtocolError text_before_stream(std::string_view seen);

private:
    struct Sentence {};
    ProtocolError(Sentence, const std::string& sentence) : ssh::Error(sentence) {}
};

// True when `bytes`, the first bytes the server sent, cannot begin a VERSION
// packet (for which the length's first byte is 0 and the type is 2).
bool cannot_begin_version(std::span<const char> bytes);

struct FileAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> mtime;
};

// --- requests ------------------------------------------------------------
std::string encode_init();
std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags = OPEN_READ);
std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::uint32_t length);
std::string encode_close(std::uint32_t id, std::string_view handle);
std::string encode_fstat(std::uint32_t id, std::string_view handle);
std::string encode_stat(std::uint32_t id, std::string_view path);
std::string encode_realpath(std::uint32_t id, std::string_view path);
std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view data = {});
// Appends a READ request to `out` without a temporary (the hot path).
void append_read(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::uint32_t length);

// --- framing -------------------------------------------------------------
// The size of the whole first packet in `bytes` (length field included) once
// its length field is there; nothing while fewer than four bytes are. Throws
// ProtocolError for an empty or oversized packet.
std::optional<std::size_t> packet_size(std::span<const char> bytes,
                                       std::uint32_t max_packet = MAX_PACKET_BYTES);

// --- replies -------------------------------------------------------------
struct Version {
    std::uint32_t version = 0;
    std::map<std::string, std::string> extensions;  // name -> version text
};

struct Limits {
    std::uint64_t max_packet_length = 0;
    std::uint64_t max_read_length = 0;
    std::uint64_t max_write_length = 0;
    std::uint64_t max_open_handles = 0;
};

// A reply to a request, its body still in the packet it came in: `body` is
// what follows the request id (for DATA, the data itself without its length).
struct Reply {
    PacketType type{};
    std::uint32_t id = 0;
    std::span<const char> body;
};

struct Status {
    std::uint32_t code = FX_OK;
    std::string message;
};

// `packet` is one whole packet, length field included.
Version decode_version(std::span<const char> packet);
Reply decode_reply(std::span<const char> packet);

// Bodies of the replies; each throws ProtocolError when `reply` is of another
// type or its body is short or malformed.
Status status_of(const Reply& reply);
std::string handle_of(const Reply& reply);
FileAttributes attributes_of(const Reply& reply);
// The first name of a NAME reply (REALPATH answers with exactly one).
std::string first_name_of(const Reply& reply);
Limits limits_of(const Reply& reply);

// The operator's reading of a status code ("No such file", ...).
std::string_view status_text(std::uint32_t code);

}  // namespace tavrel::sftp
