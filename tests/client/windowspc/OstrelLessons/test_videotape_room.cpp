// The teacher's board reaches a student as vice video: the teacher's
// terminal on the fake message server with the media relay, the tape on the
// real board, and a student driver in a second process printing the colours
// of each decoded frame at the stroke's points. The terminal's headers come
// before Qt's (a member of theirs is named like a Qt macro).
#include "AVClientFixture.h"
#include "TermFixture.h"
// (the terminal first)
#include <QApplication>
#include <QMouseEvent>
#include <filesystem>
#include <memory>
#include <sstream>

#include "KRAvImage.h"
#include "KRClock.h"
#include "KRDXCamera.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "NoteBoardHost.h"
#include "NoteVideoTape.h"
#include "TestRoomLesson.h"

namespace {

constexpr uint32_t kTeacher = 61, kStudent = 62, kRoom = 33;
constexpr int kDomainId = 167;
constexpr int kWait = 15000;

class TapeRoomTest : public TermTest {
protected:
    void SetUp() override {
        TermTest::SetUp();
        krtest::GuiApp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        SetSkinFileRoot(krtest::SkinRoot());
        char tmpl[] = "/tmp/kr_taperoom_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dataDir = tmpl;
        setenv("TAVREN_DATA_ROOT", dataDir.c_str(), 1);
        ASSERT_TRUE(relay.Start("mediapeer", {"--relay", "0", "--addr", Ip(1)}));
        const std::string& ready = relay.ReadyLine();
        const int mediaPort = std::stoi(ready.substr(ready.find("port=") + 5));
        std::string net;
        ASSERT_TRUE(avtest::FreeLoopbackNet({11, 12}, &net));
        ASSERT_TRUE(StartPeers(kDomainId, {"--media-ports", std::to_string(mediaPort), "1"}));
        // The relay tells its clients apart by their addresses.
        setenv("TAVREN_EXPORT_IP", (net + "11").c_str(), 1);
        // Without a seat first: the terminal takes no frame of the teacher.
        uint32_t uid = kTeacher;
        ASSERT_EQ(t.IFace_OnlineUser(&uid, kRoom, 3, 1, 1, 255, 0, kDomainId), 0);
        ASSERT_TRUE(dom2.Start("fake_domain", {"--addr", Ip(3), "--domain-id", std::to_string(kDomainId), "--suggest",
                                               Ip(1), "--server", Ip(1) + ":1:0", "--channel", "78"}));
        // The stroke runs along y 200 from x 100 to 300 on the 960 × 592 page.
        ASSERT_TRUE(student.Start("term_driver",
                                  {"--domain", Ip(3), "--domain-id", std::to_string(kDomainId), "--uid",
                                   std::to_string(kStudent), "--room", std::to_string(kRoom), "--type", "3", "--seat",
                                   "1", "--export-ip", net + "12", "--vice-points", "200,204;700,404;200,454"},
                                  15000))
            << student.Output();
        ASSERT_NE(student.Output().find("LOGON 0"), std::string::npos) << student.Output();
        g_TermManger = &t;
        InitAvImageTable();
        CCameraIFace::m_byFrameRate = 12;
        InstallTestLesson(kTeacher, 1, kRoom);
        SetTestLessonState(true, 0);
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
        host->Send(WM_NOTE_PEN_COLOR, 0xFF0000, 0);
        board->SetLayoutState(1);
    }
    void TearDown() override {
        tape.reset();
        host.reset();
        g_TermManger = nullptr;
        t.Close();
        RemoveTestLesson();
        FreeSkinBitmap();
        SetSkinFileRoot(std::string());
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("TAVREN_EXPORT_IP");
        std::filesystem::remove_all(dataDir);
        TermTest::TearDown();
    }
    void Stroke(int y, std::initializer_list<int> xs) {
        for (int x : xs) {
            const QPoint p(x, y);
            QMouseEvent e(QEvent::MouseMove, QPointF(p), QPointF(board->mapToGlobal(p)), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
            QApplication::sendEvent(board, &e);
            krtest::ProcessQueued();
        }
    }
    // The three bytes the driver printed at a point of a vice-frame line.
    static uint32_t At(const std::string& line, const std::string& point) {
        const size_t at = line.find(" " + point + "=");
        if (at == std::string::npos) return 0xFFFFFFFFu;
        return static_cast<uint32_t>(std::stoul(line.substr(at + point.size() + 2, 6), nullptr, 16));
    }
    // Vice video keeps the tape's byte order: blue, green, red.
    static bool Red(uint32_t bgr) { return (bgr & 0xFF) > 0xB0 && ((bgr >> 8) & 0xFF) < 0x60 && (bgr >> 16) < 0x60; }

    // A real terminal: its media client encodes and sends.
    CKRTerminal t{&rec, 0, 1};
    PeerProcess relay, dom2, student;
    std::string dataDir;
    KRFakeClock clock;
    QImage bg;
    std::unique_ptr<NoteBoardHost> host;
    CNoteStatic* board = nullptr;
    std::unique_ptr<CNoteVideoTape> tape;
};

}  // namespace

TEST_F(TapeRoomTest, BoardStrokesReachTheStudentAsDecodableVideo) {
    Stroke(200, {100, 200, 300});
    KRStdoutLogCapture cap(0x7F);
    tape = std::make_unique<CNoteVideoTape>();
    tape->StartShare(host->GetSafeHwnd());
    // The room hears of the start from the teacher.
    EXPECT_TRUE(student.WaitLine("EVENT OnCustomMessage " + std::to_string(kTeacher) + " 8219 1 0", kWait))
        << student.Output();
    // Refused while the teacher has no seat; logged once, and tried again.
    ASSERT_TRUE(krtest::WaitFor([&] { return cap.Count("the terminal has no seat") == 1; }, std::chrono::seconds(5)));
    t.IFace_SetUserType(kTeacher, 1, 0);  // the server's answer seats the teacher
    ASSERT_TRUE(krtest::WaitFor([&] { return t.GetSeatPosition() != 255; }, std::chrono::seconds(10)));

    // The very first frame the student decodes shows the stroke.
    std::string line;
    ASSERT_TRUE(krtest::WaitFor([&] { return student.Output().find("EVENT onViceVideoRecive ") != std::string::npos; },
                                std::chrono::milliseconds(kWait)))
        << relay.Output();
    ASSERT_TRUE(student.WaitLine("EVENT onViceVideoRecive ", 1000, &line));
    // The media client centres the 960 × 592 page in its 960 × 600 picture.
    EXPECT_EQ(line.find("EVENT onViceVideoRecive 960 600 "), 0u) << line;
    EXPECT_TRUE(Red(At(line, "200,204"))) << line;
    EXPECT_FALSE(Red(At(line, "700,404"))) << line;
    EXPECT_EQ(cap.Count("frames go out again"), 1);

    // A later stroke shows in a later frame.
    Stroke(400, {600, 700, 800});
    EXPECT_TRUE(krtest::WaitFor(
        [&] {
            std::istringstream out(student.Output());
            std::string l;
            bool seen = false;
            while (std::getline(out, l))
                seen |= l.rfind("EVENT onViceVideoRecive ", 0) == 0 && Red(At(l, "700,404")) && Red(At(l, "200,204"));
            return seen;
        },
        std::chrono::milliseconds(kWait)))
        << student.Output();
}
