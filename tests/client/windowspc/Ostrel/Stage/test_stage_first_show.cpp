// The stage's first show on a real X server whose screen is KR_STAGE_SCREEN:
// the window takes KR_STAGE_RECT (x, y, width, height) of the work area.
#include "KRStageFixture.h"

static const bool kX11 = krtest::RequestXServer(KR_STAGE_SCREEN);

namespace {

using StageFirstShow = StageTest;

TEST_F(StageFirstShow, PlaceOnThisScreen) {
    ASSERT_TRUE(kX11);
    OpenAs(kStudent);
    CDialogStageEdu& s = NewStage();
    QRect shown;
    auto script = Script({{[&] { return s.StartupDone() && s.isVisible(); }, [&] {
                               shown = s.geometry();
                               Close();
                           }}});
    s.DoModal();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(shown, QRect(KR_STAGE_RECT));
}

}  // namespace
