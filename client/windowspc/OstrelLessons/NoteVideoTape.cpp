/*
 * Grabs the shared picture on a timer and hands finished frames to a sink. A start picks rate and
 * region, stops the running timer and arms a new one; a tick then grabs the desktop or the target
 * window's page, packs it as BGR with sides cut to multiples of 16, and adds the changed rectangle
 * and the key-frame flag. Buffers, region and start counter persist between ticks, so memory is
 * reused and a restart in the middle of a tick is noticed. StartShare calls StopVideoTape while
 * holding the lock, so the lock must allow the same thread to enter twice.
 */
#include "NoteVideoTape.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <new>

#include "AppConfig.h"
#include "KRDXCamera.h"
#include "KREvent.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRWndMessages.h"
#include "KRX11Screen.h"
#include "RegionFrameDlg.h"
#include "VentrelInfoBase.h"

namespace {

constexpr const char* kMod = "CNoteVideoTape";
constexpr int kPageW = 960, kPageH = 592;
// The stage shows its floating share toolbar on this notice.
constexpr WPARAM kFloatToolbar = 0x300;

// Null without a QGuiApplication or when Qt runs on another platform than X11; callers take that
// as no desktop to grab.
xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The main window's state: visible, minimised (none: neither).
void MainWindowState(bool* visible, bool* minimised) {
    *visible = *minimised = false;
    auto* w = dynamic_cast<QWidget*>(krgui::FromHandle(g_hMainWnd.load()));
    // Both flags stay false when the handle gives no widget, and a tick then goes on to grab.
    if (!w) return;
    *visible = w->isVisible();
    *minimised = w->isMinimized();
}

}  // namespace

// A byte of 30 with divisor 6 gives 5; 60 gives 10, held to 8; 4 gives 0, raised to 1.
int TapeDesktopRate(unsigned frameRateByte, int divisor) {
    // Must come before the cast below, which would turn a negative divisor into a huge unsigned
    // one.
    if (divisor <= 0) divisor = 6;
    const int rate = static_cast<int>(frameRateByte / static_cast<unsigned>(divisor));
    return std::clamp(rate, 1, 8);
}

int TapeAreaRate(unsigned frameRateByte) { return std::max(1, static_cast<int>(frameRateByte / 3)); }

// Whole milliseconds, rounded down: rate 8 gives 125, rate 3 gives 333. The lower bound also keeps
// a rate of 0 from dividing by zero.
int TapePeriodMs(int rate) { return 1000 / std::max(1, rate); }

TapeScreen TapePrimaryScreen() {
    TapeScreen s;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return s;
    const qreal dpr = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    // Qt counts logical pixels and X11 device pixels: a width of 1536 at a ratio of 1.25 becomes
    // 1920.
    s.root = QRect(qRound(g.x() * dpr), qRound(g.y() * dpr), qRound(g.width() * dpr), qRound(g.height() * dpr));
    s.available = X11Connection() != nullptr;
    return s;
}

