// The screen-less user interface of the upgrade: every operation composes the
// page a screen would show (title, four body lines, four soft-key labels) and
// drops it; progress, notices and keys do nothing. The Compose* functions
// return those pages, so that what a screen would show can be read back.
#pragma once

inline constexpr int kUiPageRows = 9;
inline constexpr int kUiRowSize = 64;  // 63 characters and the terminator
inline constexpr int kUiTitleRow = 0;
inline constexpr int kUiFirstBodyRow = 1;
inline constexpr int kUiFirstSoftKeyRow = 5;  // rows 5 to 8: soft keys one to four
inline constexpr int kUiUserSettingRows = 5;

// One page: row 0 the title, rows 1 to 4 the body, rows 5 to 8 the soft keys.
struct UiPage {
    char rows[kUiPageRows][kUiRowSize];
};

// The user settings page: title and body rows only.
struct UiUserSettingPage {
    char rows[kUiUserSettingRows][kUiRowSize];
};

class CBasicUI {
  public:
    CBasicUI() = default;
    ~CBasicUI() = default;

    int Init();
    void Deinit();
    void ShowVersion();
    void ShowInfo(const char* const* lines, int count);
    void ShowUpgradingFailedInfo(const char* text, int id);
    void ShowUpgradingFailedInfoWithID(const char* text, int id);
    void ShowUpgradingExtFailed();
    void ShowUpgradingExtInfo(int count);
    void ShowUpgradedExtInfo(int count);
    void ShowUpgradingAutop2FailedInfoWithID(int id, int seconds);
    int SetUpgradingProgressBar(int percent);
    int OpenUserSetting(char* user, int user_size, char* password, int password_size);
    void DispNoticeInfo(const char* text);
    int GetKeyPressed();

    // The pages of the operations above. ComposeInfo takes lines[0] to
    // lines[count - 1], at most five; with no lines or a count below 1 the page
    // stays empty (ShowInfo refuses those before composing).
    static UiPage ComposeInfo(const char* const* lines, int count);
    static UiPage ComposeUpgradingFailedInfo(const char* text, int id);
    static UiPage ComposeUpgradingExtFailed();
    static UiPage ComposeUpgradingExtInfo(int count);
    static UiPage ComposeUpgradedExtInfo(int count);
    static UiPage ComposeUpgradingAutop2FailedInfo(int id, int seconds);
    static UiUserSettingPage ComposeUserSetting();
};
