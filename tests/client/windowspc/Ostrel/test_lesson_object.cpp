// The lesson object against the fake web service: the query of every action
// at the fake's request log, the log-in, the lesson read, the queued results,
// seats and members, and the values derived from the lesson.
#include <QTimer>
#include <cstring>
#include <ctime>
#include <thread>

#include "InfoBaseKit.h"
#include "KRCommon.h"
#include "KRPlatform.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "WebTestKit.h"

namespace {

// One recorded call of a server hook. What a and b hold depends on what: "type" and "switch" carry
// two ids or an id and a kind, "exit" uses a alone, "status" stores the number of uids asked for
// in a, and "custom" stores the message type and its first parameter.
struct ServerCall {
    std::string what;
    uint32_t a = 0, b = 0;
    std::string text;
};

// The object under test with its message box and its calls to the room server replaced by
// recorders. The web requests stay real and go to the fake service, so a test can compare what was
// asked, what was shown and what was sent to the room.
class TestLesson : public CVentrelInfoEducation {
public:
    // Returns at once instead of waiting for a user, so a failing read can be tested without a
    // dialog blocking the run.
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 1;
    }
    std::vector<ShownBox> boxes;
    std::vector<ServerCall> calls;
    // While this is empty the status query fails. Otherwise it is handed back whole, whatever the
    // number of uids asked for, so a test has to script as many bytes as it has members to ask
    // about.
    std::vector<uint8_t> scriptedStatus;
    // Hands out the protected count by reference. It has to be changed before CreateVentrelSeats,
    // which lays the seats out from it.
    uint8_t& StudentSeatCount() { return m_byStudentSeatCount; }

protected:
    void ServerSetUserType(uint32_t uid, uint8_t type, uint8_t) override { calls.push_back({"type", uid, type, {}}); }
    void ServerGuestsExitField(uint32_t uid) override { calls.push_back({"exit", uid, 0, {}}); }
    void ServerSwitchMemberPosi(uint32_t a, uint32_t b) override { calls.push_back({"switch", a, b, {}}); }
    // The call is recorded before the outcome is chosen, so a refused query shows up in calls as
    // well.
    bool ServerGetMembersControlStatus(const std::vector<uint32_t>& uids, std::vector<uint8_t>* status) override {
        calls.push_back({"status", static_cast<uint32_t>(uids.size()), 0, {}});
        if (scriptedStatus.empty()) return false;
        *status = scriptedStatus;
        return true;
    }
    void ServerSendCustomMessage(uint16_t type, uint32_t param1, const std::string& text) override {
        calls.push_back({"custom", type, param1, text});
    }
};

// A printf format, not finished JSON: the three %ld take "st", "et" and "now" in that order. "tp"
// is 5 and "cp" is 3 on purpose unequal, so a test can tell which of them became the course type.
const char* const kTeacherLesson =
    R"({"error":0,"id":"88","coursesId":"7","tid":"1001","state":"0","title":"第一课","st":"%ld","et":"%ld",)"
    R"("minute":"45","rst":"0","ret":"0","now":"%ld","cp":"3",)"
    R"("courses":{"tp":"5","name":"数学","orgName":"学校","orgId":"12"},)"
    R"("teacher":{"id":"1001","username":"王老师","sex":"1"}})";

// Wires a lesson object to the fake web service, a login record and a window that records the
// posted messages. The object gets raw pointers to reader and record, so both have to outlive it.
class LessonTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this check the
        // set-up would go on with a half-built base.
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        cache = dir + "/data";
        mkdir(cache.c_str(), 0700);
        setenv("TAVREN_DATA_ROOT", cache.c_str(), 1);
        // The current profile is read, changed and put back whole, so the timings not named here
        // keep their values.
        KRTimingProfile t = KRGetTiming();
        t.infoDownloadTakeMs = 50;
        t.infoWebTakeMs = 20;
        KRSetTiming(t);
        // Results of queued requests and notices are posted to this global handle. The tests read
        // them back from the recording window.
        g_hMainWnd = mainWnd.GetSafeHwnd();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<TestLesson>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
    }
    // The order matters. The lesson object goes first because it uses reader and record, then
    // messages already queued are delivered, and then their texts are freed. The global handle is
    // cleared last, once nothing is left to deliver.
    void TearDown() override {
        info.reset();
        krtest::ProcessQueued();
        ClearSeen();
        g_hMainWnd = 0;
        unsetenv("TAVREN_DATA_ROOT");
        WebTest::TearDown();
    }
    // The stage frees the texts of media-record notices; here the test does.
    void ClearSeen() {
        // Each text is freed once, because the list is emptied straight afterwards. Clearing
        // mainWnd.seen directly would lose the heap texts, so tests call this method instead.
        for (const auto& m : mainWnd.Of(WM_UPDATE_MEDIA_RECORD)) krgui::FreeHeapText(m.lParam);
        mainWnd.seen.clear();
    }
    // Gives the target of the newest request, or an empty string when there was none. That suits
    // calls which wait for their reply; for queued ones the request may not have been sent yet.
    std::string LastTarget() const {
        const auto r = web.Requests();
        return r.empty() ? std::string() : r.back().target;
    }
    // Fills the login record directly, without a request. Type 0 leaves the role open, so that a
    // lesson read has to work it out from the teacher's id.
    void LogInAs(uint32_t uid, uint8_t type) {
        record.sceneGuest.unUid = uid;
        record.sceneGuest.bLogined = 1;
        record.SetPswDigest("e14fcd72fc01736928c70c08a0328de5");
        // The space and the ampersand are there to be encoded when the name goes into a query.
        record.SetNickName("张 三&");
        record.byLevel = 3;
        info->SetLoginUserType(type);
    }
    // Scripts a lesson whose server clock runs 100 seconds ahead of the local one. Start and end
    // are counted from the server's time, so with the default the lesson begins 700 local seconds
    // from now by the raw stamp, but 600 seconds once the offset is applied.
    void TeacherLesson(long stOffset = 600) {
        char body[1024];
        const long now = time(nullptr) + 100;
        snprintf(body, sizeof body, kTeacherLesson, now + stOffset, now + 3600, now);
        web.SetAction("getLessonInfo", fakeweb::Reply::Json(body));
    }

    std::string cache;
    RecordingWnd mainWnd;
    MemberRecord record;
    std::unique_ptr<CHttpJsonReader> reader;
    // Declared after reader and record, so it is also destroyed before them if TearDown did not
    // get to release it.
    std::unique_ptr<TestLesson> info;
};

