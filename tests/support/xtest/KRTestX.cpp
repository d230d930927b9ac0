/*
 * Inspects and drives other programs' windows over one XCB connection, which the constructor opens
 * and the destructor closes. Queries send a request and block for its reply; a missing reply
 * becomes 0, false or an empty value. Geometry supplies the screen position that Grab, Pixels and
 * Move build on, and Keycode turns keysyms into the key codes that Key and Chord press. Requests
 * without a reply are only queued, so the methods that send them flush. Several methods use m_conn
 * without testing it, so callers check Ok() first.
 */
#include "KRTestX.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace krtest {

namespace {
// XCB allocates replies with malloc and leaves them to the caller, so they need free() and not
// delete.
template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// A fixed wait that gives the server and the target program time to react; it confirms nothing, so
// tests still have to poll for the effect.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(15)); }
}  // namespace

// xcb_connect returns an object even when it fails, and that object must be disconnected too.
// m_conn then stays null, which is what Ok() reports.
XSession::XSession() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    m_conn = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen number comes from DISPLAY; screen 2 is reached by two steps from the first root.
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    m_root = it.data->root;
}

XSession::~XSession() {
    if (m_conn) xcb_disconnect(m_conn);
}

void XSession::Flush() { xcb_flush(m_conn); }

// The 0 after the connection asks the server to create an unknown atom, so a result of 0 means
// that the request failed.
uint32_t XSession::Atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : 0;
}

std::vector<uint32_t> XSession::TopLevels() {
    std::vector<uint32_t> out;
    if (!m_conn) return out;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_root), nullptr));
    if (!tree) return out;
    // The children lie inside the reply's memory, so they are copied out before `tree` frees it.
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) out.push_back(kids[i]);
    return out;
}

// Tries the UTF-8 title first and falls back to the older WM_NAME of whatever type. The limit 1024
// counts 32-bit units, so at most 4096 bytes are read. The value has no closing zero, hence the
// explicit length.
std::string XSession::Title(uint32_t window) {
    for (const auto& [prop, type] : {std::pair{Atom("_NET_WM_NAME"), Atom("UTF8_STRING")},
                                      std::pair{static_cast<uint32_t>(XCB_ATOM_WM_NAME), static_cast<uint32_t>(XCB_ATOM_ANY)}}) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(m_conn, xcb_get_property(m_conn, 0, window, prop, type, 0, 1024), nullptr));
        if (r && xcb_get_property_value_length(r.get()) > 0)
            return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                               static_cast<size_t>(xcb_get_property_value_length(r.get())));
    }
    return {};
}

bool XSession::IsMapped(uint32_t window) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(m_conn, xcb_get_window_attributes(m_conn, window), nullptr));
    // Viewable means that the window and all its ancestors are mapped; a mapped window inside an
    // unmapped parent does not count.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

// With several matches the lowest in the stacking order wins, since TopLevels lists bottom to top.
// An empty `part` matches every title.
uint32_t XSession::Find(const std::string& part, bool mappedOnly) {
    for (uint32_t w : TopLevels())
        if (Title(w).find(part) != std::string::npos && (!mappedOnly || IsMapped(w))) return w;
    return 0;
}

// A window's own x and y are relative to its parent, so its corner (0, 0) is translated to root
// coordinates instead. The outputs are written only when both replies arrived.
bool XSession::Geometry(uint32_t window, int* x, int* y, int* width, int* height) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, window), nullptr));
    if (!g) return false;
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
        m_conn, xcb_translate_coordinates(m_conn, window, m_root, 0, 0), nullptr));
    if (!t) return false;
    *x = t->dst_x;
    *y = t->dst_y;
    *width = g->width;
    *height = g->height;
    return true;
}

