// The child-process unit on Windows. The child's standard streams are named
// pipes whose far ends it inherits; our ends are overlapped, so that every
// wait has a time limit and a stop can interrupt it. The child runs in a job
// object: ending the job ends the child and every process it started, and
// closing the job (also when this program dies) does the same.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cwchar>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/platform/child_process.hpp"

namespace tavrel::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds STREAM_POLL_INTERVAL{100};
constexpr std::chrono::milliseconds REAP_POLL_INTERVAL{20};
constexpr std::chrono::seconds KILL_WAIT_LIMIT{5};
constexpr std::size_t ERROR_OUTPUT_KEPT = 64 * 1024;
constexpr DWORD PIPE_BUFFER_BYTES = 1 << 20;
constexpr DWORD READ_CHUNK_BYTES = 1 << 16;
constexpr DWORD WRITE_CHUNK_BYTES = 1 << 18;
// The exit codes of a child we ended ourselves: negative as an int, as the
// POSIX form reports a child ended by a signal, and never a plain exit code.
constexpr DWORD ENDED_BY_TERMINATE = 0xC000013A;  // STATUS_CONTROL_C_EXIT
constexpr DWORD ENDED_BY_KILL = 0xC0000409;

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring widen(std::string_view text) { return path_from_utf8(text).native(); }
std::string narrow(std::wstring_view text) {
    return path_to_utf8(std::filesystem::path(std::wstring(text)));
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : _handle(std::exchange(other._handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            _handle = std::exchange(other._handle, nullptr);
        }
        return *this;
    }
    ~Handle() { close(); }
    HANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }
    void close() {
        if (_handle) ::CloseHandle(std::exchange(_handle, nullptr));
    }

private:
    HANDLE _handle = nullptr;
};

// A pipe whose one end we keep (overlapped) and whose other end the child
// inherits. `inbound`: the child writes, we read.
struct PipeEnds {
    Handle ours;
    Handle childs;
};