// Compares whole request targets as text, so the order of the parameters and the form of the
// encoding are part of what is checked. The login is a teacher's because the lesson state is not
// sent for a student.
TEST_F(LessonTest, EveryActionSendsItsQuery) {
    LogInAs(1001, 1);
    info->SetCourseId(7);
    info->SetLessonId(88);
    // A bare success is enough here: the return values are ignored and the query alone counts.
    for (const char* a : {"lessonState", "getServerConfig", "checkPopedom", "checkLessonVideoPopedom",
                          "checkVideoPopedom", "getLessonEduPath", "getUserInfo", "getSound", "studentList",
                          "shareDoc", "lessonManager"})
        web.SetAction(a, fakeweb::Reply::Json(R"({"error":0})"));
    const std::string d = "e14fcd72fc01736928c70c08a0328de5";
    const std::string api = "/pc/index.php?a=";
    // Where a call takes a lesson id, the row passes 90 or 91 while the object holds 88. The
    // expected text therefore shows whether the argument or the stored id was sent.
    struct Case {
        std::function<void()> run;
        std::string want;
    } cases[] = {
        {[&] { info->UpdateLessonStateToWeb(2); }, api + "lessonState&state=2&lid=88&tid=1001&cid=7&psw=" + d},
        {[&] { info->ReadVentrelServerInfoFromWeb(); }, api + "getServerConfig&coursesId=7&refresh=1"},
        {[&] { info->CheckPopedom(); }, api + "checkPopedom&cid=7&lid=88&uid=1001"},
        {[&] { info->CheckLessonVideoPopedom(90); }, api + "checkLessonVideoPopedom&lid=90&uid=1001"},
        {[&] { info->CheckVideoPopedom(7, 90, 5); }, api + "checkVideoPopedom&vKey=5&cid=7&lid=90&uid=1001"},
        {[&] { info->IsExistEduFile(91); }, api + "getLessonEduPath&lid=91"},
        {[&] { info->ReadUserInfoFromWeb(1002); }, api + "getUserInfo&uid=1002"},
        {[&] { info->ReadMusicListFromWeb(); }, api + "getSound"},
    };
    // These calls return after their request has gone out, so the newest target belongs to the row
    // just run.
    for (const auto& c : cases) {
        c.run();
        EXPECT_EQ(LastTarget(), c.want);
    }
    // Queued ones, in order.
    web.ClearRequests();
    // The argument picks the operation: 2 becomes "fun=add" with the user's data, and 4 becomes
    // "fun=clear" with the digest.
    info->UpdateStudentList(2);
    info->UpdateStudentList(4);
    // Path and address hold characters that need encoding. Of the local path just the file name is
    // sent, "rid" takes the course id 7, and the document id 0x1234567 is not part of the query.
    ShareDocItem add{1, 0x1234567, "/tmp/讲 义.pdf", "http://h/f?a=1&b=2", 99};
    info->ShareDocToWeb(add);
    info->LessonVideoUploadEnd(88, "/v/1001/课 1.mp4");
    // The upload notice was queued last and the queue keeps its order, so its arrival means that
    // the three before it have been sent too.
    ASSERT_TRUE(web.WaitCount("lessonManager", 1, 5000));
    const auto r = web.Requests();
    ASSERT_EQ(r.size(), 4u);
    // The name is sent as UTF-8 with lower-case hex, the space as a plus sign and the ampersand as
    // %26. The commas that separate the fields stay as they are.
    EXPECT_EQ(r[0].target, api + "studentList&lid=88&typ=z&fun=add&uid=1001&name=%e5%bc%a0+%e4%b8%89%26,1,3");
    EXPECT_EQ(r[1].target, api + "studentList&lid=88&typ=z&fun=clear&psw=" + d);
    // In the address the colon, question mark, equals sign and ampersand are encoded but the
    // slashes are not. An unencoded ampersand would end the "url" parameter early.
    EXPECT_EQ(r[2].target, api + "shareDoc&act=add&uid=1001&rid=7&fileSize=99&fileName=%e8%ae%b2+%e4%b9%89.pdf"
                                 "&url=http%3a//h/f%3fa%3d1%26b%3d2");
    // Decoding on the service's side has to give back the original name, space included.
    EXPECT_EQ(r[2].Param("fileName"), "讲 义.pdf");
    EXPECT_EQ(r[3].target, api + "lessonManager&act=VupEnd&id=88&tid=1001&cid=7&&psw=" + d +
                               "&path=/v/1001/%e8%af%be+1.mp4");
}

// Maps replies of the log-in action to message ids. The error code may be a number or a string, as
// "3" shows. Code 7 shows the server's own text in a box, while -1 ends with the same id 905 but
// no box.
TEST_F(LessonTest, LogInTable) {
    struct Case {
        const char* reply;  // null: no answer at all
        bool ok;
        uint32_t message;
        bool box;
    } cases[] = {
        {R"({"error":1})", false, 906, false},
        {R"({"error":2})", false, 907, false},
        {R"({"error":"3"})", false, 902, false},
        {R"({"error":4})", false, 904, false},
        {R"({"error":7,"errInfo":"<b>停用</b>"})", false, 905, true},
        {R"({"error":-1})", false, 905, false},
        {"not json", false, 903, false},
        {R"({"error":0,"id":"1001","nickname":"小王","level":"4","sex":"1","lastLoginTime":"77"})", true, 0, false},
    };
    for (const auto& c : cases) {
        info->boxes.clear();
        // Assigned in place, so the pointer the lesson object holds stays valid while the values
        // of the previous row are gone. Without it the login time of an earlier success could hide
        // a failure.
        record = MemberRecord();
        web.SetAction("checkLogin", fakeweb::Reply::Json(c.reply));
        LocalUserRecord user;
        // The ampersand, the space and the at sign show that the name is encoded in the query,
        // while the record keeps it unencoded.
        strcpy(user.szName, "a&b c@x.cn");
        strcpy(user.szPassword, "123456");
        WebLoginResult result;
        EXPECT_EQ(info->LoginToWeb(&user, &result), c.ok) << c.reply;
        EXPECT_EQ(result.unMessageId, c.message) << c.reply;
        EXPECT_EQ(LastTarget(),
                  "/pc/index.php?a=checkLogin&email=a%26b+c%40x.cn&password=e14fcd72fc01736928c70c08a0328de5&appCode=4");
        // Digest and address are stored for failed log-ins as well; the login time is what tells
        // the two apart.
        EXPECT_EQ(record.pszPswDigest, "e14fcd72fc01736928c70c08a0328de5");
        EXPECT_EQ(record.pszEmail, "a&b c@x.cn");
        // Fatal on a mismatch, because the first box is indexed right below.
        ASSERT_EQ(info->boxes.size(), c.box ? 1u : 0u) << c.reply;
        if (c.box) {
            // The server's text is escaped before it is shown, so its tags appear as text.
            EXPECT_EQ(info->boxes[0].text, "&lt;b&gt;停用&lt;/b&gt;");
            EXPECT_EQ(info->boxes[0].caption, "登录失败@20");
        }
        if (c.ok) {
            EXPECT_EQ(record.sceneGuest.unUid, 1001u);
            EXPECT_EQ(record.pszNickName, "小王");
            EXPECT_EQ(record.byLevel, 4);
            EXPECT_NE(record.dwLoginTime, 0u);
            EXPECT_EQ(record.sceneGuest.bLogined, 1);
        } else {
            EXPECT_EQ(record.dwLoginTime, 0u);
            // The caption id is the same for each failing row; the message id carries the reason.
            EXPECT_EQ(result.unCaptionId, 901u);
        }
    }
    // A hand-over text that does not parse fails without a request.
    web.ClearRequests();
    WebLoginResult handed;
    // A non-empty hand-over text takes the place of the web reply. Text that is not JSON ends with
    // 903, the same id as an unreadable reply from the service.
    handed.pszLoginJson = "{broken";
    LocalUserRecord user;
    EXPECT_FALSE(info->LoginToWeb(&user, &handed));
    EXPECT_EQ(handed.unMessageId, 903u);
    EXPECT_TRUE(web.Requests().empty());
}

