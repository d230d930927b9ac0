// The room window's size on a real X server whose screen is
// KR_ROOM_SCREEN; the expected client size is KR_ROOM_WIDTH x
// KR_ROOM_HEIGHT.
#include "KRTestWeb.h"
#include "RoomTestKit.h"

static const bool kX11 = krtest::RequestXServer(KR_ROOM_SCREEN);
static const bool kWebReady = krtest::PrepareWebEngine();

namespace {

using RoomGeometryTest = RoomTest;

TEST_F(RoomGeometryTest, SizeAndMinimumOnThisScreen) {
    RoomPage();
    ASSERT_TRUE(app->OpenRoomDlg());
    CDialogSimplWeb2* dlg = app->GetRoomDlg();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(krtest::WaitFor([&] { return dlg->isVisible(); }));
    EXPECT_EQ(dlg->size(), QSize(KR_ROOM_WIDTH, KR_ROOM_HEIGHT));
    EXPECT_EQ(dlg->minimumSize(), QSize(852, 540));
    dlg->resize(600, 400);
    EXPECT_TRUE(krtest::WaitFor([&] { return dlg->size() == QSize(852, 540); }));
}

}  // namespace
