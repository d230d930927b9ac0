#pragma once
// The video tape: the desktop (or a rectangle of it) or the teaching area,
// grabbed a few times a second on the GUI thread, turned into 24-bit frames
// whose sides are multiples of 16 and handed to the terminal as vice video
// with the rectangle that changed, the rate, the source and whether a key
// frame is needed. While the desktop is shared a region frame marks the
// shared rectangle; the grab follows it.

#include <QImage>
#include <QObject>
#include <QRect>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "KRWindow.h"
#include "TapeFrameInfo.h"

class CRegionFrameDlg;
struct KRCriticalSection;
namespace krx11 {
class ScreenGrabber;
}

// The window handle that stands for the desktop as a tape target.
constexpr HWND kTapeDesktopWnd = ~HWND{0};
// The layer timer of the tape.
constexpr unsigned VIDEO_TAPE_TIMER = 4;

// Frames per second of a desktop share: the frame-rate byte divided by the
// configured divisor (0 counts as 6), at least 1 and at most 8.
int TapeDesktopRate(unsigned frameRateByte, int divisor);
// Frames per second of a teaching-area share: the byte divided by 3, at least 1.
int TapeAreaRate(unsigned frameRateByte);
// The timer period of a rate (at least 1).
int TapePeriodMs(int rate);

// The primary screen in device pixels and its place in the root window;
// `available` is false on other display systems than X11 (there the desktop
// cannot be seen).
struct TapeScreen {
    QRect root;  // place and size in the root window
    bool available = false;
};
TapeScreen TapePrimaryScreen();

// Converts a picture into the frame's BGR bytes: drawn over black (what is
// transparent becomes black), scaled to `frame` (unless it already has that
// size) and packed as rows of blue, green, red with no gap. `out` is resized
// to frame width × height × 3; `scratch` keeps the scaled picture between
// calls. False when a buffer cannot be had.
bool TapePackFrame(const QImage& picture, QSize frame, QImage* scratch, std::vector<uint8_t>* out);

// One frame as it leaves the tape.
struct TapeFrame {
    uint32_t uid = 0;
    uint32_t roomId = 0;
    int width = 0, height = 0;
    const uint8_t* bgr = nullptr;
    uint32_t length = 0;
    TAPE_FRAME_INFO info{};
    uint32_t gsidLow = 0, gsidHigh = 0;
};
using TapeSink = std::function<void(const TapeFrame&)>;
// The room notice of a start.
using TapeStartNotice = std::function<void(uint32_t uid, uint32_t roomId, uint32_t param1)>;

// What g_TermManger does with them: IFace_SendVedioData (stream type 7) and
// CUSTOM_MSG_VIDEO_TAPE_START to the room. Without a terminal they do nothing.
void TapeSendToTerminal(const TapeFrame& f);
void TapeStartToTerminal(uint32_t uid, uint32_t roomId, uint32_t param1);

class CNoteVideoTape {
public:
    CNoteVideoTape();
    virtual ~CNoteVideoTape();
    CNoteVideoTape(const CNoteVideoTape&) = delete;
    CNoteVideoTape& operator=(const CNoteVideoTape&) = delete;

    // Starts grabbing `wnd` (kTapeDesktopWnd or a teaching area); `region`,
    // in screen pixels, counts for the desktop only (null: the whole screen).
    void StartShare(HWND wnd, const RECT* region = nullptr);
    void StopVideoTape();
    void SetPauseTape(int pause) { m_bPauseTape = pause; }
    HWND GetRegionFrameWnd() const;
    CRegionFrameDlg* GetRegionFrame() const { return m_pRegionFrame.get(); }
    void ShowRegionFrame(uint8_t lockFlag, int hidden);
    // Re-reads the divisor; a desktop share starts again on the whole screen.
    void ResetFrameRate();

    // Tests and benchmarks replace where frames and start notices go.
    void SetSink(TapeSink sink) { m_sink = std::move(sink); }
    void SetStartNotice(TapeStartNotice notice) { m_notice = std::move(notice); }
    // The screen the desktop share sees (tests set a small one).
    void SetScreen(const TapeScreen& screen) { m_screen = screen; }

    int IsDesktopShare() const { return m_bDesktopShare; }
    int GetCurrentRate() const { return m_nRate; }
    int GetPeriodMs() const { return TapePeriodMs(m_nRate); }
    bool IsRunning() const { return m_timerId != 0; }
    RECT GetRegion() const { return m_rcRegion; }
    uint8_t GetSource() const { return m_bySource; }

    // One tick as the timer gives it (the tests call it too).
    void OnTapeTimer(unsigned id);

private:
    class TimerTarget;
    void StartVideoTape(int rate);
    void DeleteRegionFrame();
    bool GrabDesktop(QImage** picture);
    bool GrabTeachingArea(QImage** picture, uint32_t* gsidLow, uint32_t* gsidHigh, RECT* dirty, int dirtyPage[2]);

    std::unique_ptr<TimerTarget> m_timer;
    HWND m_hTarget = 0;
    unsigned m_timerId = 0;
    KRCriticalSection* m_pLock = nullptr;
    RECT m_rcRegion{0, 0, 0, 0};
    uint8_t m_bySource = 0;
    int m_bPauseTape = 0;
    int m_nPauseTicks = 0;
    int m_bForceKeyFrame = 0;
    uint32_t m_lastGsidLow = 0, m_lastGsidHigh = 0;
    std::unique_ptr<CRegionFrameDlg> m_pRegionFrame;
    uint8_t m_byRegionLock = 1;
    int m_bRegionHidden = 0;
    int m_nRate = 0;
    int m_bDesktopShare = 0;
    int m_nDivisor = 6;
    unsigned m_nStarts = 0;  // a callee may start the tape again during a tick
    bool m_bLoggedNoDesktop = false;
    // Once per start: why no desktop frame left yet.
    bool m_bLoggedDeskSkip = false;
    TapeScreen m_screen;
    TapeSink m_sink;
    TapeStartNotice m_notice;
    // Kept from tick to tick.
    std::unique_ptr<krx11::ScreenGrabber> m_grabber;
    QImage m_desk, m_area, m_scaled;
    std::vector<uint8_t> m_bgr;
};
