// The tool strip on a private X server of KR_SCREEN_W x KR_SCREEN_H: where
// the toolbar stands by the screen's width, and Win+Q, pressed through
// XTest, taking a screen shot of a window of known colour onto the board;
// a second X client holding the same key.
#include "X11TestKit.h"
// (xcb before Qt)
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>

#include "KRMainWndMsg.h"
#include "KRTestLogCapture.h"
#include "KRX11HotKey.h"
#include "NoteBlackTools.h"
#include "NoteBoardFixture.h"
#include "NoteIllustrationStatic.h"
#include "NoteScreenShot.h"
#include "NoteStaticButton.h"

// The tests drive the tool strip from outside. A separate X connection sends keys and pointer
// events, and the fixture's host window records the messages that the strip posts back. MakeStrip
// builds a strip that has already tried for its hot key when it returns. WhenShotShows must be
// called before WinQ, because it only arms a timer whose script works the dialog once it is up.
// The tests share one X server, so a lock key or grab left behind would reach the next test.
#define KR_STR2(x) #x
// The extra level makes the preprocessor expand the argument before quoting it.
// KR_STR2(KR_SCREEN_W) alone would give the macro's name, not its value.
#define KR_STR(x) KR_STR2(x)

namespace {

// Runs during static initialisation, ahead of the tests. The literals join into one string, so a
// width of 1280 and a height of 800 would ask for "1280x800x24". SetUp checks the result.
const bool kX11 = krtest::RequestXServer(KR_STR(KR_SCREEN_W) "x" KR_STR(KR_SCREEN_H) "x24");
// These are keysyms, not keycodes. The keycode depends on the server's keyboard map, so Grab looks
// it up first.
constexpr uint32_t kSuperL = 0xffeb, kQ = 0x71, kNumLock = 0xff7f;
constexpr uint16_t kMod4 = 0x40;

// A second X client for the key grab.
class GrabClient {
public:
    GrabClient() : m_c(xcb_connect(nullptr, nullptr)) {}
    ~GrabClient() {
        if (m_code) xcb_ungrab_key(m_c, m_code, Root(), kMod4);
        xcb_disconnect(m_c);
    }
    // True when the server lets this client grab Mod4+q.
    bool Grab() {
        m_code = krx11::KeycodeOfKeysym(m_c, kQ);
        // The checked request waits for the server's verdict. A combination already grabbed by
        // another client comes back as an error, which the caller has to free; null means the grab
        // was granted.
        xcb_generic_error_t* err =
            xcb_request_check(m_c, xcb_grab_key_checked(m_c, 1, Root(), kMod4, m_code, XCB_GRAB_MODE_ASYNC,
                                                        XCB_GRAB_MODE_ASYNC));
        if (!err) return true;
        free(err);
        m_code = 0;
        return false;
    }
    void Release() {
        if (m_code) xcb_ungrab_key(m_c, m_code, Root(), kMod4);
        xcb_flush(m_c);
        // The reply is thrown away; only the round trip matters. The server handles one client's
        // requests in order, so once it answers, the ungrab has taken effect and another
        // connection can take the key.
        free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        m_code = 0;
    }

private:
    xcb_window_t Root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root; }
    xcb_connection_t* m_c;
    // Also tells whether the grab is held: zero after a refusal or a release, so neither Release
    // nor the destructor ungraps a key this client does not own.
    uint8_t m_code = 0;
};

