// The stage's own notices on a stage with recording panels, against the fake
// web service and the fake message server: the teacher's send mode, the
// recorded commands of a lesson file replayed through the real terminal,
// media records, closed web dialogs and the small notices.
#include "KRTermCmdIFace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "AppConfig.h"
#include "EduTestGen.h"
#include "KRMsgPack.h"
#include "KRStageFixture.h"
#include "KRTestNet.h"
#include "LessonFileServiceControl.h"
#include "ServiceExe.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "NoteParentStatic.h"
#include "StageNoticeRules.h"
#include "StageRules.h"
#include "StageTerm.h"

namespace {

// Messages posted anywhere in the process, by number.
std::mutex g_postedLock;
std::map<UINT, int> g_posted;
void CountPost(HWND, UINT message) {
    std::lock_guard<std::mutex> lk(g_postedLock);
    ++g_posted[message];
}
int Posted(UINT message) {
    std::lock_guard<std::mutex> lk(g_postedLock);
    return g_posted[message];
}

// A window of the stage's kind with a layer handle (the quiz window, the
// bulletin editor, the ask window).
struct DialogWindow : krgui::KRWnd<QWidget> {
    explicit DialogWindow(QWidget* parent = nullptr) : krgui::KRWnd<QWidget>(parent) {}
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
};

class StageNotices : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
    void RunStage(uint32_t uid, const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid, 2);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        info->answers.push_back({"您想怎样退出呢", 7});
        RunStarted(body);
    }
    // Peer messages sent so far (the board's tape announces itself with the
    // same type) are read and dropped.
    void DrainPeerMessages() {
        StageWire::Peer p;
        while (wire.NextPack(43, 200, &p)) {
        }
    }
    // The next send-mode message to the room; its p1.
    int NextSendMode() {
        StageWire::Peer p;
        while (wire.NextPack(43, 5000, &p))
            if (p.type == CUSTOM_MSG_VIDEO_TAPE_START) {
                EXPECT_EQ(p.dst, kRoom);
                EXPECT_EQ(p.p2, 0u);
                return static_cast<int>(p.p1);
            }
        return -1;
    }
    // No send-mode message arrives within a short wait.
    bool NoSendMode() {
        StageWire::Peer p;
        while (wire.NextPack(43, 300, &p))
            if (p.type == CUSTOM_MSG_VIDEO_TAPE_START) return false;
        return true;
    }
    static bool ShownIn(QWidget* w, CDialogStageEdu& s) { return w && w->isVisibleTo(&s); }
};

// 1 -> 2 -> 1: the timer at the vice frame rate's period, the room told,
// the student board in place of the teaching area, and back; a non-zero
// lParam always ends in the normal mode.
TEST_F(StageNotices, TeacherSendModeSwitchesAndReturns) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        info->SetRoomStatus(2);
        ASSERT_TRUE(info->IsRoomInClass());
        info->SetTeacherSendMode(1);
        ASSERT_NE(s.TeachingArea(), nullptr);
        const int period = CameraBoardVideoPeriodMs(GetFrameRateForCameraOnVice());
        DrainPeerMessages();

        s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
        EXPECT_EQ(info->GetTeacherSendMode(), 2);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), period);
        EXPECT_EQ(NextSendMode(), 0);
        ASSERT_NE(s.StudentBoard(), nullptr);
        EXPECT_TRUE(ShownIn(s.StudentBoard(), s));
        EXPECT_FALSE(ShownIn(s.TeachingArea(), s));
        // A layout pass keeps the arrangement of the mode.
        s.ApplyLayout();
        EXPECT_TRUE(ShownIn(s.StudentBoard(), s));
        EXPECT_FALSE(ShownIn(s.TeachingArea(), s));

        s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
        EXPECT_EQ(info->GetTeacherSendMode(), 1);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), 0);
        EXPECT_EQ(NextSendMode(), 1);
        EXPECT_FALSE(ShownIn(s.StudentBoard(), s));
        EXPECT_TRUE(ShownIn(s.TeachingArea(), s));

        // lParam from either mode ends in mode 1.
        for (bool fromCamera : {false, true}) {
            if (fromCamera) {
                s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
                ASSERT_EQ(NextSendMode(), 0);
            }
            s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 1);
            EXPECT_EQ(info->GetTeacherSendMode(), 1) << fromCamera;
            EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), 0) << fromCamera;
            EXPECT_EQ(NextSendMode(), 1) << fromCamera;
            EXPECT_TRUE(ShownIn(s.TeachingArea(), s)) << fromCamera;
        }

        // Nothing while a media file plays, outside class, or while the
        // teacher controls a student's desktop.
        const struct {
            const char* what;
            std::function<void()> set, reset;
        } blocked[] = {
            {"media file", [&] { s.SetMediaPlaying(true); }, [&] { s.SetMediaPlaying(false); }},
            {"not in class", [&] { info->SetRoomStatus(1); }, [&] { info->SetRoomStatus(2); }},
            {"remote control", [&] { info->SetRemoteContorlStart(); }, [&] { info->SetRemoteContorlEnd(); }},
        };
        for (const auto& b : blocked) {
            b.set();
            s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
            EXPECT_EQ(info->GetTeacherSendMode(), 1) << b.what;
            EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), 0) << b.what;
            EXPECT_TRUE(NoSendMode()) << b.what;
            b.reset();
        }
    });
}

