// The login dialog's decisions without pixels: input checks, account
// completion, the two check boxes, the saved settings record, the portrait
// file, titles and pages by kind.
#include <gtest/gtest.h>

#include <cstring>

#include "LoginDlgRules.h"

namespace {

LocalUserRecord Account(const char* name) {
    LocalUserRecord r;
    snprintf(r.szName, sizeof r.szName, "%s", name);
    return r;
}

}  // namespace

TEST(LoginRules, InputErrors) {
    struct Case {
        const char* name;
        const char* password;
        const char* box;  // null: no box
    } cases[] = {
        {"", "pw", "您必须输入用户名才能登录。"},
        {"zhang", "", "您必须输入密码才能登录。"},
        {"", "", "您必须输入用户名和密码才能登录。"},
        {"zhang", "pw", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = LoginInputError(c.name, c.password);
        if (!c.box)
            EXPECT_EQ(got, nullptr) << c.name;
        else
            EXPECT_STREQ(got, c.box) << c.name << "/" << c.password;
    }
}

TEST(LoginRules, CompletionOfTypedNames) {
    const std::vector<LocalUserRecord> accounts = {Account(""), Account("zhang"), Account("Zhao"),
                                                   Account("王小明")};
    struct Case {
        const char* typed;
        bool backspace;
        int index;
        bool exact;
        const char* text;
        int selStart, selLength;
        bool clear;
    } cases[] = {
        {"zh", false, 1, false, "zhang", 2, 3, false},
        {"ZHA", false, 1, false, "zhang", 3, 2, false},  // first match in list order, any case
        {"zhao", false, 2, true, "Zhao", 4, 0, false},
        {"王", false, 3, false, "王小明", 1, 2, false},  // selection counts characters
        {"x", false, -1, false, "x", 1, 0, true},
        {"", false, -1, false, "", 0, 0, true},
        {"zh", true, -1, false, "zh", 2, 0, true},      // after Backspace nothing completes
        {"ZHANG", true, 1, true, "ZHANG", 5, 0, true},  // ... an exact name still shows its portrait
    };
    for (const auto& c : cases) {
        const AccountCompletion got = CompleteAccount(accounts, QString::fromUtf8(c.typed), c.backspace);
        EXPECT_EQ(got.index, c.index) << c.typed;
        EXPECT_EQ(got.exact, c.exact) << c.typed;
        EXPECT_EQ(got.text.toStdString(), c.text) << c.typed;
        EXPECT_EQ(got.selStart, c.selStart) << c.typed;
        EXPECT_EQ(got.selLength, c.selLength) << c.typed;
        EXPECT_EQ(got.clearFields, c.clear) << c.typed;
    }
}

TEST(LoginRules, CheckBoxes) {
    // Ticking automatic log-in ticks remember and notes it.
    LoginChecks s = AfterAutoLoginClick({false, true, false});
    EXPECT_TRUE(s.remember);
    EXPECT_TRUE(s.rememberedForAuto);
    // Already remembering: nothing to note.
    s = AfterAutoLoginClick({true, true, false});
    EXPECT_FALSE(s.rememberedForAuto);
    // Unticking remember unticks automatic log-in.
    s = AfterRememberClick({false, true, true});
    EXPECT_FALSE(s.autoLogin);
    EXPECT_FALSE(s.rememberedForAuto);
    // Unticking automatic log-in leaves remember alone.
    s = AfterAutoLoginClick({true, false, true});
    EXPECT_TRUE(s.remember);
    s = AfterRememberClick({true, false, false});
    EXPECT_TRUE(s.remember);
}

TEST(LoginRules, SavedSettingsRecord) {
    struct Case {
        const char* what;
        bool stored;
        UserCfg in;
        uint8_t boxes;
        uint16_t minutes;
        uint8_t gain, flags;
    } cases[] = {
        {"new account", false, {}, USERCFG_REMEMBER_PWD, 2, 4, USERCFG_REMEMBER_PWD},
        {"stored keeps minutes, gain and video flag",
         true,
         {9, 7, USERCFG_VIDEO_ALWAYS | USERCFG_AUTO_LOGIN, {0, 0}},
         USERCFG_REMEMBER_PWD,
         9,
         7,
         USERCFG_VIDEO_ALWAYS | USERCFG_REMEMBER_PWD},
        {"stored flags other than video go",
         true,
         {5, 3, USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN, {0, 0}},
         0,
         5,
         3,
         0},
        {"gain 0 becomes 4", true, {3, 0, 0, {0, 0}}, USERCFG_AUTO_LOGIN | USERCFG_REMEMBER_PWD, 3, 4, 0x06},
        {"gain 33 becomes 4", true, {3, 33, 0, {0, 0}}, 0, 3, 4, 0},
        {"gain 32 stays", true, {3, 32, 0, {0, 0}}, 0, 3, 32, 0},
    };
    for (const auto& c : cases) {
        const UserCfg got = MergeUserCfg(c.stored ? &c.in : nullptr, c.boxes);
        EXPECT_EQ(got.wVideoCloseMinutes, c.minutes) << c.what;
        EXPECT_EQ(got.byMicGainStep, c.gain) << c.what;
        EXPECT_EQ(got.byFlags, c.flags) << c.what;
    }
}

TEST(LoginRules, PortraitTitlesAndPages) {
    EXPECT_EQ(PortraitFile("/d", 1001, "p.jpg"), "/d/member/1001/0_p.jpg");
    EXPECT_EQ(PortraitFile("/d", 0, "p.jpg"), "/d/member/0_p.jpg");
    EXPECT_EQ(PortraitFile("/d", 1001, ""), "");
    EXPECT_EQ(PortraitFile("/d", 1001, "../../x"), "");  // the name comes from the server

    EXPECT_EQ(LoginDlgTitle(0), "Harlund登录");
    EXPECT_EQ(LoginDlgTitle(3), "Ostrel登录");
    EXPECT_EQ(LoginDlgTitle(4), "客户端登录");

    EXPECT_EQ(LoginDlgLinksForKind(3, "w:8").registerUrl, "http://w:8/index.php/Register");
    EXPECT_EQ(LoginDlgLinksForKind(3, "w:8").forgetUrl, "http://w:8/index.php/Forget");
    EXPECT_EQ(LoginDlgLinksForKind(1, "w").forgetUrl, "http://w/?ac=forgetPass");
    EXPECT_EQ(LoginDlgLinksForKind(2, "w").registerUrl, "http://w/index.php?s=/Register");
    EXPECT_EQ(OstrelLoginDlgLinks("w").registerUrl, "http://w/Common/register");
    EXPECT_EQ(OstrelLoginDlgLinks("w").forgetUrl, "http://w/public/forgetPsw");

    EXPECT_STREQ(LoginResultText(902), "登录失败：用户名或密码错误。");
    EXPECT_STREQ(LoginResultText(1), "");
}

// The lesson client's login picture packs the small buttons so tightly that
// most strips have no room for a disabled picture.
TEST(LoginRules, StatePicturesOfEachStrip) {
    const LoginLayoutTable& t = OstrelLoginSourceTable();
    struct Case {
        int element, rows, pictures;
    } cases[] = {
        {LAYOUT_REMEMBER, 2, 3},  // runs into minimise
        {LAYOUT_AUTO_LOGIN, 2, 3},
        {LAYOUT_MINIMIZE, 1, 3},  // into sina
        {LAYOUT_CLOSE, 1, 4},
        {LAYOUT_LOGIN, 1, 4},
        {LAYOUT_SINA, 1, 3},    // into renren
        {LAYOUT_RENREN, 1, 3},  // into QQ
        {LAYOUT_QQ, 1, 4},
        {LAYOUT_ACCOUNT, 1, 4},  // no picture
    };
    for (const Case& c : cases) EXPECT_EQ(LoginStatePictures(t, c.element, c.rows), c.pictures) << c.element;
}
