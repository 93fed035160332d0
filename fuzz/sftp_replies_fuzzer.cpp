// The SFTP client's reading of a server's reply stream. A stand-in for the
// child process answers the client's real requests as the input directs:
// rightly, short, with end of file, with a refusal, too long, twice, out of
// order, not at all, or with raw bytes of the input. Once the input is used
// up it answers every request rightly.
//
// Whatever it sends, the client must end in one of its own errors or finish;
// the bytes it hands on are the file's bytes at their offsets, from the
// offset a file is read from; the data it holds back stays within its
// request window; and a run with only right answers delivers every file
// whole.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sftp/client.hpp"
#include "support/sftp_server_side.hpp"

namespace {

using namespace tavrel;
namespace server = tavrel::test::sftp_server;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sftp replies fuzzer: %s\n", what);
    std::abort();
}

char content(std::size_t file, std::uint64_t offset) {
    return static_cast<char>((offset * 131 + file * 17 + (offset >> 9)) & 0xff);
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    bool empty() const { return _at == _size; }
    std::uint8_t byte() { return empty() ? 0 : _data[_at++]; }

private:
    const std::uint8_t* _data;
    std::size_t _size;
    std::size_t _at = 0;
};

class StandIn final : public sftp::Channel {
public:
    StandIn(Input& input, std::vector<std::uint32_t> real_sizes)
        : _input(input), _sizes(std::move(real_sizes)) {
        _offer_limits = _input.byte() & 1;
        _max_read = 64 + _input.byte() * 8;
    }

    bool faulted = false;  // something but right answers was sent
    bool raw = false;      // bytes of the input were sent as they are

    Moved exchange(std::span<const char> out, std::span<char> in,
                   std::chrono::milliseconds) override {
        _requests.append(out.data(), out.size());
        while (auto request = server::take_request(_requests)) _pending.push_back(*request);
        if (_outgoing.empty()) _act();
        std::size_t chunk = _outgoing.size();
        if (!_input.empty()) chunk = std::min<std::size_t>(chunk, 1 + _input.byte() * 97u);
        const std::size_t moved = std::min(chunk, in.size());
        std::copy_n(_outgoing.data(), moved, in.data());
        _outgoing.erase(0, moved);
        return {out.size(), moved, false};
    }
    void kill() override {}
    std::string last_words() override { return {}; }

private:
    void _act() {
        if (_input.empty()) {
            for (const auto& request : _pending)
                if (request.id != _withheld) _outgoing += _right_answer(request);
            std::erase_if(_pending, [&](const auto& request) { return request.id != _withheld; });
            return;
        }
        const std::uint8_t op = _input.byte() % 9;
        if (op == 0) {
            raw = faulted = true;
            for (int n = _input.byte() % 64; n > 0 && !_input.empty(); --n)
                _outgoing.push_back(static_cast<char>(_input.byte()));
            return;
        }
        if (_pending.empty()) return;
        const std::size_t k = _input.byte() % _pending.size();
        const server::Request request = _pending[k];
        if (op != 8) _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(k));
        if (op != 1 && op != 7) faulted = true;
        switch (op) {
            case 1:
                _outgoing += _right_answer(request);
                break;
            case 2: {  // short
                const std::uint32_t length = 1 + _input.byte() % std::max(1u, request.length);
                _outgoing += server::data_reply(request.id, _bytes(request, length));
                break;
            }
            case 3:
                _outgoing += server::status_reply(request.id, 1);
                break;
            case 4:
                _outgoing += server::status_reply(request.id, _input.byte() % 10, "refused");
                break;
            case 5:  // longer than asked
                _outgoing += server::data_reply(request.id, _bytes(request, request.length + 1));
                break;
            case 6:  // twice
                _outgoing += _right_answer(request) + _right_answer(request);
                break;
            case 7:  // every other one, newest first
                _outgoing += _right_answer(request);
                while (!_pending.empty()) {
                    _outgoing += _right_answer(_pending.back());
                    _pending.pop_back();
                }
                break;
            case 8:  // all but this one, which is never answered
                for (const auto& other : _pending)
                    if (other.id != request.id || other.type != request.type)
                        _outgoing += _right_answer(other);
                _pending = {request};
                _withheld = request.id;
                break;
        }
    }

    std::size_t _file_of(const std::string& name) const {
        if (name.size() != 2 || name[1] < '0' || name[1] >= '0' + static_cast<int>(_sizes.size()))
            return _sizes.size();
        return static_cast<std::size_t>(name[1] - '0');
    }

    std::string _bytes(const server::Request& request, std::uint32_t length) const {
        const std::size_t file = _file_of(request.text);
        std::string bytes(length, '\0');
        for (std::uint32_t i = 0; i < length; ++i) bytes[i] = content(file, request.offset + i);
        return bytes;
    }

    std::string _right_answer(const server::Request& request) const {
        switch (request.type) {
            case 1:
                return server::version_reply(_offer_limits);
            case 200:
                return server::limits_reply(request.id, _max_read, 3);
            case 3: {
                if (_file_of(request.text.substr(1)) == _sizes.size())
                    return server::status_reply(request.id, 2, "No such file");
                return server::handle_reply(request.id, "h" + request.text.substr(2));
            }
            case 5: {
                const std::size_t file = _file_of(request.text);
                if (file == _sizes.size()) return server::status_reply(request.id, 4, "bad handle");
                if (request.offset >= _sizes[file]) return server::status_reply(request.id, 1);
                const auto length = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(request.length, _sizes[file] - request.offset));
                return server::data_reply(request.id, _bytes(request, length));
            }
            case 4:
                return server::status_reply(request.id, 0);
            default:
                return server::status_reply(request.id, 8);
        }
    }

    Input& _input;
    std::vector<std::uint32_t> _sizes;
    bool _offer_limits = false;
    std::uint64_t _max_read = 0;
    std::uint32_t _withheld = 0;  // no request of the client has id 0
    std::string _requests;
    std::deque<server::Request> _pending;
    std::string _outgoing;
};

