// The member list: the teacher's lesson controls and what they send, the
// program's calls, and the web service's texts shown as text.

#include <string>
#include <vector>

#include "StagePageTest.h"

namespace stagepage {
namespace {

using namespace std::chrono_literals;

// "tc" getPara: course, lesson, own id, teacher flag, room status,
// question/remote state, allow-ask, on demand, student area height, psw,
// web address, 1.
const char kTeacherPara[] = "12,34,1001,1,2,0,1,0,200,abcd,http://127.0.0.1/pc,1";

// The texts other users control, with everything that could run.
const char* const kHostile[] = {
    "<script>window.pwned = 1</script>",
    "<img src=x onerror=\"window.pwned = 2\">",
    "javascript:window.pwned = 3",
};

// The tests play the program's side: they answer getPara, call the page's functions, and compare
// the lists and labels or the recorded commands.
class MemberListPageTest : public StagePageTest {
protected:
    // Replaces the answer before the load that asks for it, so one test can open the page several
    // times with different answers.
    bool Open(const std::string& para) {
        app->answers["tc/getPara"] = para;
        return Load("MemberList.html", 280, 470);
    }
    std::string Text(const std::string& js) { return Eval(js).toString().toStdString(); }
};

TEST_F(MemberListPageTest, TheTeachersControlsSendTheirCommands) {
    ASSERT_TRUE(Open(kTeacherPara));
    // These values follow from kTeacherPara: teacher flag 1 shows the controls, room status 2
    // reads as in class and turns the button into "end class", allow-ask 1 ticks the box, and the
    // height 200 becomes 200px.
    EXPECT_FALSE(Eval("document.getElementById('teacher').hidden").toBool());
    EXPECT_EQ(Text("document.getElementById('room').textContent"), "上课中");
    EXPECT_EQ(Text("document.getElementById('begin').textContent"), "下课");
    EXPECT_TRUE(Eval("document.getElementById('allowAsk').checked").toBool());
    EXPECT_EQ(Text("document.getElementById('studentArea').style.height"), "200px");
    EXPECT_TRUE(Eval("document.getElementById('answerStop').hidden").toBool());

    // Begins an answer with student 55, because the stop button is hidden until then and could not
    // be clicked as the last one in the loop.
    Call("startAnswerOrTalk", {"3", "55", "1"});
    // allowAskBox is clicked twice: the box starts ticked, so the first click sends "0" and the
    // second "1".
    for (const char* id : {"begin", "share", "rmt", "more", "allowAskBox", "allowAskBox", "answerStop"}) {
        const size_t before = app->common.size();
        Click(id);
        ASSERT_TRUE(WaitCommon(before + 1)) << id;
    }
    // The load's getPara, then one command for each click in order. Stopping the answer sends back
    // the 3 and 55 it was started with.
    const std::vector<Common> want{
        {"tc", {"getPara"}},        {"tc", {"beginBtn"}},     {"tc", {"shareWin"}},
        {"tc", {"rmtCtrl"}},        {"tc", {"more"}},         {"tc", {"allowAsk", "0"}},
        {"tc", {"allowAsk", "1"}},  {"tc", {"answer", "0", "3", "55"}},
    };
    EXPECT_EQ(app->common, want);
    // The answer is over: its button goes.
    EXPECT_TRUE(Eval("document.getElementById('answerStop').hidden").toBool());
}

TEST_F(MemberListPageTest, TheProgramsAnswerSaysWhoSeesTheControls) {
    // Room status, the fifth value, decides both texts: 1 is before class, 5 after it, 3 in class
    // like the 2 of kTeacherPara. An empty answer leaves the status unknown and the controls
    // hidden, as for a student.
    const struct {
        const char* para;
        bool teacher;
        const char* room;
        const char* begin;
    } cases[] = {
        {"12,34,1001,1,1,0,0,0,0,p,http://x/y,1", true, "未上课", "上课"},
        {"12,34,1001,1,5,1,0,0,0,p,http://x/y,1", true, "已下课", "重新上课"},
        {"12,34,2002,0,3,0,1,0,0,p,http://x/y,1", false, "上课中", "下课"},
        {"", false, "未知", "上课"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Open(c.para)) << c.para;
        EXPECT_EQ(Eval("document.getElementById('teacher').hidden").toBool(), !c.teacher) << c.para;
        EXPECT_EQ(Text("document.getElementById('room').textContent"), c.room) << c.para;
        // The button's text is compared for a student as well: it is set even while the controls
        // around it are hidden.
        EXPECT_EQ(Text("document.getElementById('begin').textContent"), c.begin) << c.para;
    }
    // Question/remote state 1 of the second answer: a student's desktop is shown.
    ASSERT_TRUE(Open(cases[1].para));
    EXPECT_EQ(Text("document.getElementById('rmt').textContent"), "结束展示");
}

TEST_F(MemberListPageTest, TheProgramsCallsChangeThePage) {
    ASSERT_TRUE(Open(kTeacherPara));
    // The order matters, as each step sees what the earlier ones left. dispStudentList replaces
    // the list and skips empty lines, so "(1)" follows three names. studentAsk adds an entry for
    // each line. answerQ appears twice and leaves two entries, because ignoreAskAll had emptied
    // the list before. Media records go by the number before "|": a second 12 replaces the first
    // in its place, 13 is added behind it.
    const struct {
        const char* fn;
        std::vector<std::string> args;
        const char* what;  // script of what to look at
        const char* want;
    } steps[] = {
        {"modiStatus", {"1"}, "room", "未上课"},
        {"modiStatus", {"6"}, "begin", "重新上课"},
        {"modiStatus", {"255"}, "room", "未知"},
        {"setStudentAreaHeight", {"150"}, "document.getElementById('studentArea').style.height", "150px"},
        {"dispStudentList", {"张三 1\n李四 2\r\n\n王五"}, "students", "张三 1|李四 2|王五"},
        {"dispStudentList", {"赵六"}, "count", "(1)"},
        {"selectStudent", {"7,8"}, "selected", "选中：7,8"},
        {"selectStudent", {""}, "document.getElementById('selected').hidden", "true"},
        {"studentAsk", {"第二题\n怎么做？"}, "document.querySelectorAll('#asks li').length", "2"},
        {"ignoreAskAll", {}, "asks", ""},
        {"startAnswerOrTalk", {"3", "55", "1"}, "answerInfo", "正在与学员 ID 55 连线"},
        {"modiRmtCtrlStatus", {"1"}, "rmtInfo", "正在展示学员桌面"},
        {"modiRmtCtrlStatus", {"2"}, "document.getElementById('rmt').disabled", "true"},
        {"modiRmtCtrlStatus", {"0"}, "rmt", "学员桌面"},
        {"answerQ", {"900", "3"}, "document.getElementById('answerStop').hidden", "true"},
        {"answerQ", {"900", "3"}, "asks", "提问记录 900 已结束|提问记录 900 已结束"},
        {"startAnswerOrTalk", {"3", "56", "0"}, "answerInfo", "与学员 ID 56 连线失败"},
        {"updateMediaRecord", {"12|a.mp3"}, "media", "12|a.mp3"},
        {"updateMediaRecord", {"13|b.flv"}, "media", "12|a.mp3|13|b.flv"},
        {"updateMediaRecord", {"12|a2.mp3"}, "media", "12|a2.mp3|13|b.flv"},
        {"setPlayingFid", {"13"}, "document.querySelector('#media li.playing').textContent", "13|b.flv"},
        {"setPlayingFid", {"13"}, "playing", "正在播放课件 13"},
        {"removeMedia", {"12"}, "media", "13|b.flv"},
        {"playEnd", {}, "document.querySelectorAll('#media li.playing').length", "0"},
        {"playEnd", {}, "document.getElementById('playing').hidden", "true"},
        // A record that comes after the id was named playing is marked.
        {"setPlayingFid", {"14"}, "document.querySelectorAll('#media li.playing').length", "0"},
        {"updateMediaRecord", {"14|c.wmv"}, "document.querySelector('#media li.playing').textContent", "14|c.wmv"},
    };
    for (const auto& s : steps) {
        Call(s.fn, s.args);
        // A `what` with a bracket is a script and is run as it is; without one it is an element's
        // id. For a list each entry's last child is read, which holds its text.
        const std::string what = s.what;
        // An element's id: its entries joined, or its text.
        const std::string js =
            what.find('(') == std::string::npos
                ? "(function (e) { return e.tagName === 'UL' ? Array.prototype.map.call(e.children, function (l) {"
                  " return l.lastChild.textContent; }).join('|') : e.textContent; })(document.getElementById('" +
                      what + "'))"
                : "String(" + what + ")";
        // String() turns booleans and numbers into text, so every step can be compared with a
        // plain "true" or "2".
        EXPECT_EQ(Text(js), s.want) << s.fn << " " << (s.args.empty() ? "" : s.args[0]);
    }
    // The question's balloon: the program shows what the page answers.
    const Result r = Call("studentAsk", {"为什么？"});
    EXPECT_EQ(r.value.toStringList(), (QStringList{"学员提问", "为什么？"}));
}

TEST_F(MemberListPageTest, HostileTextsShowAsTextAndRunNothing) {
    ASSERT_TRUE(Open(kTeacherPara));
    Eval("window.pwned = 0");
    // Student names and the selection are replaced by each call, while questions and media records
    // pile up. That is why the names are compared at once and the rest after the loop.
    for (const char* h : kHostile) {
        Call("dispStudentList", {h});
        EXPECT_EQ(Text("document.getElementById('students').textContent"), h);
        Call("studentAsk", {h});
        Call("updateMediaRecord", {h});
        Call("selectStudent", {h});
    }
    // innerText holds what is really displayed, so each text must be visible to the user and not
    // merely present in the document.
    const std::string shown = Text("document.getElementById('lists').innerText");
    for (const char* h : kHostile) EXPECT_NE(shown.find(h), std::string::npos) << h;
    // The lists are built from h3, div, ul, li and span alone. Any other element below them would
    // mean that one of the texts had been parsed as markup.
    EXPECT_EQ(Eval("document.querySelectorAll('#lists *:not(h3):not(div):not(ul):not(li):not(span)').length").toInt(),
              0);
    EXPECT_EQ(Eval("window.pwned").toInt(), 0);
}

TEST_F(MemberListPageTest, BadCallsLeaveThePageAndWriteOneLogLine) {
    ASSERT_TRUE(Open(kTeacherPara));
    Call("dispStudentList", {"张三"});
    // Taken after a student is listed, so that a refused dispStudentList that still cleared the
    // list would show up as a difference.
    const std::string before = Text("document.body.innerHTML");
    // Some of these come close to valid calls: modiStatus accepts the unknown number 255 but not
    // words, modiRmtCtrlStatus knows 0, 1 and 2 but not 5, the last argument of startAnswerOrTalk
    // may be 0 or 1 but not 2, and "12a" only begins like a number.
    ExpectRefused({
        {"modiStatus", {}},
        {"modiStatus", {"2", "3"}},
        {"modiStatus", {"in class"}},
        {"setStudentAreaHeight", {"-5"}},
        {"dispStudentList", {}},
        {"ignoreAskAll", {"1"}},
        {"playEnd", {"x"}},
        {"modiRmtCtrlStatus", {"5"}},
        {"startAnswerOrTalk", {"3", "55"}},
        {"startAnswerOrTalk", {"3", "55", "2"}},
        {"setPlayingFid", {"12a"}},
        {"removeMedia", {""}},
        {"answerQ", {"900"}},
        {"studentAsk", {"a", "b"}},
    });
    // The whole body is compared, so a call that changed part of the page before it was refused
    // would fail here too.
    EXPECT_EQ(Text("document.body.innerHTML"), before);
}

}  // namespace
}  // namespace stagepage