// The reply takes 300 ms and the timer is due after 10 ms, so the timer can fire before the call
// returns only if the waiting call runs the event loop.
TEST_F(LessonTest, LogInOnTheGuiThreadKeepsEventsRunning) {
    fakeweb::Reply slow = fakeweb::Reply::Json(R"({"error":0,"id":"5"})");
    slow.delayMs = 300;
    web.SetAction("checkLogin", slow);
    bool fired = false;
    QTimer::singleShot(10, [&] { fired = true; });
    LocalUserRecord user;
    strcpy(user.szName, "u");
    WebLoginResult result;
    EXPECT_TRUE(info->LoginToWeb(&user, &result));
    EXPECT_TRUE(fired);
    // From another thread it simply waits.
    bool ok = false;
    // The main thread is blocked in join() meanwhile, so this log-in has to finish without help
    // from the main event loop; otherwise the test would hang. Reading ok after the join is free
    // of a race.
    std::thread other([&] {
        LocalUserRecord u2;
        strcpy(u2.szName, "v");
        WebLoginResult r2;
        ok = info->LoginToWeb(&u2, &r2);
    });
    other.join();
    EXPECT_TRUE(ok);
}

// The login starts with type 0. The read finds that the lesson's teacher id 1001 is the user's own
// and from that sets type 1, binds the member and puts it on the first seat.
TEST_F(LessonTest, TeacherReadsTheLessonAndSitsOnSeatZero) {
    LogInAs(1001, 0);
    info->SetCourseId(7);
    TeacherLesson();
    ASSERT_EQ(info->ReadVentrelInfoFromWeb(), 1);
    EXPECT_EQ(LastTarget(), "/pc/index.php?a=getLessonInfo&cid=7&uid=1001");
    EXPECT_EQ(info->GetLoginUserType(), 1);
    EXPECT_EQ(info->GetLessonId(), 88u);
    // No room id was set beforehand; the read takes the lesson id for it.
    EXPECT_EQ(info->GetRoomId(), 88u);
    // "tp" inside "courses" wins over the outer "cp", which is 3 in this reply.
    EXPECT_EQ(info->GetCourseType(), 5);
    EXPECT_EQ(info->GetCourseName(), "数学");
    EXPECT_EQ(info->GetOrgId(), 12u);
    // The reply's "now" is the local time plus 100. The tolerance of 2 covers the seconds that may
    // pass between building the reply and reading it.
    EXPECT_NEAR(info->GetServerTimeOffset(), 100, 2);
    ASSERT_EQ(info->Seats().size(), 5u);
    CRoomMember* teacher = info->GetTeacherMember();
    ASSERT_NE(teacher, nullptr);
    EXPECT_EQ(teacher->byKind, MEMBER_KIND_TEACHER);
    // Seat and member point at each other, and both directions have to agree.
    EXPECT_EQ(info->Seats()[0]->pMemberInfo, teacher);
    EXPECT_EQ(teacher->pSeat, info->Seats()[0].get());
    EXPECT_EQ(info->GetMemberCount(), 1u);  // the teacher is the user: bound once
    EXPECT_EQ(info->GetMemberMyself(), teacher);
    EXPECT_EQ(record.sceneGuest.byPosiType, 9);
    EXPECT_EQ(record.sceneGuest.bySeatGuestPosi, 0);
    // Start time minus the corrected local time. Leaving out the offset would give about 700 here.
    EXPECT_NEAR(info->GetSecondsToStart(), 600, 2);
    // The time to the end stays 0 until the lesson is in class; after the state change below the
    // same end time gives about 3600.
    EXPECT_EQ(info->GetSecondsToEnd(), 0);
    info->SetLessonState(LESSON_STATE_IN_CLASS);
    EXPECT_NEAR(info->GetSecondsToEnd(), 3600, 2);
}

// Runs the same reply for a user who is not the teacher, first live and then on demand. The live
// read binds the teacher at index 0 and the user at index 1.
TEST_F(LessonTest, StudentAndOnDemandLessonReads) {
    // A student: type 9, the login reply bound as a member that is not the teacher.
    LogInAs(2002, 0);
    LocalUserRecord user;
    WebLoginResult handed;
    // The handed text logs the student in without a request, and the later lesson read builds the
    // student's member from it.
    handed.pszLoginJson = R"({"error":0,"id":"2002","nickname":"学生甲"})";
    ASSERT_TRUE(info->LoginToWeb(&user, &handed));
    TeacherLesson();
    ASSERT_EQ(info->ReadVentrelInfoFromWeb(), 1);
    EXPECT_EQ(info->GetLoginUserType(), MEMBER_KIND_STUDENT);
    ASSERT_EQ(info->GetMemberCount(), 2u);
    EXPECT_EQ(info->GetMemberInfoByIndex(1)->unUid, 2002u);
    EXPECT_EQ(info->GetMemberInfoByIndex(1)->byKind, MEMBER_KIND_STUDENT);
    EXPECT_EQ(info->GetMemberMyself(), info->GetMemberInfoByIndex(1));

    // On demand: by lesson id, the teacher gets kind 9 and no seat.
    info->ClearAll();
    info->SetOnDemandMode(true);
    info->SetLessonId(88);
    ASSERT_EQ(info->ReadVentrelInfoFromWeb(), 1);
    // In this mode the lesson is asked for by "lid" instead of by the course id.
    EXPECT_EQ(LastTarget(), "/pc/index.php?a=getLessonInfo&lid=88&uid=2002");
    EXPECT_EQ(info->GetTeacherMember()->byKind, MEMBER_KIND_STUDENT);
    EXPECT_EQ(info->GetTeacherMember()->pSeat, nullptr);
    EXPECT_EQ(info->GetLessonStatusText(), "点播中");
}

