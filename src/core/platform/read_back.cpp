#include "core/platform/read_back.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

#ifdef _WIN32

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
struct PagesFreer {
    void operator()(void* pages) const { ::VirtualFree(pages, 0, MEM_RELEASE); }
};

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

class UncachedReader final : public FileReader {
public:
    bool read(const fs::path& path, const ChunkSink& sink, std::stop_token stop) const override {
        // Unbuffered reads must start at sector boundaries into sector-aligned
        // memory; whole pages satisfy every sector size in use. The writer
        // may still hold the file open, hence the generous sharing.
        const HANDLE raw = ::CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (raw == INVALID_HANDLE_VALUE) fail("cannot open for reading back", path, last_error());
        const std::unique_ptr<void, HandleCloser> file(raw);
        const std::unique_ptr<void, PagesFreer> buffer(::VirtualAlloc(
            nullptr, READ_BACK_CHUNK_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!buffer) fail("cannot read back", path, last_error());
        for (;;) {
            if (stop.stop_requested()) return false;
            DWORD got = 0;
            if (!::ReadFile(file.get(), buffer.get(), static_cast<DWORD>(READ_BACK_CHUNK_BYTES),
                            &got, nullptr))
                fail("cannot read back", path, last_error());
            if (got == 0) return true;
            sink(std::span<const char>(static_cast<const char*>(buffer.get()), got));
        }
    }
};

#else

class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class UncachedReader final : public FileReader {
public:
    bool read(const fs::path& path, const ChunkSink& sink, std::stop_token stop) const override {
        const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) fail("cannot open for reading back", path, last_error());
        _bypass_cache(file.get());
        const auto buffer = std::make_unique<char[]>(READ_BACK_CHUNK_BYTES);
        for (;;) {
            if (stop.stop_requested()) return false;
            const ssize_t got = ::read(file.get(), buffer.get(), READ_BACK_CHUNK_BYTES);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail("cannot read back", path, last_error());
            if (got == 0) break;
            sink(std::span<const char>(buffer.get(), static_cast<std::size_t>(got)));
        }
        _release_cache(file.get());
        return true;
    }

private:
    static void _bypass_cache(int fd) {
#if defined(__APPLE__)
        ::fcntl(fd, F_NOCACHE, 1);
#elif defined(POSIX_FADV_DONTNEED)
        // Dropping is advice, not a promise: a refusal leaves a read that may
        // come from memory, which is no reason to fail the copy.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
        (void)fd;
#endif
    }

    // What was read for the check is not worth keeping in memory, where it
    // would push out what other programs use.
    static void _release_cache([[maybe_unused]] int fd) {
#if !defined(__APPLE__) && defined(POSIX_FADV_DONTNEED)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
    }
};

#endif

}  // namespace

const FileReader& uncached_file_reader() {
    static const UncachedReader reader;
    return reader;
}

}  // namespace tavrel::platform
