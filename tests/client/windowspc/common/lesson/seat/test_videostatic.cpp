// The seat video panel: who frees each frame, its frame geometry, frames
// drawn the right way up and unsheared (also real decoder output), buttons,
// hover strip, the picture, loading and details views, clicks and modes.
#include <QImageWriter>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "KRCodecIFace.h"
#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "KRVideoList.h"
#include "RoomMember.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

namespace {

// Counts every frame made and freed; remembers which were freed.
std::atomic<int> g_made{0};
// Atomic because frames are made and freed on the producer threads as well as on the GUI thread.
std::atomic<int> g_freed{0};
std::mutex g_freedMu;
// Holds addresses for comparison and never reads through them, since the frames behind them are
// gone.
std::set<const VideoListItem*> g_freedSet;
// Installed as the free hook in SetUp, so it sees the frames which the panel frees on any thread.
// The set is not thread-safe and needs the lock.
void CountFree(const VideoListItem* item) {
    ++g_freed;
    std::lock_guard<std::mutex> lk(g_freedMu);
    g_freedSet.insert(item);
}
bool WasFreed(const VideoListItem* item) {
    std::lock_guard<std::mutex> lk(g_freedMu);
    return g_freedSet.count(item) != 0;
}

// BGR24, rows packed, first row on top: `band` rows of red at the top, of
// blue at the bottom; between them columns left of the middle black and the
// others white.
VideoListItem* MakeFrame(int w, int h, uint8_t kind = VIDEO_ITEM_MEMBER, uint32_t uid = 1001, int band = 6) {
    auto* item = new VideoListItem{};
    item->shWidth = static_cast<uint16_t>(w);
    item->shHeight = static_cast<uint16_t>(h);
    // Three bytes a pixel without row padding: a 32 x 24 frame has 2304 bytes.
    item->unSize = static_cast<uint32_t>(w * h * 3);
    item->pData = new uint8_t[item->unSize];
    item->byOwnsData = 1;
    item->byKind = kind;
    item->unUid = uid;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = item->pData + (y * w + x) * 3;
            if (y < band) {
                p[0] = 0, p[1] = 0, p[2] = 255;
            } else if (y >= h - band) {
                p[0] = 255, p[1] = 0, p[2] = 0;
            } else {
                const uint8_t v = x < w / 2 ? 0 : 255;
                p[0] = p[1] = p[2] = v;
            }
        }
    }
    ++g_made;
    {
        std::lock_guard<std::mutex> lk(g_freedMu);
        g_freedSet.erase(item);  // a new frame may get a freed one's address
    }
    return item;
}

// Serves as the main window, the message window and the panel's parent, so each route of a message
// can be checked on its own.
class Recorder : public krgui::KRWnd<QWidget> {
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
    bool Has(UINT m) const {
        for (const auto& s : seen)
            if (s.message == m) return true;
        return false;
    }
    std::vector<Seen> seen;
};

// A single colour lets a test compare any pixel inside the icon exactly, without knowing its
// drawing.
QImage SolidIcon(QColor c) {
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(c);
    return img;
}

// Builds a panel of 251 x 219 under a recording parent, with an active member on a seat that has
// audio and video on. Style, shared images, window handles and the free hook are process-wide, so
// TearDown puts them back.
class VideoStaticTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/kr_vs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TAVREN_INI", (dir + "/t.ini").c_str(), 1);
        ResetVideoStaticStyle();
        // Border 4 and ratio 0.8 are what the pixel positions in these tests rest on. The colours
        // are given as blue, green, red: 0xC79254 is painted as red 0x54, green 0x92, blue 0xC7.
        SetVideoStaticStageStyle(4, 0xC79254, 0xFFEBD5, 0.8);
        g_bMinimized = 0;
        g_bInLayout = 0;
        CVideoStatic::LoadSharedImages(krtest::SkinRoot());
        SetVideoListItemFreeHook(CountFree);
        g_hMainWnd = mainRec.GetSafeHwnd();
        g_hMsgWnd = msgRec.GetSafeHwnd();
        member.unUid = 1001;
        member.strNickName = "Nick";
        // Without this flag ordinary member frames would be freed instead of shown.
        member.byStatusFlags |= CRoomMember::STATUS_ACTIVE;
        seat = CVentrelSeat(0, CVentrelSeat::SEAT_TEACHER, CVentrelSeat::FLAG_AUDIO_ON | CVentrelSeat::FLAG_VIDEO_ON);
        seat.pMemberInfo = &member;
        panel = new CVideoStatic(&parent);
        panel->setGeometry(0, 0, 251, 219);
        parent.resize(300, 300);
    }
    void TearDown() override {
        // Deleted before the hook is removed, so the panel's last frame is still counted, and
        // before the parent goes. A test that has deleted the panel itself leaves null here, which
        // does nothing.
        delete panel;
        SetVideoListItemFreeHook(nullptr);
        CVideoStatic::FreeSharedImages();
        g_hMainWnd = 0;
        g_hMsgWnd = 0;
        g_bMinimized = 0;
        g_bInLayout = 0;
        ResetVideoStaticStyle();
        unsetenv("TAVREN_INI");
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    // The panel frees frames that come before its first paint, so a test calls this before it
    // delivers any. The assertion leaves just this helper, not the test.
    void ShowAndPaint() {
        parent.show();
        ASSERT_TRUE(krtest::WaitFor([&] { return panel->IsPainted(); }));
        krtest::ProcessQueued();
    }
    // Posts the frame and runs the loop until it is drawn or freed.
    void Deliver(VideoListItem* item) {
        panel->PostFrame(item);
        // The panel owns the item from PostFrame on and may already have freed it, so just its
        // address is compared. The result of the wait is not used: the caller checks whether the
        // frame was kept or freed.
        krtest::WaitFor([&] { return panel->LastFrame() == item || WasFreed(item); });
        krtest::ProcessQueued();
    }
    // Turns a point of the video picture into panel coordinates; with border 4 the point 100, 100
    // becomes 104, 104.
    QPoint VideoPoint(int x, int y) const {
        return QPoint(panel->VideoRect().left + x, panel->VideoRect().top + y);
    }

    std::string dir;
    Recorder mainRec;
    Recorder msgRec;
    Recorder parent;
    CRoomMemberEducation member;
    CVentrelSeat seat;
    CVideoStatic* panel = nullptr;
};

}  // namespace

