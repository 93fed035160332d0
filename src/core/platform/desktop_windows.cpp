// Compiled on Windows only.
#include <shlobj.h>
#include <windows.h>

#include "core/platform/platform.hpp"

namespace tavrel::platform {

namespace fs = std::filesystem;

// The Desktop may have been redirected (OneDrive, a roaming profile), so the
// shell is asked first. Every failure answers nullopt and the caller goes on
// with the usual folders under the home folder.
std::optional<fs::path> windows_desktop_dir() {
    try {
        wchar_t buffer[512] = {};
        HRESULT rc = SHGetFolderPathW(nullptr, CSIDL_DESKTOP, nullptr, SHGFP_TYPE_CURRENT, buffer);
        if (rc != S_OK) return std::nullopt;
        fs::path desktop(buffer);
        std::error_code ec;
        if (!fs::is_directory(desktop, ec)) return std::nullopt;
        return desktop;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavrel::platform