PipeEnds make_pipe(bool inbound) {
    static std::atomic<unsigned> serial{0};
    static const auto salt = std::random_device{}();
    const std::wstring name = widen(
        fmt::format(R"(\\.\pipe\tavrel-{}-{}-{:08x})", ::GetCurrentProcessId(), serial++, salt));
    PipeEnds ends;
    // FIRST_PIPE_INSTANCE: nobody may have created a pipe of that name before
    // us and sit on the far end.
    ends.ours = Handle(::CreateNamedPipeW(
        name.c_str(),
        (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
            FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr));
    if (!ends.ours) throw_last_error("CreateNamedPipeW");
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ends.childs = Handle(::CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    if (!ends.childs) throw_last_error("CreateFileW (pipe)");
    return ends;
}

Handle open_null_device() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
    if (!null) throw_last_error("CreateFileW (NUL)");
    return null;
}

// One overlapped read at a time on our end of an inbound pipe. A read that
// has not completed stays in flight across calls; the buffer lives as long
// as the read.
class PipeReader {
public:
    explicit PipeReader(Handle pipe) : _pipe(std::move(pipe)), _buffer(READ_CHUNK_BYTES) {
        _event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!_event) throw_last_error("CreateEventW");
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { _cancel(); }

    bool ended() const { return !_pipe && _begin == _end; }
    // The event to wait on for more, or null when nothing is awaited.
    HANDLE event() {
        _arm();
        return _pending ? _event.get() : nullptr;
    }
    // Bytes that have arrived and not been taken yet; empty when none (yet).
    std::string_view take(std::size_t most = SIZE_MAX) {
        _arm();
        _complete();
        const std::size_t n = std::min(most, _end - _begin);
        std::string_view bytes(_buffer.data() + _begin, n);
        _begin += n;
        return bytes;
    }

private:
    void _arm() {
        if (_pending || !_pipe || _begin != _end) return;
        _begin = _end = 0;
        _overlapped = {};
        _overlapped.hEvent = _event.get();
        ::ResetEvent(_event.get());
        if (::ReadFile(_pipe.get(), _buffer.data(), READ_CHUNK_BYTES, nullptr, &_overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            _pending = true;
        } else {
            _pipe.close();  // broken pipe: every writer has gone
        }
    }
    void _complete() {
        if (!_pending) return;
        DWORD n = 0;
        if (::GetOverlappedResult(_pipe.get(), &_overlapped, &n, FALSE)) {
            _pending = false;
            _end = n;
        } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
            _pending = false;
            _pipe.close();
        }
    }
    void _cancel() {
        if (!_pending) return;
        ::CancelIoEx(_pipe.get(), &_overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(_pipe.get(), &_overlapped, &ignored, TRUE);
        _pending = false;
    }

    Handle _pipe;
    Handle _event;
    OVERLAPPED _overlapped{};
    std::vector<char> _buffer;
    std::size_t _begin = 0;
    std::size_t _end = 0;
    bool _pending = false;
};

// One overlapped write at a time on our end of an outbound pipe. Bytes handed
// over are copied, so they count as taken by the child at once; a pipe the
// child has closed swallows them, as a closed socket would refuse them.
class PipeWriter {
public:
    explicit PipeWriter(Handle pipe) : _pipe(std::move(pipe)) {
        _event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!_event) throw_last_error("CreateEventW");
    }
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter() {
        if (_pending) {
            ::CancelIoEx(_pipe.get(), &_overlapped);
            DWORD ignored = 0;
            ::GetOverlappedResult(_pipe.get(), &_overlapped, &ignored, TRUE);
        }
    }

    HANDLE event() const { return _pending ? _event.get() : nullptr; }
    bool ready() {
        _complete();
        return _pipe && !_pending && !_closing;
    }
    std::size_t write(std::span<const char> bytes) {
        if (!ready() || bytes.empty()) return 0;
        const std::size_t n = std::min<std::size_t>(bytes.size(), WRITE_CHUNK_BYTES);
        _buffer.assign(bytes.data(), bytes.data() + n);
        _overlapped = {};
        _overlapped.hEvent = _event.get();
        ::ResetEvent(_event.get());
        if (::WriteFile(_pipe.get(), _buffer.data(), static_cast<DWORD>(n), nullptr,
                        &_overlapped) ||
            ::GetLastError() == ERROR_IO_PENDING) {
            _pending = true;
        } else {
            _pipe.close();
        }
        return n;
    }
    // Closes the pipe once what was handed over has been written.
    void close() {
        _closing = true;
        _complete();
    }

private:
    void _complete() {
        if (_pending) {
            DWORD n = 0;
            if (::GetOverlappedResult(_pipe.get(), &_overlapped, &n, FALSE)) {
                _pending = false;
            } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
                _pending = false;
                _pipe.close();
            }
        }
        if (_closing && !_pending) _pipe.close();
    }

    Handle _pipe;
    Handle _event;
    OVERLAPPED _overlapped{};
    std::vector<char> _buffer;
    bool _pending = false;
    bool _closing = false;
};

// The command line that the C runtime's argument parser (and
// CommandLineToArgvW) splits back into exactly `argv`.
std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += L' ';
        const std::wstring wide = widen(arg);
        if (!wide.empty() && wide.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += wide;
            continue;
        }
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : wide) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes double only where a quote follows them.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

std::wstring environment_block(const Environment& env) {
    std::wstring block;
    for (const auto& [key, value] : env) {
        if (key.empty() || key.find('=') != std::string::npos) continue;
        block += widen(key) + L'=' + widen(value);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The program's full path: a name without a folder is looked up on the PATH
// of the child's environment (then of ours) with PATHEXT.
std::filesystem::path resolve_program(const std::string& name, const Environment& env) {
    if (name.find_first_of("/\\:") != std::string::npos) return path_from_utf8(name);
    auto lookup = [&env](std::string_view variable) -> std::string {
        for (const auto& [key, value] : env)
            if (key.size() == variable.size() &&
                std::equal(key.begin(), key.end(), variable.begin(),
                           [](unsigned char a, unsigned char b) {
                               return std::toupper(a) == std::toupper(b);
                           }))
                return value;
        return {};
    };
    const auto path = lookup("PATH");
    auto found = path.empty() ? find_program(name, Platform::Windows)
                              : find_program_in(name, path, Platform::Windows, lookup("PATHEXT"));
    if (!found) found = find_program(name, Platform::Windows);
    if (!found)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), name);
    return *found;
}