// Covers a lesson without course data, one without a teacher and a refused read. The last two
// return 0 and differ in the box they show.
TEST_F(LessonTest, LessonReplyTable) {
    LogInAs(1001, 0);
    // No "courses": the course type is "cp" and the names stay.
    info->SetCourseName("旧名");
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(
                                       R"({"error":0,"id":"88","tid":"1001","cp":"3","title":"t","teacher":{"id":"1001"}})"));
    EXPECT_EQ(info->ReadVentrelInfoFromWeb(), 1);
    EXPECT_EQ(info->GetCourseType(), 3);
    EXPECT_EQ(info->GetCourseName(), "旧名");
    // No teacher: the box, escaped, and 0.
    info->ClearAll();
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(
                                       R"({"error":0,"id":"88","title":"<i>","courses":{"name":"A&B"}})"));
    EXPECT_EQ(info->ReadVentrelInfoFromWeb(), 0);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].caption, "课时没有授课老师");
    // Course name and title come from the reply and are escaped one by one, while the fixed words
    // around them are not touched.
    EXPECT_EQ(info->boxes[0].text, "糟糕！课程《A&amp;B》的《&lt;i&gt;》课时，还没有指定授课老师，这节课暂时听不了。");
    // A reply error: the box with the escaped server text.
    info->boxes.clear();
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(R"({"error":5,"errInfo":"a<b"})"));
    EXPECT_EQ(info->ReadVentrelInfoFromWeb(), 0);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].text, "从Web服务器读取课程信息失败。\na&lt;b");
    EXPECT_EQ(info->boxes[0].caption, "Web访问失败@10");
}

// Replies of the wrong JSON type: the action fails as it does on a reply
// error, and a field of the wrong type reads as missing. Nothing throws.
TEST_F(LessonTest, RepliesOfTheWrongTypeFailTheAction) {
    // Every field a handler reads, each of a type it does not take.
    const std::string wrongFields =
        R"({"error":0,"id":[1],"coursesId":{},"tid":[],"state":[3],"st":{},"et":true,"minute":[],"now":{},)"
        R"("title":5,"cp":[3],"courses":"x","teacher":7,"path":3,"updateRecc":[1],"rec":[{"st":"1"}],)"
        R"("popedom":[1],"lId":{"a":1},"time":[1],"domainSeverIP":1,"officeCacheIPs":[],"ftpIP":{},"ftpLimit":2,)"
        R"("nickname":9,"image":[],"sex":1,"level":{},"cookieName":1,"cookie":[],"lastLoginTime":[],)"
        R"("cid":[],"status":[1],"jsonQ":2,"userId":[7],"allowAsk":{"v":1}})";
    std::string q, a;
    int seconds = 0;
    // One row per action. run reduces the outcome to an int, so that reads with different return
    // types and cached values can go through the same loop.
    struct Handler {
        const char* action;
        std::function<int()> run;
        int failed;       // for a reply that is not an object
        int wrongFields;  // for the object above
    } handlers[] = {
        {"getLessonInfo", [&] { return info->ReadVentrelInfoFromWeb(); }, 0, 0},
        {"getLessonEduPath", [&] { return info->IsExistEduFile(91); }, 0, 0},
        {"lessonState", [&] { return info->UpdateLessonStateToWeb(2); }, -1, 0},
        {"getServerConfig", [&] { return info->ReadVentrelServerInfoFromWeb(); }, 0, 1},
        {"checkPopedom", [&] { return info->CheckPopedom(); }, -1, 0},
        {"checkLessonVideoPopedom", [&] { return info->CheckLessonVideoPopedom(90); }, 0, 0},
        {"checkVideoPopedom", [&] { return info->CheckVideoPopedom(7, 90, 5); }, 0, 0},
        {"getUserInfo", [&] { return info->ReadUserInfoFromWeb(1002) ? 1 : 0; }, 0, 0},
        {"getCurrentExam", [&] { return info->ReadCurrentExamFromWeb(&q, &a, &seconds); }, 0, 0},
        {"getInAskUid",
         [&] {
             // Seeds the cached uid with 77. A reply that is no object keeps the 77, while an
             // object with error 0 counts as an answer, and its unusable "userId" turns the value
             // into 0.
             info->SetStudentUidInAsking(77);
             return static_cast<int>(info->GetStudentUidInAsking(true));
         },
         77, 0},
        {"allowAsk",
         [&] {
             // Works like the row above, with 7 as the cached value to be kept or replaced.
             info->SetAllowAskCache(7);
             return static_cast<int>(info->GetAllowAsk(true));
         },
         7, 0},
        {"checkLogin",
         [&] {
             LocalUserRecord user;
             strcpy(user.szName, "u");
             WebLoginResult result;
             const bool ok = info->LoginToWeb(&user, &result);
             // A failure is returned as the negated message id, so the table checks for 903 and
             // not merely for some failure.
             return ok ? 1 : -static_cast<int>(result.unMessageId);
         },
         -903, 1},
    };
    // Valid JSON in each case, so parsing succeeds and the check of the shape has to catch them.
    // The last one wraps a good object in an array, which must not be unwrapped.
    const char* const notObjects[] = {"[1]", "5", R"("x")", "null", "[]", R"([{"error":0,"popedom":1}])"};
    for (const Handler& h : handlers) {
        for (const char* body : notObjects) {
            // Handlers can change the role or the record, as the log-in row does. The lesson state
            // is sent for a teacher alone, so the login is restored before each run.
            LogInAs(1001, MEMBER_KIND_TEACHER);
            info->boxes.clear();
            web.SetAction(h.action, fakeweb::Reply::Json(body));
            int got = 0;
            // If the call did throw, got would keep its 0, and the test would go on to the next
            // body.
            EXPECT_NO_THROW(got = h.run()) << h.action << " " << body;
            EXPECT_EQ(got, h.failed) << h.action << " " << body;
        }
        LogInAs(1001, MEMBER_KIND_TEACHER);
        info->boxes.clear();
        web.SetAction(h.action, fakeweb::Reply::Json(wrongFields));
        int got = 0;
        EXPECT_NO_THROW(got = h.run()) << h.action;
        // An object whose error is 0 passes as a reply even if its other fields are unusable,
        // which is why log-in and configuration give 1 here.
        EXPECT_EQ(got, h.wrongFields) << h.action;
    }
    // The failure texts of the actions that show one.
    LogInAs(1001, MEMBER_KIND_TEACHER);
    info->boxes.clear();
    web.SetAction("getLessonInfo", fakeweb::Reply::Json("[1]"));
    web.SetAction("getServerConfig", fakeweb::Reply::Json("5"));
    EXPECT_EQ(info->ReadVentrelInfoFromWeb(), 0);
    EXPECT_EQ(info->ReadVentrelServerInfoFromWeb(), 0);
    ASSERT_EQ(info->boxes.size(), 2u);
    EXPECT_EQ(info->boxes[0].text, "从Web服务器读取课程信息失败。\nweb返回的数据格式不对");
    // A reply of the wrong shape is reported with code -1, not with a code from the service.
    EXPECT_EQ(info->boxes[1].text, "读取服务器配置时web返回错误。\n代码: -1.\n信息: web返回的数据格式不对");
    EXPECT_EQ(info->boxes[1].caption, "Web访问失败@15");
    // Wrong field types read as missing: no teacher, empty texts, no rights.
    info->boxes.clear();
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(wrongFields));
    EXPECT_EQ(info->ReadVentrelInfoFromWeb(), 0);
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].caption, "课时没有授课老师");
    EXPECT_EQ(info->GetLessonId(), 0u);
    EXPECT_EQ(info->GetCourseType(), 0);
    EXPECT_EQ(info->GetLessonMinute(), 0u);
    web.SetAction("getServerConfig", fakeweb::Reply::Json(wrongFields));
    EXPECT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
    EXPECT_EQ(info->GetDomainServerIp(), "");
    // The entry exists although its fields could not be read; a caller gets empty texts and a
    // limit of 0, not a null pointer.
    ASSERT_NE(info->GetFtpServerInfo(FTP_SERVER_GENERAL), nullptr);
    EXPECT_EQ(info->GetFtpServerInfo(FTP_SERVER_GENERAL)->pszIp, "");
    EXPECT_EQ(info->GetFtpServerInfo(FTP_SERVER_GENERAL)->nLimit, 0u);
}