TEST_F(StageNotices, StudentHasNoSendMode) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        info->SetRoomStatus(2);
        info->SetTeacherSendMode(1);
        s.WindowProc(WM_VIDEO_STATIC_DBCLICK, 0, 0);
        EXPECT_EQ(info->GetTeacherSendMode(), 1);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_SEND_WINDOW_VIDEO), 0);
        EXPECT_TRUE(NoSendMode());
    });
}

// A lesson file's recorded packets go through the real terminal: the kinds
// a recording holds reach the stage as their events, anything else a
// crafted file could carry (a forced log-off, a room status, a peer message
// with a chosen sender, a system exit) is dropped before the terminal.
TEST_F(StageNotices, RecordedCommandsReplayOnlyTheirKinds) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        ASSERT_TRUE(StageTermExists());
        const auto pack = [](uint16_t cmd, uint16_t word, uint16_t sub, uint32_t p1, uint32_t p2) {
            KRMsgPack* p = NewPackWithLen(4, 0, cmd);
            p->shReqWord = word;
            p->shSubType = static_cast<int16_t>(sub);
            p->unParam1 = p1;
            p->unParam2 = p2;
            p->unSrcId = kTeacher;
            p->unDstId = kRoom;
            return reinterpret_cast<LPARAM>(p);
        };
        const struct {
            uint16_t cmd, word, sub;
            uint32_t p1, p2;
            UINT event;  // what the terminal posts for it
            bool replayed;
        } cases[] = {
            {71, 0, 1, 5, 0, IOM_MEDIA_CONTROL, true},
            {30, 74, 0, 0, 1, WM_MEDIA_PLAY_STATE, true},
            {43, 0, CUSTOM_MSG_EXAM, 1, 0, IOM_CUSTOM_MESSAGE, true},
            {43, 0, CUSTOM_MSG_LESSON_END, 1, 3, IOM_CUSTOM_MESSAGE, false},
            {92, 0, 0, 1, 0, IOM_FORCE_OFFLINE, false},
            {30, 26, 0, 5, 0, IOM_ROOM_STATUS, false},
            {34, 0, 0, 1, 0, IOM_SYSTEM_EXIT, false},
        };
        krgui::SetPostHook(CountPost);
        for (const auto& c : cases) {
            const int before = Posted(c.event);
            s.WindowProc(WM_LESSONFILE_STATUS_REPLY, 0, pack(c.cmd, c.word, c.sub, c.p1, c.p2));
            EXPECT_EQ(Posted(c.event) - before, c.replayed ? 1 : 0) << c.cmd << "/" << c.word << "/" << c.sub;
        }
        krgui::SetPostHook(nullptr);
        // An empty reply does nothing.
        s.WindowProc(WM_LESSONFILE_STATUS_REPLY, 0, 0);
        EXPECT_TRUE(s.IsLoggedOn());
        // Notification 74 put the media client into recorded-lesson mode.
        StageTermSetPlayVCR(0);
    });
}

