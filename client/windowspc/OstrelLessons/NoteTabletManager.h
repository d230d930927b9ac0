#pragma once
// One stream of pen points from the board's mouse moves and a pen tablet.
// Points are queued under a lock and announced to the notice window with one
// WM_NOTE_PEN_POINTS per input event; the window takes them all at once.
//
// The tablet is seen through Qt's tablet events (XInput2 on X11), watched by
// an application event filter while the tablet is open. TabletMode 1 leaves
// the event to Qt, which makes the mouse events a tablet driver's mouse
// emulation would; TabletMode 0 maps the whole tablet onto the notice window,
// moves the pointer there and keeps the event from becoming a mouse event.
// For one second after a tablet event the board's mouse moves give no
// points, so the emulated mouse never draws a second stroke.

#include <QObject>
#include <QPoint>
#include <cstdint>
#include <mutex>
#include <vector>

#include "KRWindow.h"

class KRClock;
class QWidget;

// One pen point (28 bytes, seven i32).
struct TABLET_POINT {
    int32_t source;    // 0 mouse, 1 tablet
    int32_t x, y;      // the notice window's client coordinates
    int32_t changed;   // 1 when pressed differs from the previous point's
    int32_t pressed;   // mouse: the key flags are exactly the left button; tablet: tip or a button down
    int32_t pressure;  // tablet 0..2047; mouse 1
    int32_t mapped;    // tablet: 1 in TabletMode 1, 0 in mode 0; mouse: the TabletMode
};
static_assert(sizeof(TABLET_POINT) == 28);

// What the tablet's points are mapped from: the primary screen's size in
// pixels when the tablet was opened. Copied to the board and its tools.
struct NoteTabletContext {
    int32_t lcOutExtX = 0;
    int32_t lcOutExtY = 0;
};

// The full tablet pressure: Qt's 0..1 becomes 0..kTabletMaxPressure.
constexpr int kTabletMaxPressure = 2047;

class CNoteTabletManager : public QObject {
    Q_OBJECT
public:
    // `clock` (not owned) times the mouse lock; null: the system clock.
    explicit CNoteTabletManager(KRClock* clock = nullptr);
    ~CNoteTabletManager() override;

    // Reads TabletMode, keeps the notice window, enables mouse input and
    // starts watching tablet events. 1 when Qt knows a stylus device, else 0
    // (the mouse works either way).
    int OpenTablet(HWND notice, QWidget* window = nullptr);
    // Stops watching tablet events; mouse input stays as it is. Returns 0.
    int CloseTablet();
    // A board mouse move (screen point, key flags). Returns 1.
    int OnMouseInput(unsigned keyFlags, QPoint screenPoint);
    // Every queued point in a new array (freed with FreePoints) and its
    // length; nullptr and 0 when the queue is empty.
    TABLET_POINT* TakePoints(int* count);
    void FreePoints(TABLET_POINT* points);
    void GetContext(NoteTabletContext* out) const;

    int GetTabletMode() const { return m_nTabletMode; }
    bool IsOpen() const { return m_bOpen; }
    // False within one second of the last tablet event.
    bool MouseEnabled() const;

    // A tablet event (global position, Qt pressure 0..1, any button down) as
    // the filter hands it on; true when it made a point. Public for the
    // filter's tests.
    bool OnTabletInput(QPointF globalPos, double pressure, bool down);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* NoticeWidget() const;
    void Queue(const TABLET_POINT& pt);

    KRClock* m_pClock;
    HWND m_hNotice = 0;
    NoteTabletContext m_context;
    bool m_bOpen = false;
    bool m_bMouseEnabled = false;
    bool m_bTabletSeen = false;
    uint32_t m_lastTabletMs = 0;
    int m_nTabletMode = 0;
    TABLET_POINT m_last{0, -1, -1, 0, 0, 0, 0};

    mutable std::mutex m_queueLock;
    std::vector<TABLET_POINT> m_queue;  // guarded by m_queueLock
};