// Right and bottom edges are exclusive: with border 4 the video runs from 4 to 247, which is 243
// pixels. Border 1 draws the outer line alone, border 0 draws neither, and a skin changes none of
// the rectangles.
TEST(VideoStaticLayout, FrameGeometryByBorderWidth) {
    struct Case {
        int border;
        bool skinned;
        VSRect video, title;
        bool outer, inner;
    } cases[] = {
        {4, false, {4, 4, 247, 197}, {1, 198, 250, 218}, true, true},
        {0, false, {0, 0, 251, 199}, {0, 199, 251, 219}, false, false},
        {1, false, {1, 1, 250, 198}, {1, 198, 250, 218}, true, false},
        {4, true, {4, 4, 247, 197}, {1, 198, 250, 218}, true, true},
        {0, true, {0, 0, 251, 199}, {0, 199, 251, 219}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("border " + std::to_string(c.border) + (c.skinned ? " skinned" : ""));
        const VideoStaticLayout l = ComputeVideoStaticLayout(251, 219, c.border, 20, c.skinned);
        EXPECT_TRUE(l.video == c.video) << l.video.left << "," << l.video.top << "," << l.video.right << ","
                                        << l.video.bottom;
        EXPECT_TRUE(l.title == c.title) << l.title.left << "," << l.title.top << "," << l.title.right << ","
                                        << l.title.bottom;
        EXPECT_EQ(l.outerLine, c.outer);
        EXPECT_EQ(l.innerLine, c.inner);
    }
    const VideoStaticLayout l = ComputeVideoStaticLayout(251, 219, 4, 20, false);
    // With a border the lamp area lies two pixels inside the title on each side, so 1, 198, 250,
    // 218 becomes 3, 200, 248, 216. Without one it fills the title.
    EXPECT_TRUE(ComputeLampRect(l.video, l.title, 4) == (VSRect{3, 200, 248, 216}));
    EXPECT_TRUE(ComputeLampRect(l.video, l.title, 0) == l.title);
}

// The extra text needs both a seat name and a member. If either is missing it is dropped, and no
// separator is left over.
TEST(VideoStaticLayout, TitleText) {
    CRoomMemberEducation m;
    m.strNickName = "Nick";
    EXPECT_EQ(ComposeVideoStaticTitle("老师", &m, "extra"), "老师：Nick   extra");
    EXPECT_EQ(ComposeVideoStaticTitle("老师", &m, nullptr), "老师：Nick");
    EXPECT_EQ(ComposeVideoStaticTitle("老师", nullptr, "extra"), "老师");
    EXPECT_EQ(ComposeVideoStaticTitle(nullptr, &m, "extra"), "Nick");
    EXPECT_EQ(ComposeVideoStaticTitle(nullptr, nullptr, nullptr), "");
}

TEST_F(VideoStaticTest, FrameLinesAndTitleStripByPixels) {
    const QColor pen(0x54, 0x92, 0xC7), back(0xD5, 0xEB, 0xFF);
    const QColor lampOff(0x02, 0xC7, 0x2F), lampOn(0xE9, 0x25, 0x66);
    const QImage icon = SolidIcon(Qt::green);
    // The state callback reads this variable by reference, so changing it and rendering again is
    // enough to switch the lamp.
    int lamp = 0;
    panel->SetCallbacks([&](int kind, CVideoStatic*) { return kind == 7 ? lamp : 0; }, nullptr, nullptr, nullptr);
    ShowAndPaint();
    // No lamp: the title strip shows the background fill.
    QImage shot = krtest::Render(panel);
    // The three corner points step inwards: the outer line at 0, the gap at 2 and the inner line
    // at 3.
    EXPECT_TRUE(krtest::PixelIs(shot, 0, 0, pen, 0)) << "outer line";
    EXPECT_TRUE(krtest::PixelIs(shot, 3, 3, pen, 0)) << "inner line";
    EXPECT_TRUE(krtest::PixelIs(shot, 2, 2, back, 0));
    EXPECT_TRUE(krtest::PixelIs(shot, 8, 208, back, 0));
    // Kind 7 is the lamp. Once such a button exists, the title strip takes the lamp colour in
    // place of the background.
    ASSERT_TRUE(panel->AddButton(7, 0, 0, &icon, &icon));
    for (int state : {0, 1}) {
        lamp = state;
        shot = krtest::Render(panel);
        EXPECT_TRUE(krtest::PixelIs(shot, 8, 208, state ? lampOn : lampOff, 0)) << state;
        // The lamp area starts at x = 3, so this point still shows the background.
        EXPECT_TRUE(krtest::PixelIs(shot, 2, 208, back, 0)) << "outside the lamp area";
    }
    // Border 0: no lines, the title is the bottom 20 rows.
    GetVideoStaticStyle().nBorderWidth = 0;
    lamp = 0;
    shot = krtest::Render(panel);
    // The style was changed without a resize, so this also shows that painting works out the
    // layout anew.
    EXPECT_TRUE(panel->TitleRect() == (VSRect{0, 199, 251, 219}));
    EXPECT_FALSE(krtest::PixelIs(shot, 0, 0, pen, 0));
    EXPECT_TRUE(krtest::PixelIs(shot, 0, 210, lampOff, 0));
    EXPECT_TRUE(krtest::PixelIs(shot, 250, 218, lampOff, 0));
}

TEST_F(VideoStaticTest, SkinnedTitleStripTilesItsSlices) {
    // Left cap, middle and right cap for state 0 on row 0, for state 1 on row 10.
    QImage skin(14, 20, QImage::Format_ARGB32);
    // Every slice has a colour of its own, so a wrong state or a wrong slice shows at once in the
    // pixel checks.
    const QColor caps[2][3] = {{Qt::red, Qt::green, Qt::blue}, {Qt::yellow, Qt::cyan, Qt::magenta}};
    const VSSlice slices[6] = {{0, 0, 4, 10}, {4, 0, 6, 10}, {10, 0, 4, 10},
                               {0, 10, 4, 10}, {4, 10, 6, 10}, {10, 10, 4, 10}};
    for (int st = 0; st < 2; ++st)
        for (int k = 0; k < 3; ++k)
            for (int y = 0; y < 10; ++y)
                for (int x = slices[st * 3 + k].x; x < slices[st * 3 + k].x + slices[st * 3 + k].width; ++x)
                    skin.setPixelColor(x, st * 10 + y, caps[st][k]);
    const uint32_t gradient[2] = {0xFF102030, 0xFF405060};
    panel->SetSkin(&skin, gradient, slices);
    const QImage icon = SolidIcon(Qt::green);
    int lamp = 0;
    panel->SetCallbacks([&](int, CVideoStatic*) { return lamp; }, nullptr, nullptr, nullptr);
    ASSERT_TRUE(panel->AddButton(7, 0, 0, &icon, &icon));
    ShowAndPaint();
    for (int state : {0, 1}) {
        lamp = state;
        const QImage shot = krtest::Render(panel);
        // The lamp area is 245 pixels wide, from 3 up to 248. The four-pixel caps cover 3 to 6 and
        // 244 to 247, so the points 4 and 246 lie in the caps and 8 to 242 in the tiled middle.
        ASSERT_TRUE(panel->LampRect() == (VSRect{3, 200, 248, 216}));
        EXPECT_TRUE(krtest::PixelIs(shot, 4, 208, caps[state][0], 0)) << state;
        for (int x : {8, 100, 200, 242}) EXPECT_TRUE(krtest::PixelIs(shot, x, 208, caps[state][1], 0)) << x;
        EXPECT_TRUE(krtest::PixelIs(shot, 246, 208, caps[state][2], 0)) << state;
        // Row 2 is already a little way down the gradient, hence the tolerance.
        EXPECT_TRUE(krtest::PixelIs(shot, 2, 2, QColor(0x10, 0x20, 0x30), 8)) << "gradient top";
    }
}

TEST_F(VideoStaticTest, FitHeightToWidthWithDefaultAndStageValues) {
    // SetUp has chosen the stage style, so the defaults must be brought back first. The style is
    // read at each call: the same panel answers 235 for width 200 now and 219 for 251 under the
    // stage style.
    ResetVideoStaticStyle();
    EXPECT_EQ(panel->FitHeightToWidth(200), 235);
    EXPECT_EQ(panel->height(), 235);
    SetVideoStaticStageStyle(4, 0xC79254, 0xFFEBD5, 0.8);
    EXPECT_EQ(panel->FitHeightToWidth(251), 219);
    EXPECT_EQ(panel->FitHeightToWidth(0), 219);  // the current width
}

// Every frame given to the panel ends in one of two ways: it becomes the last frame, or it is
// freed and the previous last frame stays.
TEST_F(VideoStaticTest, WhoFreesEachFrame) {
    struct Case {
        const char* what;
        std::function<void()> before;
        uint8_t kind;
        bool freed;  // else kept as the last frame
    };
    // Has the same uid as the frames but lacks the active flag, so a refusal comes from the flag
    // and not from the uid.
    CRoomMemberEducation idle;
    idle.unUid = 1001;
    CVentrelSeat idleSeat(1, CVentrelSeat::SEAT_STUDENT, 0);
    idleSeat.pMemberInfo = &idle;
    CVentrelSeat empty(1, CVentrelSeat::SEAT_STUDENT, 0);
    // The last row binds the fixture's seat again. That matters because idleSeat and empty are
    // locals, and the panel lives on until TearDown. A private video is kept even when the member
    // is not active.
    const Case cases[] = {
        {"active member", [&] { panel->BindSeat(&seat); }, VIDEO_ITEM_MEMBER, false},
        {"minimised", [&] { panel->BindSeat(&seat), g_bMinimized = 1; }, VIDEO_ITEM_MEMBER, true},
        {"inactive member", [&] { panel->BindSeat(&idleSeat); }, VIDEO_ITEM_MEMBER, true},
        {"inactive member, private video", [&] { panel->BindSeat(&idleSeat); }, VIDEO_ITEM_PRIVATE, false},
        {"no seat", [&] { panel->BindSeat(nullptr); }, VIDEO_ITEM_MEMBER, true},
        {"empty seat", [&] { panel->BindSeat(&empty); }, VIDEO_ITEM_MEMBER, true},
        {"in layout", [&] { panel->BindSeat(&seat), g_bInLayout = 1; }, VIDEO_ITEM_MEMBER, true},
        {"no video width", [&] { panel->BindSeat(&seat), panel->resize(8, 219); }, VIDEO_ITEM_MEMBER, true},
    };
    // Before the first paint every frame is freed at once.
    VideoListItem* early = MakeFrame(32, 24);
    panel->PostFrame(early);
    // No event loop has run since the call, so the frame was freed inside PostFrame itself.
    EXPECT_TRUE(WasFreed(early));
    ShowAndPaint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the full size, cleared flags and the active seat, as the one
        // before may have changed any of them.
        panel->resize(251, 219);
        g_bMinimized = 0;
        g_bInLayout = 0;
        panel->BindSeat(&seat);
        VideoListItem* first = MakeFrame(32, 24);
        Deliver(first);  // a last frame to keep or lose
        ASSERT_EQ(panel->LastFrame(), first);
        c.before();
        // Waits until the new layout is in force. A panel 8 pixels wide loses 4 to the border on
        // each side and has no video width left, while 251 leaves 243.
        krtest::WaitFor([&] { return panel->IsPainted() && panel->VideoRect().Width() == (panel->width() == 8 ? 0 : 243); });
        VideoListItem* item = MakeFrame(32, 24, c.kind);
        Deliver(item);
        EXPECT_EQ(WasFreed(item), c.freed);
        if (c.freed) {
            EXPECT_EQ(panel->LastFrame(), first) << "the last frame stays";
        } else {
            EXPECT_EQ(panel->LastFrame(), item);
        }
    }
    g_bMinimized = 0;
    g_bInLayout = 0;
}

