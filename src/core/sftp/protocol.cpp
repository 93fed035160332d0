/*
 * Turns SFTP requests into bytes and the server's bytes back into values. Requests are built
 * between begin_packet and end_packet, the second filling in the length once the fields are
 * written. Incoming bytes first pass packet_size, which tells how many make up a packet;
 * decode_version or decode_reply then checks the whole packet, and functions such as status_of and
 * handle_of read the reply's body. Parsing goes through Cursor, so truncated fields end in a
 * ProtocolError. Nothing is kept between calls, so matching replies to requests by id is left to
 * the caller.
 */
#include "core/sftp/protocol.hpp"

#include <fmt/format.h>

namespace tavrel::sftp {

namespace {

// Shifts put the highest byte first whatever the machine's own byte order: 0x01020304 is appended
// as 01 02 03 04.
void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void put_u64(std::string& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

// The length counts bytes, not characters, and no terminator is written, so handles holding zero
// bytes go through intact.
void put_string(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// A packet is built with a placeholder length that is filled in at the end.
std::size_t begin_packet(std::string& out, PacketType type) {
    const std::size_t start = out.size();
    put_u32(out, 0);
    out.push_back(static_cast<char>(type));
    return start;
}

// `start` is where this packet began, so packets already in `out` are not counted. For a lone INIT
// of nine bytes the length is 9 - 0 - 4 = 5, written as 00 00 00 05.
void end_packet(std::string& out, std::size_t start) {
    const auto length = static_cast<std::uint32_t>(out.size() - start - 4);
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<char>(length >> (24 - 8 * i));
}

std::string request_with_text(PacketType type, std::uint32_t id, std::string_view text) {
    std::string out;
    const auto start = begin_packet(out, type);
    put_u32(out, id);
    put_string(out, text);
    end_packet(out, start);
    return out;
}

// Reads the fields of a packet in order; running past its end is a
// ProtocolError, never a read beyond the buffer.
class Cursor {
public:
    // The cursor only views the bytes; the buffer must outlive it and the spans it hands out.
    explicit Cursor(std::span<const char> bytes) : _rest(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() {
        const auto b = take(4);
        std::uint32_t value = 0;
        // The cast matters where char is signed: a byte of 0xFF would otherwise widen to
        // 0xFFFFFFFF and overwrite the higher bytes already gathered.
        for (const char c : b) value = (value << 8) | static_cast<std::uint8_t>(c);
        return value;
    }
    std::uint64_t u64() {
        // The high half is read in a statement of its own because the operands of | have no fixed
        // order of evaluation.
        const std::uint64_t high = u32();
        return (high << 32) | u32();
    }
    std::span<const char> bytes() { return take(u32()); }
    std::string text() {
        const auto b = bytes();
        return std::string(b.begin(), b.end());
    }
    std::span<const char> rest() const { return _rest; }
    bool empty() const { return _rest.empty(); }

private:
    std::span<const char> take(std::size_t n) {
        // Comparing against what is left, before cutting, means that even a claimed length near 4
        // GiB cannot overflow, and a failed take leaves the cursor where it was.
        if (n > _rest.size()) throw ProtocolError("SFTP packet is shorter than its fields");
        const auto part = _rest.first(n);
        _rest = _rest.subspan(n);
        return part;
    }

    std::span<const char> _rest;
};

// The body of a whole packet after its length field, checked against it.
Cursor packet_cursor(std::span<const char> packet) {
    Cursor head(packet);
    const std::uint32_t length = head.u32();
    // The subtraction cannot wrap: u32() has already thrown for fewer than four bytes. A nine-byte
    // packet must state length 5; zero is refused since there would be no type byte.
    if (length == 0 || length != packet.size() - 4)
        throw ProtocolError(fmt::format("SFTP packet length {} does not match its {} bytes", length,
                                        packet.size()));
    return Cursor(packet.subspan(4));
}

void expect_type(const Reply& reply, PacketType type) {
    if (reply.type != type)
        throw ProtocolError(fmt::format("SFTP reply of type {} where {} was expected",
                                        static_cast<int>(reply.type), static_cast<int>(type)));
}

// The flags say which fields follow, in this fixed order, so unwanted fields must still be read to
// reach later ones. Flags 0x9 mean eight bytes of size, then access and modification times: 20
// bytes with the flags. Fields not sent stay empty rather than zero.
FileAttributes read_attributes(Cursor& in) {
    constexpr std::uint32_t SIZE = 0x1, UIDGID = 0x2, PERMISSIONS = 0x4, ACMODTIME = 0x8,
                            EXTENDED = 0x80000000;
    FileAttributes attrs;
    const std::uint32_t flags = in.u32();
    if (flags & SIZE) attrs.size = in.u64();
    if (flags & UIDGID) {
        in.u32();
        in.u32();
    }
    if (flags & PERMISSIONS) attrs.permissions = in.u32();
    if (flags & ACMODTIME) {
        in.u32();  // access time
        attrs.mtime = in.u32();
    }
    if (flags & EXTENDED) {
        // Each extension is a pair of strings. An absurd count cannot run on for long, as the
        // cursor throws once the packet is used up.
        for (std::uint32_t n = in.u32(); n > 0; --n) {
            in.bytes();
            in.bytes();
        }
    }
    return attrs;
}

}  // namespace

ProtocolError::ProtocolError(const std::string& detail)
    : ssh::Error(
          fmt::format("The capture station's SFTP server broke the protocol ({}).", detail)) {}

ProtocolError ProtocolError::text_before_stream(std::string_view seen) {
    // The first line, printable characters only, is enough to recognise it.
    std::string line;
    for (const char c : seen) {
        if (c == '\n' || c == '\r' || line.size() >= 60) break;
        // Unsigned, so that bytes from 0x80 up pass the range test and are kept; control
        // characters such as tab or escape become '?'.
        const auto u = static_cast<unsigned char>(c);
        line += (u >= 0x20 && u != 0x7f) ? c : '?';
    }
    // The Sentence tag selects the constructor that takes the text as it is, without the "broke
    // the protocol" wording around it.
    return {Sentence{},
            fmt::format("The capture station's shell printed text before the SFTP stream (\"{}\"). "
                        "Remove what prints from the station user's shell start-up files "
                        "(~/.bashrc, ~/.zshrc, ~/.profile and the like), or let it print only in "
                        "interactive shells.",
                        line)};
}

// False also means "not decided yet": with one to four bytes only the first is judged. A greeting
// starting with 'W' (0x57) is caught at its first byte.
bool cannot_begin_version(std::span<const char> bytes) {
    // A VERSION packet is far shorter than 16 MiB, so its length starts with
    // a zero byte; the type byte follows the length.
    if (!bytes.empty() && bytes[0] != 0) return true;
    return bytes.size() > 4 && static_cast<std::uint8_t>(bytes[4]) != FXP_VERSION;
}

std::string encode_init() {
    std::string out;
    const auto start = begin_packet(out, FXP_INIT);
    // INIT has no request id; the version number stands where the id would be.
    put_u32(out, PROTOCOL_VERSION);
    end_packet(out, start);
    return out;
}

std::string encode_open(std::uint32_t id, std::string_view path, std::uint32_t pflags) {
    std::string out;
    const auto start = begin_packet(out, FXP_OPEN);
    put_u32(out, id);
    put_string(out, path);
    put_u32(out, pflags);
    put_u32(out, 0);  // no attributes
    end_packet(out, start);
    return out;
}

// Because the start is measured, several READs can be queued in one buffer and sent together. With
// a four-byte handle each takes 29 bytes and states a length of 25.
void append_read(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::uint32_t length) {
    const auto start = begin_packet(out, FXP_READ);
    put_u32(out, id);
    put_string(out, handle);
    put_u64(out, offset);
    put_u32(out, length);
    end_packet(out, start);
}

std::string encode_read(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::uint32_t length) {
    std::string out;
    append_read(out, id, handle, offset, length);
    return out;
}

std::string encode_close(std::uint32_t id, std::string_view handle) {
    return request_with_text(FXP_CLOSE, id, handle);
}

std::string encode_fstat(std::uint32_t id, std::string_view handle) {
    return request_with_text(FXP_FSTAT, id, handle);
}

std::string encode_stat(std::uint32_t id, std::string_view path) {
    return request_with_text(FXP_STAT, id, path);
}

std::string encode_realpath(std::uint32_t id, std::string_view path) {
    return request_with_text(FXP_REALPATH, id, path);
}

std::string encode_extended(std::uint32_t id, std::string_view name, std::string_view data) {
    std::string out;
    const auto start = begin_packet(out, FXP_EXTENDED);
    put_u32(out, id);
    put_string(out, name);
    // Appended without a length, since the layout depends on the extension; the caller must encode
    // any strings inside it.
    out.append(data);
    end_packet(out, start);
    return out;
}

// `bytes` may hold part of a packet or several; only the length field is looked at, so the caller
// must still wait until the returned size has arrived.
std::optional<std::size_t> packet_size(std::span<const char> bytes, std::uint32_t max_packet) {
    if (bytes.size() < 4) return std::nullopt;
    const std::uint32_t length = Cursor(bytes).u32();
    if (length == 0) throw ProtocolError("SFTP packet of length 0");
    if (length > max_packet)
        throw ProtocolError(
            fmt::format("SFTP packet of {} bytes exceeds the limit of {}", length, max_packet));
    // Widened before the addition so that it is done in size_t. The limit applies to the stated
    // length, so the result may be up to max_packet + 4.
    return std::size_t{length} + 4;
}

Version decode_version(std::span<const char> packet) {
    Cursor in = packet_cursor(packet);
    if (in.u8() != FXP_VERSION) throw ProtocolError("SFTP server did not answer with its version");
    Version version;
    version.version = in.u32();
    while (!in.empty()) {
        std::string name = in.text();
        // The name is already out of the packet, so the value is the next string. A repeated name
        // keeps its last value.
        version.extensions[std::move(name)] = in.text();
    }
    return version;
}

// The reply's body points into `packet`, whose bytes must stay in place and unchanged while the
// reply is in use.
Reply decode_reply(std::span<const char> packet) {
    Cursor in = packet_cursor(packet);
    Reply reply;
    // The enum has a fixed underlying type, so casting an unlisted byte is well defined and lands
    // in the default case.
    reply.type = static_cast<PacketType>(in.u8());
    switch (reply.type) {
        case FXP_STATUS:
        case FXP_HANDLE:
        case FXP_NAME:
        case FXP_ATTRS:
        case FXP_EXTENDED_REPLY:
            reply.id = in.u32();
            reply.body = in.rest();
            return reply;
        case FXP_DATA: {
            reply.id = in.u32();
            // Reading through bytes() drops the data's own length, so the body is exactly the file
            // data and its size is the number of bytes read.
            reply.body = in.bytes();
            if (!in.empty()) throw ProtocolError("SFTP data reply holds bytes past its data");
            return reply;
        }
        default:
            throw ProtocolError(
                fmt::format("SFTP reply of unknown type {}", static_cast<int>(reply.type)));
    }
}

// A failure code is returned, not thrown; the caller decides what it means, for instance that
// FX_EOF ends a read. The language tag is left unread.
Status status_of(const Reply& reply) {
    expect_type(reply, FXP_STATUS);
    Cursor in(reply.body);
    Status status;
    status.code = in.u32();
    // Version 3 servers add a message and a language tag; very old ones do not.
    if (!in.empty()) status.message = in.text();
    return status;
}

std::string handle_of(const Reply& reply) {
    expect_type(reply, FXP_HANDLE);
    Cursor in(reply.body);
    // Copied out of the packet, so the handle remains valid after the receive buffer is reused.
    std::string handle = in.text();
    // The draft caps handles at 256 bytes; a longer one means a broken stream.
    if (handle.empty() || handle.size() > 256) throw ProtocolError("SFTP handle of bad length");
    return handle;
}

FileAttributes attributes_of(const Reply& reply) {
    expect_type(reply, FXP_ATTRS);
    Cursor in(reply.body);
    return read_attributes(in);
}

std::string first_name_of(const Reply& reply) {
    expect_type(reply, FXP_NAME);
    Cursor in(reply.body);
    if (in.u32() == 0) throw ProtocolError("SFTP name reply holds no name");
    std::string name = in.text();
    // The long name and attributes are discarded but still parsed, so an entry cut short is
    // refused. Entries after the first are not looked at.
    in.text();  // long name
    read_attributes(in);
    return name;
}

// The body does not name the extension it answers, so the caller must know from the id that this
// was the limits request. Four 64-bit values, 32 bytes in all, are required.
Limits limits_of(const Reply& reply) {
    expect_type(reply, FXP_EXTENDED_REPLY);
    Cursor in(reply.body);
    Limits limits;
    limits.max_packet_length = in.u64();
    limits.max_read_length = in.u64();
    limits.max_write_length = in.u64();
    limits.max_open_handles = in.u64();
    return limits;
}

// Takes the raw number because a server may send codes outside StatusCode. The views refer to
// literals and never expire.
std::string_view status_text(std::uint32_t code) {
    switch (code) {
        case FX_OK:
            return "OK";
        case FX_EOF:
            return "End of file";
        case FX_NO_SUCH_FILE:
            return "No such file";
        case FX_PERMISSION_DENIED:
            return "Permission denied";
        case FX_FAILURE:
            return "Failure";
        case FX_BAD_MESSAGE:
            return "Bad message";
        case FX_NO_CONNECTION:
            return "No connection";
        case FX_CONNECTION_LOST:
            return "Connection lost";
        case FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        default:
            return "Unknown status";
    }
}

}  // namespace tavrel::sftp
