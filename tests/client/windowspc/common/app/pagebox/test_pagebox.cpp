// The box that stands in for the HTML box inside a page's call: its
// buttons and letters by type, the default button, the caption's
// "@seconds" closing it with its close answer, and markup shown as text
// where the caller escaped it.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>

#include "KRTestGui.h"
#include "KrWinApp.h"

namespace {

struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;
    std::string defaultButton;
};

// Runs the box; `act` sees it once it is up and may click a button.
int RunBox(const std::string& text, const std::string& caption, unsigned type, int secondMs, Seen* seen,
        const std::function<void(QMessageBox*)>& act) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !seen->title.empty()) return;
        seen->title = box->windowTitle().toStdString();
        seen->text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text().toStdString();
        for (QAbstractButton* b : box->buttons()) seen->buttons.push_back(b->text().toStdString());
        if (box->defaultButton()) seen->defaultButton = box->defaultButton()->text().toStdString();
        if (act) act(box);
    });
    poll.start(10);
    return KRShowPageStandInBox(text, caption, type, nullptr, false, secondMs);
}

QAbstractButton* ButtonOf(QMessageBox* box, const char* text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == QString::fromUtf8(text)) return b;
    return nullptr;
}

TEST(PageStandInBox, ButtonsAnswersAndSelfClosing) {
    krtest::GuiApp();
    const struct {
        unsigned type;
        const char* click;  // null: let it expire
        int answer;
        std::vector<std::string> buttons;
        const char* def;
    } cases[] = {
        {KR_MB_YESNO, "是(&Y)", KR_IDYES, {"是(&Y)", "否(&N)"}, "是(&Y)"},
        {KR_MB_YESNO | 0x100, "否(&N)", KR_IDNO, {"是(&Y)", "否(&N)"}, "否(&N)"},
        {KR_MB_YESNOCANCEL, "取消", KR_IDCANCEL, {"是(&Y)", "否(&N)", "取消"}, "是(&Y)"},
        {KR_MB_OK, "确定", KR_IDOK, {"确定"}, "确定"},
        // Closing by time: cancel, else no, else the only button.
        {KR_MB_YESNOCANCEL, nullptr, KR_IDCANCEL, {"是(&Y)", "否(&N)", "取消"}, "是(&Y)"},
        {KR_MB_YESNO, nullptr, KR_IDNO, {"是(&Y)", "否(&N)"}, "是(&Y)"},
        {KR_MB_OK, nullptr, KR_IDOK, {"确定"}, "确定"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.click ? c.click : " expiry"));
        Seen seen;
        const auto start = std::chrono::steady_clock::now();
        const int answer = RunBox("问题", c.click ? "确认" : "确认@2", c.type, 100, &seen, [&](QMessageBox* box) {
            if (c.click) ButtonOf(box, c.click)->click();
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(seen.title, "确认");
        // The order on screen is the platform's.
        auto want = c.buttons;
        std::sort(want.begin(), want.end());
        std::sort(seen.buttons.begin(), seen.buttons.end());
        EXPECT_EQ(seen.buttons, want);
        EXPECT_EQ(seen.defaultButton, c.def);
        if (!c.click) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "it waited its seconds";
        }
    }
}

TEST(PageStandInBox, MarkupIsRichTextAndEscapedNamesStayText) {
    krtest::GuiApp();
    Seen seen;
    RunBox("确定要删除共享文档吗？<br>&lt;b&gt;名&lt;/b&gt;", "", KR_MB_YESNO, 100, &seen,
        [](QMessageBox* box) { ButtonOf(box, "否(&N)")->click(); });
    EXPECT_EQ(seen.title, "信息提示");
    // What the user reads: the break taken, the name's markup as text.
    QTextDocument doc;
    doc.setHtml(QString::fromStdString(seen.text));
    EXPECT_EQ(doc.toPlainText().toStdString(), "确定要删除共享文档吗？\n<b>名</b>");
    int seconds = -1;
    EXPECT_EQ(KRSplitBoxCaption("提示@10", &seconds), "提示");
    EXPECT_EQ(seconds, 10);
    EXPECT_EQ(KRSplitBoxCaption("a@b", &seconds), "a@b");
    EXPECT_EQ(seconds, 0);
    EXPECT_EQ(KRSplitBoxCaption("x@", &seconds), "x@");
}

}  // namespace
