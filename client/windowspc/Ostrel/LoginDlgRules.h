#pragma once
// What the login dialog decides without pixels: its layout tables, titles
// and link pages by kind, the input checks of the log-in button, the account
// completion of the name field, the two check boxes, the settings record a
// log-in saves, the portrait file and the result texts of a log-in.

#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "UserStore.h"

// One rectangle of the layout tables: x, y, cx, cy; -1 = not used (a cx of
// -1 in the position table keeps the control's size).
struct LoginDlgRect {
    int x = -1, y = -1, cx = -1, cy = -1;
};
constexpr int kLoginDlgRects = 18;
using LoginLayoutTable = std::array<LoginDlgRect, kLoginDlgRects>;
inline bool LayoutUsed(const LoginDlgRect& r) {
    return r.x >= 0 && r.y >= 0;
}

// Elements of the tables.
enum LoginLayoutIndex {
    LAYOUT_BACKGROUND = 0,
    LAYOUT_MINIMIZE = 1,
    LAYOUT_CLOSE = 2,
    LAYOUT_PORTRAIT = 3,
    LAYOUT_ACCOUNT = 4,
    LAYOUT_PASSWORD = 5,
    LAYOUT_REGISTER = 6,
    LAYOUT_FORGET = 7,
    LAYOUT_REMEMBER = 8,
    LAYOUT_AUTO_LOGIN = 9,
    LAYOUT_LOGIN = 10,
    LAYOUT_GUEST = 11,
    LAYOUT_AD = 12,
    LAYOUT_PROGRESS_TEXT = 13,
    LAYOUT_PROGRESS_BAR = 14,
    LAYOUT_QQ = 15,
    LAYOUT_SINA = 16,
    LAYOUT_RENREN = 17,
};

// The lesson client's tables for "skin/default/login.png".
const LoginLayoutTable& OstrelLoginSourceTable();
const LoginLayoutTable& OstrelLoginPositionTable();

// How many state pictures (normal, hovered, pressed, disabled) the strip of
// element `index` in a source table holds: four, or three where a fourth
// would run into another element's picture (this layout packs the small
// buttons that tightly). `rows` is 2 for a check box's two rows.
int LoginStatePictures(const LoginLayoutTable& source, int index, int rows);

// Window title of a dialog kind (0 to 3: the four products, else a generic one).
std::string LoginDlgTitle(int kind);

// Register and forgotten-password pages of a dialog kind on `webServer`
// ("host[:port]"); empty where the kind has none.
struct LoginDlgLinks {
    std::string registerUrl;
    std::string forgetUrl;
};
LoginDlgLinks LoginDlgLinksForKind(int kind, const std::string& webServer);
// The lesson client's own pages.
LoginDlgLinks OstrelLoginDlgLinks(const std::string& webServer);

// The box text for a log-in without name or password; nullptr when both are
// given.
const char* LoginInputError(const std::string& name, const std::string& password);

// What typing in the name field does with the remembered accounts.
struct AccountCompletion {
    int index = -1;      // account whose password and boxes apply; -1 none
    bool exact = false;  // the text names that account exactly
    QString text;        // the field's text afterwards
    int selStart = 0;    // the completed part, selected
    int selLength = 0;
    bool clearFields = false;  // password emptied, both boxes cleared
};
// `typed` is the field's text after the edit; after Backspace (or Delete)
// nothing is completed. Names match at their start, ignoring case.
AccountCompletion CompleteAccount(const std::vector<LocalUserRecord>& accounts, const QString& typed,
                                  bool afterBackspace);

// The two check boxes; `rememberedForAuto` notes that remember was ticked
// because of automatic log-in.
struct LoginChecks {
    bool remember = false;
    bool autoLogin = false;
    bool rememberedForAuto = false;
};
// The box states after the click (the clicked box already toggled).
LoginChecks AfterAutoLoginClick(LoginChecks s);
LoginChecks AfterRememberClick(LoginChecks s);

// The settings record saved after a log-in: bytes 0 to 2 and flag 0x01 of the
// stored one (when any), else 2 minutes, gain 4 and 0x01 clear; the remember
// flags from the boxes; a gain of 0 or above 32 becomes 4.
UserCfg MergeUserCfg(const UserCfg* stored, uint8_t boxFlags);

// The portrait file of an account below `dataRoot`: "member/<uid>/0_<name>",
// without a user id "member/0_<name>"; empty without a name.
std::string PortraitFile(const std::string& dataRoot, uint32_t uid, const char* name);

// Text of a log-in result id (901 to 907); empty for others.
const char* LoginResultText(uint32_t id);
// Why a log-in failed: "登录失败：" and the web service's own text when it
// gave one, else the result id's text.
std::string LoginFailureText(uint32_t id, const std::string& webText);

// Texts of the dialog.
inline constexpr const char* kLoginBoxTitle = "抱歉";
inline constexpr const char* kLoginProgressRunning = "登录中...";
inline constexpr const char* kLoginProgressDone = "登录成功.";
inline constexpr const char* kLoginProgressFailed = "登录失败.";
// Tip of the remember boxes where no secret service can keep a password.
inline constexpr const char* kLoginNoSecretService = "没有密钥服务，无法记住密码";
inline constexpr const char* kLoginThreeFailures = "您密码输入错误次数已达3次，登陆窗口将关闭。";
