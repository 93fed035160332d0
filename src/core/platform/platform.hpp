#pragma once

// Platform differences live here. Logic that differs between Windows, macOS
// and Linux takes the platform as a parameter so that every branch can be
// tested on any machine; current_platform() is what the program passes.

#include <string_view>

namespace tavrel::platform {

enum class Platform { Linux, MacOS, Windows };

constexpr Platform current_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOS;
#else
    return Platform::Linux;
#endif
}

constexpr bool is_posix(Platform p) { return p != Platform::Windows; }

// The platform's text line end: CR LF on Windows, LF elsewhere.
constexpr std::string_view line_end(Platform p = current_platform()) {
    return p == Platform::Windows ? "\r\n" : "\n";
}

}  // namespace tavrel::platform
