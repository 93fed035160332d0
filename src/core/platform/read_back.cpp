#include "core/platform/read_back.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <sys/mman.h>
#endif

namespace tavrel::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

// Reads that bypass the cache want whole sectors (Windows) or blocks (Linux)
// at such offsets into memory aligned alike; whole pages satisfy every size in
// use. Windows' C runtime has no aligned_alloc; pages come from VirtualAlloc.
constexpr std::size_t PAGE_BYTES = 4096;

struct PagesFreer {
    void operator()(char* pages) const {
#ifdef _WIN32
        ::VirtualFree(pages, 0, MEM_RELEASE);
#else
        std::free(pages);
#endif
    }
};
using Pages = std::unique_ptr<char, PagesFreer>;

Pages allocate_chunk() {
#ifdef _WIN32
    Pages pages(static_cast<char*>(
        ::VirtualAlloc(nullptr, READ_BACK_CHUNK_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
#else
    Pages pages(static_cast<char*>(std::aligned_alloc(PAGE_BYTES, READ_BACK_CHUNK_BYTES)));
#endif
    if (!pages) throw std::bad_alloc();
    return pages;
}

// Each reading thread keeps its buffer. A buffer this large would otherwise
// be mapped afresh for every file and released after it, and a read that
// bypasses the cache into new pages faults every one of them in: on a
// virtual machine that cost ten times the read itself for a 256 KiB file. A
// read started from within a sink gets a buffer of its own.
class ThreadBuffer {
public:
    ThreadBuffer() : _own(_kept_in_use() ? allocate_chunk() : Pages()) {
        if (!_own) _kept_in_use() = true;
    }
    ~ThreadBuffer() {
        if (!_own) _kept_in_use() = false;
    }
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    char* get() const { return _own ? _own.get() : _kept().get(); }

private:
    static const Pages& _kept() {
        thread_local const Pages pages = allocate_chunk();
        return pages;
    }
    static bool& _kept_in_use() {
        thread_local bool in_use = false;
        return in_use;
    }

    Pages _own;
};

#ifdef _WIN32

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

class UncachedReader final : public FileReader {
public:
    bool read(const fs::path& path, FileRange range, const ChunkSink& sink,
              std::stop_token stop) const override {
        // Unbuffered reads must start at sector boundaries into sector-aligned
        // memory; whole pages satisfy every sector size in use, so a range
        // that starts elsewhere is read from the page before it. The writer
        // may still hold the file open, hence the generous sharing.
        const HANDLE raw = ::CreateFileW(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (raw == INVALID_HANDLE_VALUE) fail("cannot open for reading back", path, last_error());
        const std::unique_ptr<void, HandleCloser> file(raw);
        const ThreadBuffer lease;
        char* const buffer = lease.get();
        std::uint64_t skip = range.offset % PAGE_BYTES;
        LARGE_INTEGER start{};
        start.QuadPart = static_cast<LONGLONG>(range.offset - skip);
        if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN))
            fail("cannot read back", path, last_error());
        std::uint64_t left = range.length == 0 ? UINT64_MAX : range.length;
        while (left > 0) {
            if (stop.stop_requested()) return false;
            DWORD got = 0;
            if (!::ReadFile(file.get(), buffer, static_cast<DWORD>(READ_BACK_CHUNK_BYTES), &got,
                            nullptr))
                fail("cannot read back", path, last_error());
            if (got <= skip) break;
            const std::uint64_t size = std::min<std::uint64_t>(got - skip, left);
            sink(std::span<const char>(buffer + skip, static_cast<std::size_t>(size)));
            skip = 0;
            left -= size;
        }
        return true;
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
    bool read(const fs::path& path, FileRange range, const ChunkSink& sink,
              std::stop_token stop) const override {
        bool direct = _can_read_directly(range);
        const Descriptor file(_open(path, direct));
        if (file.get() < 0) fail("cannot open for reading back", path, last_error());
        bool cached = !direct;
        _bypass_cache(file.get(), range, direct);
        const ThreadBuffer lease;
        char* const buffer = lease.get();
        auto offset = static_cast<off_t>(range.offset);
        std::uint64_t left = range.length == 0 ? UINT64_MAX : range.length;
        while (left > 0) {
            if (stop.stop_requested()) return false;
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(READ_BACK_CHUNK_BYTES, left));
            const ssize_t got = ::pread(file.get(), buffer, want, offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EINVAL && direct) {
                // The file system wants other alignments: read through the cache.
                direct = _read_through_cache(file.get());
                cached = true;
                continue;
            }
            if (got < 0) fail("cannot read back", path, last_error());
            if (got == 0) break;
            offset += got;
            left -= static_cast<std::uint64_t>(got);
            sink(std::span<const char>(buffer, static_cast<std::size_t>(got)));
            // A short direct read leaves an offset that direct reads refuse;
            // at the file's end, which is where a whole file's read ends,
            // there is nothing left to read.
            if (direct && static_cast<std::size_t>(got) < want) {
                if (_at_end(file.get(), offset)) break;
                direct = _read_through_cache(file.get());
                cached = true;
            }
        }
        // A read from the device alone put nothing in the cache.
        if (cached) _release_cache(file.get(), range);
        return true;
    }

private:
    static constexpr std::size_t DIRECT_ALIGNMENT = PAGE_BYTES;

    // On Linux a range of whole blocks is read straight from the device into
    // our buffer (O_DIRECT), which spends less time than reading it into the
    // page cache and dropping it again; the kernel writes the range's
    // pending pages first. File systems without direct reads (tmpfs, some
    // FUSE ones) refuse it at the open.
    static bool _can_read_directly([[maybe_unused]] FileRange range) {
#if defined(__linux__) && defined(O_DIRECT)
        return range.offset % DIRECT_ALIGNMENT == 0 && range.length % DIRECT_ALIGNMENT == 0;
#else
        return false;
#endif
    }

    static int _open(const fs::path& path, bool& direct) {
#if defined(__linux__) && defined(O_DIRECT)
        if (direct) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
            if (fd >= 0 || errno != EINVAL) return fd;
            direct = false;
        }
#endif
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }

    static bool _at_end(int fd, off_t offset) {
        struct stat info {};
        return ::fstat(fd, &info) == 0 && offset >= info.st_size;
    }

    // Goes on reading through the page cache. Answers false, the new state.
    static bool _read_through_cache([[maybe_unused]] int fd) {
#if defined(__linux__) && defined(O_DIRECT)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT);
#endif
        return false;
    }

    // How each platform's read-back reaches the device rather than memory:
    //  - Linux reads whole blocks with O_DIRECT, straight from the device;
    //    any other range first has its pages written and then dropped
    //    (sync_file_range, POSIX_FADV_DONTNEED), so its reads miss the cache.
    //  - macOS keeps the pages a writer left in its unified buffer cache, and
    //    F_NOCACHE only stops new pages from being kept: the range is mapped
    //    and msync(MS_INVALIDATE) drops what is cached, after MS_SYNC has
    //    written what is pending; F_NOCACHE then keeps the reads from being
    //    cached again.
    //  - Windows opens with FILE_FLAG_NO_BUFFERING, which reads past the
    //    system cache after the cache manager has written its pending pages.
    static void _bypass_cache([[maybe_unused]] int fd, [[maybe_unused]] FileRange range,
                              [[maybe_unused]] bool direct) {
#if defined(__APPLE__)
        _drop_cached_pages(fd, range);
        ::fcntl(fd, F_NOCACHE, 1);
#elif defined(__linux__)
        // Pages not yet written cannot be dropped: they go to the device
        // first, and the wait ends when they are there. A file already
        // flushed has none left.
        ::sync_file_range(
            fd, static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        // Dropping is advice, not a promise: a refusal leaves a read that may
        // come from memory, which is no reason to fail the copy.
        // Dropped all the same before a direct read: a file system may serve
        // a direct read through the cache after all (btrfs for a compressed
        // stretch, ext4 for a file journalled with its data).
        ::posix_fadvise(fd, static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                        POSIX_FADV_DONTNEED);
        if (!direct) {
            ::posix_fadvise(fd, static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                            POSIX_FADV_SEQUENTIAL);
        }
#elif defined(POSIX_FADV_DONTNEED)
        ::posix_fadvise(fd, static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                        POSIX_FADV_DONTNEED);
#endif
    }

#if defined(__APPLE__)
    // Dropping is best effort, as on Linux: a file that cannot be mapped is
    // read all the same.
    static void _drop_cached_pages(int fd, FileRange range) { struct stat info { };
        if (::fstat(fd, &info) != 0 || info.st_size <= 0) return;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const auto page = static_cast<std::uint64_t>(::getpagesize());
        const std::uint64_t start = range.offset - range.offset % page;
        if (start >= size) return;
        const std::uint64_t end =
            range.length == 0 ? size : std::min(size, range.offset + range.length);
        const auto length = static_cast<std::size_t>(end - start);
        void* const mapped =
            ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
        if (mapped == MAP_FAILED) return;
        ::msync(mapped, length, MS_SYNC);
        ::msync(mapped, length, MS_INVALIDATE);
        ::munmap(mapped, length);
    }
#endif

    // What was read for the check is not worth keeping in memory, where it
    // would push out what other programs use.
    static void _release_cache([[maybe_unused]] int fd, [[maybe_unused]] FileRange range) {
#if !defined(__APPLE__) && defined(POSIX_FADV_DONTNEED)
        ::posix_fadvise(fd, static_cast<off_t>(range.offset), static_cast<off_t>(range.length),
                        POSIX_FADV_DONTNEED);
#endif
    }
};

#endif

}  // namespace

const FileReader& uncached_file_reader() {
    static const UncachedReader reader;
    return reader;
}

bool reads_back_while_written() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

}  // namespace tavrel::platform