// Two threads post faster than the GUI thread draws. A newer frame must replace the waiting one,
// or memory would grow for as long as the window is busy.
TEST_F(VideoStaticTest, BusyGuiThreadKeepsOneFramePendingAndDestroyingFreesAll) {
    panel->BindSeat(&seat);
    ShowAndPaint();
    // The counters run on through all tests of the process, so this test works with differences.
    const int made0 = g_made, freed0 = g_freed;
    std::atomic<bool> stop{false};
    auto producer = [&] {
        while (!stop) {
            panel->PostFrame(MakeFrame(64, 48));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    };
    std::thread a(producer), b(producer);
    int worst = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        // In 120 ms each producer can post about three frames, so several arrive between two runs
        // of the event loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // busy
        krtest::ProcessQueued();
        // At most: one in each producer's hand, one waiting, the last frame.
        worst = std::max(worst, (g_made - made0) - (g_freed - freed0));
    }
    stop = true;
    // Both producers call the panel, so they must have ended before it is deleted.
    a.join();
    b.join();
    EXPECT_LE(worst, 4);
    // Makes sure that the bound was put under load: about 45 frames per thread fit into 1500 ms.
    EXPECT_GT(g_made - made0, 20);
    delete panel;
    // Keeps TearDown from deleting the panel a second time.
    panel = nullptr;
    krtest::ProcessQueued();
    // The frame still waiting and the last frame are freed along with the panel, so nothing made
    // here is left over.
    EXPECT_EQ(g_made - made0, g_freed - freed0);
}

