// Board clears reach the room: the teacher's terminal on the fake message
// server, a student driver in a second process printing what it receives.
// The terminal's headers come before Qt's (a member of theirs is named like
// a Qt macro).
#include "AVClientFixture.h"
#include "TermFixture.h"
// (the terminal first)
#include <QApplication>
#include <fstream>
#include <QMouseEvent>
#include <memory>

#include "KRClock.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "NoteBoardHost.h"
#include "NoteImageManager.h"
#include "TestRoomLesson.h"

namespace {

constexpr uint32_t kTeacher = 61, kStudent = 62, kRoom = 33;
constexpr int kDomainId = 166;
constexpr int kWait = 10000;

class BoardRoomTest : public TermTest {
protected:
    void SetUp() override {
        TermTest::SetUp();
        krtest::GuiApp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        SetSkinFileRoot(krtest::SkinRoot());
        char tmpl[] = "/tmp/kr_boardroom_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataDir = tmpl;
        setenv("TAVREN_DATA_ROOT", dataDir.c_str(), 1);
        // A media relay: a member's log-on opens its media client there.
        ASSERT_TRUE(relay.Start("mediapeer", {"--relay", "0", "--addr", Ip(1)}));
        const std::string& ready = relay.ReadyLine();
        const int mediaPort = std::stoi(ready.substr(ready.find("port=") + 5));
        std::string net;
        ASSERT_TRUE(avtest::FreeLoopbackNet({11, 12}, &net));
        ASSERT_TRUE(StartPeers(kDomainId, {"--media-ports", std::to_string(mediaPort), "1"}));
        uint32_t uid = kTeacher;
        ASSERT_EQ(Logon(t, &uid, kRoom, 1, kDomainId), 0);
        // The student finds the message server through a domain server of its own.
        ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", Ip(3), "--domain-id", std::to_string(kDomainId), "--suggest",
                                               Ip(1), "--server", Ip(1) + ":1:0", "--channel", "78"}));
        ASSERT_TRUE(student.Start("term_driver", {"--domain", Ip(3), "--domain-id", std::to_string(kDomainId), "--uid",
                                                  std::to_string(kStudent), "--room", std::to_string(kRoom), "--type",
                                                  "3", "--seat", "1", "--export-ip", net + "12"},
                                  15000))
            << student.Output();
        ASSERT_NE(student.Output().find("LOGON 0"), std::string::npos) << student.Output();
        g_TermManger = &t;
        InstallTestLesson(kTeacher, 1, kRoom);
        SetTestLessonNames("Maths", "teacher");
        host = std::make_unique<NoteBoardHost>();
        host->resize(960, 592);
        host->show();
        board = new CNoteStatic(&clock);
        board->Create(host.get(), QRect(0, 0, 960, 592));
        host->board = board;
        bg = QImage(QString::fromStdString(krtest::SkinRoot() + "/skin/default/bg_blackboard.jpg"));
        ASSERT_EQ(board->SetBackgroundImage(&bg), 1);
        board->BindWritingPad();
        host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
        board->SetLayoutState(1);
    }
    void TearDown() override {
        host.reset();
        g_TermManger = nullptr;
        RemoveTestLesson();
        FreeSkinBitmap();
        SetSkinFileRoot(std::string());
        unsetenv("TAVREN_DATA_ROOT");
        std::filesystem::remove_all(dataDir);
        TermTest::TearDown();
    }
    void Stroke(int y) {
        for (int x : {100, 200, 300}) {
            const QPoint p(x, y);
            QMouseEvent e(QEvent::MouseMove, QPointF(p), QPointF(board->mapToGlobal(p)), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
            QApplication::sendEvent(board, &e);
            krtest::ProcessQueued();
        }
    }
    std::string Notice(int32_t key) {
        return "EVENT OnCustomMessage " + std::to_string(kTeacher) + " 8198 " +
               std::to_string(static_cast<uint32_t>(key)) + " 0 0 -";
    }

    TestTerminal t{&rec};
    PeerProcess relay, dom2, student;
    std::string dataDir;
    KRFakeClock clock;
    QImage bg;
    std::unique_ptr<NoteBoardHost> host;
    CNoteStatic* board = nullptr;
};

}  // namespace

TEST_F(BoardRoomTest, ClearsAndSavedMarksReachTheRoomWithTheirKeys) {
    Stroke(200);
    ASSERT_EQ(board->ClearWritingPad(), 1);
    clock.Advance(500);
    Stroke(300);
    ASSERT_EQ(board->ClearWritingPad(), 1);
    CNoteImageManager* store = board->GetImageManager();
    ASSERT_EQ(store->GetCount(), 2);
    EXPECT_NE(store->GetKeyAt(0), store->GetKeyAt(1));
    EXPECT_TRUE(student.WaitLine(Notice(store->GetKeyAt(0)), kWait));
    EXPECT_TRUE(student.WaitLine(Notice(store->GetKeyAt(1)), kWait));
    // The page is the plain board again.
    EXPECT_TRUE(krtest::PixelIs(board->GetPage(), 200, 300, QColor(0x28, 0x5c, 0x40), 12));

    // Marks saved over a stored page announce that entry's key again.
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryFirst);
    Stroke(400);
    SetTestBoxAnswer(6);
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryNext);
    const std::string again = Notice(store->GetKeyAt(0));
    std::string line;
    ASSERT_TRUE(student.WaitLine("EVENT OnCustomMessage ", kWait, &line));
    EXPECT_EQ(line, again);

    // Clearing a stored page sends nothing, nor does a clear whose page
    // could not be stored.
    SetTestBoxAnswer(6);
    board->ClearWritingPad();
    host->Send(WM_NOTE_HISTORY_PAGE, CNoteStatic::kHistoryLive);
    const std::string folder = store->FolderPath();
    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    board->ClearWritingPad();
    // A custom message of the test's own marks the end of what was sent.
    t.IFace_SendCustomMessage(kTeacher, 2, kRoom, 0x2999, 1, 2, 0, nullptr);
    ASSERT_TRUE(student.WaitLine("EVENT OnCustomMessage ", kWait, &line));
    EXPECT_EQ(line, "EVENT OnCustomMessage 61 10649 1 2 0 -");
}
