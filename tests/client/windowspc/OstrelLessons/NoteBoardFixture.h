#pragma once
// A board in its stand-in teaching area, with the tests' skin, a lesson, a
// temporary data root and INI, and a fake clock for the tablet and store.
#include <QApplication>
#include <QMouseEvent>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KRClock.h"
#include "KRMainWndMsg.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "NoteBoardHost.h"
#include "NoteCursorFile.h"
#include "NoteStatic.h"
#include "TestRoomLesson.h"

class NoteBoardTest : public KRGuiTest {
protected:
    static constexpr uint32_t kTeacher = 61, kRoom = 33;
    // The flat placeholder board: its interior and its frame band.
    const QColor kBoardColour{0x28, 0x5c, 0x40};
    const QColor kFrameColour{0xc0, 0x48, 0x90};

    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        SetSkinFileRoot(krtest::SkinRoot());
        char tmpl[] = "/tmp/kr_board_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TAVREN_DATA_ROOT", dir.c_str(), 1);
        setenv("TAVREN_INI", (dir + "/Tavren.ini").c_str(), 1);
        WriteTabletMode(1);
        InstallTestLesson(kTeacher, 1, kRoom);
        SetTestLessonNames("数学课", "teacher");
        background = QImage(QString::fromStdString(krtest::SkinRoot() + "/skin/default/bg_blackboard.jpg"));
        ASSERT_EQ(background.size(), QSize(988, 622));
        host = std::make_unique<NoteBoardHost>();
        host->setGeometry(100, 100, 1000, 700);
        host->show();
        MakeBoard(QRect(0, 0, 960, 592));
    }
    void TearDown() override {
        host.reset();
        RemoveTestLesson();
        FreeSkinBitmap();
        SetSkinFileRoot(std::string());
        g_CurrentPenColor = 0xFFFFFFFFu;
        unsetenv("TAVREN_DATA_ROOT");
        unsetenv("TAVREN_INI");
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void WriteTabletMode(int mode) {
        std::ofstream(dir + "/Tavren.ini") << "[Config]\nTabletMode=" << mode << "\n";
    }
    // A fresh board (the old one goes).
    void MakeBoard(const QRect& at) {
        delete board;
        board = new CNoteStatic(&clock);
        board->Create(host.get(), at);
        host->board = board;
    }
    // Background, binding, chalk, the strip collapsed: the board draws.
    void Ready() {
        ASSERT_EQ(board->SetBackgroundImage(&background), 1);
        ASSERT_EQ(board->BindWritingPad(), 1);
        host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
        board->SetLayoutState(1);
    }
    // Mouse moves over the board with the buttons and keys given, each
    // handed through the tablet manager and back through the host.
    void Move(const std::vector<QPoint>& points, Qt::MouseButtons buttons = Qt::LeftButton,
              Qt::KeyboardModifiers mods = Qt::NoModifier) {
        for (const QPoint& p : points) {
            QMouseEvent e(QEvent::MouseMove, QPointF(p), QPointF(board->mapToGlobal(p)), Qt::NoButton, buttons, mods);
            QApplication::sendEvent(board, &e);
            krtest::ProcessQueued();
        }
    }
    bool IsBoard(int x, int y) const { return krtest::PixelIs(board->GetPage(), x, y, kBoardColour, 12); }
    bool IsChalk(int x, int y) const { return krtest::PixelIs(board->GetPage(), x, y, Qt::white, 40); }

    std::string dir;
    KRFakeClock clock;
    QImage background;
    std::unique_ptr<NoteBoardHost> host;
    CNoteStatic* board = nullptr;  // a child of the host
};