// Walks through the rights checks, the file check and the server configuration, and then through
// which failures show a box and which do not.
TEST_F(LessonTest, RightsAndConfigurationReplies) {
    LogInAs(1001, 1);
    struct Pop {
        const char* time;
        // Fields are counted from the right: 1:02:03 is 3600 + 120 + 3 = 3723, 02:03 is 120 + 3 =
        // 123, and a single number is taken as seconds.
        int seconds;
    } times[] = {{"1:02:03", 3723}, {"02:03", 123}, {"75", 75}};
    for (const auto& t : times) {
        web.SetAction("checkLessonVideoPopedom",
                      fakeweb::Reply::Json(std::string(R"({"error":0,"popedom":1,"lId":"90","path":"/p","title":"回放","time":")") +
                                           t.time + "\"}"));
        EXPECT_EQ(info->CheckLessonVideoPopedom(90), 1);
        EXPECT_EQ(info->GetVodLessonInfo().nSeconds, t.seconds) << t.time;
    }
    EXPECT_TRUE(info->boxes.empty());
    const struct {
        int popedom;
        const char* tail;
    } pops[] = {{0, "请购买该课程(或课时)后再播放。"}, {-1, "播放次数超过限制。"}};
    for (const auto& p : pops) {
        info->boxes.clear();
        web.SetAction("checkVideoPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":)" + std::to_string(p.popedom) + "}"));
        // Both refusals return 0. The value from the service just selects the second line of the
        // text.
        EXPECT_EQ(info->CheckVideoPopedom(7, 90, 5), 0);
        ASSERT_EQ(info->boxes.size(), 1u);
        EXPECT_EQ(info->boxes[0].text, std::string("您没有该文件的播放权限。\n") + p.tail);
    }
    // IsExistEduFile: state 3 without a path only; an empty path counts as a path.
    const struct {
        const char* reply;
        // The result is 1 for state 3 without a "path" field and 0 in the other rows, the refused
        // read included.
        int want;
    } edu[] = {{R"({"error":0,"state":3})", 1}, {R"({"error":0,"state":3,"path":""})", 0},
               {R"({"error":0,"state":2})", 0}, {R"({"error":9})", 0}};
    for (const auto& e : edu) {
        web.SetAction("getLessonEduPath", fakeweb::Reply::Json(e.reply));
        EXPECT_EQ(info->IsExistEduFile(88), e.want) << e.reply;
    }
    // The configuration: limits only from strings, one trailing '/' gone, domains joined.
    web.SetAction("getServerConfig", fakeweb::Reply::Json(
        R"({"error":0,"id":"3","domainSeverIP":"d1","domainSeverIP2":"d2","officeCacheIPs":"oc",)"
        R"("videoFtpIP":"127.0.0.1:2121","videoFtpUser":"u","videoFtpPsw":"p","videoFtpPath":"/video/","videoLimit":"1000",)"
        R"("shareLimit":2000,"imageHttpUrl":"http://img/","videoFtpIP2":"v2"})"));
    ASSERT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
    // The two domain servers are joined by a comma, in the order of their fields.
    EXPECT_EQ(info->GetDomainServerIp(), "d1,d2");
    EXPECT_EQ(info->GetOfficeCacheIp(), "oc");
    EXPECT_EQ(info->GetDomainId(), 3u);
    const FtpServerInfo* v = info->GetFtpServerInfo(FTP_SERVER_VIDEO);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->pszIp, "127.0.0.1:2121");
    EXPECT_EQ(v->pszPath, "/video");
    EXPECT_EQ(v->nLimit, 1000u);
    EXPECT_EQ(v->pszIp2, "v2");
    // "shareLimit" arrives as a JSON number and therefore reads as 0, whereas "videoLimit" arrives
    // as the string "1000" and is taken.
    EXPECT_EQ(info->GetFtpServerInfo(FTP_SERVER_SHARE)->nLimit, 0u);
    EXPECT_EQ(info->GetFtpServerInfo(FTP_SERVER_IMAGE)->pszHttpUrl, "http://img");
    // A failed configuration read shows the box; a failed rights check only logs.
    info->boxes.clear();
    web.SetAction("getServerConfig", fakeweb::Reply::Json(R"({"error":2})"));
    web.SetAction("checkPopedom", fakeweb::Reply::Json(R"({"error":2})"));
    EXPECT_EQ(info->ReadVentrelServerInfoFromWeb(), 0);
    EXPECT_EQ(info->CheckPopedom(), -1);
    // Two calls failed, but one box is there: the rights check reports through its return value of
    // -1.
    ASSERT_EQ(info->boxes.size(), 1u);
    EXPECT_EQ(info->boxes[0].caption, "Web访问失败@15");
    // A sound list that is not an array.
    web.SetAction("getSound", fakeweb::Reply::Json(R"({"error":0})"));
    EXPECT_EQ(info->ReadMusicListFromWeb(), -1);
    // The box of the configuration read is still in the list, so the newest entry is looked at.
    EXPECT_EQ(info->boxes.back().caption, "读取音效列表失败@10");
}

