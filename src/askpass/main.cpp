// tavrel-askpass: the askpass program the OpenSSH client runs for the
// password of a capture station (SSH_ASKPASS with SSH_ASKPASS_REQUIRE=force).
// Windows cannot run the shell script the other systems use, so this program
// does the same: it prints the content of the owner-only file that
// TAVREL_SSH_PASSWORD_FILE names. The prompt ssh passes is not needed.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::filesystem::path password_file() {
#ifdef _WIN32
    const wchar_t* name = _wgetenv(L"TAVREL_SSH_PASSWORD_FILE");
#else
    const char* name = std::getenv("TAVREL_SSH_PASSWORD_FILE");
#endif
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

}  // namespace

int main() {
    const auto file = password_file();
    if (file.empty()) {
        std::cerr << "tavrel-askpass: TAVREL_SSH_PASSWORD_FILE is not set\n";
        return 1;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "tavrel-askpass: cannot read the password file\n";
        return 1;
    }
#ifdef _WIN32
    // The password's bytes as they are, without a CR before any LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string password((std::istreambuf_iterator<char>(in)), {});
    std::fwrite(password.data(), 1, password.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
