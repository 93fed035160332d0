// ssh.exe for the Windows build's checks under Wine, which cannot start the
// machine's own OpenSSH client as a Windows child. The engine starts this
// program as it would start the ssh of Windows; it hands its arguments and
// its standard input to the relay (support/ssh_relay.hpp) on the loopback
// port that TAVREL_SSH_RELAY_PORT names, where the test runs the real ssh
// with them, and gives back that ssh's standard output, standard error and
// exit status as its own.
//
// The password takes the way it takes on Windows: only when the engine asks
// for the askpass program (SSH_ASKPASS with SSH_ASKPASS_REQUIRE=force) does
// this program run it, as ssh would, and pass its answer to the relay. It
// never appears on a command line.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int RELAY_FAILURE_STATUS = 255;  // what ssh exits with when it cannot connect

// Shared by two threads without a lock: wmain sends the header before the input thread starts,
// after that the input thread does the sending and wmain the receiving.
SOCKET relay = INVALID_SOCKET;

// The first call measures and the second converts. Empty text returns early because
// WideCharToMultiByte treats a zero input length as an error, and with the length passed
// explicitly no terminator is counted.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

// Gives an empty string for an unset variable and for an empty one, so callers need a single test.
std::wstring environment_variable(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    // The measuring call counts the terminating null and the filling call does not, so the resize
    // drops it: "5022" measures 5 and is cut to 4.
    value.resize(::GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Gives up quietly when the reader has closed its end, so wmain still goes on to the 'X' frame and
// its exit status.
void write_all(HANDLE to, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(to, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return;
        data += written;
        size -= written;
    }
}

[[noreturn]] void fail(const std::string& why) {
    const std::string line = "ssh stand-in: " + why + "\n";
    write_all(::GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
    ::ExitProcess(RELAY_FAILURE_STATUS);
}

// Loops because send may take part of the data. The 1 MiB cap keeps the length within int, and
// size 0 succeeds without touching data, which the 'E' frame with its null pointer relies on.
bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
        const int sent =
            ::send(relay, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// TCP keeps no frame boundaries, so this loops until exactly size bytes are in. A connection
// closed halfway gives false, the same as an error.
bool receive_all(char* data, std::size_t size) {
    while (size > 0) {
        const int got = ::recv(relay, data, static_cast<int>(size), 0);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Lowest byte first: 300 (0x12C) goes out as 2C 01 00 00.
void put_length(std::string& out, std::size_t length) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((length >> shift) & 0xff));
}

void put_text(std::string& out, const std::string& text) {
    put_length(out, text.size());
    out += text;
}

bool send_frame(char kind, const char* data, std::size_t size) {
    std::string head(1, kind);
    put_length(head, size);
    return send_all(head.data(), head.size()) && send_all(data, size);
}

// Runs the askpass program as ssh does (the prompt as its argument) and
// gives its first line.
std::optional<std::string> ask_password(const std::wstring& program) {
    // The child must inherit the write end, so the pipe is made inheritable and the read end is
    // then taken out of inheritance.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) return std::nullopt;
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    // The program is quoted for paths with spaces, and the string is a local one because
    // CreateProcessW may write into the command line buffer.
    std::wstring command = L"\"" + program + L"\" \"Password: \"";
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    ::CloseHandle(write_end);
    if (!started) {
        ::CloseHandle(read_end);
        return std::nullopt;
    }
    std::string answer;
    char buffer[4096];
    DWORD got = 0;
    // The loop ends when the last write end closes. That is why this process closed its own copy
    // above; reading before the wait also keeps a child with much output from blocking on a full
    // pipe.
    while (::ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        answer.append(buffer, got);
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    // A non-zero status means no answer. A program that succeeds with an empty line still gives a
    // password, an empty one.
    if (status != 0) return std::nullopt;
    const auto end = answer.find_first_of("\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end);
}

// Runs on its own thread so that input waiting for more bytes does not hold up output. End of
// input or a read error sends 'E'; a failed send just ends the thread and leaves the report to
// wmain's receive loop.
DWORD WINAPI pump_input(void*) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    while (::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        if (!send_frame('I', buffer.data(), got)) return 0;
    }
    send_frame('E', nullptr, 0);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring port = environment_variable(L"TAVREL_SSH_RELAY_PORT");
    if (port.empty()) fail("TAVREL_SSH_RELAY_PORT is not set");

    WSADATA winsock{};
    if (::WSAStartup(MAKEWORD(2, 2), &winsock) != 0) fail("no Winsock");
    relay = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(std::stoi(port)));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (relay == INVALID_SOCKET ||
        ::connect(relay, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        fail("cannot reach the relay on port " + utf8(port));

    // The header is built whole before sending. For the single argument -V it is 19 bytes: TSR1,
    // count 1, length 2, the two characters, a zero password byte and a zero length.
    std::string header = "TSR1";
    put_length(header, static_cast<std::size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) put_text(header, utf8(argv[i]));
    // Asking for the version logs in nowhere, so the askpass program is left alone.
    const bool version_only = argc == 2 && std::wstring(argv[1]) == L"-V";
    std::optional<std::string> password;
    const std::wstring askpass = environment_variable(L"SSH_ASKPASS");
    if (!version_only && !askpass.empty() &&
        environment_variable(L"SSH_ASKPASS_REQUIRE") == L"force") {
        password = ask_password(askpass);
        if (!password) fail("the askpass program gave no password");
    }
    // The byte tells an empty password from none, as both are followed by length 0.
    header.push_back(password ? '\1' : '\0');
    put_text(header, password.value_or(""));
    if (!send_all(header.data(), header.size())) fail("the relay closed the connection");

    // Started after the header is out, since an input frame ahead of it would break the order the
    // relay reads. Closing the handle below does not stop the thread.
    const HANDLE pump = ::CreateThread(nullptr, 0, pump_input, nullptr, 0, nullptr);
    if (pump == nullptr) fail("cannot start the input thread");
    ::CloseHandle(pump);

    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    std::vector<char> payload;
    for (;;) {
        // One byte of kind and four of length.
        char head[5];
        if (!receive_all(head, sizeof(head))) fail("connection to the relay lost");
        // The cast through unsigned char stops a byte such as 0x80 from being sign-extended over
        // the higher bytes.
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[1 + i]))
                      << (8 * i);
        payload.resize(length);
        if (!receive_all(payload.data(), length)) fail("connection to the relay lost");
        switch (head[0]) {
            case 'O':
                write_all(out, payload.data(), length);
                break;
            case 'R':
                write_all(err, payload.data(), length);
                break;
            case 'X': {
                std::uint32_t status = 0;
                // Lowest byte first again; bytes absent from a short payload count as zero.
                // ExitProcess also ends the input thread, which may still be blocked in a read.
                for (std::uint32_t i = 0; i < 4 && i < length; ++i)
                    status |= static_cast<std::uint32_t>(static_cast<unsigned char>(payload[i]))
                              << (8 * i);
                ::ExitProcess(status);
            }
            default:
                fail("the relay sent an unknown frame");
        }
    }
}