// The two widths differ in row length: 90 pixels take 270 bytes, which is not a multiple of four,
// and 640 take 1920, which is. A wrong stride would shift each row a little more than the one
// above.
TEST_F(VideoStaticTest, FramesAreDrawnUprightAndUnsheared) {
    panel->BindSeat(&seat);
    ShowAndPaint();
    for (int w : {90, 640}) {
        SCOPED_TRACE("width " + std::to_string(w));
        const int h = w == 90 ? 60 : 480;
        // The bands are a tenth of the height, 6 or 48 rows, so after scaling they are deep enough
        // for the checks near both edges.
        Deliver(MakeFrame(w, h, VIDEO_ITEM_MEMBER, 1001, h / 10));
        const QImage img = panel->VideoImage();
        ASSERT_EQ(img.width(), 243);
        const int mid = img.width() / 2;
        EXPECT_TRUE(krtest::PixelIs(img, mid, 2, QColor(255, 0, 0), 40)) << "red first rows on top";
        EXPECT_TRUE(krtest::PixelIs(img, mid, img.height() - 3, QColor(0, 0, 255), 40)) << "blue last rows at the bottom";
        // The black/white edge stands at the middle on every row.
        for (int y : {img.height() / 4, img.height() / 2, img.height() * 3 / 4}) {
            // Six pixels to either side of the middle keep clear of the blur that scaling gives
            // the edge, while a sheared picture would still fail at one of the three heights.
            EXPECT_TRUE(krtest::PixelIs(img, mid - 6, y, Qt::black, 30)) << y;
            EXPECT_TRUE(krtest::PixelIs(img, mid + 6, y, Qt::white, 30)) << y;
        }
    }
    // And in the window.
    const QImage shot = krtest::Render(panel);
    // Panel point 125, 6 is column 121 and row 2 of the video picture, within the red band.
    EXPECT_TRUE(krtest::PixelIs(shot, 125, 6, QColor(255, 0, 0), 40));
}

TEST_F(VideoStaticTest, DecodedH264PatternIsDrawnUnsheared) {
    const int w = 90, h = 64;  // 270-byte rows: not a multiple of 4
    std::vector<unsigned char> pic(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &pic[(static_cast<size_t>(y) * w + x) * 3];
            const unsigned char v = x < w / 2 ? 16 : 235;
            p[0] = p[1] = p[2] = v;
            if (y < 8) p[0] = 16, p[1] = 16, p[2] = 235;        // red on top
            if (y >= h - 8) p[0] = 235, p[1] = 16, p[2] = 16;   // blue at the bottom
        }
    CKRVideoEncodeIFace* enc = CreateVideoEncoder(w, h, 10, 2000, 6, 0, 1);
    CKRVideoDecodeIFace* dec = CreateVideoDecoder(w, h, 0, 0);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    std::vector<unsigned char> out(1 << 20), decoded(pic.size());
    std::vector<int> sizes(201);
    int got = 0;
    // An encoder or decoder may hold back its first pictures, so the same one is fed up to ten
    // times until a decoded picture comes out.
    for (int k = 0; k < 10 && got == 0; ++k) {
        const int n = enc->Encode(pic.data(), 0, 200, out.data(), sizes.data(), 0);
        size_t off = 0;
        for (int i = 0; i < n; ++i) {
            int ow = 0, oh = 0;
            const int r = dec->Decode(out.data() + off, sizes[static_cast<size_t>(i)], decoded.data(),
                                      static_cast<int>(decoded.size()), &ow, &oh);
            // The encoded pieces lie end to end in the buffer, so each one starts where the sizes
            // before it add up to.
            off += static_cast<size_t>(sizes[static_cast<size_t>(i)]);
            if (r > 0) got = r;
        }
    }
    DestroyVideoEncoder(enc);
    DestroyVideoDecoder(dec);
    // A positive result is the number of decoded bytes: 90 x 64 x 3 = 17280.
    ASSERT_EQ(got, w * h * 3);

    panel->BindSeat(&seat);
    ShowAndPaint();
    // Used for its allocation and its counting; the test pattern is then overwritten by the
    // decoded bytes, which have the same size.
    VideoListItem* item = MakeFrame(w, h);
    std::copy(decoded.begin(), decoded.end(), item->pData);
    Deliver(item);
    const QImage img = panel->VideoImage();
    const int mid = img.width() / 2;
    // The codec loses detail, so the tolerance is wider here and the edge checks below stand ten
    // pixels off the middle.
    EXPECT_TRUE(krtest::PixelIs(img, mid, 3, QColor(235, 16, 16), 45));
    EXPECT_TRUE(krtest::PixelIs(img, mid, img.height() - 4, QColor(16, 16, 235), 45));
    for (int y : {img.height() / 3, img.height() / 2, img.height() * 2 / 3}) {
        EXPECT_TRUE(krtest::PixelIs(img, mid - 10, y, QColor(16, 16, 16), 45)) << y;
        EXPECT_TRUE(krtest::PixelIs(img, mid + 10, y, QColor(235, 235, 235), 45)) << y;
    }
}

// A button without an icon for its present value takes no place, so the next one moves up. ButtonX
// answers 0 for a button that is not shown.
TEST_F(VideoStaticTest, RightEdgeButtonsHoverStripAndMissingIcons) {
    const QImage green = SolidIcon(Qt::green), yellow = SolidIcon(Qt::yellow), magenta = SolidIcon(Qt::magenta);
    ASSERT_TRUE(panel->AddButton(2, CVideoStatic::BTN_RIGHT_EDGE, 1, nullptr, &green));
    ASSERT_TRUE(panel->AddButton(3, CVideoStatic::BTN_RIGHT_EDGE, 0, nullptr, &yellow));  // no icon for 0
    ASSERT_TRUE(panel->AddButton(4, CVideoStatic::BTN_RIGHT_EDGE, 0, &magenta, nullptr));
    ASSERT_TRUE(panel->AddButton(5, 0, 0, &yellow, &yellow));  // in the hover strip
    panel->BindSeat(&seat);
    // Set after BindSeat, because binding takes the values from the seat and member bits and would
    // give this button a 1, for which it has an icon.
    panel->SetButtonValue(3, 0);
    panel->SetButtonValue(5, 0);
    ShowAndPaint();
    Deliver(MakeFrame(64, 48));
    // The video is 243 wide, so this is 244 and the places from the right edge start at 225 and
    // 206. The second goes to kind 4, since kind 3 is not shown.
    const int wPrime = panel->VideoRect().Width() + 1;
    const int left = panel->VideoRect().left;
    EXPECT_EQ(panel->ButtonX(0), left + wPrime - 19);
    EXPECT_EQ(panel->ButtonX(1), 0) << "no icon: no place";
    EXPECT_EQ(panel->ButtonX(2), left + wPrime - 38);
    EXPECT_EQ(panel->ButtonX(3), 0) << "hover strip not shown";
    QImage img = panel->VideoImage();
    // Eight pixels in and row 9 lie near the middle of a 16-pixel icon.
    EXPECT_TRUE(krtest::PixelIs(img, wPrime - 19 + 8, 9, Qt::green, 0));
    EXPECT_TRUE(krtest::PixelIs(img, wPrime - 38 + 8, 9, Qt::magenta, 0));
    EXPECT_FALSE(krtest::PixelIs(img, 30, 9, QColor(0xDF, 0xEC, 0xF6), 0));

    // Mouse in and over the video: the strip and its buttons.
    QTest::mouseMove(panel, VideoPoint(100, 100));
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->ButtonX(3) != 0; }));
    img = panel->VideoImage();
    EXPECT_EQ(panel->ButtonX(3), left + 3);
    EXPECT_TRUE(krtest::PixelIs(img, 60, 9, QColor(0xDF, 0xEC, 0xF6), 0));
    EXPECT_TRUE(krtest::PixelIs(img, 3 + 8, 9, Qt::yellow, 0));
    // Rows 0 to 17 belong to the strip, so row 18 is the first one that shows the frame again.
    EXPECT_FALSE(krtest::PixelIs(img, 60, 18, QColor(0xDF, 0xEC, 0xF6), 0)) << "the strip is 18 rows";
    // Out over the title strip: gone again.
    QTest::mouseMove(panel, QPoint(120, 208));
    ASSERT_TRUE(krtest::WaitFor([&] { return !krtest::PixelIs(panel->VideoImage(), 60, 9, QColor(0xDF, 0xEC, 0xF6), 0); }));
}

