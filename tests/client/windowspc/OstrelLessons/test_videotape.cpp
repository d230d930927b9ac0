// The video tape on the teaching area: rates, gates, key frames and the
// frames made from the real board or a document view's stand-in.
#include <fstream>

#include "KRTestLogCapture.h"
#include "NoteBoardFixture.h"
#include "TapeFixture.h"

namespace {

class VideoTapeTest : public NoteBoardTest {
protected:
    void SetUp() override {
        NoteBoardTest::SetUp();
        CCameraIFace::m_byFrameRate = 12;
        SetTestLessonState(true, 0);
    }
    void TearDown() override {
        tape.reset();
        main.reset();
        CCameraIFace::m_byFrameRate = 12;
        NoteBoardTest::TearDown();
    }
    void WriteDivisor(int divisor) {
        std::ofstream(dir + "/Tavren.ini") << "[Config]\nTabletMode=1\n[Ostrel]\nAvFrameRate=" << divisor << "\n";
    }
    void MakeTape() {
        main = std::make_unique<TapeMainWindow>();
        main->wnd->show();
        tape = std::make_unique<CNoteVideoTape>();
        rec.Install(tape.get());
        // The teaching area's full page fits on this screen.
        tape->SetScreen(TapeScreen{QRect(0, 0, 1280, 1024), false});
    }
    HWND Area() const { return host->GetSafeHwnd(); }

    std::unique_ptr<TapeMainWindow> main;
    std::unique_ptr<CNoteVideoTape> tape;
    TapeRecorder rec;
};

// A document view's stand-in: a blue page, its document id, and a changed
// rectangle in a page of 1920 × 1184.
class DocumentStandIn : public NoteRecordWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
            case WM_NOTE_GET_TAPE_IMAGE:
                reinterpret_cast<QImage*>(wParam)->fill(QColor(0, 0, 255));
                *reinterpret_cast<int*>(lParam) = 0;
                return 1;
            case WM_NOTE_GET_GSID:
                *reinterpret_cast<uint32_t*>(wParam) = high;
                *reinterpret_cast<uint32_t*>(lParam) = low;
                return 1;
            case WM_NOTE_GET_DIRTY_RECT:
                if (dirty) {
                    *reinterpret_cast<RECT*>(wParam) = RECT{100, 50, 300, 150};
                    reinterpret_cast<int*>(lParam)[0] = 1920;
                    reinterpret_cast<int*>(lParam)[1] = 1184;
                }
                return 1;
            default:
                return 0;
        }
    }
    uint32_t high = 7, low = 9;
    bool dirty = true;
};

}  // namespace

TEST(VideoTapeRates, DesktopAndTeachingAreaRatesKeepAtLeastOneFrame) {
    struct Case {
        unsigned byte;
        int divisor;
        int desktop, area;
    };
    const Case cases[] = {
        {12, 1, 8, 4}, {12, 2, 6, 4}, {12, 3, 4, 4}, {12, 6, 2, 4},
        {12, 0, 2, 4},   // no divisor: taken as 6
        {12, 40, 1, 4},  // a divisor above the byte
        {2, 6, 1, 1},    // a byte below 3
        {255, 1, 8, 85},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TapeDesktopRate(c.byte, c.divisor), c.desktop) << c.byte << "/" << c.divisor;
        EXPECT_EQ(TapeAreaRate(c.byte), c.area) << c.byte;
    }
    EXPECT_EQ(TapePeriodMs(4), 250);
    EXPECT_EQ(TapePeriodMs(0), 1000);
}

TEST_F(VideoTapeTest, StartUsesTheConfiguredRateAndTellsTheRoom) {
    WriteDivisor(0);
    MakeTape();
    tape->StartShare(Area());
    EXPECT_TRUE(tape->IsRunning());
    EXPECT_EQ(tape->GetCurrentRate(), 4);
    EXPECT_EQ(tape->GetPeriodMs(), 250);
    EXPECT_EQ(tape->IsDesktopShare(), 0);
    tape->StartShare(kTapeDesktopWnd);
    EXPECT_EQ(tape->GetCurrentRate(), 2);  // the divisor 0 counts as 6
    EXPECT_EQ(tape->IsDesktopShare(), 1);
    ASSERT_EQ(rec.notices.size(), 2u);
    EXPECT_EQ(rec.notices[0].uid, kTeacher);
    EXPECT_EQ(rec.notices[0].room, kRoom);
    EXPECT_EQ(rec.notices[0].param1, 1u);
    EXPECT_EQ(rec.notices[1].param1, 0u);

    // The timer runs on its own at that period.
    tape->StartShare(Area());
    EXPECT_TRUE(krtest::WaitFor([&] { return rec.shots.size() >= 2; }));

    // Without a target nothing starts.
    KRStdoutLogCapture cap(0x7F);
    tape->StartShare(0);
    EXPECT_FALSE(tape->IsRunning());
    EXPECT_EQ(rec.notices.size(), 3u);
    EXPECT_TRUE(cap.Has("CNoteVideoTape", "no target window"));
}

