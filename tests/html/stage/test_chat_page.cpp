// The chat page: its load notice, the send keys of both modes, the
// receiver, the rows of the program's VBArray, the message column's
// markup, and the screen-cut picture in the message being written.

#include <QBuffer>
#include <QImage>
#include <QtTest/QTest>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "FakeWeb.h"
#include "PageScript.h"
#include "StagePageTest.h"

namespace stagepage {
namespace {

using namespace std::chrono_literals;

// Encodes a one-coloured picture in memory. The tests recognise it by its width, which the page
// reports as naturalWidth only after it has decoded the picture.
std::string Png(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(QColor(40, 120, 200));
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

// Builds one row as the program hands it to the page. snprintf cuts a time that is too long for
// the field and still ends it with a zero.
ChatLine* Line(const char* time, uint8_t kind, uint32_t uid, const std::string& name, const std::string& audience,
               const std::string& message, const std::string& tag = "") {
    auto* l = new ChatLine;
    snprintf(l->time, sizeof(l->time), "%s", time);
    l->kind = kind;
    l->uid = uid;
    l->name = name;
    l->audience = audience;
    l->message = message;
    l->tag = tag;
    return l;
}

class ChatPageTest : public StagePageTest {
protected:
    // Loaded means more here than in the other fixtures: the page must also have sent its "app:"
    // notice. The count is taken before Load because a test may open several pages, and an earlier
    // page's notice would otherwise satisfy the wait. A failed load returns at once without the
    // wait.
    bool Open(const std::string& query = "sendMode=0") {
        const size_t before = appCommands.size();
        return Load("Chat.html", 640, 228, query) &&
               krtest::WaitFor([&] { return appCommands.size() > before; }, 10s);
    }
    // Sends the rows through CPageScript, as the program does, and waits for the callback, since
    // the page answers asynchronously. A failed ASSERT here leaves only this helper; the test is
    // marked failed but goes on.
    void Rows(std::list<ChatLine*> lines) {
        CPageScript ps;
        ASSERT_TRUE(ps.SetDocument(view->page()));
        bool done = false, ok = false;
        ASSERT_TRUE(ps.DispMsgVBArray(lines, [&](bool k, const QVariant&) {
            ok = k;
            done = true;
        }));
        ASSERT_TRUE(krtest::WaitFor([&] { return done; }, 10s));
        ASSERT_TRUE(ok) << ps.m_strError;
    }
    std::string Text(const std::string& js) { return Eval(js).toString().toStdString(); }
    // innerHTML rather than the text, so that pictures and line breaks in the message can be
    // checked too.
    std::string Draft() { return Text("document.getElementById('edit').innerHTML"); }
    void SetDraft(const std::string& text) {
        Eval("document.getElementById('edit').textContent = " + Quoted(text));
    }
    void ClickSend() { Eval("document.getElementById('send').click()"); }
    // Makes a script string literal: a quote or backslash gets a backslash before it, so it's
    // becomes 'it\'s'. Line breaks pass through unchanged, so the text must be a single line.
    static std::string Quoted(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        return out + "'";
    }
    // Keys go to the message being written, as the user types them.
    QWidget* FocusDraft() {
        view->activateWindow();
        view->setFocus();
        // Keyboard input goes to the view's focus proxy, not to the view itself, so the simulated
        // keys have to be sent to that widget. Two kinds of focus are needed: the widget's, waited
        // for below, and then the element's inside the page.
        QWidget* target = view->focusProxy();
        EXPECT_NE(target, nullptr);
        EXPECT_TRUE(krtest::WaitFor([&] { return target && target->hasFocus(); }, 10s));
        Eval("document.getElementById('edit').focus()");
        return target;
    }
    bool WaitSent(size_t n) {
        return krtest::WaitFor([&] { return app->sent.size() >= n; }, 10s);
    }
};

TEST_F(ChatPageTest, EnterSendsInOneModeAndBreaksTheLineInTheOther) {
    // `breaks` and `sends` are the modifiers held with Enter: in mode 0 Ctrl+Enter breaks the line
    // and plain Enter sends, in mode 1 the other way round.
    const struct {
        const char* query;
        Qt::KeyboardModifiers breaks, sends;
    } modes[] = {
        {"sendMode=0", Qt::ControlModifier, Qt::NoModifier},
        {"sendMode=1", Qt::NoModifier, Qt::ControlModifier},
        // The address as the program appends it to one that has a query.
        {"x=1&sendMode=1", Qt::NoModifier, Qt::ControlModifier},
    };
    // Messages sent so far over all the pages of this test; `app` keeps its records when the next
    // page loads.
    size_t n = 0;
    for (const auto& m : modes) {
        ASSERT_TRUE(Open(m.query)) << m.query;
        EXPECT_EQ(Text("document.getElementById('mode').value"), m.sends == Qt::NoModifier ? "0" : "1");
        QWidget* keys = FocusDraft();
        QTest::keyClicks(keys, "a");
        QTest::keyClick(keys, Qt::Key_Return, m.breaks);
        QTest::keyClicks(keys, "<b>");
        // The keys reach the page asynchronously, so the draft is polled until all of them have
        // arrived. Only then does the unchanged count below show that the breaking key sent
        // nothing.
        ASSERT_TRUE(krtest::WaitFor([&] { return Text("document.getElementById('edit').innerText") == "a\n<b>"; }, 10s))
            << m.query << Draft();
        EXPECT_EQ(app->sent.size(), n);
        QTest::keyClick(keys, Qt::Key_Return, m.sends);
        ASSERT_TRUE(WaitSent(++n)) << m.query;
        // Text goes out escaped, line breaks as <br>, to the whole room.
        EXPECT_EQ(app->sent.back(), (std::pair<std::string, long>{"a<br>&lt;b&gt;", 0})) << m.query;
        EXPECT_EQ(Draft(), "");
    }
    // Each load reported itself once.
    EXPECT_EQ(appCommands, std::vector<std::string>(std::size(modes), "msgPageLoadOk"));

    // The user changes the mode: the program hears it, Enter now breaks.
    Eval("var m = document.getElementById('mode'); m.value = '0'; m.dispatchEvent(new Event('change'))");
    // This is the first common call of the test: loading the chat page makes none.
    ASSERT_TRUE(WaitCommon(1));
    EXPECT_EQ(app->common.back(), (Common{"msg", {"sendMode", "0"}}));
    // The last page was opened in mode 1 and is now in mode 0, so plain Enter sends. Shift+Enter
    // breaks the line, which gives "x<br>y".
    QWidget* keys = FocusDraft();
    QTest::keyClicks(keys, "x");
    QTest::keyClick(keys, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(keys, "y");
    QTest::keyClick(keys, Qt::Key_Return);
    ASSERT_TRUE(WaitSent(n + 1));
    EXPECT_EQ(app->sent.back().first, "x<br>y");
    // Nothing but blanks is no message.
    SetDraft("   ");
    ClickSend();
    // One more call through the page after the click, before the counts are compared. Neither it
    // nor the blank draft may add a message or an "app:" notice.
    Call("setH", {});
    EXPECT_EQ(app->sent.size(), n + 1);
    EXPECT_EQ(appCommands.size(), std::size(modes));
}

TEST_F(ChatPageTest, TheChosenMemberReceivesTheNextMessages) {
    ASSERT_TRUE(Open());
    // The first argument is one's own id. The row with uid 1001 further down relies on it to be
    // recognised as one's own.
    Call("dispStudentList", {"1001", "张三\n李四"});
    // Sends a text and returns the receiver recorded with it, where 0 is the whole room and -1
    // means nothing was sent. The return type is spelled out because the two branches have
    // different types, int and long.
    auto sendAndGetReceiver = [&](const std::string& text) -> long {
        const size_t before = app->sent.size();
        SetDraft(text);
        ClickSend();
        EXPECT_TRUE(WaitSent(before + 1)) << text;
        return app->sent.empty() ? -1 : app->sent.back().second;
    };
    Call("choosePeople", {"42", "小明"});
    EXPECT_EQ(Text("document.getElementById('to').textContent"), "发送给：小明");
    EXPECT_EQ(sendAndGetReceiver("hi"), 42);
    // The choice holds after a message has gone out, until it is changed.
    EXPECT_EQ(sendAndGetReceiver("again"), 42);
    Eval("document.getElementById('toAll').click()");
    EXPECT_EQ(Text("document.getElementById('to').textContent"), "发送给：大家");
    EXPECT_EQ(sendAndGetReceiver("all"), 0);

    // The teacher's button, while there is a teacher.
    Call("setTeacher", {"7", "王老师"});
    Eval("document.getElementById('toTeacher').click()");
    EXPECT_EQ(sendAndGetReceiver("t"), 7);
    // An empty id and name mean that there is no teacher. This hides the button and also takes
    // back the receiver 7 chosen with it, so the next message goes to everyone.
    Call("setTeacher", {"", ""});
    EXPECT_TRUE(Eval("document.getElementById('toTeacher').hidden").toBool());
    EXPECT_EQ(sendAndGetReceiver("gone"), 0);

    // Another member's name in a row; never one's own.
    std::list<ChatLine*> rows{Line("10:00:00", 2, 55, "老师", "赵老师", "x"),
                              Line("10:00:01", 1, 1001, "", "我对大家说", "y")};
    Rows(rows);
    // Two rows but one name to click: uid 55 can be chosen, one's own 1001 cannot.
    EXPECT_EQ(Eval("document.querySelectorAll('.pick').length").toInt(), 1);
    Eval("document.querySelector('.pick').click()");
    EXPECT_EQ(sendAndGetReceiver("row"), 55);
    // One message for each sendAndGetReceiver call: hi, again, all, t, gone and row.
    EXPECT_EQ(app->sent.size(), 6u);
}

TEST_F(ChatPageTest, RowsArriveInColumnOrderAndTheDraftStays) {
    ASSERT_TRUE(Open());
    SetDraft("草稿");
    // One row for each case: the system, oneself, a teacher, a private message with a tag, and a
    // kind (200) the page does not know, which falls back to the system style.
    Rows({Line("10:00:00", 0, 0, "", "系统", "课时已开始"),
          Line("10:00:01", 1, 1001, "", "我对大家说", "大家好<br>第二行"),
          Line("10:00:02", 2, 4242, "老师", "王老师", "<b>好</b>"),
          Line("10:00:03", 7, 4242, "老师", "王老师", "悄悄话", "[私聊]"),
          Line("10:00:04", 200, 4242, "", "", "?")});
    // Puts each row on one line: its class, the head columns from left to right, then the
    // message's markup. An empty column has no span, so the last row shows just its time before
    // the message.
    const std::string digest = Text(R"JS(Array.prototype.map.call(document.querySelectorAll('.row'), function (r) {
        var head = Array.prototype.map.call(r.querySelectorAll('.head span'), function (s) { return s.textContent; });
        return [r.className].concat(head, [r.querySelector('.msg').innerHTML]).join('|');
      }).join('\n'))JS");
    EXPECT_EQ(digest,
              "row k-Sys|10:00:00|系统|课时已开始\n"
              "row k-Byself|10:00:01|我对大家说|大家好<br>第二行\n"
              "row k-Worker|10:00:02|老师|王老师|<b>好</b>\n"
              "row k-Private|10:00:03|老师|王老师|[私聊]|悄悄话\n"
              "row k-Sys|10:00:04|?");
    // The user id is never shown.
    EXPECT_EQ(Text("document.body.innerText").find("4242"), std::string::npos);
    EXPECT_EQ(Draft(), "草稿");

    // Past its bound the page keeps the newest lines.
    std::list<ChatLine*> many;
    for (int i = 0; i < 350; ++i) many.push_back(Line("11:00:00", 6, 9, "学员", "n", "m" + std::to_string(i)));
    Rows(many);
    // The 5 rows from above and 350 new ones make 355. The bound of 300 drops the oldest 55, which
    // are those 5 and m0 to m49, so m50 is now the first.
    EXPECT_EQ(Eval("document.querySelectorAll('.row').length").toInt(), 300);
    EXPECT_EQ(Text("document.querySelector('.row .msg').textContent"), "m50");
    EXPECT_EQ(Text("document.querySelector('.row:last-child .msg').textContent"), "m349");
    // ... and shows the newest.
    EXPECT_TRUE(Eval("var l = document.getElementById('msgs'); l.scrollTop + l.clientHeight >= l.scrollHeight - 1")
                    .toBool());
    EXPECT_EQ(Draft(), "草稿");
}

TEST_F(ChatPageTest, MessagePicturesShowAndHostileMarkupRunsNothing) {
    fakeweb::FakeWeb images;
    const int port = images.AddListener();
    ASSERT_GT(port, 0);
    const std::string server = "http://127.0.0.1:" + std::to_string(port);
    // The page may load pictures only from allowed origins, so the local server is added before
    // the page opens. The list is emptied again at the end so that it does not carry over into
    // other tests.
    KRSetAllowedOrigins({server});
    fakeweb::Reply png;
    png.body = Png(8, 6);
    png.contentType = "image/png";
    images.SetPath("/20240101/7/a.png", png);
    ASSERT_TRUE(Open());
    Eval("window.pwned = 0");
    // The first row holds markup that would run script in several ways, the second an ordinary
    // picture from the allowed server.
    Rows({Line("10:00:00", 6, 9, "学员", "n",
               "<img src=\"x\" onerror=\"window.pwned=1\"><script>window.pwned=2</script>"
               "<a href=\"javascript:window.pwned=3\">点我</a><iframe src=\"javascript:parent.pwned=4\"></iframe>"
               "<svg onload=\"window.pwned=5\"></svg><div style=\"position:fixed\" onmouseover=\"pwned=6\">d</div>"),
          Line("10:00:01", 6, 9, "学员", "n", "图：<img src=\"" + server + "/20240101/7/a.png\">")});
    // Index 1, because the first row keeps a bare <img> that counts as number 0. A width of 8
    // shows that the server's picture was fetched and decoded.
    ASSERT_TRUE(krtest::WaitFor(
        [&] { return Eval("document.querySelectorAll('.msg img')[1].naturalWidth").toInt() == 8; }, 10s));
    // What is left of the first row: the img without src and onerror, the link reduced to its
    // text, the div without style and handler. The script, iframe and svg are gone altogether.
    EXPECT_EQ(Text("document.querySelectorAll('.msg')[0].innerHTML"), "<img>点我<div>d</div>");
    // Mouse handlers run only on their event, so it is raised here; a handler left on the div
    // would set `pwned`.
    Eval("document.querySelector('.msg div').dispatchEvent(new MouseEvent('mouseover'))");
    EXPECT_EQ(Eval("window.pwned").toInt(), 0);
    EXPECT_EQ(Eval("document.scripts.length").toInt(), 2);  // the page's own
    KRSetAllowedOrigins({});
    images.Stop();
}

TEST_F(ChatPageTest, ScreenCutPictureGoesIntoTheDraft) {
    // The page lies in html/stage, so "../../temp" in its address is the temp folder of the
    // program folder. The file is written and closed before the page is told about it.
    std::filesystem::create_directories(dir + "/temp");
    {
        const std::string png = Png(6, 4);
        FILE* f = fopen((dir + "/temp/cut_1.png").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(png.data(), 1, png.size(), f);
        fclose(f);
    }
    ASSERT_TRUE(Open());
    QWidget* keys = FocusDraft();
    QTest::keyClicks(keys, "see");
    // insertImg puts the picture at the caret and could overtake keys that are still on their way,
    // so the typed text must have arrived first.
    ASSERT_TRUE(krtest::WaitFor([&] { return Draft() == "see"; }, 10s));
    Call("insertImg", {"../../temp/cut_1.png"});
    EXPECT_EQ(Draft(), "see<img src=\"../../temp/cut_1.png\">");
    // The width 6 comes from the file itself, so the relative path was resolved and the picture
    // loaded.
    ASSERT_TRUE(krtest::WaitFor(
        [&] { return Eval("document.querySelector('#edit img').naturalWidth").toInt() == 6; }, 10s));
    // The caret is after the picture.
    QTest::keyClicks(keys, "!");
    ASSERT_TRUE(krtest::WaitFor([&] { return Draft() == "see<img src=\"../../temp/cut_1.png\">!"; }, 10s))
        << Draft();
    QTest::keyClick(keys, Qt::Key_Return);
    ASSERT_TRUE(WaitSent(1));
    // The picture goes out as markup with its path as it stands, while typed "<" and ">" go out
    // escaped.
    EXPECT_EQ(app->sent.back().first, "see<img src=\"../../temp/cut_1.png\">!");
}

TEST_F(ChatPageTest, WindowButtonsAndBadCalls) {
    ASSERT_TRUE(Open());
    // The argument works like a display style: "none" hides the button, an empty text shows it.
    Call("dispZoom", {"none"});
    EXPECT_TRUE(Eval("document.getElementById('zoom').hidden").toBool());
    Call("dispZoom", {""});
    EXPECT_FALSE(Eval("document.getElementById('zoom').hidden").toBool());
    Eval("document.getElementById('zoom').click()");
    // The button alternates between "1" and "0". The first click sends 1; restoreZoom puts it back
    // without a call of its own, so the second click sends 1 again and the third 0.
    Call("restoreZoom", {});
    Eval("document.getElementById('zoom').click()");
    Eval("document.getElementById('zoom').click()");
    Eval("document.getElementById('cut').click()");
    ASSERT_TRUE(WaitCommon(4));
    const std::vector<Common> want{{"msg", {"zoom", "1"}},
                                   {"msg", {"zoom", "1"}},
                                   {"msg", {"zoom", "0"}},
                                   {"msg", {"screenCutImg"}}};
    EXPECT_EQ(app->common, want);

    // Sets the own id to 1001, which is what makes the choosePeople call with 1001 below a refused
    // one.
    Call("dispStudentList", {"1001", ""});
    SetDraft("draft");
    // Gathers what these calls could change: receiver, teacher button, zoom button and its label,
    // number of rows, and the draft.
    auto state = [&] {
        return Text("[document.getElementById('to').textContent, document.getElementById('toTeacher').hidden,"
                    " document.getElementById('zoom').hidden, document.getElementById('zoom').textContent,"
                    " document.querySelectorAll('.row').length, document.getElementById('edit').innerHTML].join('|')");
    };
    const std::string before = state();
    // Next to wrong counts and non-numbers there are near misses: a teacher's name without an id,
    // though both empty is accepted, and picture paths that climb out of temp, name a web address
    // or hold a quote.
    ExpectRefused({
        {"dispZoom", {"block"}},
        {"restoreZoom", {"x"}},
        {"setH", {"1"}},
        {"choosePeople", {"x", "y"}},
        {"choosePeople", {"5"}},
        {"choosePeople", {"1001", "自己"}},
        {"setTeacher", {"7"}},
        {"setTeacher", {"", "王"}},
        {"dispStudentList", {"a", "b"}},
        {"insertImg", {"../../temp/../secret.png"}},
        {"insertImg", {"http://127.0.0.1/x.png"}},
        {"insertImg", {"../../temp/a\".png"}},
        {"dispMsgVBArray", {"not rows"}},
    });
    EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace stagepage
