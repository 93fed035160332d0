// One record of cards whoever copies them: a card copied by `tavrel-cli sync
// --once`, the real program, against the capture-station double is listed
// by the window opened afterwards on the same application folder.

#include <QTableWidget>

#include "app_fixture.hpp"
#include "support/cli_station.hpp"

namespace tavrel::app {
namespace {

namespace fs = std::filesystem;

class CardListAfterCli : public test::CliStationTest {
protected:
    void SetUp() override {
        test::CliStationTest::SetUp();
        if (IsSkipped()) return;
        // The window of this process reads the application folder the
        // command line wrote to.
        _app_env.emplace(APP_DIR_ENV, app.path().string());
    }

    std::string cell(const AppProbe& window, int row, int column) const {
        return window.card_list->item(row, column)->text().toStdString();
    }

    std::optional<test::ScopedEnv> _app_env;
};

TEST_F(CardListAfterCli, ACardCopiedByTheCommandLineIsInTheWindowsList) {
    use_profile(station().password());
    const fs::path footage = home / "footage";
    fs::create_directories(footage);
    ASSERT_EQ(cli({"folder", footage.string()}).exit_code, 0);
    station().create_file("/Volumes/EOS_DIGITAL/DCIM/100CANON/IMG_0001.JPG", "first frame");
    station().create_file("/Volumes/EOS_DIGITAL/DCIM/100CANON/IMG_0002.JPG", "second");

    const auto result = cli({"sync", "--once"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

    AppEnvironment environment;
    environment.ui = std::make_shared<StubUi>();
    AppProbe window(environment);
    ASSERT_EQ(window.card_list->rowCount(), 1) << result.out;
    EXPECT_EQ(cell(window, 0, 0), "EOS_DIGITAL");
    EXPECT_EQ(cell(window, 0, 1), "copied");
    EXPECT_EQ(cell(window, 0, 2), "2");
    EXPECT_EQ(cell(window, 0, 8), "verified");
    ASSERT_EQ(window._cards.size(), 1u);
    EXPECT_TRUE(window._cards[0].ejected);
    EXPECT_EQ(fs::path(window._cards[0].local_folder), footage / "EOS_DIGITAL");
}

}  // namespace
}  // namespace tavrel::app