// Checks every byte against the file's content at its offset.
struct CheckingReceiver final : sftp::Receiver {
    std::vector<sftp::RemoteFile> files;
    std::size_t given = 0;
    std::size_t current = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint64_t> totals;

    sftp::NextFile next_file() override {
        if (given == files.size()) return sftp::NextFile::end();
        return {files[given++]};
    }
    void data(const char* bytes, std::size_t size) override {
        if (current >= given) fail("data for a file not yet given");
        for (std::size_t i = 0; i < size; ++i)
            if (bytes[i] != content(current, offset + i)) fail("a byte out of place");
        offset += size;
    }
    void file_done(std::uint64_t total) override {
        if (total != offset) fail("a file's total is not what was delivered");
        totals.push_back(total);
        ++current;
        offset = current < files.size() ? files[current].offset : 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const std::size_t count = 1 + input.byte() % 3;
    CheckingReceiver receiver;
    std::vector<std::uint32_t> real_sizes;
    for (std::size_t i = 0; i < count; ++i) {
        real_sizes.push_back(input.byte() * 61u);
        // The second file is read from half-way, as a copy that resumes;
        // its listed size may lie before that offset.
        const std::uint64_t from = i == 1 ? real_sizes.back() / 2 : 0;
        receiver.files.push_back({"/f" + std::to_string(i), input.byte() * 61u, from});
    }
    receiver.offset = receiver.files.front().offset;
    auto stand_in = std::make_unique<StandIn>(input, real_sizes);
    StandIn& server = *stand_in;
    sftp::ClientOptions options;
    options.request_size = 512;
    options.max_requests = 6;
    options.max_open_files = 2;
    options.start_limit = std::chrono::milliseconds(5);
    options.stall_limit = std::chrono::milliseconds(5);
    sftp::Client client(std::move(stand_in), options);
    // A clean read means the read reached its end.
    bool finished = false;
    try {
        client.start(std::stop_token{});
        client.read_files(receiver, std::stop_token{});
        finished = true;
    } catch (const sftp::ChannelClosed&) {
    } catch (const tavrel::ssh::Error&) {
    } catch (const tavrel::ssh::NetworkError&) {
    }
    if (client.peak_held_bytes() > client.window_bytes() + client.request_size())
        fail("held data beyond the request window");
    if (finished && !server.faulted) {
        if (receiver.totals.size() != count) fail("a file is missing");
        for (std::size_t i = 0; i < count; ++i)
            if (receiver.totals[i] != real_sizes[i]) fail("a file is cut short");
    }
    return 0;
}
