// The teacher's lesson recording and its upload on a stage with recording
// panels: the recording's name, the file the media client writes while a
// lesson runs, the checks before an upload, and the uploads themselves to
// the FTP server of the tests with the web service told before and after;
// the end-of-lesson merge runs in the real lesson-file service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "EduFileOps.h"
#include "EduTestGen.h"
#include "KRFileDialog.h"
#include "KRPlatform.h"
#include "KRStageFixture.h"
#include "KRTermMsgRecord.h"
#include "KRTestChild.h"
#include "KRTestNet.h"
#include "KRTestWeb.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"
#include "PeerProcess.h"
#include "ServiceExe.h"
#include "StageTerm.h"

namespace {

// The teacher toolbox is a web page.
const bool kWebReady = krtest::PrepareWebEngine();

TEST(RecordName, CutCleanedAndTimed) {
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 8;
    t.tm_min = 5;
    t.tm_sec = 9;
    const struct {
        const char *course, *title, *suffix, *name;
    } cases[] = {
        {"初二数学", "一次函数", "", "初二数学_一次函数_2026_03_07_08_05_09.edu"},
        // A trial lecture says so before the date.
        {"初二数学", "一次函数", "_试讲", "初二数学_一次函数_试讲_2026_03_07_08_05_09.edu"},
        // 20 bytes: the first 12 and "...".
        {"ABCDEFGHIJKLMNOPQRST", "x", "", "ABCDEFGHIJKL..._x_2026_03_07_08_05_09.edu"},
        // The cut never splits a character: 1 + 3 x 3 bytes fit, the next does not.
        {"a初二数学代数", "x", "", "a初二数..._x_2026_03_07_08_05_09.edu"},
        {"a\\b/c:d*e", "f?g<h>i|j\"", "", "a_b_c_d_e_f_g_h_i_j__2026_03_07_08_05_09.edu"},
    };
    for (const auto& c : cases) EXPECT_EQ(CDialogStageEdu::RecordFileName(c.course, c.title, c.suffix, t), c.name);
}

// A lesson file of the current layout with its checksum, `records` records
// of 600 bytes, and the given head values.
edutest::Bytes LessonFile(uint32_t org, uint32_t lesson, uint32_t course, uint32_t recorder, int records = 4,
                          uint32_t version = EDU_FILE_VERSION) {
    edutest::File f;
    f.head.ext = org;
    f.head.room = lesson;
    f.head.course = course;
    f.head.recorder = recorder;
    f.head.version = version;
    f.head.time = 7;
    // A merge starts each file at its first key picture.
    f.recs.push_back(edutest::ViceKey(600));
    for (int i = 1; i < records; ++i) f.recs.push_back(edutest::Audio(20, 600, static_cast<uint8_t>(i)));
    f.head.packCnt = static_cast<uint32_t>(records);
    edutest::Bytes b = f.Build();
    edutest::Put32(b, 16, edutest::ExpectedCrc(b));
    return b;
}

class StageRecordTest : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        // The lesson-file service the stage starts finds its link here.
        if (const char* old = getenv("XDG_RUNTIME_DIR")) runtimeDir = old;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("TAVREN_LESSONFILE_PORT", std::to_string(krtest::OwnTcpPort()).c_str(), 1);
        KRTimingProfile t = KRGetTiming();
        t.lessonFileStartWaitMs = 10000;
        t.ftpConnectMs = KRTimingProfile{}.ftpConnectMs;
        t.ftpReplyMs = KRTimingProfile{}.ftpReplyMs;
        KRSetTiming(t);
        CLessonFileServiceControl::GetInstance().SetServiceProgram(ServicePath());
        web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":0})"));
        // The web service holds no video of the ended lesson.
        web.SetAction("getLessonEduPath", fakeweb::Reply::Json(R"({"error":0,"state":"3"})"));
        record = dir + "/record";
    }
    void TearDown() override {
        CLessonFileServiceControl::GetInstance().StopService();
        StageTest::TearDown();
        ftpd.Stop();
        unsetenv("TAVREN_LESSONFILE_PORT");
        if (runtimeDir.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    }
    // The FTP server with the lesson-video folder; `videoLimit` bounds uploads.
    // `extra`: the server's further options (a throttle).
    void StartFtp(uint32_t videoLimit = 0, const std::vector<std::string>& extra = {}) {
        const std::string root = dir + "/ftproot";
        mkdir(root.c_str(), 0700);
        mkdir((root + "/video").c_str(), 0700);
        std::vector<std::string> args = {"--user", "up", "--password", "s3cret", "--root", root};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(ftpd.Start("ftp_server", args, 10000)) << ftpd.Output();
        const std::string addr = "127.0.0.1:" + ftpd.ReadyLine().substr(6);
        std::string cfg = R"({"error":0,"id":")" + std::to_string(kDomain) + R"(","domainSeverIP":")" +
                          wire.DomainServerIp() + R"(","videoFtpIP":")" + addr +
                          R"(","videoFtpUser":"up","videoFtpPsw":"s3cret","videoFtpPath":"/video")";
        if (videoLimit) cfg += R"(,"videoLimit":")" + std::to_string(videoLimit) + "\"";
        web.SetAction("getServerConfig", fakeweb::Reply::Json(cfg + "}"));
        ASSERT_EQ(info->ReadVentrelServerInfoFromWeb(), 1);
        term->SetDomainServerIp(wire.DomainServerIp().c_str());
        videoRoot = root + "/video";
    }
    // Opens the teacher's stage and runs `body` once it has started.
    void RunTeacher(const std::function<void(CDialogStageEdu&)>& body) {
        info->answers.push_back({"确定要离开本课时", 6});
        info->answers.push_back({"您想怎样退出呢", 7});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return stage && stage->StartupDone(); }, [&] {
                                   body(s);
                                   Close();
                               }}},
                             60000);
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    std::vector<std::string> VupActs() const {
        std::vector<std::string> out;
        for (const auto& r : web.Requests())
            if (r.Param("a") == "lessonManager") out.push_back(r.Param("act"));
        return out;
    }
    int Boxes(const std::string& text) const {
        int n = 0;
        for (const auto& b : info->boxes) n += b.text.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> ToolsCalls(const std::string& fn) const {
        std::vector<std::string> out;
        for (const auto& c : Panel(CDialogStageEdu::kPanelTools)->Of(fn)) out.push_back(c.args.at(0) + "=" + c.args.at(1));
        return out;
    }
    // The lesson's head values.
    uint32_t Org() const { return info->GetOrgId(); }
    uint32_t LessonId() const { return info->GetLessonId(); }
    uint32_t Course() const { return info->GetCourseId(); }
    std::string Mine(const std::string& name, int records = 4) {
        const std::string path = record + "/" + name;
        std::filesystem::create_directories(record);
        edutest::WriteAll(path, LessonFile(Org(), LessonId(), Course(), kTeacher, records));
        return path;
    }
    bool Uploaded(const std::string& name) const {
        return std::filesystem::exists(videoRoot + "/" + std::to_string(kTeacher) + "/" + name);
    }

    PeerProcess ftpd;
    std::string record, videoRoot, runtimeDir;
};

