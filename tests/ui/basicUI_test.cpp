// The pages the upgrade would show, read back row by row, and the lines the
// operations log. Runs isolated: the log lines also go to the test's own
// /dev/log rather than the host's.
#include "ui/basicUI.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>

#include "support/capture.h"

namespace {

using Rows = std::array<std::string, kUiPageRows>;

// Every row of a page, and a check that each row is terminated and that the
// bytes after its terminator are still the cleared zeros.
template <typename Page>
auto rows_of(const Page& page) {
    // The row count comes from the page's own array type, so the one helper serves the status
    // pages and the user settings page, which have different numbers of rows. That is also why the
    // return type is deduced.
    constexpr int n = sizeof page.rows / sizeof page.rows[0];
    std::array<std::string, n> rows;
    for (int r = 0; r < n; ++r) {
        const char* row = page.rows[r];
        // The length is bounded by the row size, so a row without a terminator gives len equal to
        // kUiRowSize and fails the next check instead of running on into the following row.
        const size_t len = strnlen(row, kUiRowSize);
        EXPECT_LT(len, static_cast<size_t>(kUiRowSize)) << "row " << r << " unterminated";
        // Starts at the terminator itself, so bytes left behind a short text fail even though a
        // plain string comparison would miss them.
        for (size_t i = len; i < kUiRowSize; ++i) {
            EXPECT_EQ(row[i], '\0') << "row " << r << " byte " << i;
        }
        rows[r] = std::string(row, len);
    }
    return rows;
}

// The message part of each console line a piece of code logs.
std::vector<std::string> logged(const std::string& out) {
    // Empty output gives an empty list. Messages are told apart by their " \n" ending rather than
    // by newline alone.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        // The first ": " after the start closes the prefix; later ones, as in "ShowInfo: invalid
        // params.", belong to the message.
        const size_t colon = out.find(": ", at);
        const size_t end = out.find(" \n", colon == std::string::npos ? at : colon);
        if (colon == std::string::npos || end == std::string::npos) {
            // The unparsed rest is kept as an entry, so stray output makes the comparison fail
            // with its text visible instead of vanishing.
            lines.push_back("<garbled>" + out.substr(at));
            break;
        }
        // "<name> pid<p>,tid<t>,l<level>: <message> \n"; keep "l<level>: <message>".
        const size_t level = out.rfind(",l", colon);
        // For "x pid2,tid2,l3: ShowInfo: invalid params. \n" the colon is at 14, level at 11 and
        // end at 41, so 29 characters from 12 are kept: "l3: ShowInfo: invalid params."
        lines.push_back(out.substr(level + 1, end - level - 1));
        at = end + 2;
    }
    return lines;
}

TEST(BasicUIPages, UpgradingFailedWithAndWithoutId) {
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingFailedInfo("Upgrade Failed!", -74)),
              (Rows{"Upgrade Status", "Upgrade Failed!:-74", "", "", "", "", "", "", "Reboot"}));
    // An id of 0 means no id: the colon is dropped along with the number.
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingFailedInfo("Upgrade Failed!", 0)),
              (Rows{"Upgrade Status", "Upgrade Failed!", "", "", "", "", "", "", "Reboot"}));
}

TEST(BasicUIPages, ExpansionPages) {
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingExtFailed()),
              (Rows{"Upgrading Expansion Status", "Upgrade Expansion failed,",
                    "Please check the ROM file!", "", "", "", "", "", "Reboot"}));
    // While the upgrade is running the last row stays empty; the page for finished units below
    // offers Start and Reboot.
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingExtInfo(3)),
              (Rows{"Upgrading Expansion Status", "", "Please connect Expansion..",
                    "Upgraded count:3", "Upgrading, Please wait...", "", "", "", ""}));
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradedExtInfo(12)),
              (Rows{"Upgrading Expansion Status", "", "Please connect Expansion..",
                    "Upgraded count:12", "", "Start", "", "", "Reboot"}));
}

TEST(BasicUIPages, AutoprovisionFailedCountdown) {
    // The second argument stands alone in the fifth row, while the error id is appended to the
    // text of the second.
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingAutop2FailedInfo(-193, 10)),
              (Rows{"Upgrade Status", "Upgrade failed:-193", "Autoprovision failed,",
                    "Please check errors on web", "10", "", "", "", "Reboot"}));
}

TEST(BasicUIPages, InfoTakesAtMostFiveLinesAndCutsLongOnes) {
    // Seven entries against a limit of five: k5 and k6 must not appear although the rows below are
    // free.
    const char* seven[] = {"t", "b1", "b2", "b3", "b4", "k5", "k6"};
    EXPECT_EQ(rows_of(CBasicUI::ComposeInfo(seven, 7)),
              (Rows{"t", "b1", "b2", "b3", "b4", "", "", "", ""}));
    EXPECT_EQ(rows_of(CBasicUI::ComposeInfo(seven, 2)),
              (Rows{"t", "b1", "", "", "", "", "", "", ""}));

    // Of 70 characters 63 remain, and rows_of checks that a terminator follows. In the failure
    // page the text alone fills the row, so the ":-74" suffix is lost as well.
    const std::string seventy(70, 'w');
    const char* lines[] = {"Title", seventy.c_str()};
    EXPECT_EQ(rows_of(CBasicUI::ComposeInfo(lines, 2)),
              (Rows{"Title", std::string(63, 'w'), "", "", "", "", "", "", ""}));
    // A long text in a failure page is cut in its row too.
    EXPECT_EQ(rows_of(CBasicUI::ComposeUpgradingFailedInfo(seventy.c_str(), -74))[1],
              std::string(63, 'w'));

    // A count of zero and a null array both give a page of empty rows; the null case passes a
    // count of 3, so the count alone cannot guard the array.
    EXPECT_EQ(rows_of(CBasicUI::ComposeInfo(seven, 0)), Rows{});
    EXPECT_EQ(rows_of(CBasicUI::ComposeInfo(nullptr, 3)), Rows{});
}

