// tavrel-scripted-sftp-server SCENARIO [FIGURES_FILE]
//
// A small SFTP version 3 server on standard input and output that serves
// this machine's files read-only (INIT, limits@openssh.com, OPEN, READ,
// CLOSE) and misbehaves as SCENARIO says: a station whose server cannot be
// trusted. "honest" misbehaves not at all; the others are listed in
// `scenario_of`. A number after a colon counts READ requests from 1
// ("withhold-read:40" never answers the 40th).
//
// With FIGURES_FILE, the data bytes sent after a withheld read are written
// there as they grow: what the client can only hold, never deliver, since
// everything it receives from then on lies behind the missing reply.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sftp_server_side.hpp"

namespace {

namespace server = tavrel::test::sftp_server;

enum class Scenario {
    Honest,
    WithholdRead,      // never answers READ number N
    SilentReads,       // answers no READ at all
    ShortEofThenData,  // per file: a short reply, end of file, then data past it
    LongerReply,       // every READ gets one byte more than asked
    EmptyData,         // every READ gets a DATA of no bytes
    UnknownType,       // READ number N is answered with type 150
    DuplicateReply,    // READ number N is answered twice
    UnknownId,         // READ number N is answered under another id
    NameForOpen,       // OPEN is answered with a NAME reply
    HugePacket,        // READ number N is answered with a 64 MiB length field
    Banner,            // prints a login banner before VERSION
    ExitAtRead,        // exits on READ number N
};

struct Script {
    Scenario scenario = Scenario::Honest;
    unsigned n = 1;
};

Script script_of(std::string_view text) {
    static const std::map<std::string_view, Scenario> names = {
        {"honest", Scenario::Honest},
        {"withhold-read", Scenario::WithholdRead},
        {"silent-reads", Scenario::SilentReads},
        {"short-eof-then-data", Scenario::ShortEofThenData},
        {"longer-reply", Scenario::LongerReply},
        {"empty-data", Scenario::EmptyData},
        {"unknown-type", Scenario::UnknownType},
        {"duplicate-reply", Scenario::DuplicateReply},
        {"unknown-id", Scenario::UnknownId},
        {"name-for-open", Scenario::NameForOpen},
        {"huge-packet", Scenario::HugePacket},
        {"banner", Scenario::Banner},
        {"exit-at-read", Scenario::ExitAtRead},
    };
    Script script;
    const auto colon = text.find(':');
    if (colon != std::string_view::npos)
        script.n = static_cast<unsigned>(std::stoul(std::string(text.substr(colon + 1))));
    const auto found = names.find(text.substr(0, colon));
    if (found == names.end()) {
        std::fprintf(stderr, "unknown scenario: %.*s\n", static_cast<int>(text.size()),
                     text.data());
        std::exit(2);
    }
    script.scenario = found->second;
    return script;
}

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct OpenFile {
    std::ifstream in;
    unsigned reads = 0;  // READ requests answered for this handle
};

class Server {
public:
    Server(Script script, std::string figures) : _script(script), _figures(std::move(figures)) {}

    // Answers requests until the client's stream ends.
    void run() {
        std::string received;
        char buffer[65536];
        while (true) {
            while (auto request = server::take_request(received)) {
                if (!_answer(*request)) return;
            }
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    bool _is(Scenario scenario) const { return _script.scenario == scenario; }

    bool _answer(const server::Request& request) {
        switch (request.type) {
            case 1:
                if (_is(Scenario::Banner) &&
                    !write_all("Last login: Tue Dec 15 07:12:44 on console\nWelcome, wrangler!\n"))
                    return false;
                return write_all(server::version_reply(true));
            case 200:
                return write_all(server::limits_reply(request.id, 256 * 1024, 64));
            case 3:
                return _open(request);
            case 4:
                _files.erase(request.text);
                return write_all(server::status_reply(request.id, 0));
            case 5:
                return _read(request);
            default:
                return write_all(server::status_reply(request.id, 8, "Operation unsupported"));
        }
    }

    bool _open(const server::Request& request) {
        if (_is(Scenario::NameForOpen))
            return write_all(server::with_id(104, request.id, std::string(4, '\0')));
        auto file = std::make_unique<OpenFile>();
        file->in.open(request.text, std::ios::binary);
        if (!file->in) return write_all(server::status_reply(request.id, 2, "No such file"));
        const std::string handle = std::to_string(++_handles);
        _files[handle] = std::move(file);
        return write_all(server::handle_reply(request.id, handle));
    }

    bool _read(const server::Request& request) {
        const auto found = _files.find(request.text);
        if (found == _files.end())
            return write_all(server::status_reply(request.id, 4, "bad handle"));
        OpenFile& file = *found->second;
        const unsigned number = ++_reads;
        const unsigned of_file = ++file.reads;
        const bool nth = number == _script.n;
        if (_is(Scenario::SilentReads)) return true;
        if (_is(Scenario::WithholdRead) && nth) {
            _withheld = true;
            return true;
        }
        if (_is(Scenario::ExitAtRead) && nth) return false;
        if (_is(Scenario::HugePacket) && nth) {
            std::string length;
            server::put_u32(length, 64u << 20);
            return write_all(length + server::data_reply(request.id, "x").substr(4));
        }
        if (_is(Scenario::ShortEofThenData) && of_file == 2)
            return write_all(server::status_reply(request.id, 1));

        std::uint32_t length = request.length;
        if (_is(Scenario::ShortEofThenData) && of_file == 1) length = std::max(1u, length / 2);
        std::string data(length, '\0');
        file.in.clear();
        file.in.seekg(static_cast<std::streamoff>(request.offset));
        file.in.read(data.data(), length);
        data.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.in.gcount(), 0)));
        if (_is(Scenario::LongerReply)) data.push_back('+');
        if (_is(Scenario::EmptyData)) data.clear();
        if (data.empty() && !_is(Scenario::EmptyData))
            return write_all(server::status_reply(request.id, 1));

        std::string reply = server::data_reply(request.id, data);
        if (_is(Scenario::UnknownType) && nth) reply[4] = static_cast<char>(150);
        if (_is(Scenario::UnknownId) && nth) reply = server::data_reply(request.id + 1000, data);
        if (_is(Scenario::DuplicateReply) && nth) reply += reply;
        if (_withheld) _note_sent_after_withheld(data.size());
        return write_all(reply);
    }

    void _note_sent_after_withheld(std::size_t bytes) {
        _sent_after_withheld += bytes;
        if (_figures.empty()) return;
        std::ofstream out(_figures, std::ios::trunc);
        out << _sent_after_withheld << '\n';
    }

    Script _script;
    std::string _figures;
    std::map<std::string, std::unique_ptr<OpenFile>> _files;
    unsigned _handles = 0;
    unsigned _reads = 0;
    bool _withheld = false;
    std::uint64_t _sent_after_withheld = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s SCENARIO [FIGURES_FILE]\n", argv[0]);
        return 2;
    }
    Server(script_of(argv[1]), argc == 3 ? argv[2] : "").run();
    return 0;
}