TEST_F(VideoTapeTest, GatesOfATeachingAreaTick) {
    MakeTape();
    tape->StartShare(Area());
    struct Case {
        const char* what;
        int pause;
        bool inClass;
        uint8_t mode;
        bool minimised, hidden;
        bool sends;
    };
    const Case cases[] = {
        {"plain", 0, true, 0, false, false, true},
        {"paused", 1, true, 0, false, false, false},
        {"video-teaching mode", 0, true, 2, false, false, false},
        {"not in class", 0, false, 0, false, false, false},
        {"minimised", 0, true, 0, true, false, true},
        {"hidden", 0, true, 0, false, true, true},
        {"minimised and hidden", 0, true, 0, true, true, false},
    };
    for (const Case& c : cases) {
        tape->SetPauseTape(c.pause);
        SetTestLessonState(c.inClass, c.mode);
        main->wnd->setWindowState(c.minimised ? Qt::WindowMinimized : Qt::WindowNoState);
        main->wnd->setVisible(!c.hidden);
        EXPECT_EQ(rec.Tick(tape.get()), c.sends) << c.what;
    }
    // One line for every 100 paused ticks; the timer keeps running.
    SetTestLessonState(true, 0);
    tape->SetPauseTape(1);
    KRStdoutLogCapture cap(0x7F);
    for (int i = 0; i < 250; ++i) rec.Tick(tape.get());
    EXPECT_EQ(cap.Count("OnTapeTimer: paused"), 2);
    EXPECT_TRUE(tape->IsRunning());
}

TEST_F(VideoTapeTest, BoardFramesCarryTheStrokeInBgrAndTheWholePage) {
    MakeTape();
    // Before the board is bound its picture stays transparent: black.
    tape->StartShare(Area());
    ASSERT_TRUE(rec.Tick(tape.get()));
    EXPECT_EQ(rec.shots[0].Bgr(480, 296), 0x000000u);

    Ready();
    host->Send(WM_NOTE_PEN_COLOR, 0xFF0000, 0);  // red
    Move({{100, 200}, {200, 200}, {300, 200}});
    ASSERT_TRUE(rec.Tick(tape.get()));
    const TapeShot& s = rec.shots.back();
    EXPECT_EQ(s.f.width, 960);
    EXPECT_EQ(s.f.height, 592);
    EXPECT_EQ(s.f.length, 960u * 592u * 3u);
    const uint32_t px = s.Bgr(200, 200);
    EXPECT_LT(px >> 16, 60u);                // blue
    EXPECT_LT((px >> 8) & 0xFF, 60u);        // green
    EXPECT_GT(px & 0xFF, 200u) << std::hex << px;  // red
    EXPECT_EQ(s.f.info.x, 0);
    EXPECT_EQ(s.f.info.y, 0);
    EXPECT_EQ(s.f.info.width, 960);
    EXPECT_EQ(s.f.info.height, 592);
    EXPECT_EQ(s.f.info.byFrameRate, 4);
    EXPECT_EQ(s.f.info.bySource, 0);
    EXPECT_EQ(s.f.gsidLow, 0u);
    EXPECT_EQ(s.f.gsidHigh, 0u);
    EXPECT_EQ(s.f.uid, kTeacher);
    EXPECT_EQ(s.f.roomId, kRoom);

    // On a screen smaller than the page the rectangle is the screen's.
    tape->SetScreen(TapeScreen{QRect(0, 0, 800, 600), false});
    tape->StartShare(Area());
    ASSERT_TRUE(rec.Tick(tape.get()));
    const TAPE_FRAME_INFO& i = rec.shots.back().f.info;
    EXPECT_EQ(rec.shots.back().f.width, 960);
    EXPECT_EQ(i.width, 800);
    EXPECT_EQ(i.height, 592);
}

