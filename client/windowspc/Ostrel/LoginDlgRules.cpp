/*
 * Holds the log-in dialog's decisions as free functions that keep nothing between calls: they take
 * plain values and hand back a result for the dialog to apply. Two constant tables give the
 * picture source and the window position per element, and the number of state pictures is worked
 * out from a source table. Name completion, the coupling of the check boxes and the merged
 * settings are returned as new values, so no control is touched here.
 */
#include "LoginDlgRules.h"

#include <QRect>
#include <cstdio>

namespace {

// Elements left out of the list keep the -1 defaults of LoginDlgRect, so LayoutUsed answers false
// for them. An index must lie below kLoginDlgRects, because the array access is unchecked.
LoginLayoutTable MakeTable(std::initializer_list<std::pair<int, LoginDlgRect>> items) {
    LoginLayoutTable t{};
    for (const auto& [i, item] : items) t[static_cast<size_t>(i)] = item;
    return t;
}

}  // namespace

const LoginLayoutTable& OstrelLoginSourceTable() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the returned reference.
    static const LoginLayoutTable t = MakeTable({
        {LAYOUT_BACKGROUND, {0, 1, 434, 278}},
        {LAYOUT_MINIMIZE, {517, 60, 28, 21}},
        {LAYOUT_CLOSE, {517, 81, 28, 21}},
        {LAYOUT_PORTRAIT, {435, 151, 110, 130}},
        {LAYOUT_REMEMBER, {440, 59, 23, 19}},
        {LAYOUT_AUTO_LOGIN, {440, 59, 23, 19}},
        {LAYOUT_LOGIN, {436, 1, 125, 41}},
        {LAYOUT_QQ, {797, 58, 20, 24}},
        {LAYOUT_SINA, {611, 59, 25, 20}},
        {LAYOUT_RENREN, {695, 58, 31, 20}},
    });
    return t;
}

const LoginLayoutTable& OstrelLoginPositionTable() {
    // The background and LAYOUT_AD have no entry here and therefore read as unused.
    static const LoginLayoutTable t = MakeTable({
        {LAYOUT_MINIMIZE, {368, 4, 28, 21}},
        {LAYOUT_CLOSE, {397, 4, 28, 21}},
        {LAYOUT_PORTRAIT, {22, 78, 110, 130}},
        {LAYOUT_ACCOUNT, {215, 80, 170, 400}},
        {LAYOUT_PASSWORD, {215, 126, 170, 18}},
        {LAYOUT_REGISTER, {45, 246, 70, 14}},
        {LAYOUT_FORGET, {195, 246, -1, -1}},
        {LAYOUT_REMEMBER, {173, 170, -1, -1}},
        {LAYOUT_AUTO_LOGIN, {173, 193, -1, -1}},
        {LAYOUT_LOGIN, {262, 170, 125, 41}},
        {LAYOUT_GUEST, {330, 246, 70, 14}},
        {LAYOUT_PROGRESS_TEXT, {175, 178, 230, 14}},
        {LAYOUT_PROGRESS_BAR, {175, 195, 230, 15}},
        {LAYOUT_QQ, {312, 244, 20, 24}},
        {LAYOUT_SINA, {345, 246, 25, 20}},
        {LAYOUT_RENREN, {380, 246, 31, 20}},
    });
    return t;
}

int LoginStatePictures(const LoginLayoutTable& source, int index, int rows) {
    const LoginDlgRect& r = source[static_cast<size_t>(index)];
    if (r.cx <= 0 || r.cy <= 0) return 4;
    // The room for four pictures side by side is tested against the other elements. Minimize
    // starts at x 517 and is 28 wide, so four pictures would cover 517 to 628 and hit LAYOUT_SINA
    // at 611; it gets three, which end at 600.
    const QRect strip(r.x, r.y, r.cx * 4, r.cy * rows);
    for (const LoginDlgRect& o : source) {
        if (o.cx <= 0 || o.cy <= 0) continue;
        const QRect other(o.x, o.y, o.cx, o.cy);
        // The two check boxes share one strip.
        if (other == QRect(r.x, r.y, r.cx, r.cy)) continue;
        // Pictures that merely touch do not intersect: minimize covers rows 60 to 80 and close
        // begins at row 81.
        if (other.intersects(strip)) return 3;
    }
    return 4;
}

std::string LoginDlgTitle(int kind) {
    static const char* const kProducts[] = {"Harlund", "Quenby", "Moraine", "Ostrel"};
    if (kind >= 0 && kind <= 3) return std::string(kProducts[kind]) + "登录";
    return "客户端登录";
}

LoginDlgLinks LoginDlgLinksForKind(int kind, const std::string& webServer) {
    const std::string root = "http://" + webServer;
    switch (kind) {
        case 1:
            return {root + "/?ac=regit", root + "/?ac=forgetPass"};
        case 2:
            return {root + "/index.php?s=/Register", root};
        // For this kind the forgotten-password link is the site's root page.
        case 3:
            return {root + "/index.php/Register", root + "/index.php/Forget"};
        default:
            return {};  // kind 0's passport pages are not configured here
    }
}