TEST_F(VideoStaticTest, ButtonSlotsLampAndToggling) {
    const QImage icon = SolidIcon(Qt::green);
    // Fills all eight slots, with the lamp kind in slots 2 and 6. The ninth button is refused.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(panel->AddButton(i == 2 || i == 6 ? 7 : 10 + i, 0, 0, &icon, &icon));
    EXPECT_FALSE(panel->AddButton(20, 0, 0, &icon, &icon));
    EXPECT_EQ(panel->LampSlot(), 6) << "a second lamp moves the lamp index";

    // A second panel is needed because the slots of the first are full.
    CVideoStatic p2(&parent);
    p2.setGeometry(0, 0, 251, 219);
    int canToggle = 0, toggled = 0;
    // The callbacks come in the order state, permission to toggle, toggled notice and tooltip. The
    // state callback may be null.
    p2.SetCallbacks(nullptr, [&](int, CVideoStatic*) { return canToggle; }, [&](int, CVideoStatic*) { ++toggled; },
                    [](int kind, CVideoStatic*) { return "tip " + std::to_string(kind); });
    ASSERT_TRUE(p2.AddButton(2, CVideoStatic::BTN_RIGHT_EDGE | CVideoStatic::BTN_TOGGLE, 0, &icon, &icon));
    ASSERT_TRUE(p2.AddButton(3, CVideoStatic::BTN_RIGHT_EDGE, 0, &icon, &icon));
    p2.BindSeat(&seat);
    // Binding the seat has set these values from its bits, so they are put back to 0 for the
    // clicks to start from.
    p2.SetButtonValue(2, 0);
    p2.SetButtonValue(3, 0);
    parent.show();
    ASSERT_TRUE(krtest::WaitFor([&] { return p2.IsPainted(); }));
    p2.PostFrame(MakeFrame(32, 24));
    ASSERT_TRUE(krtest::WaitFor([&] { return p2.GetDisplayMode() == CVideoStatic::MODE_VIDEO && p2.ButtonX(1) != 0; }));
    const int y = p2.VideoRect().top + 5;
    auto click = [&](int slot) {
        // The position is read at every click, as it is known just once the button has been drawn.
        QTest::mouseClick(&p2, Qt::LeftButton, Qt::NoModifier, QPoint(p2.ButtonX(slot) + 8, y));
        krtest::ProcessQueued();
    };
    click(1);  // flag 0x02 clear
    EXPECT_EQ(p2.ButtonValue(1), 0);
    click(0);  // canToggle says no
    EXPECT_EQ(p2.ButtonValue(0), 0);
    EXPECT_EQ(toggled, 0);
    canToggle = 1;
    click(0);
    // The value changes and the notice comes when the button has the toggle flag and the
    // permission callback answers non-zero; the two clicks before each lacked one of them.
    EXPECT_EQ(p2.ButtonValue(0), 1);
    EXPECT_EQ(toggled, 1);
    ASSERT_TRUE(krtest::WaitFor([&] { return p2.ToolTipAt(QPoint(p2.ButtonX(0) + 8, y)) == "tip 2"; }));
}

// Kind 2 needs seat bit 0x10 together with member bit 0x80: the third row keeps the seat bit but
// drops the member bit, and the button goes to 0. Kind 3 follows seat bit 0x08 and stays on in
// that row.
TEST_F(VideoStaticTest, RefreshSeatButtonsMapsSeatAndMemberBits) {
    const QImage icon = SolidIcon(Qt::green);
    for (int kind : {2, 3, 7, 5}) ASSERT_TRUE(panel->AddButton(kind, 0, 0, &icon, &icon));
    struct Case {
        uint8_t seatFlags, avFlags;
        uint8_t want[4];  // kinds 2, 3, 7, 5
    } cases[] = {
        {0x18, 0xC0, {1, 1, 0, 0}},
        {0x10, 0xC0, {1, 0, 0, 0}},
        {0x18, 0x40, {0, 1, 0, 0}},
        {0x05, 0xC0, {0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        seat.byFlags = c.seatFlags;
        member.byAVFlags = c.avFlags;
        // Binding the same seat again reads its bits anew, so no other refresh call is needed
        // here.
        panel->BindSeat(&seat);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(panel->ButtonValue(i), c.want[i]) << int(c.seatFlags) << " slot " << i;
    }
    // Seat and panel point at each other. Binding another seat must clear the old one's pointer,
    // or it would still name a panel that no longer shows it.
    EXPECT_EQ(seat.pStatic, panel);
    CVentrelSeat other;
    panel->BindSeat(&other);
    EXPECT_EQ(seat.pStatic, nullptr);
    // The other seat is a local, so the panel lets go of it before the test ends. Without a seat
    // all button values are 0.
    panel->BindSeat(nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(panel->ButtonValue(i), 0);
}

TEST_F(VideoStaticTest, ModesLoadingPictureAndAnimation) {
    panel->BindSeat(&seat);
    ShowAndPaint();
    const QColor logo(0x30, 0x70, 0xb0), loading(0x70, 0x70, 0x70);
    // Mode 3: the loading picture once, then mode 1.
    panel->SetDisplayMode(CVideoStatic::MODE_LOADING);
    // The loading mode changes to the picture mode by itself after drawing, and its picture stays
    // on view until something else is drawn.
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->GetDisplayMode() == CVideoStatic::MODE_PICTURE; }));
    EXPECT_TRUE(krtest::PixelIs(panel->VideoImage(), 120, 100, loading, 8));

    // A frame, then a picture: a redraw request does not bring the frame back.
    Deliver(MakeFrame(32, 24));
    EXPECT_EQ(panel->GetDisplayMode(), CVideoStatic::MODE_VIDEO);
    panel->PostRefresh();
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->GetDisplayMode() == CVideoStatic::MODE_PICTURE; }));
    const QImage before = panel->VideoImage();
    // A null frame is a request to draw the present state again. In picture mode it must not bring
    // the last video frame back.
    panel->PostFrame(nullptr);
    krtest::ProcessQueued();
    EXPECT_EQ(panel->GetDisplayMode(), CVideoStatic::MODE_PICTURE);
    EXPECT_EQ(panel->VideoImage(), before);

    // Mode 5 keeps a new frame but draws nothing.
    panel->SetDisplayMode(CVideoStatic::MODE_ANIMATION);
    krtest::ProcessQueued();
    const QImage shown = panel->VideoImage();
    VideoListItem* f = MakeFrame(32, 24);
    // Returns although nothing is drawn, as it waits for the frame to become the last one and not
    // for a change in the picture.
    Deliver(f);
    EXPECT_EQ(panel->LastFrame(), f);
    EXPECT_EQ(panel->VideoImage(), shown);
    (void)logo;
}

