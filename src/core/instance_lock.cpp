/*
 * Wraps a QLockFile in a private Impl, which keeps Qt out of the header. The constructor only
 * works out the path; try_lock makes the attempt, and failure_reason reads the error which that
 * attempt left in the QLockFile, so ask for it before trying again.
 */
#include "core/instance_lock.hpp"

#include <QLockFile>
#include <QString>
#include <system_error>

namespace tavrel {

struct InstanceLock::Impl {
    explicit Impl(const QString& file) : lock(file) {
        // A running program holds the lock for hours; only a dead owner
        // makes it stale.
        lock.setStaleLockTime(0);
    }
    QLockFile lock;
};

InstanceLock::InstanceLock(const std::filesystem::path& dir) : _path(dir / INSTANCE_LOCK_FILENAME) {
    const auto utf8 = _path.u8string();
    _impl = std::make_unique<Impl>(QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()),
                                                     static_cast<qsizetype>(utf8.size())));
}

// Defined here because unique_ptr needs the complete Impl to delete it.
InstanceLock::~InstanceLock() = default;

bool InstanceLock::try_lock() {
    std::error_code ec;
    // The error is dropped on purpose: without the folder, tryLock fails as well.
    std::filesystem::create_directories(_path.parent_path(), ec);
    return _impl->lock.tryLock(0);
}

void InstanceLock::unlock() { _impl->lock.unlock(); }

std::string InstanceLock::failure_reason() const {
    switch (_impl->lock.error()) {
        case QLockFile::NoError:
        case QLockFile::LockFailedError:
            return {};
        case QLockFile::PermissionError:
            return "no permission to create the lock file";
        case QLockFile::UnknownError:
            break;
    }
    return "the lock file could not be created";
}

}  // namespace tavrel
