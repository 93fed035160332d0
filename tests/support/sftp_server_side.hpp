#pragma once

// The server's half of SFTP version 3, as bytes: the requests our client
// sends, read back, and the replies a server writes. What a stand-in server
// (the scripted test server, the reply-stream fuzz target) needs to answer
// the client, right or wrong on purpose. Header-only, so that the fuzz
// targets can use it without the test support library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::test::sftp_server {

inline void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

inline void put_u64(std::string& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

inline void put_string(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// A whole packet: length, type, body.
inline std::string packet(std::uint8_t type, std::string_view body) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(body.size() + 1));
    out.push_back(static_cast<char>(type));
    out.append(body);
    return out;
}

inline std::string with_id(std::uint8_t type, std::uint32_t id, std::string_view rest) {
    std::string body;
    put_u32(body, id);
    body.append(rest);
    return packet(type, body);
}

// VERSION 3, offering limits@openssh.com or nothing.
inline std::string version_reply(bool offer_limits) {
    std::string body;
    put_u32(body, 3);
    if (offer_limits) {
        put_string(body, "limits@openssh.com");
        put_string(body, "1");
    }
    return packet(2, body);
}

inline std::string status_reply(std::uint32_t id, std::uint32_t code,
                                std::string_view message = {}) {
    std::string rest;
    put_u32(rest, code);
    put_string(rest, message);
    put_string(rest, "en");
    return with_id(101, id, rest);
}

inline std::string handle_reply(std::uint32_t id, std::string_view handle) {
    std::string rest;
    put_string(rest, handle);
    return with_id(102, id, rest);
}

inline std::string data_reply(std::uint32_t id, std::string_view data) {
    std::string rest;
    put_string(rest, data);
    return with_id(103, id, rest);
}

inline std::string limits_reply(std::uint32_t id, std::uint64_t max_read,
                                std::uint64_t max_handles) {
    std::string rest;
    put_u64(rest, max_read + 1024);
    put_u64(rest, max_read);
    put_u64(rest, max_read);
    put_u64(rest, max_handles);
    return with_id(201, id, rest);
}

struct Request {
    std::uint8_t type = 0;
    std::uint32_t id = 0;  // INIT: the version
    std::string text;      // OPEN, STAT, REALPATH: the path; READ, CLOSE: the handle;
                           // EXTENDED: the name
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// Takes the first whole request off the front of `bytes`; nothing while it
// is incomplete. Our client's requests only: no bounds beyond what it sends.
inline std::optional<Request> take_request(std::string& bytes) {
    std::size_t at = 0;
    const auto u32 = [&] {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at++]);
        return value;
    };
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t size = 4 + std::size_t{u32()};
    if (bytes.size() < size) return std::nullopt;
    Request request;
    request.type = static_cast<std::uint8_t>(bytes[at++]);
    request.id = u32();
    if (request.type != 1 && at + 4 <= size) {
        const std::uint32_t length = u32();
        request.text = bytes.substr(at, length);
        at += length;
        if (request.type == 5 && at + 12 <= size) {
            request.offset = std::uint64_t{u32()} << 32;
            request.offset |= u32();
            request.length = u32();
        }
    }
    bytes.erase(0, size);
    return request;
}

}  // namespace tavrel::test::sftp_server
