/*
 * Builds the upgrade's pages as fixed rows of text. Each page starts zeroed, and the Compose
 * functions fill rows through set_row and set_row_number, which bound every write to the row.
 * Their Show counterparts compose the same page, usually after a debug line, and let it go at
 * return. No state is kept between calls, so a page depends only on the arguments given, and the
 * Compose functions need no object.
 */
#include "ui/basicUI.h"

#include <cstdarg>
#include <cstdio>

#include "logging/rl_log.h"

namespace {

constexpr const char* kModuleName = "basicUI";
constexpr const char* kModuleVersion = "2.0.0.17";

// Rows are cut to 63 characters; a missing text leaves its row empty.
void set_row(char (&row)[kUiRowSize], const char* text) {
    // The text goes in as an argument, not as the format, so a percent sign in it is shown as it
    // stands.
    snprintf(row, sizeof row, "%s", text != nullptr ? text : "");
}

// The formats are the page texts of this file; the compiler checks each.
__attribute__((format(printf, 2, 3))) void set_row_number(char (&row)[kUiRowSize],
                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(row, sizeof row, format, args);
    va_end(args);
}

// Every page starts cleared: rows not written stay empty.
UiPage empty_page() {
    return UiPage{};
}

// The expansion pages that show a count: title, prompt and the count.
UiPage expansion_count_page(int count) {
    // Row 1 stays blank between title and prompt. A count of 3 gives "Upgraded count:3" in row 3;
    // callers add their own rows from 4 on.
    UiPage page = empty_page();
    set_row(page.rows[0], "Upgrading Expansion Status");
    set_row(page.rows[2], "Please connect Expansion..");
    set_row_number(page.rows[3], "Upgraded count:%d", count);
    return page;
}

}  // namespace

int CBasicUI::Init() {
    return 0;
}

void CBasicUI::Deinit() {}

void CBasicUI::ShowVersion() {
    rl_log_info("\n\nInit %s, Version %s, Build at %s %s\n", kModuleName, kModuleVersion, __DATE__,
                __TIME__);
}

UiPage CBasicUI::ComposeInfo(const char* const* lines, int count) {
    UiPage page = empty_page();
    // Checked here as well as in ShowInfo, because this function is public and can be called
    // directly.
    if (lines == nullptr || count <= 0) {
        return page;
    }
    // Lines past the fifth are dropped. Five lines fill rows 0 to 4, the title and the body, so
    // the soft-key rows stay empty.
    if (count > 5) {
        count = 5;
    }
    for (int i = 0; i < count; ++i) {
        // A null entry among the lines only leaves its own row empty; the later lines keep their
        // places.
        set_row(page.rows[i], lines[i]);
    }
    return page;
}

void CBasicUI::ShowInfo(const char* const* lines, int count) {
    if (lines == nullptr || count <= 0) {
        rl_log_err("%s: invalid params.", "ShowInfo");
        return;
    }
    // Composed and dropped, as in the other Show functions; the attribute keeps the compiler from
    // warning about the unused page.
    [[maybe_unused]] const UiPage page = ComposeInfo(lines, count);
}

UiPage CBasicUI::ComposeUpgradingFailedInfo(const char* text, int id) {
    UiPage page = empty_page();
    set_row(page.rows[0], "Upgrade Status");
    // An id of 0 means there is no code to show. "Rom check Failed!" with -97 becomes "Rom check
    // Failed!:-97"; with 0 it stays as it is. Text and id share the row's 63 characters, and the
    // cut falls at the end, on the id.
    if (id != 0) {
        snprintf(page.rows[1], sizeof page.rows[1], "%s:%d", text != nullptr ? text : "", id);
    } else {
        set_row(page.rows[1], text);
    }
    // Row 8 is the label of the fourth soft key.
    set_row(page.rows[8], "Reboot");
    return page;
}

void CBasicUI::ShowUpgradingFailedInfo(const char* text, int id) {
    rl_log_debug("Do %s", "ShowUpgradingFailedInfo");
    [[maybe_unused]] const UiPage page = ComposeUpgradingFailedInfo(text, id);
}

