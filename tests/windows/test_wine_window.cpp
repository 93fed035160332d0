// tavrel.exe, the Windows build's window, under Wine on an X display
// (scripts/test-windows runs it under xvfb-run): the window opens with the
// station's profile active, a real mouse click on Activate & Scan (found by
// its colour in a picture of the window) lists the station double's card,
// and pictures of the window before and after land in the Windows build's
// screenshots/ folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/child_process.hpp"
#include "windows/wine_station.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WinePrefix;

constexpr const char* VOLUME = "Kärtchen";
// The face of the Activate & Scan button (ACTIVATE_BUTTON in the theme).
constexpr unsigned char ACTIVATE_RED = 0x25, ACTIVATE_GREEN = 0x63, ACTIVATE_BLUE = 0xEB;

struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;  // three bytes a pixel, row by row
};

// A picture of an X window as the screen shows it.
std::optional<Picture> take_picture(const std::string& window) {
    const auto result = test::run_program(
        "sh", {"-c", "xwd -silent -id \"$1\" | xwdtopnm 2>/dev/null", "sh", window});
    if (result.exit_code != 0) return std::nullopt;
    std::istringstream in(result.out);
    std::string magic;
    int maximum = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maximum;
    in.get();
    if (magic != "P6" || maximum != 255) return std::nullopt;
    picture.rgb = result.out.substr(static_cast<std::size_t>(in.tellg()));
    if (picture.rgb.size() < static_cast<std::size_t>(picture.width) * picture.height * 3)
        return std::nullopt;
    return picture;
}

void save_picture(const std::string& window, const fs::path& png) {
    fs::create_directories(png.parent_path());
    test::run_program(
        "sh", {"-c", "xwd -silent -id \"$1\" | xwdtopnm 2>/dev/null | pnmtopng > \"$2\"", "sh",
               window, png.string()});
}

// The middle of the pixels of one colour, or nothing when none has it.
std::optional<std::pair<int, int>> middle_of_colour(const Picture& picture, unsigned char r,
                                                    unsigned char g, unsigned char b) {
    int left = picture.width, right = -1, top = picture.height, bottom = -1;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const auto at = (static_cast<std::size_t>(y) * picture.width + x) * 3;
            if (static_cast<unsigned char>(picture.rgb[at]) == r &&
                static_cast<unsigned char>(picture.rgb[at + 1]) == g &&
                static_cast<unsigned char>(picture.rgb[at + 2]) == b) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0) return std::nullopt;
    return std::pair{(left + right) / 2, (top + bottom) / 2};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class WineWindow : public test::WineStationTest {
protected:
    static std::string skip_reason() {
        if (auto reason = WinePrefix::unavailable_reason(); !reason.empty()) return reason;
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            return "no X display: scripts/test-windows runs this under xvfb-run";
        if (!platform::find_program("xdotool") || !platform::find_program("xwd") ||
            !platform::find_program("xwdtopnm") || !platform::find_program("pnmtopng"))
            return "xdotool, xwd or netpbm is missing";
        return {};
    }
    static void SetUpTestSuite() {
        if (skip_reason().empty()) set_up_suite(true);
    }
    void SetUp() override {
        if (const auto reason = skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
        WineStationTest::SetUp();
    }

    std::string log_text() const {
        const fs::path log = wine().desktop() / "tavrel.log";
        return fs::exists(log) ? test::read_file(log) : std::string();
    }
};

TEST_F(WineWindow, AClickOnActivateAndScanListsTheStationsCard) {
    station().create_file(std::string("/Volumes/") + VOLUME + "/DCIM/100カード/Bild_ä.JPG",
                          "picture", 1700000000);
    auto env = program_environment(false);
    // Qt's platform plugin (qwindows.dll) and style, from the SDK.
    env["QT_PLUGIN_PATH"] =
        WinePrefix::windows_path(WinePrefix::build_dir() / "sdk/prefix/plugins");
    auto argv = WinePrefix::wine_argv(WinePrefix::built("tavrel.exe"), {});
    argv.insert(argv.begin(), "wine");
    platform::ChildProcess window(argv, test::environment_with(env));

    std::string id;
    std::optional<std::pair<int, int>> button;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!button && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(window.running()) << "tavrel.exe ended: " << window.error_output();
        id = first_line(
            test::run_program("xdotool", {"search", "--onlyvisible", "--name", "^Tavrel$"}).out);
        if (id.empty()) continue;
        if (const auto picture = take_picture(id))
            button = middle_of_colour(*picture, ACTIVATE_RED, ACTIVATE_GREEN, ACTIVATE_BLUE);
    }
    const fs::path screenshots = WinePrefix::build_dir() / "screenshots";
    if (!button && !id.empty()) save_picture(id, screenshots / "wine_window_not_found.png");
    ASSERT_TRUE(button.has_value()) << "no window with the Activate & Scan button appeared (window "
                                    << (id.empty() ? "not found" : id) << ")";
    save_picture(id, screenshots / "wine_window_started.png");
    const std::string detected =
        std::string("[System] Connection successful. Detected volumes: [") + VOLUME + "]";
    ASSERT_EQ(log_text().find(detected), std::string::npos) << "scanned before the click";

    const auto clicked =
        test::run_program("xdotool", {"mousemove", "--window", id, std::to_string(button->first),
                                      std::to_string(button->second), "click", "1"});
    ASSERT_EQ(clicked.exit_code, 0) << clicked.err;
    const auto scan_deadline = std::chrono::steady_clock::now() + 90s;
    while (log_text().find(detected) == std::string::npos &&
           std::chrono::steady_clock::now() < scan_deadline)
        std::this_thread::sleep_for(250ms);
    EXPECT_NE(log_text().find(detected), std::string::npos) << log_text();
    // The detected volumes are drawn on the next paint.
    std::this_thread::sleep_for(1s);
    save_picture(id, screenshots / "wine_window_scanned.png");
    EXPECT_TRUE(fs::exists(screenshots / "wine_window_scanned.png"));
    window.end(std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrel
