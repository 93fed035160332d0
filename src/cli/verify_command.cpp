// tavrel-cli verify FOLDER: checks a copied card folder against its ASC MHL
// history. Every file the history lists is hashed again from disk; each one
// that is missing, changed or recorded as failed, and each file the history
// does not know, gets one line on standard output naming the generation its
// judgement comes from. Exit status 0 when everything matches, 1 otherwise.
// On a terminal a progress line on standard error shows how far the check
// has come.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/cli.hpp"
#include "core/mhl/folder_check.hpp"
#include "core/platform/console.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/read_back.hpp"

namespace tavrel::cli {

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
constexpr std::size_t WIDEST_PROGRESS_LINE = 100;

// One line on standard error, redrawn in place.
class ProgressLine {
public:
    explicit ProgressLine(bool live) : _live(live) {}
    ~ProgressLine() { clear(); }

    void show(const mhl::CheckProgress& progress) {
        if (!_live) return;
        const auto now = std::chrono::steady_clock::now();
        if (_shown && now - _drawn < REDRAW_INTERVAL && progress.files_done < progress.files_total)
            return;
        _drawn = now;
        const double percent = progress.bytes_total > 0
                                   ? 100.0 * static_cast<double>(progress.bytes_done) /
                                         static_cast<double>(progress.bytes_total)
                                   : 100.0;
        std::string text = fmt::format("Verifying {}/{} files ({:.0f} %) {}", progress.files_done,
                                       progress.files_total, percent, progress.current);
        if (text.size() > WIDEST_PROGRESS_LINE) text.resize(WIDEST_PROGRESS_LINE);
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
        _shown = true;
    }

    void clear() {
        if (!_shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        _shown = false;
    }

private:
    bool _live;
    bool _shown = false;
    std::chrono::steady_clock::time_point _drawn;
};

}  // namespace

int verify_command(Args args) {
    const Options options = parse_options(args, {});
    expect_positional(options, 1);
    const auto root = platform::path_from_utf8(options.positional.front());

    ProgressLine progress(platform::stderr_is_terminal());
    const mhl::FolderCheck check =
        mhl::check_folder(root, platform::uncached_file_reader(),
                          [&progress](const mhl::CheckProgress& state) { progress.show(state); });
    progress.clear();

    for (const std::string& name : check.unlisted_generations)
        std::printf("not in the chain, not read: %s\n", name.c_str());
    for (const std::string& path : check.missing) std::printf("missing: %s\n", path.c_str());
    for (const mhl::FailedFile& file : check.failed) {
        std::printf("failed: %s (recorded as failed in %s, %s %s)\n", file.path.c_str(),
                    file.generation.c_str(), file.recorded.format.c_str(),
                    file.recorded.value.empty() ? "none" : file.recorded.value.c_str());
    }
    for (const mhl::ChangedFile& file : check.changed) {
        std::printf("changed: %s (recorded %s %s in %s, now %s)\n", file.path.c_str(),
                    file.format.c_str(), file.recorded.empty() ? "none" : file.recorded.c_str(),
                    file.generation.c_str(), file.found.c_str());
    }
    for (const std::string& path : check.unlisted) std::printf("unlisted: %s\n", path.c_str());
    std::printf("%zu of %zu listed files match %s\n", check.matched, check.listed(),
                platform::path_to_utf8(check.generation).c_str());
    std::fflush(stdout);
    return check.all_match() ? EXIT_OK : EXIT_FAILED;
}

}  // namespace tavrel::cli