// Two calls are turned away before any request: the first because type 9 is not the teacher, the
// second because state 0 is already the current one.
TEST_F(LessonTest, LessonStateGoesOnlyFromTheTeacherWhenItChanges) {
    LogInAs(1001, 9);
    EXPECT_EQ(info->UpdateLessonStateToWeb(2), -1);
    info->SetLoginUserType(1);
    EXPECT_EQ(info->UpdateLessonStateToWeb(0), -1);
    EXPECT_EQ(web.Count("lessonState"), 0);
    // With "updateRecc" set, the values in "rec" are taken into the lesson, so state and real
    // start time come from the reply and not from the argument.
    web.SetAction("lessonState", fakeweb::Reply::Json(
                                     R"({"error":0,"updateRecc":1,"rec":{"state":"2","rst":"1000","now":"5000"}})"));
    EXPECT_EQ(info->UpdateLessonStateToWeb(2), 1);
    EXPECT_EQ(info->GetLessonState(), 2);
    EXPECT_EQ(info->GetRealStartTime(), 1000u);
    // The notice is posted, not sent, so it arrives once the event loop has run.
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_LESSON_INFO_CHANGED).empty(); }));
}

// Follows queued requests through both halves: the reply is posted to the main window, and the
// test, in the window's place, hands it to OnWebAccessResult. That method takes ownership of the
// object it gets, so it is given a copy each time.
TEST_F(LessonTest, QueuedResults) {
    LogInAs(1001, 1);
    info->SetRoomId(88);
    // Student list: the raw reply, code 9, and the same text to the room in GBK.
    web.SetAction("studentList", fakeweb::Reply::Json("1001:张三|1002:李四"));
    info->UpdateStudentList(1);
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_WEB_ACCESS_RESULT).empty(); }));
    auto results = mainWnd.Of(WM_WEB_ACCESS_RESULT);
    // Points into the recorded message, which the window keeps. It must not be used after
    // ClearSeen has dropped that message.
    auto* req = static_cast<JsonReaderParam*>(results[0].owned.get());
    // The window's copy stays the window's; the object takes its own.
    auto copy = std::make_unique<JsonReaderParam>(*req);
    info->OnWebAccessResult(copy.release());
    krtest::ProcessQueued();
    auto posted = mainWnd.Of(WM_SYS_TEXT_MSG);
    ASSERT_EQ(info->calls.size(), 1u);
    // The room message has type 0x2007 and the user's own uid as its parameter.
    EXPECT_EQ(info->calls[0].a, 0x2007u);
    EXPECT_EQ(info->calls[0].b, 1001u);
    EXPECT_EQ(info->calls[0].text, krplat::Utf8ToGbk("1001:张三|1002:李四"));

    // Shared document: "uploadFid" is the whole id, above 2^24.
    ClearSeen();
    info->calls.clear();
    web.SetAction("shareDoc", fakeweb::Reply::Json(R"({"error":0,"fileName":"讲义.pdf","userName":"王"})"));
    // 0x1234567 is 19088743 and 2^24 is 16777216, so an id squeezed into 24 bits or a float would
    // not come back whole.
    info->ShareDocToWeb({1, 0x1234567, "/tmp/讲义.pdf", "http://u", 5});
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_WEB_ACCESS_RESULT).empty(); }));
    req = static_cast<JsonReaderParam*>(mainWnd.Of(WM_WEB_ACCESS_RESULT)[0].owned.get());
    info->OnWebAccessResult(new JsonReaderParam(*req));
    ASSERT_EQ(info->calls.size(), 1u);
    EXPECT_EQ(info->calls[0].a, 0x200Au);
    Json::Value sent;
    // Room messages are in GBK, so the text goes back to UTF-8 before it is parsed.
    ASSERT_TRUE(reader->Parse(krplat::GbkToUtf8(info->calls[0].text).c_str(), sent));
    EXPECT_EQ(sent["uploadFid"].asUInt(), 0x1234567u);
    EXPECT_EQ(sent["fileName"].asString(), "讲义.pdf");

    // VupEnd: posted with code 3 and without "error".
    ClearSeen();
    web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":0,"path":"/v"})"));
    info->LessonVideoUploadEnd(88, "/v");
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_WEB_ACCESS_RESULT).empty(); }));
    req = static_cast<JsonReaderParam*>(mainWnd.Of(WM_WEB_ACCESS_RESULT)[0].owned.get());
    info->OnWebAccessResult(new JsonReaderParam(*req));
    ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_UPDATE_MEDIA_RECORD).empty(); }));
    const auto media = mainWnd.Of(WM_UPDATE_MEDIA_RECORD);
    EXPECT_EQ(media[0].wParam, 3u);

    // A failed VupStart check frees its FTP item (clean under AddressSanitizer).
    web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":20})"));
    // Built by hand, so the failure path runs without an upload. Function number and flags decide
    // how the result is handled, and the parsed reply is set directly.
    auto failed = std::make_unique<JsonReaderParam>();
    failed->byFuncNum = 33;
    failed->byFlags = JRP_SUCCEEDED | JRP_PARSE_JSON;
    failed->jsonValue["error"] = 20;
    // The pointer travels as an integer and nothing else holds it, so the handler has to free it
    // when the check fails.
    failed->dwExtra = reinterpret_cast<uintptr_t>(new FtpItem);
    info->OnWebAccessResult(failed.release());
    // A post without a main window frees its text.
    g_hMainWnd = 0;
    auto raw = std::make_unique<JsonReaderParam>();
    raw->byFuncNum = 36;
    raw->byFlags = JRP_SUCCEEDED;
    raw->pszRawBody = "x";
    info->OnWebAccessResult(raw.release());
    // A null result is accepted and must not crash.
    info->OnWebAccessResult(nullptr);
}

// Seats -----------------------------------------------------------------------------------

class SeatTest : public LessonTest {
protected:
    // Creates the seats directly, without a lesson read, so no teacher is bound and the tests
    // start with no members.
    void SetUp() override {
        LessonTest::SetUp();
        if (HasFatalFailure()) return;
        LogInAs(1001, 1);
        info->CreateVentrelSeats();
    }
    // Adds a member and by default marks it active and present. The lesson object owns it; the
    // returned pointer is valid until the members are cleared.
    CRoomMember* Student(uint32_t uid, bool active = true) {
        CRoomMember* m = info->AddMember(uid, "学生", 0);
        if (active) m->byStatusFlags |= CRoomMember::STATUS_ACTIVE | CRoomMember::STATUS_PRESENT;
        return m;
    }
    // The seat is owned by the lesson object, so the pointer must not be kept across ClearSeats.
    CVentrelSeat* Seat(size_t i) { return info->Seats()[i].get(); }
};