TEST_F(VideoStaticTest, PictureChoice) {
    const QColor logo(0x30, 0x70, 0xb0), avatar(200, 40, 40);
    const std::string avatarPath = dir + "/face.png";
    QImage face(40, 40, QImage::Format_RGB32);
    face.fill(avatar);
    ASSERT_TRUE(face.save(QString::fromStdString(avatarPath)));
    // The file exists but holds no image, so a check for presence passes and the failure comes at
    // loading.
    const std::string broken = dir + "/broken.png";
    FILE* fb = fopen(broken.c_str(), "w");
    ASSERT_NE(fb, nullptr);
    fputs("not a picture", fb);
    fclose(fb);
    auto item = std::make_shared<CRoomResItem>();
    item->kind = 3;
    item->flags = CRoomResItem::FLAG_PRESENT;
    // The member shares this item with the test, so changing its path below changes the avatar
    // without adding it again.
    member.AddResItem(item);

    struct Case {
        const char* what;
        CVentrelSeat* seat;
        std::string picture;
        std::string avatarFile;
        QColor centre;
        bool framed;
    } cases[] = {
        {"set picture", &seat, avatarPath, "", avatar, false},
        {"no seat", nullptr, "", "", logo, false},
        {"local avatar", &seat, "", avatarPath, avatar, true},
        {"unloadable avatar", &seat, "", broken, logo, false},
    };
    ShowAndPaint();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        panel->BindSeat(c.seat);
        // Null takes away the picture set by the case before.
        panel->SetPicture(c.picture.empty() ? nullptr : c.picture.c_str(), nullptr);
        item->path = c.avatarFile;
        panel->PostRefresh();
        krtest::ProcessQueued();
        const QImage img = panel->VideoImage();
        EXPECT_TRUE(krtest::PixelIs(img, img.width() / 2, img.height() / 2, c.centre, 8));
        // Framed, the picture starts 6 pixels in; the frame shows around it.
        if (c.centre == avatar) {
            // Column 3 tells the two layouts apart: a set picture reaches it, while a framed
            // avatar starts at column 6 and leaves the frame's own colour there.
            EXPECT_EQ(krtest::ColorNear(img.pixel(3, img.height() / 2), avatar.rgb(), 8), !c.framed);
        }
    }
}

TEST_F(VideoStaticTest, DetailsView) {
    CVentrelSeat empty(1, CVentrelSeat::SEAT_STUDENT, 0);
    panel->BindSeat(&empty);
    ShowAndPaint();
    panel->PostDetails(1);
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->GetDisplayMode() == CVideoStatic::MODE_DETAILS; }));
    QImage img = panel->VideoImage();
    EXPECT_TRUE(krtest::PixelIs(img, img.width() - 3, 3, QColor(0xD8, 0xD8, 0xD8), 0));
    // Some dark text at the left, vertically centred.
    int dark = 0;
    // Fonts differ between machines, so dark pixels are counted in a 16-row band around the middle
    // instead of comparing exact glyphs.
    for (int x = 1; x < 80; ++x)
        for (int y = img.height() / 2 - 8; y < img.height() / 2 + 8; ++y)
            if (qBlue(img.pixel(x, y)) < 0xA0 && qRed(img.pixel(x, y)) < 0x80) ++dark;
    EXPECT_GT(dark, 10);
    // Not redrawn without force while already showing details; with force
    // the new text shows.
    panel->SetDetailsText("another text, long enough to be seen");
    panel->PostDetails(0);
    krtest::ProcessQueued();
    EXPECT_EQ(panel->VideoImage(), img);
    panel->PostDetails(1);
    krtest::ProcessQueued();
    EXPECT_NE(panel->VideoImage(), img);
}

TEST_F(VideoStaticTest, ClickRouting) {
    panel->SetMemberName("老师");
    panel->BindSeat(&seat);
    ShowAndPaint();
    // The clickable area of the name is empty until the title has been drawn, and its position
    // depends on the text.
    ASSERT_TRUE(krtest::WaitFor([&] { return !panel->NameHotRect().IsEmpty(); }));
    const VSRect name = panel->NameHotRect();
    const QPoint onName((name.left + name.right) / 2, (name.top + name.bottom) / 2);
    // The move comes first because hovering sets the hand cursor, which the second click below
    // relies on.
    QTest::mouseMove(panel, onName);
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, onName);
    ASSERT_TRUE(krtest::WaitFor([&] { return mainRec.Has(WM_VIDEO_STATIC_NAME_CLICK); }));
    // The name click carries the panel in wParam and its seat in lParam.
    EXPECT_EQ(mainRec.seen.back().wParam, reinterpret_cast<WPARAM>(panel));
    EXPECT_EQ(mainRec.seen.back().lParam, reinterpret_cast<LPARAM>(&seat));
    // The hand cursor is still set: a click beside the name is a body click.
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, QPoint(name.left - 5, onName.y()));
    ASSERT_TRUE(krtest::WaitFor([&] { return mainRec.Has(WM_VIDEO_STATIC_CLICK); }));

    QTest::mouseDClick(panel, Qt::LeftButton, Qt::NoModifier, VideoPoint(50, 50));
    // A double click is told twice: to the parent as a double click and to the message window as
    // an activation.
    ASSERT_TRUE(krtest::WaitFor([&] { return parent.Has(WM_VIDEO_STATIC_DBCLICK) && msgRec.Has(WM_VIDEO_STATIC_ACTIVATE); }));
    EXPECT_TRUE(parent.Has(WM_VIDEO_STATIC_MOUSEMOVE));
    EXPECT_EQ(panel->ToolTipAt(onName), QStringLiteral("点击查看详情"));
}