bool TapePackFrame(const QImage& picture, QSize frame, QImage* scratch, std::vector<uint8_t>* out) {
    if (picture.isNull() || frame.isEmpty()) return false;
    if (scratch->size() != frame || scratch->format() != QImage::Format_RGB32) {
        *scratch = QImage(frame, QImage::Format_RGB32);
        if (scratch->isNull()) return false;
    }
    const QImage* src = &picture;
    const bool opaque = picture.format() == QImage::Format_RGB32;
    // Only an RGB32 picture of the right size skips the drawing; one with alpha goes over black
    // even when its size fits.
    if (picture.size() != frame || !opaque) {
        // The scratch still holds the previous frame, which would show through transparent parts.
        scratch->fill(Qt::black);
        QPainter p(scratch);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scales instead of cropping: a 1366 x 768 picture is squeezed into a 1360 x 768 frame.
        p.drawImage(QRect(QPoint(0, 0), frame), picture);
        p.end();
        src = scratch;
    }
    const size_t w = static_cast<size_t>(frame.width()), h = static_cast<size_t>(frame.height());
    try {
        out->resize(w * h * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Qt's own conversion packs fastest; with sides that are multiples of
    // 16 its rows have no gap, else they are copied one by one.
    const QImage packed = src->convertToFormat(QImage::Format_BGR888);
    if (packed.isNull()) return false;
    // QImage pads rows to 4 bytes: 16 pixels take 48 bytes and need no padding, 10 pixels take 30
    // and are padded to 32.
    if (static_cast<size_t>(packed.bytesPerLine()) == w * 3) {
        std::memcpy(out->data(), packed.constBits(), w * h * 3);
    } else {
        for (size_t y = 0; y < h; ++y)
            std::memcpy(out->data() + y * w * 3, packed.constScanLine(static_cast<int>(y)), w * 3);
    }
    return true;
}

// Receives the timer for the tape, which is no window object itself. The bare back pointer holds
// because the tape owns this object and destroys it first.
class CNoteVideoTape::TimerTarget : public krgui::KRWnd<QObject> {
public:
    explicit TimerTarget(CNoteVideoTape* tape) : m_tape(tape) {}
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 0; }
    void OnTimer(unsigned id) override { m_tape->OnTapeTimer(id); }

private:
    CNoteVideoTape* m_tape;
};

CNoteVideoTape::CNoteVideoTape()
    : m_timer(std::make_unique<TimerTarget>(this)), m_pLock(NewCriticalSection()) {
    m_nRate = TapeAreaRate(CCameraIFace::m_byFrameRate.load());
    m_nDivisor = GetAvFrameRate();
    m_screen = TapePrimaryScreen();
    m_sink = TapeSendToTerminal;
    m_notice = TapeStartToTerminal;
}

// Stopping needs both the timer object and the lock, so they go afterwards; the lock goes last,
// when no further tick can arrive.
CNoteVideoTape::~CNoteVideoTape() {
    StopVideoTape();
    m_timer.reset();
    FreeCriticalSection(m_pLock);
}

void CNoteVideoTape::StartShare(HWND wnd, const RECT* region) {
    CKRAutoLock lk(m_pLock);
    // The region is relative to the screen's own corner, not to the root window; GrabDesktop adds
    // the screen's place.
    m_rcRegion = RECT{0, 0, m_screen.root.width(), m_screen.root.height()};
    m_hTarget = wnd;
    const unsigned byte = CCameraIFace::m_byFrameRate.load();
    const bool desktop = wnd == kTapeDesktopWnd;
    int rate;
    if (desktop) {
        if (m_nDivisor <= 0 || static_cast<unsigned>(m_nDivisor) > byte)
            KRLOG(kMod, 1, "StartShare: divisor %d with frame rate %u, the rate is kept in 1..8\n", m_nDivisor, byte);
        rate = TapeDesktopRate(byte, m_nDivisor);
        m_bySource = 1;
        if (region) {
            // Clamped into the screen.
            const int w = m_screen.root.width(), h = m_screen.root.height();
            RECT r{std::clamp(region->left, 0, w), std::clamp(region->top, 0, h), std::clamp(region->right, 0, w),
                   std::clamp(region->bottom, 0, h)};
            // On a 1920 wide screen a region from 1800 to 2100 is cut to 1800..1920. One from 2000
            // to 2100 collapses to 1920..1920 and is dropped, which leaves the whole screen.
            if (r.right > r.left && r.bottom > r.top) m_rcRegion = r;
        }
    } else {
        rate = TapeAreaRate(byte);
        // Windows the frame uncovered repaint on their own expose events.
        m_bySource = 0;
    }
    // Also runs on a first start, so its "not running" log line is normal then.
    StopVideoTape();
    m_nRate = rate;
    StartVideoTape(rate);
    m_bDesktopShare = desktop ? 1 : 0;
    // Without a target StartVideoTape has returned without arming the timer, so the room gets no
    // notice.
    if (!m_hTarget) return;
    if (g_pVentrel && m_notice) m_notice(g_pVentrel->GetLoginUserUid(), g_pVentrel->GetRoomId(), desktop ? 0 : 1);
}

void CNoteVideoTape::StartVideoTape(int rate) {
    if (!m_hTarget) {
        KRLOG(kMod, 1, "StartVideoTape: no target window\n");
        return;
    }
    // The next desktop tick that gets that far builds a new frame from the new region.
    DeleteRegionFrame();
    m_timer->KillTimer(m_timerId ? m_timerId : VIDEO_TAPE_TIMER);
    m_bForceKeyFrame = 1;
    m_bLoggedDeskSkip = false;
    ++m_nStarts;
    // If the timer cannot be set the id stays 0, so IsRunning is false and OnTapeTimer ignores
    // ticks.
    m_timerId = m_timer->SetTimer(VIDEO_TAPE_TIMER, TapePeriodMs(rate)) ? VIDEO_TAPE_TIMER : 0;
    KRLOG(kMod, 0, "StartVideoTape: rate %d, period %d ms\n", rate, TapePeriodMs(rate));
}

void CNoteVideoTape::StopVideoTape() {
    CKRAutoLock lk(m_pLock);
    if (m_timerId) {
        m_timer->KillTimer(m_timerId);
        m_timerId = 0;
    } else {
        m_timer->KillTimer(VIDEO_TAPE_TIMER);
        KRLOG(kMod, 1, "StopVideoTape: VIDEO_TAPE_TIMER is not running\n");
    }
    DeleteRegionFrame();
}

void CNoteVideoTape::DeleteRegionFrame() { m_pRegionFrame.reset(); }

HWND CNoteVideoTape::GetRegionFrameWnd() const { return m_pRegionFrame ? m_pRegionFrame->GetSafeHwnd() : 0; }

// Both values are kept even when no frame exists; the tick that builds one passes the lock flag
// on.
void CNoteVideoTape::ShowRegionFrame(uint8_t lockFlag, int hidden) {
    m_byRegionLock = lockFlag;
    m_bRegionHidden = hidden;
    if (!m_pRegionFrame) return;
    m_pRegionFrame->SetLockFlag(lockFlag);
    if (hidden)
        m_pRegionFrame->hide();
    else
        m_pRegionFrame->ShowNoActivate();
}

void CNoteVideoTape::ResetFrameRate() {
    m_nDivisor = GetAvFrameRate();
    // The divisor enters the rate only in StartShare, so a desktop share must start again to use
    // it. The teaching-area rate does not depend on it.
    if (m_hTarget == kTapeDesktopWnd) StartShare(kTapeDesktopWnd, nullptr);
}

bool CNoteVideoTape::GrabDesktop(QImage** picture) {
    xcb_connection_t* c = X11Connection();
    if (!m_screen.available || !c) {
        // Logged once in the object's life, while m_bLoggedDeskSkip is reset by each start.
        if (!m_bLoggedNoDesktop) KRLOG(kMod, 1, "OnTapeTimer: the desktop is not available on this display\n");
        m_bLoggedNoDesktop = true;
        return false;
    }
    const QSize size = m_screen.root.size();
    if (m_desk.size() != size) {
        m_desk = QImage(size, QImage::Format_RGB32);
        if (m_desk.isNull()) {
            KRLOG(kMod, 1, "OnTapeTimer: no memory for a %dx%d picture\n", size.width(), size.height());
            return false;
        }
    }
    // The picture keeps the full screen size and stays black outside the region, so region
    // coordinates are also picture coordinates.
    m_desk.fill(Qt::black);
    const RECT& r = m_rcRegion;
    if (r.right > r.left && r.bottom > r.top) {
        if (!m_grabber) m_grabber = std::make_unique<krx11::ScreenGrabber>(c);
        // With a region of 100,50 to 500,350 the box is 400 x 300; its 1600-byte rows land in
        // picture rows 50 to 349, starting at byte 400.
        krx11::Box box{m_screen.root.x() + r.left, m_screen.root.y() + r.top, r.right - r.left, r.bottom - r.top};
        if (!m_grabber->Grab(box)) return false;
        const int rowBytes = box.width * 4;
        for (int y = 0; y < box.height; ++y)
            memcpy(m_desk.scanLine(r.top + y) + r.left * 4, m_grabber->Pixels() + static_cast<size_t>(y) * rowBytes,
                   static_cast<size_t>(rowBytes));
    }
    krx11::CursorPicture cur;
    // A pointer that cannot be read is left out; the frame still goes.
    if (krx11::ReadCursor(c, &cur) && cur.width > 0 && cur.height > 0) {
        // At the pointer, as the system draws it: no hot-spot correction.
        const QImage img(reinterpret_cast<const uchar*>(cur.argb.data()), cur.width, cur.height, cur.width * 4,
                         QImage::Format_ARGB32_Premultiplied);
        // The cursor image wraps the bytes of `cur` without copying them, so `cur` must live until
        // the drawing is done.
        QPainter p(&m_desk);
        p.drawImage(QPoint(cur.x - m_screen.root.x(), cur.y - m_screen.root.y()), img);
    }
    *picture = &m_desk;
    return true;
}

bool CNoteVideoTape::GrabTeachingArea(QImage** picture, uint32_t* gsidLow, uint32_t* gsidHigh, RECT* dirty,
                                      int dirtyPage[2]) {
    if (m_area.size() != QSize(kPageW, kPageH)) {
        m_area = QImage(kPageW, kPageH, QImage::Format_ARGB32);
        if (m_area.isNull()) {
            KRLOG(kMod, 1, "OnTapeTimer: no memory for the page picture\n");
            return false;
        }
    }
    // Clears the last page; what the view leaves unpainted becomes black in TapePackFrame.
    m_area.fill(Qt::transparent);
    // Preset to 1, so a target that does not answer counts as the board and gives source 0; other
    // values give source 3.
    int isBoard = 1;
    // The three messages carry pointers to the caller's variables, so the target must fill them in
    // before SendMessage returns.
    krgui::SendMessage(m_hTarget, WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&m_area),
                       reinterpret_cast<LPARAM>(&isBoard));
    krgui::SendMessage(m_hTarget, WM_NOTE_GET_GSID, reinterpret_cast<WPARAM>(gsidHigh),
                       reinterpret_cast<LPARAM>(gsidLow));
    krgui::SendMessage(m_hTarget, WM_NOTE_GET_DIRTY_RECT, reinterpret_cast<WPARAM>(dirty),
                       reinterpret_cast<LPARAM>(dirtyPage));
    m_bySource = isBoard == 1 ? 0 : 3;
    *picture = &m_area;
    return true;
}