// A lesson's start records into "record"; what the media client writes is
// a whole lesson file with the lesson's head once the record button stops it.
TEST_F(StageRecordTest, TheLessonIsRecordedIntoAWholeLessonFile) {
    OpenAs(kTeacher, 0);
    RunTeacher([&](CDialogStageEdu& s) {
        s.WindowProc(WM_START_LESSON, 1, 0);
        ASSERT_TRUE(s.IsRecording());
        const std::string path = s.RecordPath();
        EXPECT_EQ(path.rfind(record + "/初二数学_一次函数_", 0), 0u) << path;
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(ToolsCalls("doCall").back(), "record=clicked");
        const auto started = std::chrono::steady_clock::now();
        // Quiz records are part of the recording.
        const std::vector<uint8_t> quiz(900, 'q');
        for (int i = 0; i < 3; ++i)
            StageTermSendCustom(kTeacher, 2, kRoom, CUSTOM_MSG_EXAM, 0, 0, static_cast<uint32_t>(quiz.size()),
                                quiz.data());
        // A lesson of at least a second: its head then carries a length.
        ASSERT_TRUE(krtest::WaitFor(
            [&] { return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(1100); }));
        std::string r;
        info->answers.insert(info->answers.begin(), {"您确定要结束录制？", 7});
        s.OnJsCallTools({"TB_Record"}, r);
        EXPECT_TRUE(s.IsRecording()) << "No keeps recording";
        info->answers.front().second = 6;
        s.OnJsCallTools({"TB_Record"}, r);
        EXPECT_FALSE(s.IsRecording());
        EXPECT_EQ(ToolsCalls("doCall").back(), "record=normal");
        EXPECT_EQ(Boxes("您确定要结束录制？"), 2);

        EXPECT_TRUE(CDialogStageEdu::CheckRecordFile(path.c_str(), LessonId(), Org(), kTeacher, Course()));
        EXPECT_FALSE(CDialogStageEdu::CheckRecordFile(path.c_str(), LessonId() + 1, Org(), kTeacher, Course()));
        EXPECT_FALSE(CDialogStageEdu::CheckRecordFile(nullptr, LessonId(), Org(), kTeacher, Course()));
        FILE* fp = fopen(path.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        uint32_t table[256];
        InitCrc32Table(table);
        EXPECT_TRUE(CheckEduFileCRC(fp, table));
        EduFileHead head{};
        ASSERT_TRUE(fseek(fp, 0, SEEK_SET) == 0 && ReadFileHead(fp, &head));
        fclose(fp);
        EXPECT_EQ(head.PackCnt, 3u);
        EXPECT_GE(head.Time, 1u);
        EXPECT_EQ(RepairEduFileHead(path.c_str()), EduRepair::Complete) << "the service's check leaves it alone";

        // The button starts a new recording, never over an earlier one of
        // the same second.
        std::vector<std::string> earlier;
        for (int ahead = 0; ahead < 3; ++ahead) {
            const time_t at = time(nullptr) + ahead;
            struct tm t {};
            localtime_r(&at, &t);
            earlier.push_back(record + "/" + CDialogStageEdu::RecordFileName("初二数学", "一次函数", "", t));
            edutest::WriteAll(earlier.back(), edutest::Bytes(10, 'e'));
        }
        s.OnJsCallTools({"TB_Record"}, r);
        EXPECT_TRUE(s.IsRecording());
        EXPECT_EQ(ToolsCalls("doCall").back(), "record=clicked");
        EXPECT_NE(s.RecordPath(), path);
        for (const std::string& e : earlier) {
            EXPECT_NE(s.RecordPath(), e);
            EXPECT_EQ(std::filesystem::file_size(e), 10u) << e;
        }

        // A start while recording (the lesson entered again) finishes the
        // running file before the next one begins.
        const std::string second = s.RecordPath();
        for (int i = 0; i < 3; ++i)
            StageTermSendCustom(kTeacher, 2, kRoom, CUSTOM_MSG_EXAM, 0, 0, static_cast<uint32_t>(quiz.size()),
                                quiz.data());
        s.WindowProc(WM_START_LESSON, 0, 0);
        EXPECT_TRUE(s.IsRecording());
        EXPECT_NE(s.RecordPath(), second);
        FILE* f2 = fopen(second.c_str(), "rb");
        ASSERT_NE(f2, nullptr);
        EduFileHead h2{};
        EXPECT_TRUE(CheckEduFileCRC(f2, table));
        ASSERT_TRUE(fseek(f2, 0, SEEK_SET) == 0 && ReadFileHead(f2, &h2));
        fclose(f2);
        EXPECT_EQ(h2.PackCnt, 3u);
    });
    // Leaving the running lesson for now stops the recording.
    EXPECT_FALSE(stage->IsRecording());
}

// Each refusal of an upload with its number and text, in the order of the
// checks; a good recording goes to the lesson-video server between the web
// service's VupStart and VupEnd.
TEST_F(StageRecordTest, UploadChecksThenUploadsBetweenStartAndEnd) {
    OpenAs(kTeacher, 0);
    StartFtp(20000);
    RunTeacher([&](CDialogStageEdu& s) {
        const std::string good = Mine("good.edu");
        edutest::Bytes bad = LessonFile(Org(), LessonId(), Course(), kTeacher);
        bad[bad.size() / 2] ^= 0xFF;
        edutest::WriteAll(record + "/crc.edu", bad);
        edutest::WriteAll(record + "/old.edu", LessonFile(Org(), LessonId(), Course(), kTeacher, 4, 1000));
        std::filesystem::copy_file(good, record + "/caps.EDU");
        Mine("big.edu", 40);
        const struct {
            const char* file;
            int code;
            const char* text;
        } cases[] = {
            {"caps.EDU", 1, "文件类型不合法!"},
            {"missing.edu", 6, "文件打开失败,可能文件不存在!"},
            {"crc.edu", 2, "文件CRC效验错误, 打开失败!"},
            {"old.edu", 3, "文件头效验错误!"},
            {"big.edu", 4, "超过了上传【"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.file);
            std::string error;
            EXPECT_EQ(s.UploadRecordFile(LessonId(), record + "/" + c.file, &error), c.code);
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        }
        // The web service's start cannot be queued.
        info->SetHttpJsonReader(nullptr);
        EXPECT_EQ(s.UploadRecordFile(LessonId(), good, nullptr), 5);
        info->SetHttpJsonReader(reader.get());
        EXPECT_TRUE(VupActs().empty());

        EXPECT_EQ(s.UploadRecordFile(LessonId(), good, nullptr), 0);
        EXPECT_TRUE(krtest::WaitFor([&] { return VupActs().size() == 2; }, std::chrono::milliseconds(20000))) << ftpd.Output();
        EXPECT_EQ(VupActs(), (std::vector<std::string>{"VupStart", "VupEnd"}));
        EXPECT_TRUE(Uploaded("good.edu"));
        EXPECT_TRUE(std::filesystem::exists(good)) << "the recording stays";
        EXPECT_EQ(Boxes("课时录像自动上传完成。"), 0) << "not the end-of-lesson upload";

        // The toolbox's choice: asked again after an error, "1" once started,
        // "0" for no lesson.
        std::vector<std::vector<std::string>> picks = {{record + "/crc.edu"}, {good}};
        s.ChooseFiles() = [&](bool, const std::string&, const std::string&) {
            auto p = picks.front();
            picks.erase(picks.begin());
            return p;
        };
        info->answers.insert(info->answers.begin(), {"是否重新选择文件？", 6});
        std::string r;
        s.OnJsCallTeacherTools({"addVideo", std::to_string(LessonId()), "一次函数"}, r);
        EXPECT_EQ(r, "1");
        EXPECT_EQ(Boxes("文件CRC效验错误, 打开失败!\n是否重新选择文件？"), 1);
        s.OnJsCallTeacherTools({"addVideo", "0", "一次函数"}, r);
        EXPECT_EQ(r, "0");
        EXPECT_TRUE(krtest::WaitFor([&] { return VupActs().size() == 4; }, std::chrono::milliseconds(20000)));

        // A delete on the lesson-video server.
        s.OnJsCallTeacherTools({"delVideo", "5", std::to_string(kTeacher) + "/good.edu"}, r);
        EXPECT_TRUE(krtest::WaitFor([&] { return !Uploaded("good.edu"); }, std::chrono::milliseconds(20000))) << ftpd.Output();
    });
}

// The end-of-lesson upload with several recordings of the lesson: the page
// lists them oldest first, its merge choice runs the service's merge, and
// the merged file is uploaded on the service's reply.
TEST_F(StageRecordTest, EndOfLessonUploadMergesSeveralRecordings) {
    OpenAs(kTeacher, 2);
    StartFtp();
    std::filesystem::create_directories(record);
    RunTeacher([&](CDialogStageEdu& s) {
        // The running lesson's own recording is stopped before the files are made.
        s.StopRecord();
        for (const char* n : {"a.edu", "b.edu", "c.edu"}) Mine(n);
        edutest::WriteAll(record + "/other.edu", LessonFile(Org(), LessonId() + 1, Course(), kTeacher));
        std::filesystem::remove(s.RecordPath());
        std::string shown;
        s.MergeUploadPage() = [&](const std::string& entries) {
            shown = entries;
            std::string r;
            s.OnJsCallTeacherTools({"mergeVideo", "a.edu|b.edu|c.edu|", "2"}, r);
            return 1;
        };
        info->answers.push_back({"是否自动上传录像文件？", 6});
        web.SetAction("lessonState", fakeweb::Reply::Json(
                                         R"({"error":0,"updateRecc":1,"rec":{"state":"3","rst":"1","ret":"2"}})"));
        s.EndLessonPage() = [] { return 6; };
        s.WindowProc(WM_END_LESSON, 0, 0);
        std::vector<std::string> rows;
        for (size_t at = 0; at != std::string::npos;) {
            const size_t bar = shown.find("||", at);
            rows.push_back(shown.substr(at, bar == std::string::npos ? bar : bar - at));
            at = bar == std::string::npos ? bar : bar + 2;
        }
        ASSERT_EQ(rows.size(), 3u) << shown;
        const std::string created = GetFileTimeText((record + "/a.edu").c_str());
        const std::string size = std::to_string(std::filesystem::file_size(record + "/a.edu"));
        EXPECT_EQ(rows[0], "a.edu|" + created + "|7|" + size);
        EXPECT_EQ(rows[2].substr(0, 6), "c.edu|");
        EXPECT_EQ(s.AutoUploadState(), 3) << "the merge runs";

        // The close waits for the upload.
        Close();
        EXPECT_TRUE(krtest::WaitFor([&] { return Boxes("正在自动上传录像文件，请稍候……") == 1; }));
        EXPECT_TRUE(krtest::WaitFor([&] { return Boxes("课时录像自动上传完成。") == 1; }, std::chrono::milliseconds(30000))) << ftpd.Output();
        EXPECT_TRUE(krtest::WaitFor([&] { return VupActs().size() == 2; }, std::chrono::milliseconds(20000)));
        EXPECT_EQ(VupActs(), (std::vector<std::string>{"VupStart", "VupEnd"}));
        bool merged = false;
        for (const auto& e : std::filesystem::directory_iterator(videoRoot + "/" + std::to_string(kTeacher)))
            merged |= e.path().filename().string().find("_合并_") != std::string::npos;
        EXPECT_TRUE(merged);
        EXPECT_EQ(s.AutoUploadState(), 0);

        // The merged parts are gone with the merge; another lesson's file stays.
        EXPECT_FALSE(std::filesystem::exists(record + "/a.edu"));
        EXPECT_TRUE(std::filesystem::exists(record + "/other.edu"));

        // Choice 1 uploads the named file as it is.
        Mine("d.edu");
        s.MergeUploadPage() = [&](const std::string&) {
            std::string r;
            s.OnJsCallTeacherTools({"mergeVideo", "d.edu", "1"}, r);
            return 1;
        };
        EXPECT_EQ(s.AutoUploadRecord(LessonId(), Org(), kTeacher, Course()), 1);
        EXPECT_TRUE(krtest::WaitFor([&] { return Uploaded("d.edu"); }, std::chrono::milliseconds(20000))) << ftpd.Output();
    });
}

// The toolbox's cancel of a running lesson-video upload: the transfer
// stops, the part already on the server is deleted, the web service hears
// no end, and the recording stays. The toolbox's page, open on its uploads
// tab, gets the upload's lines up to the cancel and no "ftpClear" (its own
// cancel already took the line away).
TEST_F(StageRecordTest, CancelledVideoUploadLeavesNothingOnTheServer) {
    const std::string report = Url("/toolbox");
    fakeweb::Reply page;
    page.contentType = "text/html; charset=utf-8";
    page.body = "<html><body><script>function r(a,v){new Image().src='" + report +
                "?a='+a+'&v='+encodeURIComponent(v);}function setTab(t){r('tab',t);}"
                "function dispInfo(t){r('info',t);}</script></body></html>";
    web.SetPath("/toolbox.html", page);
    const auto lines = [&] {
        std::vector<std::string> out;
        for (const auto& q : web.Requests())
            if (q.path == "/toolbox" && q.Param("a") == "info") out.push_back(q.Param("v"));
        return out;
    };
    const auto saw = [&](const std::string& head) {
        for (const std::string& l : lines())
            if (l.rfind(head, 0) == 0) return true;
        return false;
    };
    OpenAs(kTeacher, 0);
    // Slow enough that the cancel comes while the file is on its way.
    StartFtp(0, {"--throttle", "131072"});
    RunTeacher([&](CDialogStageEdu& s) {
        info->AddResourcePage(1011, Url("/toolbox.html"));
        s.ShowTeacherToolbox(1, std::string());
        ASSERT_TRUE(krtest::WaitFor([&] { return s.Toolbox() && web.Count("/toolbox") > 0; },
                                    std::chrono::milliseconds(20000)))
            << "the toolbox's page is up";
        const std::string big = Mine("big.edu", 4000);
        const auto size = std::filesystem::file_size(big);
        ASSERT_GT(size, 1000000u);
        const std::string key = std::to_string(LessonId());
        ASSERT_EQ(s.UploadRecordFile(LessonId(), big, nullptr), 0);
        const std::string remote = videoRoot + "/" + std::to_string(kTeacher) + "/big.edu";
        ASSERT_TRUE(krtest::WaitFor(
            [&] {
                std::error_code ec;
                return std::filesystem::file_size(remote, ec) > 0 && !ec;
            },
            std::chrono::milliseconds(20000)))
            << ftpd.Output();
        EXPECT_TRUE(krtest::WaitFor([&] { return saw("ftp&&&1||ftpTransfer||" + key + ","); },
                                    std::chrono::milliseconds(20000)));
        EXPECT_TRUE(saw("ftp&&&1||ftpAddIn||" + key + "," + std::to_string(size)));
        EXPECT_TRUE(saw("ftp&&&1||ftpInit||" + key));

        std::string r;
        s.OnJsCallTeacherTools({"upVideoCancel", key}, r);
        EXPECT_TRUE(krtest::WaitFor([&] { return Saw("ftp finished:1:" + key + ":failed"); },
                                    std::chrono::milliseconds(20000)));
        EXPECT_TRUE(krtest::WaitFor([&] { return !std::filesystem::exists(remote); }, std::chrono::milliseconds(20000)))
            << "the part on the server is deleted\n"
            << ftpd.Output();
        EXPECT_EQ(VupActs(), std::vector<std::string>{"VupStart"}) << "the web service hears no end";
        EXPECT_FALSE(saw("ftp&&&1||ftpClear||"));
        EXPECT_EQ(std::filesystem::file_size(big), size) << "the recording stays";
        // A second cancel finds nothing to stop.
        const size_t before = lines().size();
        s.OnJsCallTeacherTools({"upVideoCancel", key}, r);
        EXPECT_EQ(lines().size(), before);
    });
}

// A refused upload start clears the running upload; the recording stays.
TEST_F(StageRecordTest, RefusedUploadClearsTheRunningUpload) {
    OpenAs(kTeacher, 2);
    StartFtp();
    RunTeacher([&](CDialogStageEdu& s) {
        s.StopRecord();
        std::filesystem::remove(s.RecordPath());
        const std::string only = Mine("only.edu");
        // Not asked for a lesson whose video the web service holds.
        web.SetAction("getLessonEduPath", fakeweb::Reply::Json(R"({"error":0,"state":"3","path":"/v/1.edu"})"));
        EXPECT_FALSE(s.OfferAutoUpload());
        EXPECT_EQ(Boxes("是否自动上传录像文件？"), 0);
        web.SetAction("getLessonEduPath", fakeweb::Reply::Json(R"({"error":0,"state":"3"})"));
        web.SetAction("lessonManager", fakeweb::Reply::Json(R"({"error":21,"msg":"no"})"));
        info->answers.push_back({"是否自动上传录像文件？", 6});
        EXPECT_TRUE(s.OfferAutoUpload());
        EXPECT_EQ(s.AutoUploadState(), 1);
        EXPECT_TRUE(krtest::WaitFor([&] { return s.AutoUploadState() == 0; }, std::chrono::milliseconds(20000)));
        EXPECT_EQ(Boxes("课时录像自动上传完成。"), 0);
        EXPECT_TRUE(std::filesystem::exists(only));
        // Asked once a stage.
        EXPECT_FALSE(s.OfferAutoUpload());
    });
}

// A lesson start ends the lesson-file service the program started, by its
// pid, and no other one.
TEST_F(StageRecordTest, ALessonStartEndsOnlyTheProgramsOwnService) {
    OpenAs(kTeacher, 0);
    const std::string otherRun = dir + "/other-run", otherData = dir + "/other-data";
    mkdir(otherRun.c_str(), 0700);
    mkdir(otherData.c_str(), 0700);
    ServiceEnv env(otherData, {"XDG_RUNTIME_DIR=", "TAVREN_LESSONFILE_PORT="});
    env.Add("XDG_RUNTIME_DIR=" + otherRun);
    env.Add("TAVREN_LESSONFILE_PORT=" + std::to_string(krtest::OwnTcpPort()));
    KRChildProcess other;
    ASSERT_TRUE(other.Start({ServicePath(), "-TcpControl", "0"}, env.Get()));
    RunTeacher([&](CDialogStageEdu& s) {
        CLessonFileServiceControl& control = CLessonFileServiceControl::GetInstance();
        ASSERT_EQ(control.Connect(), 1);
        const pid_t started = control.ServicePid();
        ASSERT_GT(started, 0);
        ASSERT_NE(started, other.Pid());
        s.WindowProc(WM_START_LESSON, 1, 0);
        EXPECT_NE(kill(started, 0), 0) << "the program's own service ended and was reaped";
        EXPECT_EQ(other.Wait(std::chrono::milliseconds(200)), -1) << "the other service still runs";
    });
}

// The toolbox's lesson times go to the lesson object, its text to the room;
// the lesson-file service's edit replies outside an upload.
TEST_F(StageRecordTest, ToolboxLessonStateAndEditReplies) {
    OpenAs(kTeacher, 0);
    RunTeacher([&](CDialogStageEdu& s) {
        std::string r;
        s.OnJsCallTeacherTools({"lessonStateChanged", "3", "1700000000", "1700002700", "1700000100", "1700002600",
                                "下课了"},
                               r);
        EXPECT_EQ(info->GetLessonState(), 3);
        EXPECT_EQ(info->GetStartTime(), 1700000000u);
        EXPECT_EQ(info->GetEndTime(), 1700002700u);
        EXPECT_EQ(info->GetRealStartTime(), 1700000100u);
        EXPECT_EQ(info->GetRealEndTime(), 1700002600u);
        StageWire::Request chat;
        ASSERT_TRUE(wire.NextRequestOf(17, 5000, &chat)) << "the text as a chat record to the room";
        EXPECT_EQ(chat.dst, kRoom);
        const std::string gbk = krplat::Utf8ToGbk("下课了");
        EXPECT_NE(std::string(chat.data.begin(), chat.data.end()).find(gbk), std::string::npos);
        // Without a text nothing is sent.
        s.OnJsCallTeacherTools({"lessonStateChanged", "2", "1", "2", "3", "4", ""}, r);
        EXPECT_EQ(info->GetLessonState(), 2);
        EXPECT_FALSE(wire.NextRequestOf(17, 300, &chat));

        // A cut or merge of the teacher's own is told only where recording is offered.
        const auto reply = [&](int command, int value, const char* path) {
            s.WindowProc(WM_LESSONFILE_EDIT_REPLY, static_cast<WPARAM>(value) << 16 | command,
                         reinterpret_cast<LPARAM>(krgui::NewHeapText(path)));
        };
        reply(4, 1, "/r/a_1(切割).edu");
        EXPECT_EQ(Boxes("文件切割 "), 0);
        info->SetRecordVideoOption(1);
        reply(4, 1, "/r/a_1(切割).edu");
        reply(3, 0, "/r/m.edu");
        ASSERT_GE(info->boxes.size(), 2u);
        EXPECT_EQ(info->boxes[info->boxes.size() - 2].text, "文件切割 /r/a_1(切割).edu 成功.");
        EXPECT_EQ(info->boxes[info->boxes.size() - 2].caption, "文件切割@3");
        EXPECT_EQ(info->boxes.back().text, "文件合并 /r/m.edu 失败.");
        EXPECT_EQ(info->boxes.back().caption, "文件合并@3");
    });
}

}  // namespace