class NoteToolsX11Test : public NoteBoardTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kX11);
        NoteBoardTest::SetUp();
        ASSERT_TRUE(x.Ok());
        ASSERT_EQ(board->SetBackgroundImage(&background), 1);
        // At the screen's origin and 700 high, so that MakeStrip can set a strip on the lower
        // edge: a height of 72 puts its top at 628.
        host->setGeometry(0, 0, 900, 700);
        g_hMainWnd = host->GetSafeHwnd();
    }
    void TearDown() override {
        // The handle is global and is cleared before the base class tears down, so it does not
        // outlast the test's window.
        g_hMainWnd = 0;
        NoteBoardTest::TearDown();
    }
    CNoteBlackTools* MakeStrip(int h) {
        auto* s = new CNoteBlackTools;
        s->Create("工具", 0x5400010F, QRect(), host.get(), 0);
        // The cut picture belongs to this function and is deleted on return, so the pointer handed
        // to the strip is good only during the call.
        std::unique_ptr<QImage> back(CutSkinPicture(g_pBitmapWidget, 404, 96, 39, 60));
        s->SetBackGroudImage(back.get());
        s->SetNoticeWndHandle(host->GetSafeHwnd());
        s->setGeometry(0, 700 - h, 900, h);
        return s;
    }
    void Tap(uint32_t sym) {
        x.Key(sym, true);
        x.Key(sym, false);
    }
    // Reads the modifier state that comes with a pointer query; Num Lock usually sits on Mod2. A
    // missing reply counts as off.
    bool NumLockOn() {
        xcb_query_pointer_reply_t* r =
            xcb_query_pointer_reply(x.Conn(), xcb_query_pointer(x.Conn(), x.Root()), nullptr);
        const bool on = r && (r->mask & XCB_MOD_MASK_2);
        free(r);
        return on;
    }
    // The keyboard on another client's window: the key reaches us only
    // through the grab.
    void FocusElsewhere(xcb_window_t w) {
        xcb_set_input_focus(x.Conn(), XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        x.Sync();
    }
    // The q has to go down and up while Super is held, otherwise the server sees it without Mod4
    // and the grab does not match.
    void WinQ() {
        x.Key(kSuperL, true);
        Tap(kQ);
        x.Key(kSuperL, false);
    }
    // Runs `script` on the screen-shot dialog once it shows.
    void WhenShotShows(std::function<void(CNoteScreenShot*)> script) {
        auto* poll = new QTimer;
        poll->setInterval(10);
        // The script is captured by value because this function returns before the timer fires.
        // Anything the script itself refers to must live until the dialog has ended.
        QObject::connect(poll, &QTimer::timeout, [poll, script] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dlg = dynamic_cast<CNoteScreenShot*>(w);
                if (!dlg || !dlg->isVisible() || !dlg->IsRunning()) continue;
                // Stopped before the script runs: the script waits for conditions while the dialog
                // works, and another tick in that time would start it twice. The timer is inside
                // its own signal here, hence deleteLater.
                poll->stop();
                poll->deleteLater();
                script(dlg);
                // A script can leave early through a failed ASSERT, which returns only from the
                // lambda. The dialog is then still running, and cancelling it keeps the test from
                // hanging.
                if (dlg->IsRunning() && !krtest::WaitFor([&] { return !dlg->IsRunning(); })) {
                    ADD_FAILURE() << "the dialog did not end";
                    dlg->Cancel();
                }
                return;
            }
        });
        poll->start();
    }
    // Takes screen coordinates. The pointer moves first, since a button event happens wherever the
    // pointer is.
    void Click(QPoint p, int button = 1) {
        x.MoveTo(p.x(), p.y());
        x.Button(button, true);
        x.Button(button, false);
    }
    X11TestClient x;
};

}  // namespace

TEST_F(NoteToolsX11Test, ToolbarRectanglesFollowTheScreenWidth) {
    // The two heights lie on either side of the limit. On a 1024 wide screen, 74 gives a toolbar
    // 60 wide and 75 gives 547, while the hidden rectangle stays 60 for both. From 1280 on, all
    // the widths are 547.
    for (int h : {74, 75}) {
        CNoteBlackTools* s = MakeStrip(h);
        const CNoteToolsContorl* t = s->Toolbar();
        const bool wide = KR_SCREEN_W >= 1280;
        EXPECT_EQ(t->geometry().width(), wide || h > 74 ? 547 : 60) << h;
        EXPECT_EQ(t->HiddenRect().right - t->HiddenRect().left, wide ? 547 : 60) << h;
        EXPECT_EQ(t->ShownRect().right - t->ShownRect().left, 547) << h;
        delete s;
    }
}

