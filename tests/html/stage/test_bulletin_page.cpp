// The bulletin: its buttons, the shared-file transfers step by step, and
// the bulletin and shared-document texts shown as text.

#include <string>
#include <vector>

#include "StagePageTest.h"

namespace stagepage {
namespace {

using namespace std::chrono_literals;

// "bs" getPara: course, lesson, own id, teacher flag, web address.
const char kTeacherPara[] = "12,34,1001,1,http://127.0.0.1/pc";
// The same course and lesson with teacher flag 0 and another own id, so a test can open the page
// as a student.
const char kStudentPara[] = "12,34,2002,0,http://127.0.0.1/pc";

// Every test opens the page through Open, drives it with the calls the program makes, and reads
// the result back from the document or from the calls recorded in `app`.
class BulletinPageTest : public StagePageTest {
protected:
    // The answer has to be in place before Load, because the page asks getPara while it loads.
    // Each Open therefore adds one {"bs", {"getPara"}} to app->common, and the tests count on it.
    bool Open(const std::string& para) {
        app->answers["bs/getPara"] = para;
        return Load("Bulletin.html", 300, 228);
    }
    std::string Text(const std::string& js) { return Eval(js).toString().toStdString(); }
    // A transfer row: "name|state|meter width|cancel shown".
    std::string Transfer(const std::string& key) {
        // The key is "u" or "d" (upload or download) and the transfer's number. A missing row
        // gives "none" instead of a script error, so a test can also check that a row is gone.
        return Text("(function (li) { if (!li) return 'none'; return [li.querySelector('.name').textContent,"
                    " li.querySelector('.state').textContent, li.querySelector('.meter i').style.width,"
                    " li.querySelector('button') ? 'cancel' : '-'].join('|'); })"
                    "(document.querySelector('#transfers li[data-key=\"" +
                    key + "\"]'))");
    }
};

TEST_F(BulletinPageTest, ButtonsAndTheTeachersEdit) {
    ASSERT_TRUE(Open(kStudentPara));
    EXPECT_TRUE(Eval("document.getElementById('edit').hidden").toBool());
    ASSERT_TRUE(Open(kTeacherPara));
    // Waiting for each click's call before the next click keeps the recorded order fixed for the
    // comparison below.
    for (const char* id : {"edit", "upload"}) {
        const size_t before = app->common.size();
        Click(id);
        ASSERT_TRUE(WaitCommon(before + 1)) << id;
    }
    // Two getPara calls come first, one for each Open: the application object outlives the page.
    const std::vector<Common> want{{"bs", {"getPara"}},
                                   {"bs", {"getPara"}},
                                   {"bs", {"editBulletin"}},
                                   {"bs", {"uploadShare"}}};
    EXPECT_EQ(app->common, want);
}

TEST_F(BulletinPageTest, TransfersShowTheirStepsAndCanBeCancelled) {
    ASSERT_TRUE(Open(kTeacherPara));
    // The steps run on one page, each on the rows the earlier ones left. addUpload splits at the
    // first colon, so "3:课件:第一章.ppt" is number 3 and the name keeps its own colon. ftpTransfer
    // takes number, bytes per second, percent and direction (1 is upload): 204800 / 1024 shows as
    // 200KB/s, 2097152 / 1048576 as 2.0MB/s. A download that was never named gets its number as
    // its name.
    const struct {
        const char* fn;
        std::vector<std::string> args;
        const char* key;
        const char* want;
    } steps[] = {
        {"addUpload", {"3:课件:第一章.ppt"}, "u3", "课件:第一章.ppt|等待上传|0%|cancel"},
        {"ftpInit", {"3", "1"}, "u3", "课件:第一章.ppt|开始上传|0%|cancel"},
        {"ftpTransfer", {"3", "204800", "45", "1"}, "u3", "课件:第一章.ppt|45%  200KB/s|45%|cancel"},
        {"ftpFinished", {"3", "1", "1"}, "u3", "课件:第一章.ppt|上传完成|100%|-"},
        // A download with the same number is another row.
        {"ftpInit", {"3", "0"}, "d3", "下载 3|开始下载|0%|cancel"},
        {"ftpTransfer", {"3", "2097152", "10", "0"}, "d3", "下载 3|10%  2.0MB/s|10%|cancel"},
        {"ftpFinished", {"3", "0", "0"}, "d3", "下载 3|下载失败|100%|-"},
        {"ftpFinished", {"3", "1", "1"}, "u3", "课件:第一章.ppt|上传完成|100%|-"},
    };
    for (const auto& s : steps) {
        Call(s.fn, s.args);
        EXPECT_EQ(Transfer(s.key), s.want) << s.fn << " " << s.args[0];
    }
    // Still one row for each direction: finishing u3 a second time added none.
    EXPECT_EQ(Eval("document.querySelectorAll('#transfers li').length").toInt(), 2);

    // Cancelling asks the program; only its "1" ends the row.
    Call("ftpInit", {"77", "0"});
    Call("addUpload", {"4:a.doc"});
    // The answer is looked up when the page asks, so changing it here decides what the next cancel
    // click gets.
    app->answers["bs/cancel"] = "0";
    Eval("document.querySelector('#transfers li[data-key=\"u4\"] button').click()");
    EXPECT_EQ(Transfer("u4"), "a.doc|等待上传|0%|cancel");
    app->answers["bs/cancel"] = "1";
    Eval("document.querySelector('#transfers li[data-key=\"d77\"] button').click()");
    EXPECT_EQ(Transfer("d77"), "下载 77|已取消|100%|-");
    // Three calls: the getPara of the load and the two cancels.
    ASSERT_TRUE(WaitCommon(3));
    // The upload that is still waiting is cancelled by its key "u4", the started download by its
    // bare number "77".
    EXPECT_EQ(app->common[1], (Common{"bs", {"cancel", "u4"}}));
    EXPECT_EQ(app->common[2], (Common{"bs", {"cancel", "77"}}));

    // Past its bound the list drops finished rows first.
    for (int i = 100; i < 119; ++i) Call("addUpload", {std::to_string(i) + ":f"});
    // Four rows stood before the loop (u3, d3, d77, u4) and 19 were added, which makes 23. Three
    // must go to reach 20, and exactly three had ended: u3, d3 and d77. So u4, older than the 19
    // but still waiting, stays.
    EXPECT_EQ(Eval("document.querySelectorAll('#transfers li').length").toInt(), 20);
    EXPECT_EQ(Transfer("u4"), "a.doc|等待上传|0%|cancel");
    EXPECT_EQ(Transfer("u3"), "none");
}

TEST_F(BulletinPageTest, TextsOfOthersShowAsTextAndRunNothing) {
    ASSERT_TRUE(Open(kStudentPara));
    Eval("window.pwned = 0");
    // Line ends of either kind become one "\n" and the empty line between them is dropped.
    Call("modiBulletin", {"今天第三章\r\n\r\n作业：练习 2"});
    EXPECT_EQ(Text("document.getElementById('bulletin').textContent"), "今天第三章\n作业：练习 2");
    Call("modiShareDoc", {"12|讲义.pdf\n13|习题.doc"});
    EXPECT_EQ(Eval("document.querySelectorAll('#docs li').length").toInt(), 2);
    const char* const hostile[] = {
        "<script>window.pwned = 1</script>",
        "<img src=x onerror=\"window.pwned = 2\">",
        "javascript:window.pwned = 3",
    };
    int n = 0;
    for (const char* h : hostile) {
        Call("modiBulletin", {h});
        EXPECT_EQ(Text("document.getElementById('bulletin').textContent"), h);
        Call("modiShareDoc", {h});
        EXPECT_EQ(Text("document.querySelector('#docs li:last-child').lastChild.textContent"), h);
        // The third text holds a colon itself; only the one after the number separates, so the
        // whole text must come back as the name.
        Call("addUpload", {std::to_string(++n) + ":" + h});
        EXPECT_EQ(Text("document.querySelector('#transfers li:last-child .name').textContent"), h);
    }
    // Counting elements finds parsed markup even when its handler has not fired yet, or when an
    // inserted script would not run. The two scripts are there without any of these texts.
    EXPECT_EQ(Eval("document.querySelectorAll('img, iframe').length").toInt(), 0);
    EXPECT_EQ(Eval("document.scripts.length").toInt(), 2);
    EXPECT_EQ(Eval("window.pwned").toInt(), 0);
}

TEST_F(BulletinPageTest, BadCallsLeaveThePageAndWriteOneLogLine) {
    ASSERT_TRUE(Open(kTeacherPara));
    Call("modiBulletin", {"公告"});
    Call("ftpInit", {"5", "1"});
    // A bulletin and a running transfer 5 are on the page first, so a refused call that names
    // transfer 5 would have something to change.
    const std::string before = Text("document.body.innerHTML");
    ExpectRefused({
        {"modiBulletin", {}},
        {"modiShareDoc", {"a", "b"}},
        {"addUpload", {"x.doc"}},
        {"addUpload", {":x.doc"}},
        {"ftpInit", {"5"}},
        {"ftpInit", {"5", "up"}},
        {"ftpTransfer", {"5", "fast", "10", "1"}},
        {"ftpTransfer", {"5", "100", "10"}},
        {"ftpFinished", {"5", "1", "yes"}},
        {"ftpFinished", {"u5", "1", "1"}},
    });
    EXPECT_EQ(Text("document.body.innerHTML"), before);
}

}  // namespace
}  // namespace stagepage