// Adds nothing to the call it forwards to: the id is already shown there when it is not 0.
void CBasicUI::ShowUpgradingFailedInfoWithID(const char* text, int id) {
    ShowUpgradingFailedInfo(text, id);
}

UiPage CBasicUI::ComposeUpgradingExtFailed() {
    UiPage page = empty_page();
    set_row(page.rows[0], "Upgrading Expansion Status");
    set_row(page.rows[1], "Upgrade Expansion failed,");
    set_row(page.rows[2], "Please check the ROM file!");
    set_row(page.rows[8], "Reboot");
    return page;
}

void CBasicUI::ShowUpgradingExtFailed() {
    rl_log_debug("Do %s", "ShowUpgradingExtFailed");
    [[maybe_unused]] const UiPage page = ComposeUpgradingExtFailed();
}

// The page while an expansion is being upgraded: it has a wait line in the last body row and no
// soft-key labels.
UiPage CBasicUI::ComposeUpgradingExtInfo(int count) {
    UiPage page = expansion_count_page(count);
    set_row(page.rows[4], "Upgrading, Please wait...");
    return page;
}

void CBasicUI::ShowUpgradingExtInfo(int count) {
    rl_log_debug("Do %s", "ShowUpgradingExtInfo");
    [[maybe_unused]] const UiPage page = ComposeUpgradingExtInfo(count);
}

// The page between expansions: the body's last row stays empty, and the first and fourth soft keys
// offer Start and Reboot.
UiPage CBasicUI::ComposeUpgradedExtInfo(int count) {
    UiPage page = expansion_count_page(count);
    set_row(page.rows[5], "Start");
    set_row(page.rows[8], "Reboot");
    return page;
}

void CBasicUI::ShowUpgradedExtInfo(int count) {
    rl_log_debug("Do %s", "ShowUpgradedExtInfo");
    [[maybe_unused]] const UiPage page = ComposeUpgradedExtInfo(count);
}

// The seconds stand alone in row 4, so a countdown calls this once per tick and only that row
// changes. The id is shown even when it is 0.
UiPage CBasicUI::ComposeUpgradingAutop2FailedInfo(int id, int seconds) {
    UiPage page = empty_page();
    set_row(page.rows[0], "Upgrade Status");
    set_row_number(page.rows[1], "Upgrade failed:%d", id);
    set_row(page.rows[2], "Autoprovision failed,");
    set_row(page.rows[3], "Please check errors on web");
    set_row_number(page.rows[4], "%d", seconds);
    set_row(page.rows[8], "Reboot");
    return page;
}

void CBasicUI::ShowUpgradingAutop2FailedInfoWithID(int id, int seconds) {
    rl_log_debug("Do %s", "ShowUpgradingAutop2FailedInfoWithID");
    [[maybe_unused]] const UiPage page = ComposeUpgradingAutop2FailedInfo(id, seconds);
}

// Reports success for any percentage, so callers can step the bar without checking its range.
int CBasicUI::SetUpgradingProgressBar(int /*percent*/) {
    return 0;
}

UiUserSettingPage CBasicUI::ComposeUserSetting() {
    UiUserSettingPage page{};
    set_row(page.rows[0], "User Settings");
    set_row(page.rows[1], "User:");
    set_row(page.rows[2], "Passwd:");
    return page;
}

// The user and password buffers are only the fields a screen would edit;
// this build has no keys to fill them with, so they are left as they are.
int CBasicUI::OpenUserSetting(char* user, int /*user_size*/, char* password,
                              int /*password_size*/) {
    // Both buffers must exist even though nothing is written to them; success therefore does not
    // mean that a user or password was entered.
    if (user == nullptr || password == nullptr) {
        rl_log_err("%s:invalid params.", "OpenUserSetting");
        return -1;
    }
    [[maybe_unused]] const UiUserSettingPage page = ComposeUserSetting();
    return 0;
}

void CBasicUI::DispNoticeInfo(const char* /*text*/) {}

int CBasicUI::GetKeyPressed() {
    return 0;
}