LoginDlgLinks OstrelLoginDlgLinks(const std::string& webServer) {
    return {"http://" + webServer + "/Common/register", "http://" + webServer + "/public/forgetPsw"};
}

const char* LoginInputError(const std::string& name, const std::string& password) {
    // The test for both must come first, or an empty form would be told only about the missing
    // name.
    if (name.empty() && password.empty()) return "您必须输入用户名和密码才能登录。";
    if (name.empty()) return "您必须输入用户名才能登录。";
    if (password.empty()) return "您必须输入密码才能登录。";
    return nullptr;
}

AccountCompletion CompleteAccount(const std::vector<LocalUserRecord>& accounts, const QString& typed,
                                  bool afterBackspace) {
    AccountCompletion c;
    c.text = typed;
    c.selStart = static_cast<int>(typed.size());
    // After a deletion the text stays as typed, since completing it would put the deleted
    // characters straight back. Only a full match, ignoring case, selects an account, and
    // clearFields is set even then.
    if (afterBackspace) {
        c.clearFields = true;
        for (size_t i = 0; i < accounts.size(); ++i) {
            if (accounts[i].szName[0] &&
                QString::fromUtf8(accounts[i].szName).compare(typed, Qt::CaseInsensitive) == 0) {
                c.index = static_cast<int>(i);
                c.exact = true;
                break;
            }
        }
        return c;
    }
    // Every name starts with the empty text, so without this test an emptied field would be filled
    // with the first account.
    if (!typed.isEmpty()) {
        for (size_t i = 0; i < accounts.size(); ++i) {
            const QString name = QString::fromUtf8(accounts[i].szName);
            if (name.isEmpty() || !name.startsWith(typed, Qt::CaseInsensitive)) continue;
            // The first match in list order wins. Typing "li" with "Lily" stored gives the text
            // "Lily", selStart 2 and selLength 2, so the next key typed replaces the proposed
            // "ly". The stored spelling also replaces the typed one.
            c.index = static_cast<int>(i);
            c.exact = name.size() == typed.size();
            c.text = name;
            c.selStart = static_cast<int>(typed.size());
            c.selLength = static_cast<int>(name.size() - typed.size());
            return c;
        }
    }
    c.clearFields = true;
    return c;
}

LoginChecks AfterAutoLoginClick(LoginChecks s) {
    // Automatic log-in needs a remembered password, so ticking it ticks remember too. Unticking it
    // leaves remember as it is.
    if (s.autoLogin && !s.remember) {
        s.remember = true;
        s.rememberedForAuto = true;
    }
    return s;
}

LoginChecks AfterRememberClick(LoginChecks s) {
    // Without a remembered password automatic log-in cannot stay ticked, so both it and the note
    // go.
    if (!s.remember) {
        s.autoLogin = false;
        s.rememberedForAuto = false;
    }
    return s;
}

UserCfg MergeUserCfg(const UserCfg* stored, uint8_t boxFlags) {
    UserCfg cfg;
    if (stored) {
        cfg.wVideoCloseMinutes = stored->wVideoCloseMinutes;
        cfg.byMicGainStep = stored->byMicGainStep;
        // Only this flag survives from the stored record; the remember bits come from the boxes
        // alone, so an earlier tick cannot outlast its removal.
        cfg.byFlags = stored->byFlags & USERCFG_VIDEO_ALWAYS;
    } else {
        cfg.wVideoCloseMinutes = 2;
        cfg.byMicGainStep = 4;
        cfg.byFlags = 0;
    }
    // Runs after both branches so that a stored gain out of range is replaced as well: 32 stays,
    // 33 becomes 4.
    if (cfg.byMicGainStep == 0 || cfg.byMicGainStep > 32) cfg.byMicGainStep = 4;
    cfg.byFlags |= boxFlags & (USERCFG_REMEMBER_PWD | USERCFG_AUTO_LOGIN);
    return cfg;
}

std::string PortraitFile(const std::string& dataRoot, uint32_t uid, const char* name) {
    if (!name || !*name) return std::string();
    // Only a plain file name may name the portrait: it comes from the server.
    const std::string file = name;
    if (file.find('/') != std::string::npos || file == "." || file == "..") return std::string();
    // With an empty root the path stays relative instead of starting at "/". Root "data", user 7
    // and "a.png" give "data/member/7/0_a.png".
    std::string path = dataRoot.empty() ? std::string() : dataRoot + "/";
    path += "member/";
    if (uid != 0) path += std::to_string(uid) + "/";
    return path + "0_" + file;
}

std::string LoginFailureText(uint32_t id, const std::string& webText) {
    if (!webText.empty()) return "登录失败：" + webText;
    return LoginResultText(id);
}

// Returns string literals and never null, so the result can go straight into a std::string and
// must not be freed.
const char* LoginResultText(uint32_t id) {
    switch (id) {
        case 901:
            return "登录提示信息";
        case 902:
            return "登录失败：用户名或密码错误。";
        case 903:
            return "访问Web服务器时没有收到正确的响应。";
        case 904:
            return "登录失败：账号禁止登录。";
        case 905:
            return "登录失败：其他未知错误。";
        case 906:
            return "登录失败：缺少帐号。";
        case 907:
            return "登录失败：缺少密码。";
        default:
            return "";
    }
}