void CNoteVideoTape::OnTapeTimer(unsigned id) {
    // Drops a tick that was still under way when the tape stopped, as the id is 0 then.
    if (!id || id != m_timerId) return;
    CKRAutoLock lk(m_pLock);
    if (m_bPauseTape == 1) {
        if (++m_nPauseTicks % 100 == 0) KRLOG(kMod, 0, "OnTapeTimer: paused, %d ticks\n", m_nPauseTicks);
        return;
    }
    // Leaving here keeps a pending key-frame request for a later tick.
    if (!g_pVentrel || g_pVentrel->GetTeacherSendMode() == 2 || !g_pVentrel->IsRoomInClass()) return;
    const unsigned starts = m_nStarts;
    const bool desktop = m_hTarget == kTapeDesktopWnd;
    if (desktop) {
        if (!m_pRegionFrame && m_screen.available) {
            auto frame = std::make_unique<CRegionFrameDlg>();
            frame->SetRect(m_rcRegion);
            frame->SetLockFlag(m_byRegionLock);
            QScreen* screen = QGuiApplication::primaryScreen();
            frame->Create(screen ? screen->geometry() : QRect(QPoint(0, 0), m_screen.root.size()));
            frame->ShowNoActivate();
            m_pRegionFrame = std::move(frame);
            PostMainWndMessage(WM_FLOAT_WINDOWS, kFloatToolbar, 0);
        }
        if (m_pRegionFrame) {
            // The frame is shown again on each tick unless hidden; even hidden, its rectangle
            // still steers the grab.
            if (!m_bRegionHidden) m_pRegionFrame->ShowNoActivate();
            m_rcRegion = m_pRegionFrame->GetRect();
        }
    } else {
        DeleteRegionFrame();
    }
    // The calls above can run code that stops or restarts the tape. A stop clears the id, but a
    // restart sets the same id again, so only the start counter reveals it.
    if (m_nStarts != starts || id != m_timerId) return;

    bool visible = false, minimised = false;
    MainWindowState(&visible, &minimised);
    QImage* picture = nullptr;
    uint32_t gsidLow = 0, gsidHigh = 0;
    RECT dirty{0, 0, 0, 0};
    int dirtyPage[2] = {0, 0};
    if (desktop) {
        // The program's own window would cover what is shared.
        if (visible && !minimised) {
            if (!m_bLoggedDeskSkip) KRLOG(kMod, 0, "OnTapeTimer: no desktop frame while the main window shows\n");
            m_bLoggedDeskSkip = true;
            return;
        }
        if (!GrabDesktop(&picture)) {
            if (!m_bLoggedDeskSkip) KRLOG(kMod, 1, "OnTapeTimer: the desktop grab failed\n");
            m_bLoggedDeskSkip = true;
            return;
        }
    } else {
        if (minimised && !visible) return;
        if (!GrabTeachingArea(&picture, &gsidLow, &gsidHigh, &dirty, dirtyPage)) return;
    }
    // Checked again because the grab sent messages to other windows, whose handlers may have
    // changed these.
    if (!g_pVentrel || !m_sink) return;
    const int iw = picture->width(), ih = picture->height();
    // Clears the low four bits, rounding down to a multiple of 16: 1366 becomes 1360, 592 stays. A
    // side under 16 becomes 0 and makes no frame.
    const int fw = iw & ~15, fh = ih & ~15;
    if (fw == 0 || fh == 0) {
        KRLOG(kMod, 1, "OnTapeTimer: a %dx%d picture makes no frame\n", iw, ih);
        return;
    }
    if (!TapePackFrame(*picture, QSize(fw, fh), &m_scaled, &m_bgr)) {
        KRLOG(kMod, 1, "OnTapeTimer: no memory for a %dx%d frame\n", fw, fh);
        return;
    }
    // Cuts the region to the trimmed frame. For a teaching area the region started as the whole
    // screen, so 1920 x 1080 shrinks to the 960 x 592 page.
    m_rcRegion.right = std::min<int32_t>(m_rcRegion.right, fw);
    m_rcRegion.bottom = std::min<int32_t>(m_rcRegion.bottom, fh);
    TapeFrame f;
    f.info.x = m_rcRegion.left;
    f.info.y = m_rcRegion.top;
    f.info.width = m_rcRegion.right - m_rcRegion.left;
    f.info.height = m_rcRegion.bottom - m_rcRegion.top;
    f.info.byFrameRate = static_cast<uint8_t>(m_nRate);
    f.info.bySource = m_bySource;
    f.info.nKeyFrame = 0;
    // Cleared only here, so ticks that gave up earlier leave the request for the first frame that
    // gets this far.
    if (m_bForceKeyFrame == 1) {
        m_bForceKeyFrame = 0;
        f.info.nKeyFrame = 1;
        KRLOG(kMod, 0, "OnTapeTimer: key frame, the first after a start\n");
    }
    // Another document shares nothing with the last picture, so it needs a key frame. Desktop
    // ticks carry 0/0 as their id.
    if (gsidLow != m_lastGsidLow || gsidHigh != m_lastGsidHigh) {
        m_lastGsidLow = gsidLow;
        m_lastGsidHigh = gsidHigh;
        f.info.nKeyFrame = 1;
        KRLOG(kMod, 0, "OnTapeTimer: key frame, document %u/%u\n", gsidHigh, gsidLow);
    }
    // An empty rectangle leaves the region set above as the changed area.
    if (!desktop && dirty.right > dirty.left && dirty.bottom > dirty.top) {
        // The rectangle comes in page pixels: those of the page size the
        // view gives, else of the picture.
        const int pw = dirtyPage[0] > 0 ? dirtyPage[0] : iw;
        const int ph = dirtyPage[1] > 0 ? dirtyPage[1] : ih;
        // On a 1920 wide page with a 960 wide frame, left 200 and width 300 become 100 and 150.
        // The 64-bit product keeps large coordinates from overflowing.
        f.info.x = static_cast<int32_t>(static_cast<int64_t>(dirty.left) * fw / pw);
        f.info.y = static_cast<int32_t>(static_cast<int64_t>(dirty.top) * fh / ph);
        f.info.width = static_cast<int32_t>(static_cast<int64_t>(dirty.right - dirty.left) * fw / pw);
        f.info.height = static_cast<int32_t>(static_cast<int64_t>(dirty.bottom - dirty.top) * fh / ph);
    }
    f.uid = g_pVentrel->GetLoginUserUid();
    f.roomId = g_pVentrel->GetRoomId();
    f.width = fw;
    f.height = fh;
    // Points into a buffer that the next frame overwrites, so a sink that needs the bytes after
    // its call must copy them.
    f.bgr = m_bgr.data();
    f.length = static_cast<uint32_t>(m_bgr.size());
    f.gsidLow = gsidLow;
    f.gsidHigh = gsidHigh;
    // The sink runs with the lock held, so a slow one delays starts and stops from other threads.
    m_sink(f);
}