TEST(BasicUIPages, UserSetting) {
    // Both arrays must have the same size for this comparison to compile, so it also ties the
    // page's row count to kUiUserSettingRows.
    EXPECT_EQ(
        rows_of(CBasicUI::ComposeUserSetting()),
        (std::array<std::string, kUiUserSettingRows>{"User Settings", "User:", "Passwd:", "", ""}));
}

TEST(BasicUI, ShowInfoRefusesNoLines) {
    CBasicUI ui;
    const char* lines[] = {"a", "b"};
    EXPECT_EQ(logged(testsupport::capture_stdout([&] { ui.ShowInfo(lines, 0); })),
              std::vector<std::string>{"l3: ShowInfo: invalid params."});
    EXPECT_EQ(logged(testsupport::capture_stdout([&] { ui.ShowInfo(nullptr, 2); })),
              std::vector<std::string>{"l3: ShowInfo: invalid params."});
    // Compared raw rather than through logged(), so a single stray byte on stdout fails it.
    EXPECT_EQ(testsupport::capture_stdout([&] { ui.ShowInfo(lines, 2); }), "");
}

TEST(BasicUI, OpenUserSettingChecksButNeverWritesTheBuffers) {
    CBasicUI ui;
    char user[8] = "admin";
    char password[8] = "secret";
    int result = 0;
    EXPECT_EQ(logged(testsupport::capture_stdout(
                  [&] { result = ui.OpenUserSetting(user, sizeof user, nullptr, 8); })),
              std::vector<std::string>{"l3: OpenUserSetting:invalid params."});
    EXPECT_EQ(result, -1);
    // The mirror case, with the user buffer null; only its status is checked here.
    EXPECT_EQ(ui.OpenUserSetting(nullptr, 8, password, sizeof password), -1);

    // Whole buffers are copied and compared, so a write behind the terminator, such as in the two
    // spare bytes after "secret", is noticed too.
    char user_before[8];
    char password_before[8];
    memcpy(user_before, user, sizeof user);
    memcpy(password_before, password, sizeof password);
    const std::string out = testsupport::capture_stdout(
        [&] { result = ui.OpenUserSetting(user, sizeof user, password, sizeof password); });
    // Success is only required to differ from -1; the exact value is not pinned.
    EXPECT_NE(result, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(memcmp(user, user_before, sizeof user), 0);
    EXPECT_EQ(memcmp(password, password_before, sizeof password), 0);
}

TEST(BasicUI, PageOperationsLogTheirNames) {
    CBasicUI ui;
    const std::string out = testsupport::capture_stdout([&] {
        ui.ShowUpgradingFailedInfo("Upgrade Failed!", -74);
        ui.ShowUpgradingFailedInfoWithID("Upgrade Failed!", 0);
        ui.ShowUpgradingExtFailed();
        ui.ShowUpgradingExtInfo(1);
        ui.ShowUpgradedExtInfo(2);
        ui.ShowUpgradingAutop2FailedInfoWithID(-193, 9);
    });
    // The second entry repeats the first because ShowUpgradingFailedInfoWithID logs its name
    // without the suffix, whereas the autoprovision page logs its full name. Order and number of
    // lines both count.
    EXPECT_EQ(logged(out), (std::vector<std::string>{
                               "l7: Do ShowUpgradingFailedInfo",
                               "l7: Do ShowUpgradingFailedInfo",
                               "l7: Do ShowUpgradingExtFailed",
                               "l7: Do ShowUpgradingExtInfo",
                               "l7: Do ShowUpgradedExtInfo",
                               "l7: Do ShowUpgradingAutop2FailedInfoWithID",
                           }));
}

TEST(BasicUI, BannerAndTheSilentOperations) {
    CBasicUI ui;
    // Preset to -1 so that the zeros checked below can only come from the calls.
    int init = -1;
    int progress = -1;
    int key = -1;
    const std::string silent = testsupport::capture_stdout([&] {
        init = ui.Init();
        progress = ui.SetUpgradingProgressBar(100);
        key = ui.GetKeyPressed();
        ui.DispNoticeInfo("Rebooting...");
        ui.Deinit();
    });
    EXPECT_EQ(init, 0);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(silent, "");

    // "Build at" the library's compile date and time, then the banner's own
    // trailing newline and the console line's " \n".
    const std::string banner = testsupport::capture_stdout([&] { ui.ShowVersion(); });
    // The day may begin with a space because the compiler's date pads single digits that way, as
    // in "Jan  5".
    const std::regex expect(
        ",l6: \n\nInit basicUI, Version 2\\.0\\.0\\.17, "
        "Build at [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n \n$");
    EXPECT_TRUE(std::regex_search(banner, expect)) << banner;
    // The pattern is not anchored at the start, so an extra message before the banner would still
    // match; equal first and last positions of " pid" rule that out.
    EXPECT_EQ(banner.find(" pid"), banner.rfind(" pid")) << "one message only: " << banner;
}

}  // namespace
