// The teacher's teaching area in a real stage: made while the stage opens,
// ready to draw, on the board's place of the layout and its window states,
// talking to the room and the web service, holding the lesson open while it
// converts, and gone without waiting for a web read it started.
#include <QCoreApplication>
#include <QDir>
#include <atomic>
#include <cstdio>
#include <thread>

#include "KRStageFixture.h"
#include "NoteCursorFile.h"
#include "NoteDrawObject.h"
#include "NoteFileListPanel.h"
#include "NoteGsid.h"
#include "NoteOfficeViewStatic.h"
#include "NoteOfficeSync.h"
#include "NoteParentStatic.h"
#include "NoteStatic.h"
#include "NoteTabletManager.h"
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
        t.docUploadedNoticeMs = 50;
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
    // The next room message of `type` the teacher's terminal sent (and that
    // `match` accepts); the stage's events run meanwhile.
    bool NextSent(uint16_t type, StageWire::Peer* out,
                  const std::function<bool(const StageWire::Peer&)>& match = nullptr) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            if (wire.NextPeerMessage(20, out) && out->type == type && (!match || match(*out))) return true;
        }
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

        // The pen tablet lets go while the stage is minimised.
        EXPECT_TRUE(b->GetTabletManager()->IsOpen());
        s.showMinimized();
        EXPECT_TRUE(krtest::WaitFor([&] { return !b->GetTabletManager()->IsOpen(); }));
        s.showNormal();
        EXPECT_TRUE(krtest::WaitFor([&] { return b->GetTabletManager()->IsOpen(); }));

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

// Deleting the stage never waits on the web service: the area's read of
// the room's shown document, which the service holds, is abandoned.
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

namespace {

// The teacher's half of the document road, through the stage's own
// terminal to the message server: a converted document shown, its pages
// reported uploaded, a page chosen in its page strip, and the document
// closed. The room's copies come back to the teacher and change nothing.
TEST_F(StageArea, TheTeachersDocumentReachesTheRoom) {
    const std::string pages = dir + "/pages";
    QDir().mkpath(QString::fromStdString(pages));
    for (int i = 0; i < 3; ++i) {
        QImage page(300, 420, QImage::Format_RGB32);
        page.fill(QColor(200, 60 * i, 40));
        char name[32];
        snprintf(name, sizeof name, "/%04d.jpg", i);
        ASSERT_TRUE(page.save(QString::fromStdString(pages + name)));
    }
    const GSID doc{0x1234, 0x1C0};
    RunStage(kTeacher, [&](CDialogStageEdu& s) {
        CNoteParentStatic* area = s.TeachingArea();
        ASSERT_NE(area, nullptr);
        // The synchronisation names documents only while the teacher sends
        // the board (mode 1).
        info->SetTeacherSendMode(1);
        OfficeViewInitRecord r;
        r.nFresh = 1;
        r.uGSIDLow = doc.Low;
        r.uGSIDHigh = doc.High;
        r.nPageCount = 3;
        snprintf(r.szName, sizeof r.szName, "%s", "/home/teacher/lesson.docx");
        snprintf(r.szFolder, sizeof r.szFolder, "%s", pages.c_str());
        ASSERT_EQ(krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_VIEW_INIT, reinterpret_cast<WPARAM>(&r), 1), 1);
        StageWire::Peer p;
        OFFICE_SYNC_PARAM start;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_START, &p, [&](const StageWire::Peer& m) {
            return DecodeOfficeSyncParam(m.payload, &start) && start.Id() == doc;
        }));
        EXPECT_EQ(start.nPageCount, 3);
        EXPECT_EQ(start.nSeek, 0);

        // The back end's notice that every page is up: the room hears it.
        krgui::PostMessage(area->FileList()->GetSafeHwnd(), WM_NOTE_OFFICE_UPLOADED, doc.WParam(), doc.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_UPLOADED, &p));
        ASSERT_EQ(p.payload.size(), 8u);
        EXPECT_EQ(GetGsid(p.payload.data()), doc);

        // Page 3 chosen in the page strip: the turn's own message, then the
        // synchronisation carries it.
        CNoteOfficeViewStatic* view = area->FindView(doc);
        ASSERT_NE(view, nullptr);
        const GSID third = GSID::FromValue(2ull * view->Model().GetPageHeight());
        krgui::SendMessage(view->GetSafeHwnd(), WM_NOTE_SELECT_ITEM, third.WParam(), third.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_EVENT, &p));
        EXPECT_EQ(p.p1, 1u);
        EXPECT_EQ(p.p2, third.Low);
        OFFICE_SYNC_PARAM sync;
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEVIEW_SYNC_PARAM, &p));
        ASSERT_TRUE(DecodeOfficeSyncParam(p.payload, &sync));
        EXPECT_EQ(sync.Id(), doc);
        EXPECT_EQ(uint32_t(sync.nSeek), third.Low);
        krtest::ProcessQueued();
        EXPECT_EQ(area->CurrentId(), doc);
        EXPECT_EQ(view->GetSeek(), third.Low);

        krgui::SendMessage(area->GetSafeHwnd(), WM_NOTE_OFFICE_CLOSE, doc.WParam(), doc.LParam());
        ASSERT_TRUE(NextSent(CUSTOM_MSG_OFFICEDELETE, &p));
        EXPECT_EQ(p.p1, doc.High);
        EXPECT_EQ(p.p2, doc.Low);
        EXPECT_TRUE(web.WaitCount("DeleteTempFileByGSID", 1, 10000));
    });
}

}  // namespace