// Media records reach the member list (kind 2, teacher) and the toolbox's
// page; every text is the handler's (the leak check frees each once).
TEST_F(StageNotices, MediaRecordsReachListAndToolbox) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        const auto record = [&](WPARAM kind, const char* text) {
            s.WindowProc(WM_UPDATE_MEDIA_RECORD, kind, reinterpret_cast<LPARAM>(krgui::NewHeapText(text)));
        };
        record(2, "7|lesson.edu");
        record(1, "8|a.edu");
        record(3, "9|b.edu");
        record(4, "ignored");
        s.WindowProc(WM_UPDATE_MEDIA_RECORD, 1, 0);
        const auto updates = Panel(CDialogStageEdu::kPanelMemberList)->Of("updateMediaRecord");
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].args, (std::vector<std::string>{"7|lesson.edu"}));
        std::vector<std::string> toolbox;
        for (const auto& e : events)
            if (e.rfind("toolbox:", 0) == 0) toolbox.push_back(e);
        EXPECT_EQ(toolbox, (std::vector<std::string>{"toolbox:callIframeFunc:0;dispReturnRec;7|lesson.edu",
                                                     "toolbox:callIframeFunc:0;dispReturnRec;8|a.edu",
                                                     "toolbox:callIframeFunc:1;dispReturnRec;9|b.edu",
                                                     "toolbox:callIframeFunc:0;dispReturnRec;"}));
    });
}

// Closed web dialogs by their layer handle: the chat window docks and hides
// (2); the stage's dialogs are destroyed once (3); a handle whose window is
// gone names nothing, even when it was never forgotten.
TEST_F(StageNotices, ClosedWebDialogsByHandle) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        QWidget* chat = Chat()->Widget();
        const HWND chatHandle = dynamic_cast<krgui::KRWndBase*>(chat)->GetSafeHwnd();
        s.DockChatWindow(3);
        ASSERT_TRUE(s.IsChatFloating());
        // Another window's 2 leaves the chat alone.
        DialogWindow other;
        s.WindowProc(WM_WEB_DLG_CLOSED, 2, static_cast<LPARAM>(other.GetSafeHwnd()));
        EXPECT_TRUE(s.IsChatFloating());
        s.WindowProc(WM_WEB_DLG_CLOSED, 2, static_cast<LPARAM>(chatHandle));
        EXPECT_FALSE(s.IsChatFloating());
        EXPECT_EQ(chat->parentWidget(), &s);
        EXPECT_FALSE(ShownIn(chat, s));

        std::map<std::string, int> destroyed;
        std::map<std::string, DialogWindow*> windows;
        for (const char* name : {"quiz", "bulletin", "ask", "gone"}) {
            auto* w = new DialogWindow(&s);
            windows[name] = w;
            s.WatchClosingDialog(w->GetSafeHwnd(), [&, name, w] {
                ++destroyed[name];
                delete w;
                windows[name] = nullptr;
            });
        }
        const HWND goneHandle = windows["gone"]->GetSafeHwnd();
        delete windows["gone"];  // its owner forgot to forget it
        std::map<std::string, HWND> handles;
        for (const char* name : {"quiz", "bulletin", "ask"}) handles[name] = windows[name]->GetSafeHwnd();
        for (int round = 0; round < 2; ++round) {
            for (const auto& h : handles) s.WindowProc(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(h.second));
            s.WindowProc(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(goneHandle));
        }
        EXPECT_EQ(destroyed, (std::map<std::string, int>{{"ask", 1}, {"bulletin", 1}, {"quiz", 1}}));
        // 3 from the chat window, a window the stage does not delete.
        s.WindowProc(WM_WEB_DLG_CLOSED, 3, static_cast<LPARAM>(chatHandle));
        EXPECT_TRUE(krgui::IsWindow(chatHandle));
    });
}

