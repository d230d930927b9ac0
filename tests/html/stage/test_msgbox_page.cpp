// The program's message box page: named buttons, the close mark and the
// box that closes by itself.

#include <cstdlib>
#include <string>

#include "KRTestGui.h"
#include "StagePageTest.h"

namespace stagepage {
namespace {

using namespace std::chrono_literals;

class MsgBoxPageTest : public StagePageTest {
protected:
    bool Open() { return Load("tools/Confirm/MsgBox.html", 378, 200); }
    std::string Text(const std::string& js) { return Eval(js).toString().toStdString(); }
    std::string Buttons() {
        return Text("Array.prototype.map.call(document.querySelectorAll('#buttons button'),"
                    " function (b) { return b.getAttribute('data-id') + ':' + b.textContent; }).join(' ')");
    }
    bool Answered(const std::string& command) {
        return krtest::WaitFor([&] { return !appCommands.empty() && appCommands.back() == command; }, 10s);
    }
};

// The teacher's leaving question: two named buttons answering 6 and 7 under
// the caption without its marks, a countdown, and the close mark answering
// cancel as the type's own box would (not the second button's "leave").
TEST_F(MsgBoxPageTest, NamedButtonsAnswerTheTypesNumbers) {
    const std::string box = "当前正在上课，您想怎样退出呢？||退出上课@10@课上完了;临时退出||515";
    const struct {
        const char* click;  // a button's number, or "close"
        const char* answer;
    } cases[] = {{"7", "MsgBox7"}, {"6", "MsgBox6"}, {"close", "MsgBox2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.click);
        ASSERT_TRUE(Open());
        const Result r = Call("dispInfo", {box});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value.toInt(), 6);  // the first: Enter asks on with the end-lesson page
        EXPECT_EQ(Buttons(), "6:课上完了 7:临时退出");
        EXPECT_EQ(Text("document.getElementById('caption').textContent"), "退出上课");
        // Counting down from ten; a slow machine may already have ticked.
        const std::string left = Text("document.getElementById('left').textContent");
        const int n = std::atoi(left.c_str());
        EXPECT_TRUE(n >= 1 && n <= 10 && left == std::to_string(n) + "秒") << left;
        appCommands.clear();
        if (std::string(c.click) == "close")
            Eval("document.getElementById('close').click()");
        else
            Eval(std::string("document.querySelector('#buttons button[data-id=\"") + c.click + "\"]').click()");
        EXPECT_TRUE(Answered(c.answer)) << (appCommands.empty() ? "" : appCommands.back());
    }
}

// A timed box nobody answers closes with 32000; a caption with "@" that is
// no time mark is shown as it is.
TEST_F(MsgBoxPageTest, TimedBoxClosesByItself) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Call("dispInfo", {"课时录像自动上传完成。||上传完成@1||0"}).ok);
    EXPECT_EQ(Buttons(), "1:确定");
    EXPECT_TRUE(Answered("MsgBox32000"));

    ASSERT_TRUE(Open());
    appCommands.clear();
    ASSERT_TRUE(Call("dispInfo", {"a||mail@host||4"}).ok);
    EXPECT_EQ(Text("document.getElementById('caption').textContent"), "mail@host");
    EXPECT_EQ(Buttons(), "6:是 7:否");
    EXPECT_EQ(Text("document.getElementById('left').textContent"), "");
}

}  // namespace
}  // namespace stagepage
