// The teacher's teaching area in a real stage: made while the stage opens,
// ready to draw, on the board's place of the layout and its window states,
// talking to the room and the web service, holding the lesson open while it
// converts, and gone (its web read abandoned) before the stage's page
// exchange.
#include <atomic>
#include <thread>

#include "KRStageFixture.h"
#include "NoteCursorFile.h"
#include "NoteDrawObject.h"
#include "NoteFileListPanel.h"
#include "NoteOfficeSync.h"
#include "NoteParentStatic.h"
#include "NoteStatic.h"
#include "NoteToggleButton.h"

namespace {

using namespace std::chrono_literals;

class StageArea : public StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        if (HasFatalFailure()) return;
        SetSkinFileRoot(krtest::SkinRoot());
        KRTimingProfile t = KRGetTiming();
        t.teachAreaShownDocMs = 50;
        t.teachAreaSyncMs = 100;
        KRSetTiming(t);
    }
    void TearDown() override {
        StageTest::TearDown();
        SetSkinFileRoot(std::string());
    }
    // Opens a stage as `uid`, runs `body` once it has started, and closes it.
    void RunStage(uint32_t uid, const std::function<void(CDialogStageEdu&)>& body) {
        OpenAs(uid);
        info->answers.push_back({"确定要离开本课时", uid == kTeacher ? 6 : 1});
        CDialogStageEdu& s = NewStage();
        auto script = Script({{[&] { return s.StartupDone(); }, [&] {
                                   s.resize(1000, 600);
                                   krtest::ProcessQueued();
                                   s.ApplyLayout();
                                   body(s);
                                   Close();
                               }}});
        s.DoModal();
        EXPECT_FALSE(timedOut);
    }
    // The next room message of `type` the teacher's terminal sent.
    bool NextSent(uint16_t type, StageWire::Peer* out) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end)
            if (wire.NextPeerMessage(200, out) && out->type == type) return true;
        return false;
    }
};

TEST_F(StageArea, TheTeachersStageHoldsAReadyBoardOnTheBoardsPlace) {
    const QRect board(251, 0, 749, 400);
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(area->parentWidget(), &s);
        EXPECT_EQ(g_hTeachingAreaWnd, area->GetSafeHwnd());
        EXPECT_EQ(area->geometry(), board);
        EXPECT_TRUE(area->isVisible());
        // Chalk in white on the skin's board, the pen tablet bound.
        CNoteStatic* b = area->Board();
        EXPECT_EQ(b->GetMode(), CNoteStatic::kModeDraw);
        ASSERT_NE(b->GetTool(), nullptr);
        EXPECT_EQ(b->GetTool()->GetToolType(), CNoteDrawObject::kChalk);
        EXPECT_EQ(g_CurrentPenColor, 0xFFFFFFFFu);
        ASSERT_NE(b->GetBackground(), nullptr);
        EXPECT_TRUE(krtest::ColorNear(b->GetBackground()->pixel(100, 100), QColor(0x28, 0x5c, 0x40).rgb(), 8));

        // Filling the window and back (the full-screen state's pictures are
        // the area's own tests').
        s.ToggleTeachAreaFull();
        EXPECT_EQ(area->geometry(), s.rect());
        s.ToggleTeachAreaFull();
        EXPECT_EQ(area->geometry(), board);
        // A view's double click asks the main window.
        PostMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
        EXPECT_TRUE(krtest::WaitFor([&] { return s.IsTeachAreaFull(); }));
        s.ToggleTeachAreaFull();

        // The zoomed chat and the grown quiz page cover it.
        s.ZoomChat(true);
        EXPECT_FALSE(area->isVisible());
        s.ZoomChat(false);
        EXPECT_TRUE(area->isVisible());
        s.ShowMainWebPanel(true);
        s.MaximiseQuizPanel(true);
        EXPECT_FALSE(area->isVisible());
        s.MaximiseQuizPanel(false);
        EXPECT_TRUE(area->isVisible());
        s.ShowMainWebPanel(false);

        // Its timers run: the room hears the shown item through the stage's
        // terminal, and the web service is asked for the room's document.
        StageWire::Peer sync;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, &sync));
        OFFICE_SYNC_PARAM p;
        ASSERT_TRUE(DecodeOfficeSyncParam(sync.payload, &p));
        EXPECT_TRUE(p.Id().IsBoard());
        EXPECT_TRUE(web.WaitCount("GetShellOfficeGSID", 1, 10000));
    });
    stage.reset();
    EXPECT_EQ(g_hTeachingAreaWnd, 0);
}

TEST_F(StageArea, AStudentsStageHasNone) {
    RunStage(kStudent, [&](CDialogStageEdu& s) {
        EXPECT_EQ(s.TeachingArea(), nullptr);
        EXPECT_EQ(g_hTeachingAreaWnd, 0);
    });
}

TEST_F(StageArea, AConversionHoldsTheLessonOpenUnlessTheServerEndedIt) {
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNotePrinterOperate& converter = s.TeachingArea()->FileList()->Converter();
        converter.SetPrinterUsedStatic(1);
        info->boxes.clear();
        EXPECT_FALSE(s.CanExit());
        ASSERT_EQ(info->boxes.size(), 1u);
        EXPECT_EQ(info->boxes[0].text, "office文档展示中，请稍后");
        EXPECT_EQ(info->boxes[0].caption, "使用中");
        s.SetForcedOffline(2);
        EXPECT_TRUE(s.CanExit());
        converter.SetPrinterUsedStatic(0);
    });
}

// The area goes before the page exchange it reads through: a read the web
// service holds is abandoned, and nothing touches the exchange afterwards
// (the address sanitizer run sees any use after it is freed).
TEST_F(StageArea, ClosingAbandonsAStalledReadOfTheShownDocument) {
    std::atomic<int> asked{0}, release{0}, answered{0};
    web.SetActionHandler("GetShellOfficeGSID", [&](const fakeweb::RecordedRequest&) {
        asked.store(1);
        for (int i = 0; i < 3000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
        answered.store(1);
        return fakeweb::Reply::Json("{\"error\":0,\"value\":\"1\"}");
    });
    RunStage(kTeacher, [&](CDialogStageEdu&) {
        EXPECT_TRUE(krtest::WaitFor([&] { return asked.load() == 1; }, 10s));
    });
    stage.reset();
    EXPECT_EQ(answered.load(), 0) << "the stage waited for the web service";
    release.store(1);
    web.Stop();  // the handler uses this test's counters
}

}  // namespace
