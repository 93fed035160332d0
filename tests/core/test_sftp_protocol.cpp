// The SFTP version 3 codec: requests as bytes, replies from bytes, and what a
// short or malformed packet does.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sftp/protocol.hpp"

namespace tavrel::sftp {
namespace {

// Builds the bytes by shifting, most significant first, so the expected packets don't depend on
// the host's byte order or on the encoder under test: 0x01020304 becomes the bytes 1, 2, 3, 4. The
// casts are needed because a braced list refuses to narrow an integer to char.
std::string u32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The high half goes first: 0x1122334455 gives 00 00 00 11, then 22 33 44 55.
std::string u64(std::uint64_t v) {
    return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
}
// The count is in bytes and no terminator is written, so a string with a NUL inside keeps its full
// length. "h1" becomes 00 00 00 02 'h' '1'.
std::string str(std::string_view s) {
    return u32(static_cast<std::uint32_t>(s.size())) + std::string(s);
}
// A whole packet: length, type, then the body.
std::string packet(std::uint8_t type, const std::string& body) {
    // The length covers the type byte and the body but not its own four bytes. A body of u32(3)
    // gives length 5 in a packet of 9 bytes.
    return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}
// The span owns nothing. A temporary packet passed through here lasts only to the end of the full
// expression that decodes it.
std::span<const char> bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(SftpRequests, EncodeToTheDraftsLayout) {
    struct Case {
        const char* name;
        std::string encoded;
        std::string expected;
    };
    // Handles are raw bytes, so the close row gives "\0\1" an explicit length; built from the bare
    // literal, the string would end at the NUL. The zero word that ends the open row is an
    // attribute block with no flags set.
    const std::vector<Case> cases = {
        {"init", encode_init(), packet(FXP_INIT, u32(3))},
        {"open", encode_open(7, "/Volumes/A/x.MOV"),
         packet(FXP_OPEN, u32(7) + str("/Volumes/A/x.MOV") + u32(OPEN_READ) + u32(0))},
        {"read", encode_read(0x01020304, "h1", 0x1122334455ull, 262144),
         packet(FXP_READ, u32(0x01020304) + str("h1") + u64(0x1122334455ull) + u32(262144))},
        {"close", encode_close(9, std::string("\0\1", 2)),
         packet(FXP_CLOSE, u32(9) + str(std::string("\0\1", 2)))},
        {"fstat", encode_fstat(10, "h"), packet(FXP_FSTAT, u32(10) + str("h"))},
        {"stat", encode_stat(11, "/a b"), packet(FXP_STAT, u32(11) + str("/a b"))},
        {"realpath", encode_realpath(12, "."), packet(FXP_REALPATH, u32(12) + str("."))},
        {"limits", encode_extended(13, LIMITS_EXTENSION),
         packet(FXP_EXTENDED, u32(13) + str("limits@openssh.com"))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

    // Appending must leave what the buffer already holds, so that several requests can be gathered
    // in one buffer, and must add the same bytes as encode_read returns.
    std::string appended = "prefix";
    append_read(appended, 5, "h", 6, 7);
    EXPECT_EQ(appended, "prefix" + encode_read(5, "h", 6, 7));
}

TEST(SftpFraming, PacketSizeNeedsTheLengthFieldAndRefusesAbsurdLengths) {
    // Fewer than four bytes cannot hold a length yet, which is a reason to wait for more and not
    // an error.
    EXPECT_FALSE(packet_size(bytes("")).has_value());
    EXPECT_FALSE(packet_size(bytes(std::string("\0\0\0", 3))).has_value());
    EXPECT_EQ(packet_size(bytes(u32(5))), 9u);  // the rest may still be on its way
    // The limit is inclusive and applies to the length field, so the largest whole packet is four
    // bytes longer than the limit.
    EXPECT_EQ(packet_size(bytes(u32(MAX_PACKET_BYTES))), MAX_PACKET_BYTES + 4u);
    // A length of 0 leaves no room for the type byte.
    EXPECT_THROW(packet_size(bytes(u32(0))), ProtocolError);
    EXPECT_THROW(packet_size(bytes(u32(MAX_PACKET_BYTES + 1))), ProtocolError);
    // In 32 bits this length plus 4 would wrap round to 3, so a check made on such a sum would let
    // it through.
    EXPECT_THROW(packet_size(bytes(u32(0xffffffffu))), ProtocolError);
    // A caller can pass a limit of its own; here 300 is one more than 299 allows.
    EXPECT_THROW(packet_size(bytes(u32(300)), 299), ProtocolError);
}

TEST(SftpReplies, VersionCarriesItsExtensions) {
    // A VERSION packet has no request id. Its name and value pairs follow the version number
    // without a count, so they run to the end of the packet.
    const auto version =
        decode_version(bytes(packet(FXP_VERSION, u32(3) + str("limits@openssh.com") + str("1") +
                                                     str("fsync@openssh.com") + str("1"))));
    EXPECT_EQ(version.version, 3u);
    EXPECT_EQ(version.extensions.size(), 2u);
    EXPECT_EQ(version.extensions.at("limits@openssh.com"), "1");
    // The body alone would do for a version without extensions; the type byte is what must be
    // refused.
    EXPECT_THROW(decode_version(bytes(packet(FXP_STATUS, u32(3)))), ProtocolError);
}

TEST(SftpReplies, BodiesDecode) {
    // The packet has a name because the reply's body is read in later statements, after the
    // decoding expression has ended.
    const std::string data = packet(FXP_DATA, u32(4) + str(std::string("abc\0de", 6)));
    const Reply data_reply = decode_reply(bytes(data));
    EXPECT_EQ(data_reply.type, FXP_DATA);
    EXPECT_EQ(data_reply.id, 4u);
    // The body of a DATA reply is the payload without its length word. The NUL inside the six
    // bytes shows that nothing treats it as C text.
    EXPECT_EQ(std::string(data_reply.body.begin(), data_reply.body.end()),
              std::string("abc\0de", 6));

    // The empty string after the message is the language tag.
    const auto status = status_of(decode_reply(
        bytes(packet(FXP_STATUS, u32(5) + u32(FX_NO_SUCH_FILE) + str("gone") + str("")))));
    EXPECT_EQ(status.code, FX_NO_SUCH_FILE);
    EXPECT_EQ(status.message, "gone");
    // Some servers send the code alone.
    EXPECT_EQ(status_of(decode_reply(bytes(packet(FXP_STATUS, u32(5) + u32(FX_EOF))))).code,
              FX_EOF);

    EXPECT_EQ(handle_of(decode_reply(bytes(packet(FXP_HANDLE, u32(6) + str("\x01\x02"))))),
              "\x01\x02");

    // size, uid/gid, permissions, times and one extended pair.
    const std::string attrs = u32(0x8000000f) + u64(1ull << 33) + u32(501) + u32(20) +
                              u32(0100644) + u32(1700000000) + u32(1700000001) + u32(1) + str("k") +
                              str("v");
    // The size of 1 << 33 does not fit in 32 bits, so it proves a 64-bit read. The two times
    // differ by one second, so taking the access time for the modification time would show.
    const auto a = attributes_of(decode_reply(bytes(packet(FXP_ATTRS, u32(7) + attrs))));
    EXPECT_EQ(a.size, 1ull << 33);
    EXPECT_EQ(a.permissions, 0100644u);
    EXPECT_EQ(a.mtime, 1700000001u);
    // With no flags set the size is absent, which callers must be able to tell from a size of 0.
    const auto bare = attributes_of(decode_reply(bytes(packet(FXP_ATTRS, u32(7) + u32(0)))));
    EXPECT_FALSE(bare.size.has_value());

    // A name entry holds the plain name, a long listing line and attributes; the plain name is the
    // one wanted.
    EXPECT_EQ(first_name_of(decode_reply(bytes(packet(
                  FXP_NAME, u32(8) + u32(1) + str("/Volumes") + str("drwx Volumes") + u32(0))))),
              "/Volumes");

    const auto limits = limits_of(decode_reply(bytes(
        packet(FXP_EXTENDED_REPLY, u32(9) + u64(262144) + u64(261120) + u64(261120) + u64(0)))));
    EXPECT_EQ(limits.max_packet_length, 262144u);
    EXPECT_EQ(limits.max_read_length, 261120u);
    // A zero limit is handed on as zero, neither refused nor replaced by a default.
    EXPECT_EQ(limits.max_open_handles, 0u);
}

TEST(SftpReplies, MalformedPacketsAreProtocolErrors) {
    struct Case {
        const char* name;
        std::string packet;
        // Decodes the body in a second step, for packets whose fault decode_reply need not notice.
        std::function<void(const Reply&)> read_body;
    };
    // Rows with this reader must fail inside decode_reply itself, as nothing else is left to
    // throw.
    const auto none = [](const Reply&) {};
    // Most rows promise more than they hold. The first claims 10 bytes and brings 5; the attrs row
    // sets the size flag, which calls for 8 bytes, and brings 4; the limits row has two of four
    // numbers. The 257-byte handle is one over the protocol's maximum of 256.
    const std::vector<Case> cases = {
        {"length disagrees", u32(10) + static_cast<char>(FXP_STATUS) + u32(1), none},
        {"unknown type", packet(77, u32(1)), none},
        {"request type as reply", packet(FXP_READ, u32(1)), none},
        {"no id", packet(FXP_STATUS, "ab"), none},
        {"data longer than packet", packet(FXP_DATA, u32(1) + u32(100) + "short"), none},
        {"bytes after data", packet(FXP_DATA, u32(1) + str("ab") + "x"), none},
        {"status without code", packet(FXP_STATUS, u32(1) + "ab"),
         [](const Reply& r) { status_of(r); }},
        {"status message cut", packet(FXP_STATUS, u32(1) + u32(4) + u32(50) + "x"),
         [](const Reply& r) { status_of(r); }},
        {"empty handle", packet(FXP_HANDLE, u32(1) + str("")),
         [](const Reply& r) { handle_of(r); }},
        {"oversized handle", packet(FXP_HANDLE, u32(1) + str(std::string(257, 'h'))),
         [](const Reply& r) { handle_of(r); }},
        {"attrs size cut", packet(FXP_ATTRS, u32(1) + u32(1) + u32(0)),
         [](const Reply& r) { attributes_of(r); }},
        {"name count zero", packet(FXP_NAME, u32(1) + u32(0)),
         [](const Reply& r) { first_name_of(r); }},
        {"limits cut", packet(FXP_EXTENDED_REPLY, u32(1) + u64(1) + u64(2)),
         [](const Reply& r) { limits_of(r); }},
        {"handle read as status", packet(FXP_HANDLE, u32(1) + str("h")),
         [](const Reply& r) { status_of(r); }},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(c.read_body(decode_reply(bytes(c.packet))), ProtocolError) << c.name;
    }
}

TEST(SftpReplies, EveryTruncationOfAGoodPacketIsRefused) {
    const std::string good = packet(FXP_DATA, u32(3) + str("payload"));
    // The packet is 20 bytes long, so the cuts run from 0 to 19 and stop short of the whole one.
    // Its length field still says 16 after a cut, or is itself incomplete.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        const std::string shorter = good.substr(0, cut);
        EXPECT_THROW(decode_reply(bytes(shorter)), ProtocolError) << "cut at " << cut;
    }
    const std::string version = packet(FXP_VERSION, u32(3) + str("ext") + str("1"));
    for (std::size_t cut = 0; cut < version.size(); ++cut) {
        EXPECT_THROW(decode_version(bytes(version.substr(0, cut))), ProtocolError)
            << "cut at " << cut;
    }
}

TEST(SftpStreamStart, TextWhereTheVersionBelongsIsTold) {
    const std::string version = packet(FXP_VERSION, u32(3));
    // False means only that the bytes could still grow into a VERSION packet, so an empty start
    // and a partial length are both false.
    struct Case {
        std::string first_bytes;
        bool text;
    };
    const std::vector<Case> cases = {
        {"", false},
        {version.substr(0, 1), false},
        {version.substr(0, 4), false},
        {version, false},
        {"L", true},
        {"\n", true},
        {"\r\nWelcome", true},
        {std::string("\0\0\0\5", 4) + "x", true},  // a length, then no VERSION
        {packet(FXP_STATUS, u32(1)), true},
    };
    // PrintToString escapes NUL and control bytes, which would spoil a failure message.
    for (const auto& c : cases)
        EXPECT_EQ(cannot_begin_version(bytes(c.first_bytes)), c.text)
            << testing::PrintToString(c.first_bytes);

    // The operator learns what was printed (its first line, control
    // characters shown as "?") and where it comes from.
    const std::string told =
        ProtocolError::text_before_stream("Hello\x1b[1m wrangler\nmore lines\n").what();
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test. The escape byte turns into "?" and "more lines" is dropped.
    EXPECT_EQ(told.rfind("The capture station's shell printed text before the SFTP stream "
                         "(\"Hello?[1m wrangler\").",
                         0),
              0u)
        << told;
    EXPECT_NE(told.find("shell start-up files"), std::string::npos);
}

TEST(SftpStreamStart, ProtocolErrorsAreSshErrorsWithTheOperatorsSentence) {
    // Catching the base class proves that code which handles ssh::Error also sees protocol faults.
    // FAIL returns from the test and does not throw, so the handler cannot swallow it.
    try {
        packet_size(bytes(u32(0)));
        FAIL() << "no error";
    } catch (const ssh::Error& e) {
        // The engine fails the attempt and tries again on a new connection.
        EXPECT_STREQ(
            e.what(),
            "The capture station's SFTP server broke the protocol (SFTP packet of length 0).");
    }
}

}  // namespace
}  // namespace tavrel::sftp