// The small notices that call an operation of the stage.
TEST_F(StageNotices, SmallNotices) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        // The advertisement's close starts once, 50 ms after the first frame.
        s.KillTimer(ID_TIMER_CLOSE_AD);
        s.WindowProc(WM_FIRST_KEY_FRAME, 0, 0);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_CLOSE_AD), 50);
        s.SetTimer(ID_TIMER_CLOSE_AD, 5000);  // a running close is not restarted
        s.WindowProc(WM_FIRST_KEY_FRAME, 0, 0);
        EXPECT_EQ(s.TimerPeriod(ID_TIMER_CLOSE_AD), 5000);
        s.KillTimer(ID_TIMER_CLOSE_AD);

        // A pop-up by its handle; a gone one is nothing.
        auto* popup = new DialogWindow(&s);
        const HWND h = popup->GetSafeHwnd();
        s.WindowProc(WM_SHOW_POPUP, 1, static_cast<LPARAM>(h));
        EXPECT_TRUE(ShownIn(popup, s));
        s.WindowProc(WM_SHOW_POPUP, 0, static_cast<LPARAM>(h));
        EXPECT_FALSE(ShownIn(popup, s));
        delete popup;
        s.WindowProc(WM_SHOW_POPUP, 1, static_cast<LPARAM>(h));

        EXPECT_FALSE(s.IsVcrTransferFinished());
        s.WindowProc(WM_PLAY_VCR_CANCELED, 0, 0);
        EXPECT_TRUE(s.IsVcrTransferFinished());

        // The local video window: only 1 shows it.
        const auto lastLocalVideo = [&] {
            for (auto it = events.rbegin(); it != events.rend(); ++it)
                if (it->rfind("local video", 0) == 0) return *it;
            return std::string();
        };
        for (WPARAM w : {WPARAM(1), WPARAM(0), WPARAM(1), WPARAM(2)}) {
            s.WindowProc(WM_SHOW_LOCAL_VIDEO, w, 0);
            EXPECT_EQ(lastLocalVideo(), w == 1 ? "local video shown" : "local video hidden") << w;
        }

        // The board's full-screen toggle is the teaching area's.
        ASSERT_FALSE(s.IsTeachAreaFull());
        s.WindowProc(WM_TOGGLE_BOARD_FULL, 0, 0);
        EXPECT_TRUE(s.IsTeachAreaFull());
        s.WindowProc(WM_TOGGLE_BOARD_FULL, 0, 0);
        EXPECT_FALSE(s.IsTeachAreaFull());

        // The converter's kind 1 takes the temporary courseware file away;
        // other kinds leave it.
        const std::string temp = dir + "/courseware.tmp";
        std::ofstream(temp) << "x";
        s.SetTempCoursewareFile(temp);
        s.WindowProc(WM_TRANSCODE_RESULT, 0x10102, 3);
        EXPECT_EQ(access(temp.c_str(), F_OK), 0);
        s.WindowProc(WM_TRANSCODE_RESULT, 0x101, 0);
        EXPECT_NE(access(temp.c_str(), F_OK), 0);
        s.WindowProc(WM_TRANSCODE_RESULT, 0x101, 0);  // forgotten: nothing more
    });
}