TEST_F(NoteToolsX11Test, WinQPutsAShotOfAWindowOnTheBoard) {
    CNoteBlackTools* s = MakeStrip(72);
    ASSERT_TRUE(s->Toolbar()->PicturePanel()->HasHotKey());
    EXPECT_FALSE(s->Toolbar()->PicturePanel()->isVisible());
    const QRect target(300, 200, 160, 120);
    const xcb_window_t w = x.Window(target.x(), target.y(), target.width(), target.height(), 0x3060C0);
    const QColor colour(0x30, 0x60, 0xC0);

    QRect preselected;
    WhenShotShows([&](CNoteScreenShot* dlg) {
        // Read before the script moves the pointer, so it is the dialog's own first choice,
        // compared with the host's frame further down.
        preselected = dlg->PreselectedRect();
        EXPECT_EQ(host->Count(WM_NOTE_CHANGE_LAYOUT), 1) << "collapsed first";
        x.MoveTo(target.center().x(), target.center().y());
        // The click must wait until the dialog has taken up the pointer's new place, or it would
        // pick whatever rectangle was hovered before.
        ASSERT_TRUE(krtest::WaitFor([&] { return dlg->HoverRect() == target; }));
        Click(target.center());
        ASSERT_TRUE(krtest::WaitFor([&] { return dlg->AcceptBar()->isVisible(); }));
        Click(dlg->AcceptBar()->AcceptButton()->mapToGlobal(QPoint(20, 10)));
    });
    // Clearing after arming the poll loses nothing, because the timer cannot fire until the wait
    // below lets events through.
    host->got.clear();
    FocusElsewhere(w);
    WinQ();
    ASSERT_TRUE(krtest::WaitFor([&] { return host->Count(WM_NOTE_INSERT_BITMAP) == 1; }, std::chrono::seconds(10)));
    ASSERT_GE(host->got.size(), 2u);
    EXPECT_EQ(host->got[0].message, static_cast<UINT>(WM_NOTE_CHANGE_LAYOUT));
    EXPECT_EQ(host->got[0].wParam, 1u);
    EXPECT_EQ(preselected, host->frameGeometry());
    ASSERT_EQ(board->GetIllustrations().size(), 1u);
    const QImage& pic = board->GetIllustrations()[0]->Picture();
    EXPECT_EQ(pic.size(), target.size());
    EXPECT_TRUE(krtest::AreaIs(pic, QRect(QPoint(0, 0), target.size()), colour, 0));

    // With NumLock on; a right click without selection sends nothing more.
    Tap(kNumLock);
    // A key grab matches the modifier state exactly. With Num Lock on, the server sees Mod4 plus
    // Mod2, so a grab of Mod4 alone would miss this press.
    ASSERT_TRUE(NumLockOn());
    bool shown = false;
    WhenShotShows([&](CNoteScreenShot*) {
        shown = true;
        Click(QPoint(700, 600), 3);
    });
    host->got.clear();
    FocusElsewhere(w);
    WinQ();
    ASSERT_TRUE(krtest::WaitFor([&] { return host->Count(WM_NOTE_CHANGE_LAYOUT) == 1; }));
    // The dialog came and went; nothing else followed the collapse.
    ASSERT_TRUE(krtest::WaitFor([&] { return shown && !s->Toolbar()->PicturePanel()->IsShooting(); }));
    EXPECT_EQ(host->Count(WM_NOTE_INSERT_BITMAP), 0);
    for (const NoteMsg& m : host->got) {
        // The strip passes its mouse-leave notices on; nothing else came.
        if (m.message != WM_MOUSELEAVE) {
            EXPECT_EQ(m.message, static_cast<UINT>(WM_NOTE_CHANGE_LAYOUT));
        }
    }
    EXPECT_EQ(host->Count(WM_NOTE_CHANGE_LAYOUT), 1);
    // Lock state lives in the server, so it is switched back for the tests that follow.
    Tap(kNumLock);
    EXPECT_FALSE(NumLockOn());
    x.Destroy(w);
}

TEST_F(NoteToolsX11Test, AGrabHeldElsewhereLeavesTheButtonsWorking) {
    {
        GrabClient other;
        CNoteBlackTools* s = MakeStrip(72);
        ASSERT_TRUE(s->Toolbar()->PicturePanel()->HasHotKey());
        // The server gives a key combination to one client at a time, so this refusal shows from
        // outside that the strip's grab is real.
        EXPECT_FALSE(other.Grab()) << "ours holds it";
        delete s;
        EXPECT_TRUE(other.Grab()) << "released with the toolbar";

        // The capture starts before the strip is made, since the refusal is logged while the strip
        // is being set up.
        KRStdoutLogCapture log(0x7F);
        s = MakeStrip(72);
        EXPECT_FALSE(s->Toolbar()->PicturePanel()->HasHotKey());
        EXPECT_TRUE(log.Has("CNoteToolsContorl", "held by another program"));
        host->got.clear();
        QTest::mouseClick(s->Toolbar()->Button(CNoteToolsContorl::kEraser), Qt::LeftButton);
        EXPECT_EQ(host->Count(WM_NOTE_SELECT_TOOL), 1);
        // Given back before the block ends, so the strips made below find the key free.
        other.Release();
        delete s;
    }
    // Only the plain combination was held: ours takes all four again; a
    // second toolbar of the program goes without, until the first is gone.
    CNoteBlackTools* s = MakeStrip(72);
    EXPECT_TRUE(s->Toolbar()->PicturePanel()->HasHotKey());
    CNoteBlackTools* second = MakeStrip(72);
    EXPECT_FALSE(second->Toolbar()->PicturePanel()->HasHotKey());
    delete s;
    // Both are gone before the last strip is made, so its success shows that neither the holder
    // nor the refused strip left a grab behind.
    delete second;
    s = MakeStrip(72);
    EXPECT_TRUE(s->Toolbar()->PicturePanel()->HasHotKey());
}