bool is_batch_file(const std::filesystem::path& program) {
    auto ext = path_to_utf8(program.extension());
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".bat" || ext == ".cmd";
}

}  // namespace

Environment current_environment() {
    Environment env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // "=C:=C:\work" and its like are the shell's drive folders, no variables.
        const auto eq = text.find(L'=');
        if (eq == std::wstring_view::npos || eq == 0) continue;
        env.emplace(narrow(text.substr(0, eq)), narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

struct ChildProcess::Native {
    Handle process;
    Handle job;  // empty when the system refused one: then only the child is ended
    DWORD pid = 0;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
    std::optional<PipeWriter> in;  // Streams::Duplex
    std::string kept_error_output;

    bool ended() const { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }
    int exit_status() const {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process.get(), &code)) return -1;
        return static_cast<int>(code);
    }
    void end_with(DWORD code) {
        if (ended()) return;
        if (job) {
            ::TerminateJobObject(job.get(), code);
        } else {
            ::TerminateProcess(process.get(), code);
        }
    }
    void read_error_output() {
        while (err) {
            const auto bytes = err->take();
            if (bytes.empty()) {
                if (err->ended()) err.reset();
                return;
            }
            kept_error_output.append(bytes);
            if (kept_error_output.size() > ERROR_OUTPUT_KEPT)
                kept_error_output.erase(0, kept_error_output.size() - ERROR_OUTPUT_KEPT);
        }
    }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           std::uint32_t creation_flags, Streams streams)
    : _native(std::make_unique<Native>()) {
    if (argv.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    const auto program = resolve_program(argv[0], env);
    // cmd.exe reads a batch file's arguments by rules no quoting can make
    // safe for text from outside, so only real programs are started.
    if (is_batch_file(program))
        throw std::system_error(std::make_error_code(std::errc::permission_denied), argv[0]);

    auto out = make_pipe(true);
    auto err = make_pipe(true);
    PipeEnds in;
    if (streams == Streams::Duplex) {
        in = make_pipe(false);
    } else {
        in.childs = open_null_device();
    }

    // Only these three handles reach the child, whatever else this process
    // has open for inheritance at the moment (another thread's child, say).
    HANDLE inherited[] = {in.childs.get(), out.childs.get(), err.childs.get()};
    SIZE_T attribute_bytes = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_bytes);
    std::vector<char> attribute_buffer(attribute_bytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_bytes))
        throw_last_error("InitializeProcThreadAttributeList");
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { ::DeleteProcThreadAttributeList(list); }
    } attribute_list{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr))
        throw_last_error("UpdateProcThreadAttribute");

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.childs.get();
    startup.StartupInfo.hStdOutput = out.childs.get();
    startup.StartupInfo.hStdError = err.childs.get();
    startup.lpAttributeList = attributes;

    std::wstring line = command_line(argv);
    std::wstring block = environment_block(env);
    const std::wstring application = program.native();
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts escapes.
    const DWORD flags = creation_flags | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                        EXTENDED_STARTUPINFO_PRESENT;
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                          block.data(), nullptr, &startup.StartupInfo, &info))
        throw_last_error(argv[0]);
    _native->process = Handle(info.hProcess);
    Handle thread(info.hThread);
    _native->pid = info.dwProcessId;

    Handle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job &&
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits) &&
        ::AssignProcessToJobObject(job.get(), info.hProcess)) {
        _native->job = std::move(job);
    }
    ::ResumeThread(thread.get());

    _native->out.emplace(std::move(out.ours));
    _native->err.emplace(std::move(err.ours));
    if (streams == Streams::Duplex) _native->in.emplace(std::move(in.ours));
}

ChildProcess::~ChildProcess() {
    if (running()) {
        kill();
        wait_for(KILL_WAIT_LIMIT);
    }
    // Whatever the child left running ends with the job.
    if (_native->job) ::TerminateJobObject(_native->job.get(), ENDED_BY_KILL);
}

int ChildProcess::pid() const { return static_cast<int>(_native->pid); }

bool ChildProcess::running() { return !_native->ended(); }

