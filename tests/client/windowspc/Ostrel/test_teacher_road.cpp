// A teacher's whole road without a window, against the fake web service, the
// FTP server and the fake message server with a real terminal logged on:
// log-in and portrait, the lesson, the server configuration, the rights, the
// lesson state, the student list and a shared document sent to the room, the
// seat moves told to the server, and a lesson recording uploaded over FTP.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <tuple>

#include "ExamWireKit.h"
#include "InfoBaseKit.h"
#include "KRPlatform.h"
#include "PeerProcess.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "WebTestKit.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTeacher = 1001, kStudent = 2002, kOther = 2003, kRoom = 88;
const std::string kDigest = "e10adc3949ba59abbe56e057f20f883e";  // "123456"

class RoadLesson : public CVentrelInfoEducation {
public:
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return 1;
    }
    uint8_t& StudentSeatCount() { return m_byStudentSeatCount; }
    std::vector<ShownBox> boxes;
};

// Plays the stage window: web results go back to the lesson object, the
// rest is recorded.
class StageWnd : public RecordingWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_WEB_ACCESS_RESULT && info) {
            info->OnWebAccessResult(reinterpret_cast<JsonReaderParam*>(lParam));
            seen.push_back({message, wParam, 0, {}, {}});
            return 0;
        }
        if (message == WM_UPDATE_MEDIA_RECORD) {
            records.emplace_back(wParam, reinterpret_cast<const char*>(lParam));
            krgui::FreeHeapText(lParam);
            return 0;
        }
        return RecordingWnd::WindowProc(message, wParam, lParam);
    }
    CVentrelInfoEducation* info = nullptr;
    std::vector<std::pair<WPARAM, std::string>> records;
};

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
}

class TeacherRoadTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        cache = dir + "/data";
        ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
        setenv("TAVREN_DATA_ROOT", cache.c_str(), 1);
        WebTiming();
        stage.ftpMessage = WM_FTP_PROGRESS;
        g_hMainWnd = stage.GetSafeHwnd();
        g_hMsgWnd = stage.GetSafeHwnd();
        reader = std::make_unique<CHttpJsonReader>(server.c_str());
        info = std::make_unique<RoadLesson>();
        info->SetHttpJsonReader(reader.get());
        info->SetGuestLoginInfo(&record);
        stage.info = info.get();
    }
    void TearDown() override {
        stage.info = nullptr;
        info.reset();
        krtest::ProcessQueued();
        g_hMainWnd = 0;
        g_hMsgWnd = 0;
        unsetenv("TAVREN_DATA_ROOT");
        WebTest::TearDown();
    }
    // Again after the terminal's fixture has scaled the timing down. Answers
    // get the real time: on a loaded machine a scaled FTP reply wait turned a
    // slow server reply into a failed upload.
    static void WebTiming() {
        KRTimingProfile t = KRGetTiming();
        t.webConnectMs = 5000;
        t.webStallMs = 5000;
        t.ftpConnectMs = KRTimingProfile{}.ftpConnectMs;
        t.ftpReplyMs = KRTimingProfile{}.ftpReplyMs;
        t.infoDownloadTakeMs = 50;
        t.infoWebTakeMs = 20;
        KRSetTiming(t);
    }
    bool WaitMessage(UINT message, size_t n = 1) {
        return krtest::WaitFor([&] { return stage.Of(message).size() >= n; }, 10s);
    }
    CVentrelSeat* Seat(size_t i) { return info->Seats()[i].get(); }

    std::string cache;
    StageWnd stage;
    MemberRecord record;
    std::unique_ptr<CHttpJsonReader> reader;
    std::unique_ptr<RoadLesson> info;
};

