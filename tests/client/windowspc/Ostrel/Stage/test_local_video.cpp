// The local video window: its size for a panel width, its close request
// and the keys it swallows.
#include <QApplication>
#include <QKeyEvent>
#include <gtest/gtest.h>

#include "DialogLocalVideo.h"
#include "KRTestGui.h"
#include "KRMainWndMsg.h"
#include "WinUtility.h"

namespace {

class MainWnd : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        seen.push_back({message, wParam, lParam});
        return 0;
    }
    struct Seen {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::vector<Seen> seen;
};

TEST(LocalVideoWindow, SizeCloseAndKeys) {
    MainWnd main;
    g_hMainWnd = main.GetSafeHwnd();
    CDialogLocalVideo dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("本地视频"));
    EXPECT_FALSE(dlg.IsSized());
    dlg.show();
    const int outer = dlg.SetVideoSize(200);
    EXPECT_TRUE(dlg.IsSized());
    EXPECT_EQ(dlg.GetVideoPanel()->geometry(), QRect(0, 0, 200, 160));
    EXPECT_EQ(dlg.size(), QSize(200, 160));
    int dx = 0, dy = 0;
    GetWindowFrameExtent(&dlg, &dx, &dy);
    EXPECT_EQ(outer, 160 + dy);

    // Enter and Esc change nothing.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&dlg, &press);
        EXPECT_TRUE(dlg.isVisible()) << key;
    }
    krtest::ProcessQueued();
    EXPECT_TRUE(main.seen.empty());

    // A close request hides it and tells the stage the picture is off.
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    krtest::ProcessQueued();
    ASSERT_EQ(main.seen.size(), 1u);
    EXPECT_EQ(main.seen[0].message, static_cast<UINT>(WM_SHOW_LOCAL_VIDEO));
    EXPECT_EQ(main.seen[0].wParam, 0u);
    EXPECT_EQ(main.seen[0].lParam, 0);
    g_hMainWnd = 0;
}

}  // namespace