// Console programs started without a console window share no console with
// us, so there is no Ctrl-C to send: every way of asking ends the job.
void ChildProcess::interrupt() { _native->end_with(ENDED_BY_TERMINATE); }
void ChildProcess::terminate() { _native->end_with(ENDED_BY_TERMINATE); }
void ChildProcess::kill() { _native->end_with(ENDED_BY_KILL); }

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> timeout,
                                          std::stop_token stop) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0),
                                      stop.stop_possible() ? REAP_POLL_INTERVAL : left);
        if (::WaitForSingleObject(_native->process.get(), static_cast<DWORD>(slice.count())) ==
            WAIT_OBJECT_0)
            return _native->exit_status();
        if (stop.stop_requested()) return end();
        if (Clock::now() >= deadline) return std::nullopt;
    }
}

ChildProcess::PumpStep ChildProcess::_pump_step(
    const std::function<void(int stream, std::string_view bytes)>& sink,
    std::chrono::milliseconds wait) {
    PipeReader* readers[2] = {_native->out ? &*_native->out : nullptr,
                              _native->err ? &*_native->err : nullptr};
    PumpStep step;
    const auto hand_over = [&] {
        for (int i = 0; i < 2; ++i) {
            if (!readers[i]) continue;
            for (auto bytes = readers[i]->take(); !bytes.empty(); bytes = readers[i]->take()) {
                step.moved = true;
                sink(i + 1, bytes);
            }
        }
    };
    hand_over();
    if (!step.moved) {
        HANDLE events[2];
        DWORD count = 0;
        for (auto* reader : readers)
            if (reader)
                if (HANDLE event = reader->event()) events[count++] = event;
        if (count > 0)
            ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(wait.count()));
        hand_over();
    }
    for (auto* reader : readers) step.open = step.open || (reader && !reader->ended());
    return step;
}

std::optional<std::size_t> ChildProcess::read_output(std::span<char> into,
                                                     std::chrono::milliseconds timeout) {
    auto& out = _native->out;
    if (!out || out->ended()) return std::nullopt;
    auto bytes = out->take(into.size());
    if (bytes.empty()) {
        if (HANDLE event = out->event())
            ::WaitForSingleObject(event, static_cast<DWORD>(timeout.count()));
        bytes = out->take(into.size());
        if (bytes.empty() && out->ended()) return std::nullopt;
    }
    std::copy(bytes.begin(), bytes.end(), into.begin());
    return bytes.size();
}

ChildProcess::Exchange ChildProcess::exchange(std::span<const char> out, std::span<char> in,
                                              std::chrono::milliseconds timeout) {
    Exchange result;
    auto& native = *_native;
    auto move_bytes = [&] {
        native.read_error_output();
        if (native.in && result.written == 0) result.written = native.in->write(out);
        if (!native.out || in.empty() || result.read > 0) return;
        const auto bytes = native.out->take(in.size());
        std::copy(bytes.begin(), bytes.end(), in.begin());
        result.read = bytes.size();
        result.output_ended = native.out->ended();
    };
    move_bytes();
    if (result.written > 0 || result.read > 0 || result.output_ended) return result;
    HANDLE events[3];
    DWORD count = 0;
    if (!out.empty() && native.in)
        if (HANDLE event = native.in->event()) events[count++] = event;
    if (!in.empty() && native.out)
        if (HANDLE event = native.out->event()) events[count++] = event;
    if (native.err)
        if (HANDLE event = native.err->event()) events[count++] = event;
    if (count > 0) {
        ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(timeout.count()));
    } else {
        ::Sleep(static_cast<DWORD>(std::min(timeout, STREAM_POLL_INTERVAL).count()));
    }
    move_bytes();
    return result;
}

void ChildProcess::close_input() {
    if (_native->in) _native->in->close();
}

const std::string& ChildProcess::error_output() {
    _native->read_error_output();
    return _native->kept_error_output;
}

void ChildProcess::collect_error_output(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        _native->read_error_output();
        if (!_native->err) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return;
        if (HANDLE event = _native->err->event())
            ::WaitForSingleObject(event, static_cast<DWORD>(left.count()));
    }
}

}  // namespace tavrel::platform