// Reads the whole rectangle or nothing: the server refuses an area that reaches past the screen,
// which gives false. Windows lying on top appear in the picture as they are; Pixels clips and
// marks them instead.
bool XSession::Grab(uint32_t window, std::vector<uint32_t>* pixels, int* width, int* height) {
    int x = 0, y = 0, w = 0, h = 0;
    if (!m_conn || !Geometry(window, &x, &y, &w, &h) || w <= 0 || h <= 0) return false;
    // From the root: what is on the screen there, children and all.
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        m_conn,
        xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                      static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
        nullptr));
    if (!img || img->depth != 24) return false;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The loop below reads four bytes for each pixel, so a shorter image is refused before it
    // starts.
    if (static_cast<size_t>(xcb_get_image_data_length(img.get())) < count * 4) return false;
    const uint8_t* d = xcb_get_image_data(img.get());
    pixels->resize(count);
    // The bytes come as blue, green, red and one unused: 33 22 11 00 becomes 0x112233.
    for (size_t i = 0; i < count; ++i)
        (*pixels)[i] = static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 1]) << 8 | d[4 * i];
    *width = w;
    *height = h;
    return true;
}

// Clips the window to the screen, reads that area from the root, then overwrites the pixels that
// higher windows hide. A window 300 wide at x = -50 gives x0 = 0 and x1 = 250, so *width is 250
// and the first column is the window's 51st. The outputs are set only when a picture is returned.
std::vector<uint32_t> XSession::Pixels(uint32_t window, int* width, int* height) {
    std::vector<uint32_t> out;
    int x = 0, y = 0, w = 0, h = 0;
    if (!m_conn || !Geometry(window, &x, &y, &w, &h)) return out;
    Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(m_conn, xcb_get_geometry(m_conn, m_root), nullptr));
    if (!root) return out;
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, static_cast<int>(root->width)), y1 = std::min(y + h, static_cast<int>(root->height));
    // A window wholly off the screen leaves nothing to read, and the unsigned casts below would
    // turn a negative size into a large one.
    if (x1 <= x0 || y1 <= y0) return out;
    Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
        m_conn,
        xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                      static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0), ~0u),
        nullptr));
    const size_t count = static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0);
    if (!img || img->depth != 24 || static_cast<size_t>(xcb_get_image_data_length(img.get())) < count * 4) return out;
    const uint8_t* d = xcb_get_image_data(img.get());
    out.resize(count);
    // Real pixels leave the top byte 0, so none can be equal to kCovered.
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint32_t>(d[4 * i + 2]) << 16 | static_cast<uint32_t>(d[4 * i + 1]) << 8 | d[4 * i];
    // Windows above it in the stacking order (the tree lists bottom to top).
    const std::vector<uint32_t> tops = TopLevels();
    // Turns true once the loop has passed `window` itself. For a window that is not a direct child
    // of the root it stays false, and nothing is marked.
    bool above = false;
    for (uint32_t t : tops) {
        if (t == window) {
            above = true;
            continue;
        }
        int tx = 0, ty = 0, tw = 0, th = 0;
        if (!above || !IsMapped(t) || !Geometry(t, &tx, &ty, &tw, &th)) continue;
        // Walks the overlap of both rectangles in screen coordinates. With x0 = 150, a cover
        // spanning 100 to 200 marks columns 150 to 199, which are 0 to 49 of the picture.
        for (int row = std::max(ty, y0); row < std::min(ty + th, y1); ++row)
            for (int col = std::max(tx, x0); col < std::min(tx + tw, x1); ++col)
                out[static_cast<size_t>(row - y0) * static_cast<size_t>(x1 - x0) + static_cast<size_t>(col - x0)] =
                    kCovered;
    }
    *width = x1 - x0;
    *height = y1 - y0;
    return out;
}