// A seat with a second view bound: its picture may be clicked and it names
// the title in the picture view.
class BoundSeat : public CVentrelSeat {
public:
    const char* GetBoundViewName() const override { return picture.c_str(); }
    // Answers true and fills in the title, which stands for a bound view that has a member to
    // show.
    bool SelectBoundMember(std::string* title) const override {
        *title = "bound title";
        return true;
    }
    const char* GetBoundViewValue() const override { return "caption"; }
    int GetBoundViewFlag() const override { return 1; }
    std::string picture;
};

TEST_F(VideoStaticTest, ABoundViewsPictureIsClickable) {
    BoundSeat bound;
    // The seat is its own second view, so the panel reaches the overrides above through this
    // pointer.
    bound.pBoundView = &bound;
    bound.pMemberInfo = &member;
    bound.picture = dir + "/bound.png";
    QImage pic(20, 20, QImage::Format_RGB32);
    pic.fill(QColor(10, 200, 10));
    ASSERT_TRUE(pic.save(QString::fromStdString(bound.picture)));
    panel->BindSeat(&bound);
    ShowAndPaint();
    panel->PostRefresh();
    krtest::ProcessQueued();
    const QImage img = panel->VideoImage();
    // Looks at a third of the height, well away from the caption bar that covers the lower edge.
    EXPECT_TRUE(krtest::PixelIs(img, img.width() / 2, img.height() / 3, QColor(10, 200, 10), 8));
    EXPECT_FALSE(krtest::PixelIs(img, img.width() / 2, img.height() - 12, QColor(10, 200, 10), 30)) << "caption bar";
    QTest::mouseMove(panel, VideoPoint(60, 60));
    krtest::ProcessQueued();
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier, VideoPoint(60, 60));
    ASSERT_TRUE(krtest::WaitFor([&] { return mainRec.Has(WM_VIDEO_STATIC_PICTURE_CLICK); }));
    // The message carries the address as a CVentrelSeat, so the same conversion is made before
    // comparing.
    EXPECT_EQ(mainRec.seen.back().lParam, reinterpret_cast<LPARAM>(static_cast<CVentrelSeat*>(&bound)));
    // This seat is a local and is gone by the time of TearDown. Since changing the binding also
    // writes to the old seat, the panel must let go of it here.
    panel->BindSeat(nullptr);
}

TEST_F(VideoStaticTest, PlayGifRunsItsFramesAndRestoresTheMode) {
    // A two-frame GIF: 2 x 2 pixels, red for 50 ms, then blue for 80 ms.
    const unsigned char gif[] = {
        'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x81, 0, 0,  // screen, global table of 4 colours
        255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0,               // red, blue, black, black
        0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 1, 0, 0,
        0x21, 0xF9, 4, 0, 5, 0, 0, 0,                          // 50 ms
        0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,                       // image 2 x 2
        2, 3, 0x04, 0x08, 0x14, 0,                             // 3-bit codes: clear 0 0 clear 0 0 end
        0x21, 0xF9, 4, 0, 8, 0, 0, 0,                          // 80 ms
        0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,
        2, 3, 0x4C, 0x98, 0x14, 0,                             // clear 1 1 clear 1 1 end
        0x3B,
    };
    const std::string path = dir + "/anim.gif";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(gif, 1, sizeof(gif), f);
    fclose(f);
    panel->BindSeat(&seat);
    ShowAndPaint();
    ASSERT_EQ(panel->GetDisplayMode(), CVideoStatic::MODE_PICTURE);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(panel->PlayGif(path.c_str(), 1));
    EXPECT_EQ(panel->GetDisplayMode(), CVideoStatic::MODE_ANIMATION);
    // No event loop has run yet, so PlayGif has drawn the first frame before it returned.
    EXPECT_TRUE(krtest::PixelIs(panel->VideoImage(), 50, 50, Qt::red, 8));
    ASSERT_TRUE(krtest::WaitFor([&] { return krtest::PixelIs(panel->VideoImage(), 50, 50, Qt::blue, 8); }));
    // The first frame lasts 50 ms; the check allows 5 ms for a timer that fires a little early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->GetDisplayMode() == CVideoStatic::MODE_PICTURE; }));
    // One pass through both frames takes 130 ms, so a mode that comes back after at least 950 ms
    // shows that the animation did not end with its first pass.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

namespace {

// An animated GIF of `frames` frames on a `side` x `side` canvas, each frame
// a single pixel: a few bytes per frame, a whole canvas each when decoded.
std::string TinyFramesOnABigCanvas(uint16_t side, int frames) {
    std::string g = "GIF89a";
    // GIF stores its sizes with the low byte first, so a side of 2048 is written as 0x00, 0x08.
    g += static_cast<char>(side & 0xFF);
    g += static_cast<char>(side >> 8);
    g += static_cast<char>(side & 0xFF);
    g += static_cast<char>(side >> 8);
    // These pieces contain NUL bytes, so each needs its length spelled out or the string would
    // stop at the first one.
    g += std::string("\x80\x00\x00", 3);              // global table of 2 colours
    g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);  // red, blue
    for (int i = 0; i < frames; ++i) {
        g += std::string("\x21\xF9\x04\x00\x01\x00\x00\x00", 8);           // 10 ms
        g += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // image 1 x 1 at 0, 0
        g += std::string("\x02\x02\x44\x01\x00", 5);                       // 3-bit codes: clear 0 end
    }
    g += '\x3B';
    return g;
}

}  // namespace

// A small file can ask for a great deal of memory, so both pixels and frames are limited. Eight
// canvases of 2048 x 2048 make 33,554,432 pixels, and the other four frames are dropped. Tiny
// frames stop at 1000, and a short animation is kept whole. PlayGif still succeeds when frames are
// dropped.
TEST_F(VideoStaticTest, PlayGifKeepsBoundedFrames) {
    struct Case {
        uint16_t side;
        int frames;
        size_t kept;
    } cases[] = {
        {2048, 12, 8},    // pixels: eight whole 2048 x 2048 canvases fill the bound
        {2, 1200, 1000},  // count
        {2, 3, 3},
    };
    panel->BindSeat(&seat);
    ShowAndPaint();
    for (const Case& c : cases) {
        const std::string path = dir + "/big.gif";
        const std::string bytes = TinyFramesOnABigCanvas(c.side, c.frames);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        ASSERT_TRUE(panel->PlayGif(path.c_str(), 1)) << c.frames;
        EXPECT_EQ(panel->GifFrameCount(), c.kept) << c.frames;
    }
}