// Checks the fixed layout: one seat of kind 1, one of kind 4 and three of kind 6. The first two
// can be found by role, a third role has no seat.
TEST_F(SeatTest, SeatsAndRoles) {
    const uint8_t kinds[] = {1, 4, 6, 6, 6};
    const uint8_t flags[] = {0, 0x10, 0x18, 0x18, 0x18};
    ASSERT_EQ(info->Seats().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(Seat(i)->byKind, kinds[i]);
        EXPECT_EQ(Seat(i)->byFlags, flags[i]);
        EXPECT_EQ(Seat(i)->byPosition, i);
    }
    EXPECT_EQ(info->GetVentrelSeatByRole(0), Seat(0));
    EXPECT_EQ(info->GetVentrelSeatByRole(1), Seat(1));
    EXPECT_EQ(info->GetVentrelSeatByRole(2), nullptr);

    // The status record: bit 31 into room-status bit 4, canvases in the low
    // byte, status bytes at 108 + i for seats 0 and 1 only.
    uint8_t rec[200] = {};
    // Bit 31 is set and the low byte is 3, so the record announces three canvases.
    const uint32_t word = 0x80000003u;
    memcpy(rec, &word, 4);
    rec[108] = 0x0F;  // audio and video on for seat 0
    rec[109] = 0x00;
    rec[110] = 0x00;  // a third canvas has no seat by role
    info->InitAllVentrelSeatStatus(rec);
    EXPECT_TRUE(info->IsSeatStatusInitialised());
    EXPECT_TRUE(Seat(0)->IsAudioOn());
    EXPECT_FALSE(Seat(1)->IsVideoOn());
    // The third status byte is 0, yet this seat keeps its video on, which shows that the byte was
    // not applied to it.
    EXPECT_TRUE(Seat(2)->IsVideoOn());
}

// A member who has just left a seat may be put back by a late server event. BindSeatMember refuses
// that for the guard time, shortened here to 200 ms, and accepts the same call afterwards.
TEST_F(SeatTest, StudentSeatAndTheGuard) {
    KRTimingProfile t = KRGetTiming();
    t.lessonSeatGuardMs = 200;
    KRSetTiming(t);
    CRoomMember* s = Student(2002);
    // The last argument makes the call tell the server about the new role, which is recorded as
    // "type" with 2. With false, as in later tests, nothing is sent.
    ASSERT_TRUE(info->EnterSeat(s, Seat(1), true));
    EXPECT_EQ(s->byKind, MEMBER_KIND_STUDENT_SEAT);
    ASSERT_EQ(info->calls.size(), 1u);
    EXPECT_EQ(info->calls[0].what, "type");
    EXPECT_EQ(info->calls[0].b, 2u);
    ASSERT_TRUE(info->LeaveSeat(s, 2, false));
    // Put back by a server event within the guard: ignored.
    EXPECT_FALSE(info->BindSeatMember(Seat(1), s, false));
    EXPECT_EQ(Seat(1)->pMemberInfo, nullptr);
    const uint32_t start = GetMsTick();
    // Waits a little longer than the guard. The unsigned difference stays right even if the tick
    // counter wraps in between.
    ASSERT_TRUE(krtest::WaitFor([&] { return GetMsTick() - start > 250; }));
    EXPECT_TRUE(info->BindSeatMember(Seat(1), s, false));
    EXPECT_EQ(Seat(1)->pMemberInfo, s);
}

// Binding a member who already sits to an occupied seat swaps the two members. The server must
// hear of it as a single "switch", not once for each of them.
TEST_F(SeatTest, TwoStudentSeatsExchangeOnce) {
    info->ClearSeats();
    // Changed between clearing and creating, because the existing seats do not follow the count.
    info->StudentSeatCount() = 2;
    info->CreateVentrelSeats();
    CRoomMember* a = Student(2002);
    CRoomMember* b = Student(2003);
    info->EnterSeat(a, Seat(1), false);
    info->EnterSeat(b, Seat(2), false);
    info->BindSeatMember(Seat(2), a, true);
    ASSERT_EQ(info->calls.size(), 1u);
    EXPECT_EQ(info->calls[0].what, "switch");
    EXPECT_EQ(info->calls[0].a, 2002u);
    EXPECT_EQ(info->calls[0].b, 2003u);
    EXPECT_EQ(Seat(2)->pMemberInfo, a);
    EXPECT_EQ(Seat(1)->pMemberInfo, b);
}

// Each reason selects the words of the room line and the state the member is left in. Just reason
// 6 makes the member inactive, and reasons 1, 5 and 6 do not set the left flag.
TEST_F(SeatTest, LeaveSeatReasons) {
    const struct {
        int reason;
        const char* text;
        bool left;
        bool active;
    } cases[] = {
        {0, "离开提问区", true, true},      {1, "提前离开提问区", false, true}, {2, "离开提问区", true, true},
        {3, "完毕离开提问区", true, true}, {4, "离开座位", true, true},       {5, "离开课堂", false, true},
        {6, "下线", false, false},
    };
    for (const auto& c : cases) {
        ClearSeen();
        info->calls.clear();
        // A new uid for each reason, so neither the flags nor the seat guard of the previous
        // member affect this one.
        CRoomMember* s = Student(3000 + static_cast<uint32_t>(c.reason));
        s->SetNickName("乙");
        ASSERT_TRUE(info->EnterSeat(s, Seat(1), false));
        ASSERT_TRUE(info->LeaveSeat(s, c.reason, true));
        EXPECT_EQ(s->byKind, MEMBER_KIND_LEFT_SEAT);
        EXPECT_EQ(s->pSeat, nullptr);
        EXPECT_EQ(Seat(1)->pMemberInfo, nullptr);
        EXPECT_EQ((s->byStatusFlags & CRoomMember::STATUS_LEFT) != 0, c.left) << c.reason;
        EXPECT_EQ(s->IsActive(), c.active) << c.reason;
        // The new role goes out first and the exit from the seat second.
        ASSERT_EQ(info->calls.size(), 2u);
        EXPECT_EQ(info->calls[0].what, "type");
        EXPECT_EQ(info->calls[0].b, 11u);
        EXPECT_EQ(info->calls[1].what, "exit");
        ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_SYS_TEXT_MSG).empty(); }));
        EXPECT_EQ(mainWnd.Of(WM_SYS_TEXT_MSG)[0].text, s->GetRoleName() + " 乙 " + c.text + ".") << c.reason;
    }
    // Going off line: the asking student, read from the web service, reads
    // "切换连接.." unless the ask is on the air.
    web.SetAction("getInAskUid", fakeweb::Reply::Json(R"({"error":0,"id":"9","userId":"4000"})"));
    web.ClearRequests();
    // The flag is added to the uid: the first asker is 4000, whom the service names as asking, and
    // the second is 4001, whom the test sets itself.
    for (const bool onAir : {false, true}) {
        ClearSeen();
        CRoomMember* asker = Student(4000 + onAir);
        info->ClearData();  // asking user unknown
        if (onAir) {
            info->SetStudentUidInAsking(4001);
            info->SetAskActive(true);
        }
        ASSERT_TRUE(info->EnterSeat(asker, Seat(1), false));
        ASSERT_TRUE(info->LeaveSeat(asker, 6, false));
        ASSERT_TRUE(krtest::WaitFor([&] { return !mainWnd.Of(WM_SYS_TEXT_MSG).empty(); }));
        EXPECT_EQ(mainWnd.Of(WM_SYS_TEXT_MSG)[0].text,
                  asker->GetRoleName() + " 学生 " + (onAir ? "下线." : "切换连接..."));
        EXPECT_FALSE(asker->IsActive());
    }
    // Just the first round had to ask the service; in the second the asking uid was already known.
    EXPECT_EQ(web.Count("getInAskUid"), 1);
    // Leaving a waiting seat composes no line.
    ClearSeen();
    CRoomMember* w = Student(5000);
    // The waiting seats take members of this kind, and the first free one is seat 2.
    w->byKind = MEMBER_KIND_LEFT_SEAT;
    ASSERT_TRUE(info->BindWaitSeatMember(w));
    EXPECT_EQ(w->pSeat, Seat(2));
    info->LeaveSeat(w, 2, true);
    // Delivers what is queued, so that an empty list means no line was posted and not that it is
    // still on its way.
    krtest::ProcessQueued();
    EXPECT_TRUE(mainWnd.Of(WM_SYS_TEXT_MSG).empty());
    // ... and the guard keeps it off the waiting seats for a while.
    EXPECT_FALSE(info->BindWaitSeatMember(w));
}

