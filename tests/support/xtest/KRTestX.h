#pragma once
// A small X client for tests that drive real program windows on a private
// X server: it finds a top-level window by a part of its title, reads its
// UTF-8 title, whether it is mapped, where it is and what it shows, asks it
// to close as a
// window manager would (WM_DELETE_WINDOW), and types keys and clicks with
// XTest. DISPLAY names the server.
#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace krtest {

class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool Ok() const { return m_conn != nullptr; }
    // Top-level windows whose title holds `part`, mapped or not; 0 none.
    uint32_t Find(const std::string& part, bool mappedOnly = true);
    std::vector<uint32_t> TopLevels();
    std::string Title(uint32_t window);
    bool IsMapped(uint32_t window);
    // The window's position on the screen and its size.
    bool Geometry(uint32_t window, int* x, int* y, int* width, int* height);
    // What the screen shows of the window (24-bit screens): 0xRRGGBB per
    // pixel, row by row; false when it cannot be read.
    bool Grab(uint32_t window, std::vector<uint32_t>* pixels, int* width, int* height);
    // What the screen shows where the window lies, clipped to the screen,
    // as 0xRRGGBB row by row (a 24-bit screen); empty when unreadable.
    // Pixels covered by a mapped window stacked above it read kCovered.
    static constexpr uint32_t kCovered = 0xFF000000u;
    std::vector<uint32_t> Pixels(uint32_t window, int* width, int* height);
    // WM_DELETE_WINDOW, as the close button of a window manager sends it.
    bool Close(uint32_t window);
    // Puts the window above its siblings (no window manager runs), so that
    // what the screen shows there is its own picture.
    bool Raise(uint32_t window);
    // The window that has the keyboard focus (0 none, 1 the pointer's).
    uint32_t Focus();
    // XTest input: a click at (x, y) in the window, ASCII text, one key by
    // its keysym (with Control held when asked).
    void Click(uint32_t window, int x, int y);
    void Move(uint32_t window, int x, int y);
    void Type(const std::string& ascii);
    void Key(uint32_t keysym, bool control = false);
    // One key with modifier keys (by their keysyms) held around it.
    void Chord(uint32_t keysym, const std::vector<uint32_t>& modifiers);

private:
    uint32_t Atom(const char* name);
    uint8_t Keycode(uint32_t keysym, bool* shift);
    void Flush();

    xcb_connection_t* m_conn = nullptr;
    uint32_t m_root = 0;
};

// X keysyms the tests use.
constexpr uint32_t kXkReturn = 0xff0d, kXkTab = 0xff09;
constexpr uint32_t kXkMenu = 0xff67, kXkRight = 0xff53, kXkDown = 0xff54;

}  // namespace krtest