namespace {

// A frame whose every pixel differs from its neighbours, so a scaled
// picture of another frame or size never matches it by chance.
VideoListItem* MakePatternFrame(int w, int h, int seed) {
    VideoListItem* item = MakeFrame(w, h);
    // The last term adds 13 for each row. Neighbouring pixels in a row differ by 21 in each
    // channel, modulo 256, and two seeds one apart differ by 31 at every byte.
    for (int i = 0; i < w * h * 3; ++i) item->pData[i] = static_cast<uint8_t>(i * 7 + seed * 31 + i / (w * 3) * 13);
    return item;
}

// The frame smoothly scaled to the video area: what the panel shows
// wherever no button or hover strip lies.
QImage PlainScaled(const VideoListItem* item, QSize size) {
    // The image reads the item's own memory without copying it, so the item must still be the
    // panel's last frame. The row length is passed because 97 pixels take 291 bytes, while QImage
    // would otherwise expect rows aligned to four.
    const QImage src(item->pData, item->shWidth, item->shHeight, item->shWidth * 3, QImage::Format_BGR888);
    QImage out(size, QImage::Format_RGB32);
    QPainter p(&out);
    // Has to be the same kind of scaling as the panel's own, since the results are compared pixel
    // by pixel without tolerance.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRect(QPoint(), size), src);
    return out;
}

// Pixels of `got` that differ from `want` outside `skip`.
int Differences(const QImage& got, const QImage& want, const QRect& skip) {
    // Answers -1 for different sizes, so a mismatch can never pass as zero differences.
    if (got.size() != want.size()) return -1;
    int n = 0;
    for (int y = 0; y < got.height(); ++y)
        for (int x = 0; x < got.width(); ++x)
            if (!skip.contains(x, y) && got.pixel(x, y) != want.pixel(x, y)) ++n;
    return n;
}

}  // namespace

// Redrawing the same frame (mouse in and out, a button's new value) keeps
// the frame's scaled pixels without scaling it again; a new frame or a new
// size is scaled anew. Everywhere but on the buttons and the hover strip the
// video area is the plain smoothed scale of the current frame.
TEST_F(VideoStaticTest, RedrawsKeepTheScaledFrameAndNewFramesOrSizesReplaceIt) {
    const QImage green = SolidIcon(Qt::green), red = SolidIcon(Qt::red), yellow = SolidIcon(Qt::yellow);
    ASSERT_TRUE(panel->AddButton(2, CVideoStatic::BTN_RIGHT_EDGE, 1, &red, &green));
    ASSERT_TRUE(panel->AddButton(5, 0, 0, &yellow, &yellow));  // in the hover strip
    panel->BindSeat(&seat);
    // Comes after BindSeat, which sets the button values from the seat.
    panel->SetButtonValue(2, 1);
    ShowAndPaint();
    const QColor hover(0xDF, 0xEC, 0xF6);
    // Worked out from the present video area at each call, so it is still right after the resize.
    // At 243 pixels wide the icon starts at column 225.
    auto icon = [&] { return QRect(panel->VideoRect().Width() + 1 - 19, 1, 16, 16); };
    auto size = [&] { return QSize(panel->VideoRect().Width(), panel->VideoRect().Height()); };

    VideoListItem* a = MakePatternFrame(97, 61, 1);
    Deliver(a);
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(a, size()), icon()), 0) << "first frame";
    EXPECT_TRUE(krtest::PixelIs(panel->VideoImage(), icon().center().x(), 9, Qt::green, 0));

    QTest::mouseMove(panel, VideoPoint(100, 100));
    ASSERT_TRUE(krtest::WaitFor([&] { return krtest::PixelIs(panel->VideoImage(), 60, 9, hover, 0); }));
    // While the strip is shown its rows are left out over the full width, and that covers the
    // right-edge icon as well.
    const QRect strip(0, 0, size().width(), CVideoStatic::kButtonStripRows);
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(a, size()), strip), 0) << "below the strip";

    QTest::mouseMove(panel, QPoint(120, 208));  // out over the title strip
    ASSERT_TRUE(krtest::WaitFor([&] { return !krtest::PixelIs(panel->VideoImage(), 60, 9, hover, 0); }));
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(a, size()), icon()), 0) << "the strip's frame pixels back";

    panel->SetButtonValue(2, 0);
    // The null frame asks for a redraw with the new button value while the frame stays the same.
    panel->PostFrame(nullptr);
    ASSERT_TRUE(krtest::WaitFor(
        [&] { return krtest::PixelIs(panel->VideoImage(), icon().center().x(), 9, Qt::red, 0); }));
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(a, size()), icon()), 0) << "new button value";

    VideoListItem* b = MakePatternFrame(97, 61, 2);
    // The panel gives up the earlier frame here, so from now on just b may be read.
    Deliver(b);
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(b, size()), icon()), 0) << "a new frame, same size";

    panel->resize(180, 160);
    // The picture takes its new size with a later paint, so the test waits until it matches the
    // video area. The same frame must then be scaled again from its source pixels.
    ASSERT_TRUE(krtest::WaitFor([&] { return panel->VideoImage().size() == size(); }));
    krtest::ProcessQueued();
    EXPECT_EQ(Differences(panel->VideoImage(), PlainScaled(b, size()), icon()), 0) << "a new size";
}

// A new frame repaints only the video area; what reaches the screen is what
// a full paint of the panel draws, and a title changed meanwhile still moves
// the name's click area with the next frame.
TEST_F(VideoStaticTest, AFramesRepaintShowsWhatAFullPaintDraws) {
    panel->SetMemberName("Teacher");
    panel->BindSeat(&seat);
    // The parent is made as large as the panel, which therefore fills the whole window that is
    // grabbed from the screen.
    parent.resize(251, 219);
    panel->move(0, 0);
    ShowAndPaint();
    Deliver(MakePatternFrame(97, 61, 3));
    // The first frame also switches the panel from picture to video mode; the second arrives with
    // video already showing and is the plain case of one frame following another.
    Deliver(MakePatternFrame(97, 61, 4));
    auto onScreen = [&] {
        // Both images are brought to the same format, so the comparison is about colours and not
        // about how they are stored.
        return parent.screen()->grabWindow(parent.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    };
    // grab draws the whole panel afresh, which gives the picture that the partly repainted screen
    // has to match.
    const QImage full = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(onScreen().copy(panel->geometry()), full);

    const VSRect hotBefore = panel->NameHotRect();
    // Nothing tells the panel about the new name, so the change has to be picked up when the next
    // frame is drawn.
    member.strNickName = "A much longer nickname";
    Deliver(MakePatternFrame(97, 61, 5));
    // The title is centred, so a longer name pushes the click area outwards on both sides.
    EXPECT_LT(panel->NameHotRect().left, hotBefore.left);
    EXPECT_GT(panel->NameHotRect().right, hotBefore.right);
}
