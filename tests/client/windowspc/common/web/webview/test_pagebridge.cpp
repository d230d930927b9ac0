/*
 * Checks both directions between a page's script and the program without a browser. JSON argument
 * lists go into CExternalDispatch::Invoke, which converts them and calls the application object; a
 * recording application shows what arrived. In the other direction chat lines are turned into JSON
 * rows for the page, and CPageScript is tried without a document, where its calls must fail and
 * still free what they were given. The remaining tests cover the helpers that judge the top
 * document, read script arrays and split a function declaration.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <list>
#include <string>
#include <vector>

#include "ExternalDispatch.h"
#include "KrWinApp.h"
#include "PageScript.h"

namespace {

// Takes the place of the application and keeps what the dispatcher passes on. `answer` is set by a
// test beforehand and handed back as the result of the common call.
struct Recorder : CKrWinApp {
    void SendTextMessage(const std::string& t, long n) override { sent.emplace_back(t, n); }
    void JsNotify(int a, int b) override { notified.emplace_back(a, b); }
    void JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string& r) override {
        command = c;
        params = p;
        ++commonCalls;
        r = answer;
    }
    std::vector<std::pair<std::string, long>> sent;
    std::vector<std::pair<int, int>> notified;
    std::string command, answer;
    std::vector<std::string> params;
    int commonCalls = 0;
};

// A text that is not a JSON array gives an empty list, the same as a call without arguments.
QJsonArray Args(const char* json) {
    return QJsonDocument::fromJson(json).array();
}

TEST(ExternalDispatch, NamesAreCaseSensitive) {
    EXPECT_EQ(CExternalDispatch::GetIDOfName("CB_SendTextMessage"), 1);
    EXPECT_EQ(CExternalDispatch::GetIDOfName("CB_Notify"), 2);
    EXPECT_EQ(CExternalDispatch::GetIDOfName("CB_Common"), 3);
    EXPECT_EQ(CExternalDispatch::GetIDOfName("cb_common"), -1);
    EXPECT_EQ(CExternalDispatch::GetIDOfName(""), -1);
}

TEST(ExternalDispatch, CommonArgumentTable) {
    struct Case {
        // The first argument is the command; `want` holds what is left of the others. Whole
        // numbers and texts stay and null becomes an empty text, while booleans, fractions,
        // objects and arrays are dropped without leaving a gap. 9007199254740992 is still
        // accepted, 9007199254740994 is not.
        const char* args;
        std::vector<std::string> want;
    } cases[] = {
        {R"(["log"])", {}},
        {R"(["c", 1, true, "s", null])", {"1", "s", ""}},
        {R"(["c", 4294967295])", {"4294967295"}},
        {R"(["c", -7, 2.5, {}, [1], false, "x"])", {"-7", "x"}},
        {R"(["c", 9007199254740992, 9007199254740994])", {"9007199254740992"}},
        {R"(["c", "", "你好"])", {"", "你好"}},
    };
    for (const auto& c : cases) {
        Recorder app;
        CExternalDispatch ext;
        // An empty answer from the application reaches the page as true, not as an empty text.
        EXPECT_EQ(ext.Invoke(3, Args(c.args)), QJsonValue(true)) << c.args;
        EXPECT_EQ(app.params, c.want) << c.args;
        EXPECT_EQ(app.commonCalls, 1);
    }
}

TEST(ExternalDispatch, CommonResultAndBadCommand) {
    Recorder app;
    CExternalDispatch ext;
    app.answer = "12,ck";
    EXPECT_EQ(ext.Invoke(3, Args(R"(["portal", "getPara"])")), QJsonValue(QStringLiteral("12,ck")));
    EXPECT_EQ(app.command, "portal");
    // No argument and a command that is not a text: no call.
    EXPECT_EQ(ext.Invoke(3, QJsonArray()), QJsonValue(true));
    EXPECT_EQ(ext.Invoke(3, Args("[5, \"x\"]")), QJsonValue(false));
    EXPECT_EQ(ext.Invoke(3, Args("[null]")), QJsonValue(false));
    // Still the one call from the top of the test: neither the empty list nor the two bad commands
    // reached the application.
    EXPECT_EQ(app.commonCalls, 1);
}

TEST(ExternalDispatch, SendTextAndNotifyNumbers) {
    Recorder app;
    CExternalDispatch ext;
    ext.Invoke(1, Args(R"(["hi", "42"])"));
    ext.Invoke(1, Args(R"(["hi", "4x2"])"));
    ext.Invoke(1, Args(R"(["hi", 7])"));
    ext.Invoke(1, Args(R"(["only"])"));
    ext.Invoke(1, Args("[]"));
    ext.Invoke(1, Args(R"(["big", "99999999999999999999999"])"));
    // Each of the six calls arrives, even the one without arguments. Texts are read as far as they
    // are numbers, so "4x2" gives 4, and a number too large stops at LONG_MAX.
    ASSERT_EQ(app.sent.size(), 6u);
    EXPECT_EQ(app.sent[0], std::make_pair(std::string("hi"), 42L));
    EXPECT_EQ(app.sent[1].second, 4);
    EXPECT_EQ(app.sent[2].second, 7);
    EXPECT_EQ(app.sent[3], std::make_pair(std::string("only"), 0L));
    EXPECT_EQ(app.sent[4], std::make_pair(std::string(), 0L));
    EXPECT_EQ(app.sent[5].second, LONG_MAX);

    ext.Invoke(2, Args("[3, 2.9]"));
    ext.Invoke(2, Args("[3, -2.9]"));
    ext.Invoke(2, Args("[3]"));
    ext.Invoke(2, Args("[1e300, \"x\"]"));
    // Fractions are cut towards zero, 2.9 to 2 and -2.9 to -2. A missing argument, a text and a
    // number outside int give 0.
    const std::vector<std::pair<int, int>> want{{3, 2}, {3, -2}, {3, 0}, {0, 0}};
    EXPECT_EQ(app.notified, want);
}

TEST(ChatRows, KindsColumnsAndUid) {
    for (int k = 0; k <= 255; ++k) {
        const std::string name = ChatLineKindName(static_cast<uint8_t>(k));
        // The named kinds end at 8; every other value of the byte falls back to "Sys".
        if (k > 8) {
            EXPECT_EQ(name, "Sys") << k;
        }
    }
    EXPECT_STREQ(ChatLineKindName(8), "Crucial");
    EXPECT_STREQ(ChatLineKindName(1), "Byself");

    std::list<ChatLine*> lines;
    auto* l = new ChatLine;
    snprintf(l->time, sizeof(l->time), "%02d:%02d:%02d", 9, 5, 7);
    l->kind = 3;
    // The largest 32-bit id: it must reach the page as 4294967295 and not as -1.
    l->uid = 4294967295u;
    l->name = "张三";
    l->audience = "all";
    l->tag = "t";
    l->message = "a\"b</script>\u2028";
    lines.push_back(l);
    const std::string json = ChatRowsJson(lines);
    EXPECT_EQ(json.find("\xE2\x80\xA8"), std::string::npos) << "U+2028 escaped for script source";
    const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
    ASSERT_EQ(rows.size(), 1);
    const QJsonArray r = rows.at(0).toArray();
    // The page reads the columns by position: kind, name, uid, audience, time, message, tag.
    ASSERT_EQ(r.size(), 7);
    EXPECT_EQ(r.at(0).toString(), "Seat");
    EXPECT_EQ(r.at(1).toString(), QString::fromUtf8("张三"));
    EXPECT_EQ(r.at(2).toDouble(), 4294967295.0);
    EXPECT_EQ(r.at(3).toString(), "all");
    EXPECT_EQ(r.at(4).toString(), "09:05:07");
    EXPECT_EQ(r.at(5).toString(), QString::fromUtf8("a\"b</script>\u2028"));
    EXPECT_EQ(r.at(6).toString(), "t");
    // ChatRowsJson only reads the lines, so the test still owns this one. DispMsgVBArray, by
    // contrast, frees its lines and empties the list.
    delete l;
}

TEST(PageScript, WithoutDocumentNothingIsCalled) {
    CPageScript ps;
    ps.m_strError = "before";
    EXPECT_FALSE(ps.SetDocument(nullptr));
    EXPECT_FALSE(ps.CallScript0("f"));
    EXPECT_FALSE(ps.DisplayTxt("x", 1));
    // Calls that fail for want of a document leave the last error text alone.
    EXPECT_EQ(ps.m_strError, "before");
    // The lines are freed even when no page takes them (ASan sees leaks).
    std::list<ChatLine*> lines{new ChatLine, new ChatLine};
    EXPECT_FALSE(ps.DispMsgVBArray(lines));
    EXPECT_TRUE(lines.empty());
}

TEST(PageScript, TopDocumentAndArrays) {
    bool blank = false;
    EXPECT_FALSE(IsTopDocumentComplete("", &blank));
    EXPECT_FALSE(IsTopDocumentComplete("about:blank", &blank));
    EXPECT_TRUE(blank);
    EXPECT_TRUE(IsTopDocumentComplete("http://127.0.0.1/x", &blank));
    EXPECT_FALSE(blank);

    QVariantList list;
    for (int i = 0; i < 25; ++i) list.append(i);
    std::vector<std::string> out;
    // At most 20 items are copied, so 25 come out as 0 to 19. A value that is no array gives none.
    EXPECT_EQ(ScriptArrayToStrings(list, out), 20);
    EXPECT_EQ(out.front(), "0");
    EXPECT_EQ(out.back(), "19");
    EXPECT_EQ(ScriptArrayToStrings(QVariant(5), out), 0);
    QVariant item;
    // Access to a single item has no such limit; it only has to lie inside the array.
    EXPECT_TRUE(GetScriptArrayItem(list, 24, item));
    EXPECT_EQ(item.toInt(), 24);
    EXPECT_FALSE(GetScriptArrayItem(list, 25, item));
    EXPECT_FALSE(GetScriptArrayItem(list, -1, item));
}

TEST(PageScriptText, ParseFunctionDeclaration) {
    struct Row {
        std::string text;
        std::string name;
        std::vector<std::string> params;
        std::string rest;  // what `text` holds afterwards
    };
    // The rest starts right behind the closing bracket, and parameters keep their spaces. The list
    // ends at the first empty parameter, so "q,,r" gives only q. Comments are skipped, and an
    // unnamed or incomplete function leaves the text as it was.
    const std::vector<Row> rows{
        {"function foo(a, b) { return a; }", "foo", {"a", " b"}, " { return a; }"},
        {"\tvar x;\r\nfunction  bar ( ) {}", "bar", {}, " {}"},
        {"/* function no(x) */ function yes(q,,r)x", "yes", {"q"}, "x"},
        {"/* never closed function a(b)", "", {}, "/* never closed function a(b)"},
        {"var f = function(a) {};", "", {}, "var f = function(a) {};"},
        {"function broken(a", "", {}, "function broken(a"},
        {"", "", {}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string text = r.text;
        // The old entry must disappear in every row, also where no function is found.
        std::vector<std::string> params{"stale"};
        EXPECT_EQ(ParseFunctionDeclaration(text, params), r.name);
        EXPECT_EQ(params, r.params);
        EXPECT_EQ(text, r.rest);
    }
}

}  // namespace