TEST_F(TeacherRoadTest, FromLogInToAnUploadedRecording) {
    // The peers: the FTP server as the lesson-video server, and the message
    // server with a terminal logged on as the teacher.
    const std::string ftpRoot = dir + "/ftproot";
    ASSERT_EQ(mkdir(ftpRoot.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((ftpRoot + "/video").c_str(), 0700), 0);
    PeerProcess ftpd;
    ASSERT_TRUE(ftpd.Start("ftp_server", {"--user", "rec", "--password", "s3cret", "--root", ftpRoot}, 10000))
        << ftpd.Output();
    const std::string ftpAddr = "127.0.0.1:" + ftpd.ReadyLine().substr(6);
    ExamWire wire;
    ASSERT_TRUE(wire.Start(173, kTeacher, kRoom));
    WebTiming();

    // Log-in: the record is filled and the portrait, queued first, arrives.
    const std::string pics = dir + "/pics";
    ASSERT_EQ(mkdir(pics.c_str(), 0700), 0);
    const std::string portrait(3000, 'p');
    WriteAll(pics + "/t1001.png", portrait);
    web.ServeFiles("/img", pics);
    web.SetAction("checkLogin", fakeweb::Reply::Json(R"({"error":0,"id":"1001","nickname":"王老师","level":"2",)"
                                                     R"("image":")" + Url("/img/t1001.png") + "\"}"));
    LocalUserRecord user;
    strcpy(user.szName, "wang@x.cn");
    strcpy(user.szPassword, "123456");
    WebLoginResult login;
    ASSERT_TRUE(info->LoginToWeb(&user, &login));
    EXPECT_EQ(record.sceneGuest.unUid, kTeacher);
    EXPECT_EQ(record.pszNickName, "王老师");
    EXPECT_EQ(record.pszPswDigest, kDigest);
    EXPECT_EQ(std::string(user.szPortrait), "t1001.png");
    const std::string portraitPath = cache + "/member/1001/0_t1001.png";
    ASSERT_TRUE(krtest::WaitFor([&] { return ReadAll(portraitPath) == portrait; }, 10s));

    // The lesson: the teacher is the user, on seat 0; the server's clock.
    info->SetCourseId(7);
    char lesson[1024];
    const long now = time(nullptr) + 100;
    snprintf(lesson, sizeof lesson,
             R"({"error":0,"id":"88","coursesId":"7","tid":"1001","state":"0","title":"第一课","st":"%ld","et":"%ld",)"
             R"("minute":"45","rst":"0","ret":"0","now":"%ld","cp":"3",)"
             R"("courses":{"tp":"5","name":"数学","orgName":"学校","orgId":"12"},)"
             R"("teacher":{"id":"1001","username":"王老师","sex":"1"}})",
             now + 600, now + 3600, now);
    web.SetAction("getLessonInfo", fakeweb::Reply::Json(lesson));
    ASSERT_EQ(info->ReadVentrelInfoFromWeb(), 1);
    EXPECT_EQ(info->GetLoginUserType(), MEMBER_KIND_TEACHER);
    ASSERT_NE(info->GetTeacherMember(), nullptr);
    EXPECT_EQ(Seat(0)->pMemberInfo, info->GetTeacherMember());
    EXPECT_EQ(info->GetMemberMyself(), info->GetTeacherMember());
    EXPECT_NEAR(info->GetServerTimeOffset(), 100, 2);

    // The configuration: the video server is the test's FTP server.
    web.SetAction("getServerConfig", fakeweb::Reply::Json(
        R"({"error":0,"id":"3","domainSeverIP":"d1","domainSeverIP2":"d2","videoFtpIP":")" + ftpAddr +
        R"(","videoFtpUser":"rec","videoFtpPsw":"s3cret","videoFtpPath":"/video/","videoLimit":"104857600",)"
        R"("shareLimit":2000})"));
    ASSERT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
    EXPECT_EQ(info->GetDomainServerIp(), "d1,d2");
    const FtpServerInfo* video = info->GetFtpServerInfo(FTP_SERVER_VIDEO);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->pszPath, "/video");
    EXPECT_EQ(video->nLimit, 104857600u);
    EXPECT_EQ(info->GetFtpServerInfo(FTP_SERVER_SHARE)->nLimit, 0u);

    web.SetAction("checkPopedom", fakeweb::Reply::Json(R"({"error":0,"popedom":1})"));
    EXPECT_EQ(info->CheckPopedom(), 1);

    // Class begins: "rec" applied, 2052 posted.
    web.SetAction("lessonState", fakeweb::Reply::Json(
        R"({"error":0,"updateRecc":1,"rec":{"state":"2","rst":"1000","now":")" + std::to_string(now) + "\"}})"));
    EXPECT_EQ(info->UpdateLessonStateToWeb(LESSON_STATE_IN_CLASS), 1);
    EXPECT_EQ(info->GetLessonState(), LESSON_STATE_IN_CLASS);
    EXPECT_EQ(info->GetRealStartTime(), 1000u);
    ASSERT_TRUE(WaitMessage(WM_LESSON_INFO_CHANGED));

    // The student list: the raw reply to the stage with code 9, and to the
    // room as 0x2007 in GBK.
    web.SetAction("studentList", fakeweb::Reply::Json("1001:王老师|2002:李四"));
    info->UpdateStudentList(1);
    // The stage's turn first: the result comes back through its messages.
    ASSERT_TRUE(krtest::WaitFor([&] { return !stage.records.empty(); }, 10s));
    WireCustom sent;
    ASSERT_TRUE(wire.Next(&sent, 10000));
    EXPECT_EQ(sent.kind, 2);
    EXPECT_EQ(sent.type, kCustomMsgStudentList);
    EXPECT_EQ(sent.p1, kTeacher);
    EXPECT_EQ(sent.dst, kRoom);
    EXPECT_EQ(sent.payload, krplat::Utf8ToGbk("1001:王老师|2002:李四") + '\0');
    ASSERT_FALSE(stage.records.empty());
    EXPECT_EQ(stage.records[0], std::make_pair(WPARAM{9}, std::string("1001:王老师|2002:李四")));

    // A shared document with a 120-character name: shortened within 96
    // bytes, its extension kept; the room learns the whole id.
    std::string longName;
    for (int i = 0; i < 116; ++i) longName += static_cast<char>('a' + i % 26);
    longName += ".pdf";
    web.SetAction("shareDoc", fakeweb::Reply::Json(R"({"error":0,"fileName":"讲义.pdf","userName":"王老师"})"));
    const uint32_t bigId = (1u << 24) + 5;
    info->ShareDocToWeb({1, bigId, dir + "/" + longName, "http://files/x.pdf", 4096});
    ASSERT_TRUE(WaitMessage(WM_WEB_ACCESS_RESULT, 2));
    ASSERT_TRUE(wire.Next(&sent, 10000));
    EXPECT_EQ(sent.type, kCustomMsgShareDocChanged);
    const auto shared = web.Requests();
    const std::string shortName = shared.back().Param("fileName");
    EXPECT_LE(shortName.size(), 95u);
    EXPECT_GT(shortName.size(), 80u);
    EXPECT_EQ(shortName.substr(shortName.size() - 4), ".pdf");
    EXPECT_EQ(shortName.substr(0, 20), longName.substr(0, 20));
    Json::Value doc;
    ASSERT_TRUE(reader->Parse(krplat::GbkToUtf8(sent.payload.c_str()).c_str(), doc));
    EXPECT_EQ(doc["uploadFid"].asUInt(), bigId);
    EXPECT_EQ(doc["fileName"].asString(), "讲义.pdf");

    // A student comes onto the student seat and leaves it: the server hears
    // of both. The seat status is asked once for every seated member.
    CRoomMember* student = info->AddMember(kStudent, "李四", 0);
    student->byStatusFlags |= CRoomMember::STATUS_ACTIVE | CRoomMember::STATUS_PRESENT;
    ASSERT_TRUE(info->BindSeatMember(Seat(1), student, true));
    WireRequest req;
    ASSERT_TRUE(wire.NextRequest(5, &req));
    EXPECT_EQ(std::make_tuple(req.src, req.p1, req.p2), std::make_tuple(kStudent, 2u, 255u));
    ASSERT_TRUE(wire.Control("answer 60 0 0 0 0a05"));
    info->SetAllVentrelSeatStatus();
    ASSERT_TRUE(wire.NextRequest(60, &req));
    EXPECT_EQ(req.p1, 2u);
    ASSERT_EQ(req.payload.size(), 8u);
    uint32_t asked[2];
    memcpy(asked, req.payload.data(), 8);
    EXPECT_EQ(asked[0], kTeacher);
    EXPECT_EQ(asked[1], kStudent);
    EXPECT_FALSE(Seat(0)->IsAudioOn());
    EXPECT_TRUE(Seat(1)->IsAudioOn());
    EXPECT_TRUE(Seat(1)->IsVideoOn());
    ASSERT_TRUE(info->LeaveSeat(student, 3, true));
    ASSERT_TRUE(wire.NextRequest(5, &req));
    EXPECT_EQ(std::make_tuple(req.src, req.p1, req.p2), std::make_tuple(kStudent, 11u, 255u));
    ASSERT_TRUE(wire.NextRequest(15, &req));
    EXPECT_EQ(std::make_pair(req.src, req.dst), std::make_pair(kStudent, kRoom));

    // The recording: VupStart, the upload by the video server's path rule,
    // then VupEnd, whose reply reaches the stage with code 3 and no "error".
    std::string movie(300 * 1024, '\0');
    for (size_t i = 0; i < movie.size(); ++i) movie[i] = static_cast<char>(i * 7 % 251);
    const std::string local = dir + "/第一课 录像.mp4";
    WriteAll(local, movie);
    web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":0})"));
    ASSERT_TRUE(info->LessonVideoUploadStart(kRoom, 5, static_cast<uint32_t>(movie.size()), 2723, local));
    ASSERT_TRUE(krtest::WaitFor(
        [&] {
            for (const SeenMessage& s : stage.Of(WM_FTP_PROGRESS))
                if (s.wParam == FTP_REPORT_FINISHED) return true;
            return false;
        },
        20s));
    EXPECT_EQ(web.Requests().back().target,
              "/pc/index.php?a=lessonManager&act=VupStart&id=88&tid=1001&cid=7&psw=" + kDigest +
                  "&key=5&size=307200&time=00:45:23");
    const FtpItem* done = nullptr;
    for (const SeenMessage& s : stage.Of(WM_FTP_PROGRESS))
        if (s.wParam == FTP_REPORT_FINISHED) done = static_cast<const FtpItem*>(s.owned.get());
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->flags & FtpItem::FLAG_SUCCEEDED);
    EXPECT_EQ(done->remotePath, "/video/1001/第一课 录像.mp4");
    EXPECT_EQ(ReadAll(ftpRoot + "/video/1001/第一课 录像.mp4"), movie);

    web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":0,"path":"/video/1001/第一课 录像.mp4"})"));
    ASSERT_TRUE(info->LessonVideoUploadEnd(kRoom, done->remotePath.c_str()));
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.records.size() >= 2; }, 10s));
    EXPECT_EQ(stage.records[1], std::make_pair(WPARAM{3}, std::string(R"({"path":"/video/1001/第一课 录像.mp4"})")));
    EXPECT_EQ(web.Requests().back().Param("act"), "VupEnd");
    EXPECT_TRUE(info->boxes.empty());
}

