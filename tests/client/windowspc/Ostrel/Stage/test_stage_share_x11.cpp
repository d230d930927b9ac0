// Desktop sharing through the stage on a private X server: the tape's
// notice brings the floating toolbar to the top of the work area, its
// drawing button opens the overlay over the shared screen, and its exit
// button ends the share and brings the stage back.
#include <QGuiApplication>
#include <QScreen>

#include "FloatShareToolbar.h"
#include "KRStageFixture.h"
#include "NoteCursorFile.h"
#include "NoteVideoTape.h"
#include "ScreenDrawOverlay.h"
#include "SkinButton.h"

static const bool kX11 = krtest::RequestXServer("1366x768x24");

namespace {

class StageShareX11 : public StageTest {
protected:
    bool Started() const { return stage && stage->StartupDone(); }
};

TEST_F(StageShareX11, ToolbarDrawsAndEndsTheShare) {
    ASSERT_TRUE(kX11);
    SetSkinFileRoot(krtest::SkinRoot());
    OpenAs(kTeacher, 2);
    info->answers = {{"确定要离开本课时", 6}, {"您想怎样退出呢", 7}};
    CDialogStageEdu& s = NewStage();
    auto script = Script({{[&] { return Started(); }, [&] {
                               s.ShareModeChooser() = [] { return 1; };
                               s.ToggleDesktopShare();
                               EXPECT_FALSE(s.isVisible());
                               ASSERT_TRUE(s.Tape() && s.Tape()->IsDesktopShare());
                               // The tape's first desktop tick shows the toolbar.
                               ASSERT_TRUE(krtest::WaitFor(
                                   [&] { return s.FloatToolbar() && s.FloatToolbar()->isVisible(); }));
                               CDialogFloatTools* bar = s.FloatToolbar();
                               const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
                               EXPECT_EQ(bar->pos(), QPoint(work.right() + 1 - 400, work.top() + 2));
                               EXPECT_EQ(bar->width(), 228);

                               bar->Button(CDialogFloatTools::kIdDraw)->click();
                               ASSERT_TRUE(krtest::WaitFor([&] { return s.ScreenDraw() != nullptr; }));
                               EXPECT_EQ(s.ScreenDraw()->Region(), QRect(0, 0, 1366, 768));
                               EXPECT_FALSE(s.ScreenDraw()->FrozenPicture().isNull());
                               EXPECT_TRUE(krtest::WaitFor([&] { return s.ScreenDraw()->isVisible(); }));

                               bar->Button(CDialogFloatTools::kIdExit)->click();
                               EXPECT_TRUE(krtest::WaitFor([&] { return !s.IsDesktopShare() && s.isVisible(); }));
                               EXPECT_TRUE(krtest::WaitFor([&] { return s.ScreenDraw() == nullptr; }));
                               EXPECT_FALSE(bar->isVisible());
                               EXPECT_FALSE(s.Tape()->IsDesktopShare());
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    SetSkinFileRoot(std::string());
}

}  // namespace