TEST_F(VideoTapeTest, KeyFramesAfterEveryStartAndOnANewDocument) {
    MakeTape();
    DocumentStandIn doc;
    tape->StartShare(Area());
    KRStdoutLogCapture cap(0x7F);
    ASSERT_TRUE(rec.Tick(tape.get()));
    ASSERT_TRUE(rec.Tick(tape.get()));
    EXPECT_EQ(rec.shots[0].f.info.nKeyFrame, 1);
    EXPECT_EQ(rec.shots[1].f.info.nKeyFrame, 0);
    EXPECT_EQ(cap.Count("key frame, the first after a start"), 1);

    // The document view: its id makes a key frame, its page scales the
    // changed rectangle, the source is a document page.
    tape->StartShare(doc.GetSafeHwnd());
    ASSERT_TRUE(rec.Tick(tape.get()));
    ASSERT_TRUE(rec.Tick(tape.get()));
    const TapeShot& d = rec.shots[2];
    EXPECT_EQ(d.f.info.nKeyFrame, 1);
    EXPECT_EQ(rec.shots[3].f.info.nKeyFrame, 0);
    EXPECT_EQ(d.f.info.bySource, 3);
    EXPECT_EQ(d.f.gsidHigh, 7u);
    EXPECT_EQ(d.f.gsidLow, 9u);
    EXPECT_EQ(d.f.info.x, 50);
    EXPECT_EQ(d.f.info.y, 25);
    EXPECT_EQ(d.f.info.width, 100);
    EXPECT_EQ(d.f.info.height, 50);
    EXPECT_EQ(d.Bgr(10, 10), 0xFF0000u);  // blue first

    // Another document without a restart: a key frame for the new id alone.
    doc.low = 10;
    doc.dirty = false;
    ASSERT_TRUE(rec.Tick(tape.get()));
    EXPECT_EQ(rec.shots[4].f.info.nKeyFrame, 1);
    EXPECT_EQ(rec.shots[4].f.info.width, 960);
    EXPECT_EQ(cap.Count("key frame, document 7/10"), 1);
    ASSERT_TRUE(rec.Tick(tape.get()));
    EXPECT_EQ(rec.shots[5].f.info.nKeyFrame, 0);
}

TEST_F(VideoTapeTest, RestartsOnANewTargetAndResetRateGoesToTheWholeScreen) {
    WriteDivisor(3);
    MakeTape();
    DocumentStandIn doc;
    tape->StartShare(Area());
    ASSERT_TRUE(rec.Tick(tape.get()));
    tape->StartShare(doc.GetSafeHwnd());
    ASSERT_TRUE(rec.Tick(tape.get()));
    EXPECT_EQ(rec.shots[0].f.info.bySource, 0);
    EXPECT_EQ(rec.shots[1].f.info.bySource, 3);
    EXPECT_EQ(rec.notices.size(), 2u);

    // A region larger than the screen is clamped into it.
    const RECT big{-20, 100, 5000, 400};
    tape->StartShare(kTapeDesktopWnd, &big);
    EXPECT_EQ(tape->GetRegion().left, 0);
    EXPECT_EQ(tape->GetRegion().right, 1280);
    EXPECT_EQ(tape->GetRegion().top, 100);
    EXPECT_EQ(tape->GetCurrentRate(), 4);
    WriteDivisor(1);
    tape->ResetFrameRate();
    EXPECT_EQ(tape->GetCurrentRate(), 8);
    EXPECT_EQ(tape->GetRegion().top, 0);
    EXPECT_EQ(tape->GetRegion().bottom, 1024);
    EXPECT_EQ(rec.notices.size(), 4u);

    // The desktop cannot be seen here: its ticks send nothing, logged once.
    KRStdoutLogCapture cap(0x7F);
    main->wnd->hide();
    EXPECT_FALSE(rec.Tick(tape.get()));
    EXPECT_FALSE(rec.Tick(tape.get()));
    EXPECT_EQ(cap.Count("the desktop is not available"), 1);
    EXPECT_EQ(tape->GetRegionFrame(), nullptr);
}