// Two active members on two student seats exchange with one request at the
// server.
TEST_F(TeacherRoadTest, TwoStudentSeatsExchangeAtTheServer) {
    ExamWire wire;
    ASSERT_TRUE(wire.Start(174, kTeacher, kRoom));
    WebTiming();
    record.sceneGuest.unUid = kTeacher;
    info->SetLoginUserType(MEMBER_KIND_TEACHER);
    info->SetRoomId(kRoom);
    info->StudentSeatCount() = 2;
    ASSERT_TRUE(info->CreateVentrelSeats());
    ASSERT_EQ(info->Seats().size(), 6u);
    CRoomMember* a = info->AddMember(kStudent, "甲", 0);
    CRoomMember* b = info->AddMember(kOther, "乙", 0);
    for (CRoomMember* m : {a, b}) m->byStatusFlags |= CRoomMember::STATUS_ACTIVE | CRoomMember::STATUS_PRESENT;
    ASSERT_TRUE(info->EnterSeat(a, Seat(1), false));
    ASSERT_TRUE(info->EnterSeat(b, Seat(2), false));
    info->BindSeatMember(Seat(2), a, true);
    EXPECT_EQ(Seat(2)->pMemberInfo, a);
    EXPECT_EQ(Seat(1)->pMemberInfo, b);
    WireRequest req;
    ASSERT_TRUE(wire.NextRequest(39, &req));
    EXPECT_EQ(std::make_pair(req.src, req.dst), std::make_pair(kStudent, kOther));
    EXPECT_FALSE(wire.NextRequest(39, &req, 300));
}

}  // namespace