// A lesson file played by the real lesson-file service: its recorded
// media control, notification 74 and quiz message reach the stage as the
// terminal's events; the packets a recording never holds are dropped.
TEST_F(StageNotices, PlayedLessonFileReplaysItsRecordedCommands) {
    using edutest::Bytes;
    const auto command = [](uint16_t cmd, uint16_t word, uint16_t sub, uint32_t p1, uint32_t p2) {
        Bytes b(32 + 4, 0);
        edutest::Put16(b, 2, word);
        edutest::Put16(b, 4, cmd);
        edutest::Put16(b, 6, sub);
        edutest::Put32(b, 8, 4u << 6);
        edutest::Put32(b, 12, p1);
        edutest::Put32(b, 16, p2);
        edutest::Put32(b, 24, kTeacher);
        edutest::Put32(b, 28, kRoom);
        return edutest::Rec{123, 0, b, 0};
    };
    edutest::File f;
    f.recs = {edutest::ViceKey(300),
              command(71, 0, 1, 5, 0),
              command(92, 0, 0, 1, 0),
              command(30, 74, 0, 0, 1),
              command(43, 0, CUSTOM_MSG_LESSON_END, 1, 3),
              command(30, 26, 0, 5, 0),
              command(43, 0, CUSTOM_MSG_EXAM, 1, 0),
              edutest::Audio(20, 200)};
    f.head.packCnt = static_cast<uint32_t>(f.recs.size());
    const std::string lesson = dir + "/played.edu";
    {
        const Bytes bytes = f.Build();
        std::ofstream(lesson, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    // The service this test starts: its own ports and folders, playing to loopback.
    mkdir((dir + "/svc").c_str(), 0700);
    const uint16_t port = krtest::OwnTcpPort(), media = krtest::OwnTcpPort();
    ASSERT_NE(port, 0);
    setenv("TAVREN_LESSONFILE_PORT", std::to_string(port).c_str(), 1);
    setenv("TAVREN_LESSONFILE_AUDIO_PORT", std::to_string(media).c_str(), 1);
    setenv("TAVREN_LESSONFILE_VIDEO_PORT", std::to_string(media).c_str(), 1);
    setenv("TAVREN_EXPORT_IP", "127.0.0.1", 1);
    KRTimingProfile t = KRGetTiming();
    t.lessonFileStartWaitMs = 10000;
    KRSetTiming(t);
    CLessonFileServiceControl client;
    client.SetServiceProgram(ServicePath());
    const auto replays = [&] {
        int n = 0;
        for (const auto& e : events) n += e.rfind("replay", 0) == 0;
        return n;
    };
    std::map<UINT, int> before;
    const UINT watched[] = {IOM_MEDIA_CONTROL, WM_MEDIA_PLAY_STATE, IOM_CUSTOM_MESSAGE, IOM_FORCE_OFFLINE,
                            IOM_ROOM_STATUS};
    OpenAs(kStudent, 2);
    info->answers.push_back({"确定要离开本课时", 1});
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return Started(); }, [&] {
                               for (UINT m : watched) before[m] = Posted(m);
                               krgui::SetPostHook(CountPost);
                               // The service gets its own settings and data, never the test's.
                               const std::string ini = getenv("TAVREN_INI") ? getenv("TAVREN_INI") : "";
                               const std::string root = getenv("TAVREN_DATA_ROOT") ? getenv("TAVREN_DATA_ROOT") : "";
                               unsetenv("TAVREN_INI");
                               setenv("TAVREN_DATA_ROOT", (dir + "/svc").c_str(), 1);
                               EXPECT_EQ(client.PlayEduFile(0, lesson.c_str()), 1);
                               if (!ini.empty()) setenv("TAVREN_INI", ini.c_str(), 1);
                               if (root.empty())
                                   unsetenv("TAVREN_DATA_ROOT");
                               else
                                   setenv("TAVREN_DATA_ROOT", root.c_str(), 1);
                           }},
                          {[&] { return replays() >= 6; }, [&] {
                               krgui::SetPostHook(nullptr);
                               Close();
                           }}});
    s.DoModal();
    krgui::SetPostHook(nullptr);
    EXPECT_FALSE(timedOut);
    client.Disconnect();
    client.StopService();
    StageTermSetPlayVCR(0);
    std::vector<std::string> got;
    for (const auto& e : events)
        if (e.rfind("replay", 0) == 0) got.push_back(e);
    EXPECT_EQ(got, (std::vector<std::string>{"replay:71", "replay dropped:92", "replay:30", "replay dropped:43",
                                             "replay dropped:30", "replay:43"}));
    EXPECT_EQ(Posted(IOM_MEDIA_CONTROL) - before[IOM_MEDIA_CONTROL], 1);
    EXPECT_EQ(Posted(WM_MEDIA_PLAY_STATE) - before[WM_MEDIA_PLAY_STATE], 1);
    EXPECT_EQ(Posted(IOM_CUSTOM_MESSAGE) - before[IOM_CUSTOM_MESSAGE], 1);
    EXPECT_EQ(Posted(IOM_FORCE_OFFLINE) - before[IOM_FORCE_OFFLINE], 0);
    EXPECT_EQ(Posted(IOM_ROOM_STATUS) - before[IOM_ROOM_STATUS], 0);
    for (const char* v : {"TAVREN_LESSONFILE_PORT", "TAVREN_LESSONFILE_AUDIO_PORT", "TAVREN_LESSONFILE_VIDEO_PORT",
                          "TAVREN_EXPORT_IP"})
        unsetenv(v);
}

}  // namespace
