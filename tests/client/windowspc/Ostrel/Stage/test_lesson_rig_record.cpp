// The lesson's start and end between a teacher's and a student's Tavren in
// the lesson rig, with the recording the start makes, its upload at the end
// and its playback: Alice's "beginBtn" starts the lesson (the web service's
// state, the room status on the message server, Bob's stage told), records
// it, and the same button ends it; her Yes to the upload question sends the
// recording, a whole lesson file, to the rig's FTP server between the web
// service's upload start and end; then she plays it back on her stage
// through the real lesson-file service, and its sound comes out again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "EduFile.h"
#include "EduFileOps.h"
#include "KRLessonRig.h"
#include "KRLessonRigFixture.h"
#include "KRTestFiles.h"
#include "KRTestGui.h"
#include "KRTestPulse.h"
#include "KRTestX.h"
#include "PeerProcess.h"

namespace {

using namespace std::chrono_literals;
using krtest::LessonRig;

class LessonRigRecordTest : public krtest::LessonRigFixture {
protected:
    uint32_t WaitStage(const std::string& part, uint32_t other = 0) { return WaitWindow(Holds(part), other); }

    struct Request {
        int sub;
        uint32_t p1, p2;
    };
    // Each request `type` the message server got, in order.
    std::vector<Request> Requests(int type) {
        std::vector<Request> out;
        for (const auto& r : rig.RawRequests())
            if (r.Type() == type) out.push_back({r.Sub(), r.U32(12), r.U32(16)});
        return out;
    }
    // The room statuses the teacher set on the message server (request 26), in order.
    std::vector<int> RoomStatusesSet() {
        std::vector<int> out;
        for (const Request& r : Requests(26)) out.push_back(static_cast<int>(r.p2 & 0xFF));
        return out;
    }
    // The positions of the "playSlider" calls on `uid`'s tools page, in order.
    std::vector<int> SliderPositions(uint32_t uid) {
        std::vector<int> out;
        const std::string head = "CALL " + std::to_string(uid) + " tools doCall [\"playSlider\",\"";
        const std::string& log = rig.web.Output();
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
            out.push_back(std::atoi(log.c_str() + at + head.size()));
        return out;
    }
    // The lesson mask of the last "initToolsShow" call on `uid`'s tools
    // page ("4095;<bits>", the device bits 10-15 left out); -1 when none.
    long LastToolsMask(uint32_t uid) {
        const std::string& out = rig.web.Output();
        const std::string head = "CALL " + std::to_string(uid) + " tools initToolsShow [\"4095;";
        const size_t at = out.rfind(head);
        if (at == std::string::npos) return -1;
        return static_cast<long>(std::strtoul(out.c_str() + at + head.size(), nullptr, 10) & ~0xFC00ul);
    }
    // Red pixels (every fourth one counted) that the window shows, raised
    // above the others (the student's stage lies over it).
    int RedPixels(uint32_t window) {
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        x.Raise(window);
        if (!x.Grab(window, &px, &w, &h)) return -1;
        int n = 0;
        for (size_t i = 0; i < px.size(); i += 4)
            n += (px[i] >> 16 & 0xFF) > 180 && (px[i] >> 8 & 0xFF) < 70 && (px[i] & 0xFF) < 70;
        return n;
    }
    // Milliseconds of sound in the records written so far to a lesson file.
    static uint32_t RecordedSoundMs(const std::string& path) {
        const std::string b = krtest::ReadFile(path);
        uint32_t ms = 0;
        for (size_t at = sizeof(EduFileHead); at + sizeof(AVPackHead) <= b.size();) {
            AVPackHead h{};
            std::memcpy(&h, b.data() + at, sizeof h);
            at += sizeof h + h.unLength;
            if (at <= b.size() && IsEduAudioKind(h.byKind)) ms += PackDurationMs(h);
        }
        return ms;
    }
    // The one recording in the lesson-video folder of the FTP server (the teacher's own).
    std::string Uploaded() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir + "/ftp/1001", ec))
            if (e.path().extension() == ".edu") return e.path().string();
        return std::string();
    }
};

