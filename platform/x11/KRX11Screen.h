#pragma once
// What the screen shows, read from the X server on a connection the caller
// hands over: rectangles of the root window (through shared memory when the
// server offers it), the cursor's picture and place, the top-level windows in
// stacking order and the child windows at a point.

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace krx11 {

// A rectangle in root-window pixels; right and bottom exclusive.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
    bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool Intersects(const Box& o) const {
        return !Empty() && !o.Empty() && x < o.x + o.width && o.x < x + width && y < o.y + o.height &&
               o.y < y + height;
    }
};

// The first screen's root window of the connection; 0 without one.
uint32_t RootWindow(xcb_connection_t* c);

// Grabs rectangles of the root window into 32-bit pixels (blue, green, red,
// unused per pixel, rows from the top with no gap). Keeps its shared-memory
// segment from grab to grab and grows it when a larger rectangle comes;
// without the MIT-SHM extension (or when a segment cannot be made or
// attached) it falls back to plain GetImage requests, logging once.
class ScreenGrabber {
public:
    explicit ScreenGrabber(xcb_connection_t* c);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The rectangle must lie inside the root window. False (and a log line)
    // when the connection is gone, the rectangle is empty or the server
    // refuses; the previous pixels are then no longer valid.
    bool Grab(const Box& box);
    const uint8_t* Pixels() const { return m_pixels; }
    int Width() const { return m_box.width; }
    int Height() const { return m_box.height; }
    bool UsesSharedMemory() const { return m_shmOk; }
    // Plain GetImage requests from now on, as without the extension.
    void UsePlainRequests();

private:
    bool EnsureSegment(size_t bytes);
    void FreeSegment();

    xcb_connection_t* m_c;
    uint32_t m_root = 0;
    bool m_shmOk = false;
    bool m_loggedFallback = false;
    uint32_t m_seg = 0;
    int m_shmId = -1;
    uint8_t* m_shmAddr = nullptr;
    size_t m_shmSize = 0;
    std::vector<uint8_t> m_plain;
    const uint8_t* m_pixels = nullptr;
    Box m_box;
};

// The cursor's picture (ARGB, premultiplied as the server gives it) and the
// pointer's place in root pixels; the hot spot is given too.
struct CursorPicture {
    int x = 0, y = 0;
    int hotX = 0, hotY = 0;
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
};
// False without the XFIXES extension or when the server refuses.
bool ReadCursor(xcb_connection_t* c, CursorPicture* out);

// A top-level window as the user sees it: its frame's rectangle in root
// pixels (the manager's frame extents added when it gives them).
struct TopWindow {
    uint32_t id = 0;
    Box frame;
    bool viewable = false;
    bool inputTransparent = false;  // its input shape is empty
};
// The top-level windows, top first. With a window manager that keeps
// _NET_CLIENT_LIST_STACKING the client windows it lists; otherwise the root's
// children in stacking order.
std::vector<TopWindow> TopLevelsTopFirst(xcb_connection_t* c);
// The root's children, bottom first (the server's own stacking order).
std::vector<uint32_t> RootChildrenBottomFirst(xcb_connection_t* c, uint32_t root);
// The root child (a frame, under a window manager) that holds `w`; 0 when
// none. `root` receives the root window when given.
uint32_t RootChildOf(xcb_connection_t* c, uint32_t w, uint32_t* root = nullptr);
// The window's rectangle in root pixels, border included.
bool WindowBox(xcb_connection_t* c, uint32_t w, Box* out);
// Mapped and drawn (not an input-only window).
bool IsViewable(xcb_connection_t* c, uint32_t w);
// Its input shape holds no rectangle.
bool HasEmptyInputShape(xcb_connection_t* c, uint32_t w);
// From `w` down through its children at the root point (all children,
// mapped or not) to the deepest one; `w` itself when no child holds it.
uint32_t DeepestChildAt(xcb_connection_t* c, uint32_t w, int rootX, int rootY);

}  // namespace krx11