// True says that the request was sent, not that the window closed: the program may ask its user
// first or ignore it.
bool XSession::Close(uint32_t window) {
    if (!m_conn || !window) return false;
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = Atom("WM_PROTOCOLS");
    e.data.data32[0] = Atom("WM_DELETE_WINDOW");
    e.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_send_event(m_conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    Flush();
    return true;
}

// As with Close, true only tells that the request went out; the pause leaves time for the restack
// and repaint.
bool XSession::Raise(uint32_t window) {
    if (!m_conn || !window) return false;
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(m_conn, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    Flush();
    Pause();
    return true;
}

// Takes a point relative to the window: (10, 20) in a window at (100, 50) moves the pointer to
// (110, 70) on the root.
void XSession::Move(uint32_t window, int x, int y) {
    int wx = 0, wy = 0, w = 0, h = 0;
    if (!Geometry(window, &wx, &wy, &w, &h)) return;
    xcb_test_fake_input(m_conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root, static_cast<int16_t>(wx + x),
                        static_cast<int16_t>(wy + y), 0);
    Flush();
    Pause();
}

uint32_t XSession::Focus() {
    Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    return r ? r->focus : 0;
}

// Button events carry no position and act where the pointer is, so the move has to come first.
void XSession::Click(uint32_t window, int x, int y) {
    Move(window, x, y);
    xcb_test_fake_input(m_conn, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_conn, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Flush();
    Pause();
}

// Searches the server's keyboard table, one row of `per` keysyms for each key. Only column 0
// (plain) and column 1 (with Shift) are looked at. With min_keycode 8 and 7 keysyms a key, k = 30
// and l = 1 reads syms[211] and gives key code 38 with *shift true. When nothing matches it
// returns 0 and leaves *shift alone.
uint8_t XSession::Keycode(uint32_t keysym, bool* shift) {
    const xcb_setup_t* setup = xcb_get_setup(m_conn);
    const uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        m_conn, xcb_get_keyboard_mapping(m_conn, first, static_cast<uint8_t>(count)), nullptr));
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int k = 0; k < count; ++k)
        for (int l = 0; l < per && l < 2; ++l)
            if (syms[k * per + l] == keysym) {
                *shift = l == 1;
                return static_cast<uint8_t>(first + k);
            }
    return 0;
}

// Presses Shift by itself when the keysym sits in the shifted column, as a capital letter does. A
// keysym that no key carries sends nothing.
void XSession::Key(uint32_t keysym, bool control) {
    bool shift = false, unused = false;
    const uint8_t code = Keycode(keysym, &shift);
    if (!code) return;
    const uint8_t shiftCode = Keycode(0xffe1, &unused);
    const uint8_t controlCode = Keycode(0xffe3, &unused);
    // Modifiers go down before the key and up after it, in reverse order, so both key events see
    // the same modifiers and none stays held for the next call.
    if (control) xcb_test_fake_input(m_conn, XCB_KEY_PRESS, controlCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shift) xcb_test_fake_input(m_conn, XCB_KEY_PRESS, shiftCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (shift) xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, shiftCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (control) xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, controlCode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Flush();
    Pause();
}

// Unlike Key, this does not add Shift for a keysym in the shifted column; the caller lists it
// among `modifiers`. Modifiers that no key carries are left out.
void XSession::Chord(uint32_t keysym, const std::vector<uint32_t>& modifiers) {
    bool unused = false;
    const uint8_t code = Keycode(keysym, &unused);
    if (!code) return;
    std::vector<uint8_t> held;
    for (uint32_t m : modifiers)
        if (const uint8_t c = Keycode(m, &unused)) held.push_back(c);
    for (uint8_t c : held) xcb_test_fake_input(m_conn, XCB_KEY_PRESS, c, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        xcb_test_fake_input(m_conn, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    Flush();
    Pause();
}

// The cast keeps bytes above 127 from becoming negative: 0xE9 stays 0xE9 and not 0xFFFFFFE9.
// Characters without a key are skipped, and a line end is sent with Key(kXkReturn), not as '\n'.
void XSession::Type(const std::string& ascii) {
    // Printable Latin-1 characters are their own keysyms.
    for (char c : ascii) Key(static_cast<unsigned char>(c));
}

}  // namespace krtest