TEST_F(LessonRigRecordTest, BeginButtonLessonIsRecordedUploadedAndPlayedBack) {
    // A sound server of the test's own for both clients, whose microphones
    // hear a tone: the recording then has sound, which drives the playback's
    // position reports and is heard again at the end.
    KRTestPulse pulse;
    ASSERT_TRUE(pulse.Start()) << pulse.Error();
    int rc = -1;
    pulse.Pactl({"load-module", "module-sine-source", "source_name=kr_tone", "frequency=440"}, &rc);
    ASSERT_EQ(rc, 0);
    pulse.Pactl({"set-default-source", "kr_tone"}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(rig.SetLessonState(0));
    // The lesson status box each stage shows at the opening.
    ASSERT_TRUE(rig.AnswerBoxes("还没有开始。", 1));
    // In class a stage may find its media ports unanswered and say so.
    ASSERT_TRUE(rig.AnswerBoxes("线路异常", 1));
    ASSERT_TRUE(rig.AnswerBoxes("endLesson", 6));
    ASSERT_TRUE(rig.AnswerBoxes("是否自动上传录像文件？", 6));
    ASSERT_TRUE(rig.AnswerBoxes("课时录像自动上传完成。", 1));

    auto& alice = rig.AddClient("alice");
    // Her camera shows red: the recording keeps it, and its playback shows it again.
    for (size_t i = 0; i < alice.env.size(); ++i) {
        if (alice.env[i].rfind("TAVREN_CAMERA_INPUT=", 0) == 0)
            alice.env[i] = "TAVREN_CAMERA_INPUT=lavfi:color=c=red:size=640x480:rate=15";
        alice.envp[i] = alice.env[i].data();
    }
    ASSERT_TRUE(rig.Start(alice));
    LogInAndChoose(alice, "alice", LessonRig::kAlice);
    const uint32_t aliceStage = WaitStage("用户：Alice");
    ASSERT_NE(aliceStage, 0u) << Err(alice) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 1001 120 0"); }, 20s));
    auto& bob = rig.AddClient("bob");
    // Bob's stage plays room media itself (not the room's recorder).
    std::ofstream(bob.dir + "/Tavren.ini", std::ios::app) << "VcrPlayMode=0\n";
    ASSERT_TRUE(rig.Start(bob));
    LogInAndChoose(bob, "bob", LessonRig::kBob);
    ASSERT_NE(WaitStage("用户：Bob", aliceStage), 0u) << Err(bob) << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.msg, "LOGON 2001 120 0"); }, 20s));
    // Bob's chat is up once it knows the teacher: lines to it are shown from then on.
    ASSERT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kBob, "chat", "setTeacher", "\"1001\""); }, 30s))
        << rig.web.Output();
    ASSERT_TRUE(rig.WaitUntil([&] { return LastToolsMask(LessonRig::kAlice) >= 0; }, 30s)) << rig.web.Output();
    const std::vector<int> before = RoomStatusesSet();

    // Start: on the member list's button.
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|beginBtn"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=lessonState&state=2&lid=120"); }, 30s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            const auto s = RoomStatusesSet();
            return s.size() > before.size() && s.back() == 2;
        },
        20s))
        << rig.msg.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return LastToolsMask(LessonRig::kAlice) == 0x30003; }, 20s))
        << LastToolsMask(LessonRig::kAlice);
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kAlice, "tools", "doCall", "[\"record\",\"clicked\"]"); }, 20s));
    const std::string record = alice.dir + "/data/record";
    std::string recording;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(record, ec))
                if (e.path().extension() == ".edu") recording = e.path().string();
            return !recording.empty();
        },
        20s));
    // Course and title cut to 16 bytes at whole characters.
    EXPECT_EQ(recording.find("初二数学_一次函数..._"), record.size() + 1) << recording;
    // Bob's stage hears of it from the teacher.
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "课时【一次函数的图像】已开始上课."); },
        20s))
        << rig.web.Output() << Err(bob);
    // Each page reports on its own: the tools page's call may come later than the chat's.
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "tools", "doCall", "[\"local_file_play\",\"disable\"]"); }, 20s));

    // The lesson runs until its recording holds a few seconds of the
    // teacher's sound (which paces the playback's position reports below);
    // then the same button ends it, the end-lesson page says Yes, and so
    // does the upload question.
    EXPECT_TRUE(rig.WaitUntil([&] { return RecordedSoundMs(recording) >= 3000; }, 60s))
        << RecordedSoundMs(recording);
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|beginBtn"));
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "endLesson", "shown"); }, 30s))
        << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Printed(rig.web, "a=lessonState&state=3&lid=120"); }, 30s));
    EXPECT_TRUE(rig.WaitUntil([&] { return RoomStatusesSet().back() == 5; }, 20s)) << rig.msg.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return LastToolsMask(LessonRig::kAlice) == 0x30030; }, 20s))
        << LastToolsMask(LessonRig::kAlice);
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "chat", "dispMsgVBArray", "课时【一次函数的图像】已下课."); }, 20s))
        << rig.web.Output() << Err(bob);
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kBob, "tools", "doCall", "[\"local_file_play\",\"normal\"]"); }, 20s));

    // The upload: started at the web service before the file reaches the
    // FTP server, ended there only once the whole file is there.
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "box", "dispInfo", "是否自动上传录像文件？"); },
                              30s))
        << rig.web.Output();
    bool startedFirst = true, wholeAtEnd = false;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            const bool started = rig.Printed(rig.web, "a=lessonManager&act=VupStart&id=120");
            const std::string up = Uploaded();
            if (!up.empty() && !started) startedFirst = false;
            if (!rig.Printed(rig.web, "a=lessonManager&act=VupEnd&id=120")) return false;
            std::error_code ec;
            wholeAtEnd = !up.empty() && std::filesystem::file_size(up, ec) == std::filesystem::file_size(recording, ec);
            return true;
        },
        60s))
        << rig.web.Output() << Err(alice);
    EXPECT_TRUE(startedFirst);
    EXPECT_TRUE(wholeAtEnd);
    const std::string uploaded = Uploaded();
    ASSERT_FALSE(uploaded.empty());
    EXPECT_EQ(std::filesystem::path(uploaded).filename(), std::filesystem::path(recording).filename());
    EXPECT_EQ(krtest::ReadFile(uploaded), krtest::ReadFile(recording)) << "the recording stays, as it was sent";
    // A whole lesson file of this lesson, by its teacher.
    FILE* fp = fopen(uploaded.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    uint32_t table[256];
    InitCrc32Table(table);
    EXPECT_TRUE(CheckEduFileCRC(fp, table));
    EduFileHead head{};
    ASSERT_TRUE(fseek(fp, 0, SEEK_SET) == 0 && ReadFileHead(fp, &head));
    fclose(fp);
    EXPECT_EQ(head.Version, static_cast<uint32_t>(EDU_FILE_VERSION));
    EXPECT_EQ(head.RoomID, LessonRig::kLesson);
    EXPECT_EQ(head.CourseID, LessonRig::kCourse);
    EXPECT_EQ(head.RecorderUID, LessonRig::kAlice);
    EXPECT_GT(head.PackCnt, 0u);
    EXPECT_TRUE(rig.WaitUntil(
        [&] { return rig.Called(LessonRig::kAlice, "box", "dispInfo", "课时录像自动上传完成。"); }, 30s))
        << rig.web.Output();
    // The web service now holds the video: the path VupEnd gave it.
    EXPECT_NE(rig.WebAction("getLessonEduPath&lid=120").find("\"path\":\"/1001/"), std::string::npos)
        << rig.WebAction("getLessonEduPath&lid=120");

    // The recording plays back on Alice's stage through the lesson-file
    // service her program starts: chosen in the file dialog (by typing its
    // name, a copy under a plain one), the terminal's playback request at the
    // server, the slider moving with the seconds, then the end of playback
    // with the teaching tools back.
    const std::string replay = record + "/replay.edu";
    std::filesystem::copy_file(recording, replay);
    ASSERT_TRUE(rig.AnswerBoxes("录制文件播放", 1));
    const size_t requestsBefore = Requests(84).size();
    const int redBefore = RedPixels(aliceStage);
    ASSERT_GE(redBefore, 0);
    // What Alice's stage plays from now on, read from the sink's monitor.
    const std::string heard = dir + "/heard.raw";
    KRChildProcess monitor;
    ASSERT_TRUE(monitor.Start({"/usr/bin/parec", "-d", KRTestPulse::MonitorName(), "--raw", "--format=s16le",
                               "--channels=1", "--rate=8000"},
                              nullptr, heard));
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:Tools|TB_LocalFilePlay"));
    const uint32_t chooser = WaitStage("edu录像文件");
    ASSERT_NE(chooser, 0u) << Err(alice);
    int cx = 0, cy = 0, cw = 0, ch = 0;
    ASSERT_TRUE(x.Geometry(chooser, &cx, &cy, &cw, &ch));
    // The list of "record": typing picks the file, Return opens it.
    x.Click(chooser, cw / 2, ch / 2);
    x.Type("replay");
    x.Key(krtest::kXkReturn);
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            const auto r = Requests(84);
            for (size_t i = requestsBefore; i < r.size(); ++i)
                if (r[i].p1 == 0 && r[i].p2 == 1) return true;
            return false;
        },
        30s))
        << "the terminal's playback request\n"
        << Err(alice);
    EXPECT_TRUE(rig.WaitUntil([&] { return LastToolsMask(LessonRig::kAlice) == 0x300E0; }, 20s))
        << LastToolsMask(LessonRig::kAlice);
    // The recorded camera video reaches her seat's panel while it plays.
    int redPlaying = 0;
    EXPECT_TRUE(rig.WaitUntil(
        [&] {
            redPlaying = RedPixels(aliceStage);
            return redPlaying > redBefore + 500;
        },
        30s))
        << redBefore << " red pixels before, " << redPlaying << " while playing";
    EXPECT_TRUE(rig.WaitUntil([&] { return rig.Called(LessonRig::kAlice, "box", "dispInfo", "录制文件播放"); }, 60s))
        << rig.web.Output() << Err(alice);
    const std::vector<int> positions = SliderPositions(LessonRig::kAlice);
    int highest = 0;
    for (int p : positions) highest = std::max(highest, p);
    EXPECT_GE(highest, 1) << "the slider moved with the seconds\n" << rig.web.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return LastToolsMask(LessonRig::kAlice) == 0x30030; }, 20s))
        << LastToolsMask(LessonRig::kAlice);
    monitor.Kill(SIGTERM);
    monitor.Wait(5s);
    // The recorded tone came out of the stage's mix.
    const std::string pcm = krtest::ReadFile(heard);
    int peak = 0;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(
                                  static_cast<uint8_t>(pcm[i]) | static_cast<uint8_t>(pcm[i + 1]) << 8))));
    EXPECT_GT(peak, 1000) << pcm.size() << " bytes heard";

    // Room media: Alice's start goes to the room as request 71 with action
    // 3 and the file's id, and Bob's stage takes it up (it looks for the
    // file among the room's files, which nothing fills here); her stop
    // follows as action 2.
    const auto mediaAction = [&](int sub, uint32_t id) {
        for (const Request& r : Requests(71))
            if (r.sub == sub && r.p1 == id) return true;
        return false;
    };
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|mediaPlay|1|17|media/clip.mp4|5|v"));
    EXPECT_TRUE(rig.WaitUntil([&] { return mediaAction(3, 17); }, 20s)) << rig.msg.Output();
    EXPECT_TRUE(rig.WaitUntil([&] { return Err(bob).find("room media 17/") != std::string::npos; }, 20s))
        << Err(bob);
    ASSERT_TRUE(rig.Push(LessonRig::kAlice, "members", "cb:tc|mediaPlay|0"));
    EXPECT_TRUE(rig.WaitUntil([&] { return mediaAction(2, 0); }, 20s)) << rig.msg.Output();
}

}  // namespace