// Covers the status query for seated members, the ownership rule when a member is inserted, and
// the ids that are not accepted.
TEST_F(SeatTest, ControlStatusAndMemberIds) {
    CRoomMember* s = Student(2002);
    info->EnterSeat(s, Seat(1), false);
    // One byte for the one seated member; 0x05 is enough to switch on both audio and video.
    info->scriptedStatus = {0x05};
    info->SetAllVentrelSeatStatus();
    ASSERT_EQ(info->calls.size(), 1u);
    // A single uid was asked for, since the empty seats have no member to ask about.
    EXPECT_EQ(info->calls[0].a, 1u);
    EXPECT_TRUE(Seat(1)->IsAudioOn());
    EXPECT_TRUE(Seat(1)->IsVideoOn());

    // A place that does not exist is refused and the member stays the caller's.
    auto spare = std::make_unique<CRoomMemberEducation>();
    const size_t before = info->GetMemberCount();
    CRoomMember* raw = spare.get();
    EXPECT_FALSE(info->InsertMemberInfoIntoDirectorCtrlList(raw, static_cast<int>(before)));
    EXPECT_FALSE(info->InsertMemberInfoIntoDirectorCtrlList(raw, -1));
    // Ownership passes over only when the call returns true. Releasing after a refusal would leak
    // the member, and keeping it after a success would free it twice.
    if (info->InsertMemberInfoIntoDirectorCtrlList(raw, 0))
        spare.release();
    else
        ADD_FAILURE();
    EXPECT_EQ(info->GetMemberCount(), before + 1);
    // The place given is not an index into the member list: place 0 was accepted, but the new
    // member stands at the end.
    EXPECT_EQ(info->GetMemberInfoByIndex(before), raw);

    // A missing id, a number, an empty string and "0" are each skipped without adding a member. An
    // id has to be a string with a value other than zero.
    const char* bad[] = {R"({})", R"({"id":5})", R"({"id":""})", R"({"id":"0"})"};
    for (const char* b : bad) {
        info->ClearMembers();
        Json::Value v;
        ASSERT_TRUE(reader->Parse(b, v));
        info->ReadVentrelMembersAndBind(v, false);
        EXPECT_EQ(info->GetMemberCount(), 0u) << b;
    }
}

// Checks the values worked out from state and times, and then which fields ClearData keeps.
TEST_F(LessonTest, DerivedValuesAndClearing) {
    const struct {
        uint8_t state;
        uint8_t room;
    } map[] = {{0, 1}, {1, 2}, {2, 2}, {3, 5}, {4, 0}};
    for (const auto& m : map) {
        LogInAs(1001, 1);
        info->SetLessonState(m.state);
        EXPECT_EQ(info->UpdateRoomStatusByLessonState(), m.room);
        info->SetLoginUserType(9);
        // Picks a state that would give a different room status: 3 would turn 1 into 5, and 0
        // would turn 2, 5 or 0 into 1. An unchanged result thus proves that the student's call did
        // nothing.
        info->SetLessonState(static_cast<uint8_t>(m.state == 0 ? 3 : 0));
        EXPECT_EQ(info->UpdateRoomStatusByLessonState(), m.room);  // unchanged for a student
    }
    info->SetLessonState(2);
    // Started 600 seconds ago, which the status text gives as 10 minutes.
    info->SetRealStartTime(static_cast<uint32_t>(time(nullptr) - 600));
    EXPECT_EQ(info->GetLessonStatusText(), "已上课10分钟");
    // An end time that has passed gives a negative value, so callers can see an overrun.
    info->SetEndTime(static_cast<uint32_t>(time(nullptr) - 30));
    EXPECT_LT(info->GetSecondsToEnd(), 0);

    info->SetCourseId(7);
    info->SetLessonId(88);
    info->SetOrgId(12);
    info->SetServerTimeOffset(9);
    info->SetWebLaunchRequest(2, "x", 3, 4);
    info->SetCourseName("c");
    // Ids, clock offset and launch request survive, while names, state and times are reset. This
    // lets a lesson be read again without losing which one it was.
    info->ClearData();
    EXPECT_EQ(info->GetCourseId(), 7u);
    EXPECT_EQ(info->GetLessonId(), 88u);
    EXPECT_EQ(info->GetOrgId(), 12u);
    EXPECT_EQ(info->GetServerTimeOffset(), 9);
    EXPECT_EQ(info->HasWebLaunchRequest(), 1);
    EXPECT_EQ(info->GetCourseName(), "");
    EXPECT_EQ(info->GetLessonState(), 0);
    EXPECT_EQ(info->GetRealStartTime(), 0u);
    int32_t n1 = 0, n2 = 0;
    // Both output pointers are required. A null one gives 0 and leaves the request in place, so
    // the next call can still fetch it.
    EXPECT_EQ(info->GetWebLaunchRequest(&n1, nullptr), 0);
    EXPECT_EQ(info->GetWebLaunchRequest(&n1, &n2), 2);
    EXPECT_EQ(n2, 4);
}

}  // namespace
