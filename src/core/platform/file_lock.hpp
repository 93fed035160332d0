#pragma once

// Small files shared by several Tavrel processes (the window and tavrel-cli
// may run at once), such as the known-hosts store.

#include <filesystem>

namespace tavrel::platform {

// Creates `file` and its folders when missing, readable and writable by its
// owner only. False when it cannot be created.
bool ensure_private_file(const std::filesystem::path& file);

// An exclusive lock on `file` (created owner-only when missing) against
// other processes, held until destroyed. Without a lock (the file cannot be
// opened) the holder goes on unprotected, as before the store existed.
class ExclusiveFileLock {
public:
    explicit ExclusiveFileLock(const std::filesystem::path& file);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    bool held() const { return _held; }

private:
#if defined(_WIN32)
    void* _handle = nullptr;
#else
    int _fd = -1;
#endif
    bool _held = false;
};

}  // namespace tavrel::platform
