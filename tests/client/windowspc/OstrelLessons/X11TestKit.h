/*
 * Opens its own connection to the X server and acts there as a separate program would, with
 * windows, root properties, a cursor and injected input. xcb only buffers requests, so the methods
 * that change something end in Sync, whose round trip makes the server process them before the
 * test goes on. Ok() has to hold before methods that need the root window are called. The
 * destructor takes back the stacking list, the remaining top-level windows and the cursor.
 */
#pragma once
// Another X client beside the program under test, on the private Xvfb: it
// makes windows of known colours (as other programs' windows are), writes
// the root's window-manager properties, sets a cursor of one colour on the
// root and moves and clicks the pointer through XTest.
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

class X11TestClient {
public:
    X11TestClient() {
        m_c = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for;
        // m_screen then stays null, which is what Ok() reports.
        if (xcb_connection_has_error(m_c)) return;
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    }
    ~X11TestClient() {
        ClearStacking();
        for (xcb_window_t w : m_windows) xcb_destroy_window(m_c, w);
        if (m_cursor) {
            // A cursor of None on the root brings back the server's default one.
            uint32_t none = XCB_NONE;
            xcb_change_window_attributes(m_c, Root(), XCB_CW_CURSOR, &none);
            xcb_free_cursor(m_c, m_cursor);
        }
        // The requests above may still be in the buffer and have to be sent before the connection
        // closes.
        xcb_flush(m_c);
        xcb_disconnect(m_c);
    }
    bool Ok() const { return m_screen != nullptr; }
    xcb_connection_t* Conn() const { return m_c; }
    xcb_window_t Root() const { return m_screen->root; }

    // A mapped top-level window filled with 0xRRGGBB; it reports button
    // presses. Waits until the server has it viewable.
    xcb_window_t Window(int x, int y, int w, int h, uint32_t rgb, bool overrideRedirect = true) {
        const xcb_window_t id = xcb_generate_id(m_c);
        // The values must stand in the order of their mask bits: background pixel,
        // override-redirect, event mask. Override-redirect keeps a window manager from placing or
        // framing the window.
        const uint32_t values[3] = {rgb, overrideRedirect ? 1u : 0u,
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, Root(), static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(m_c, id);
        Sync();
        m_windows.push_back(id);
        return id;
    }
    // A child window of `parent` filled with 0xRRGGBB.
    xcb_window_t Child(xcb_window_t parent, int x, int y, int w, int h, uint32_t rgb) {
        // The id is not kept in m_windows, because the server destroys a child together with its
        // parent.
        const xcb_window_t id = xcb_generate_id(m_c);
        const uint32_t values[1] = {rgb};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, parent, static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_map_window(m_c, id);
        Sync();
        return id;
    }
    // No input shape: the mouse goes through it (a click-through overlay).
    void ClearInputShape(xcb_window_t w) {
        // Setting zero rectangles empties the input region only; the window stays visible.
        xcb_shape_rectangles(m_c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0,
                             nullptr);
        Sync();
    }
    void Destroy(xcb_window_t w) {
        xcb_destroy_window(m_c, w);
        // Forgets the id so that the destructor does not destroy it a second time. A child's id is
        // not in the list, and then nothing is erased.
        for (auto it = m_windows.begin(); it != m_windows.end(); ++it)
            if (*it == w) {
                m_windows.erase(it);
                break;
            }
        Sync();
    }
    // Stands for a window manager: _NET_CLIENT_LIST_STACKING (bottom first)
    // and each window's _NET_FRAME_EXTENTS of 0.
    void SetStacking(const std::vector<xcb_window_t>& bottomFirst) {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, Root(), Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                            32, static_cast<uint32_t>(bottomFirst.size()), bottomFirst.data());
        const uint32_t zero[4] = {0, 0, 0, 0};
        for (xcb_window_t w : bottomFirst)
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, Atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 32, 4,
                                zero);
        Sync();
    }
    void ClearStacking() {
        xcb_delete_property(m_c, Root(), Atom("_NET_CLIENT_LIST_STACKING"));
        Sync();
    }
    // A 16 × 16 cursor of one colour (0xRRGGBB) on the root.
    void SetRootCursor(uint32_t rgb) {
        const xcb_pixmap_t bits = xcb_generate_id(m_c);
        xcb_create_pixmap(m_c, 1, bits, Root(), 16, 16);
        const xcb_gcontext_t gc = xcb_generate_id(m_c);
        const uint32_t fg = 1;
        xcb_create_gc(m_c, gc, bits, XCB_GC_FOREGROUND, &fg);
        const xcb_rectangle_t all{0, 0, 16, 16};
        // The bitmap is all ones and serves as both source and mask, so all 256 pixels of the
        // cursor show the foreground colour.
        xcb_poly_fill_rectangle(m_c, bits, gc, 1, &all);
        m_cursor = xcb_generate_id(m_c);
        // Widens an 8-bit channel to the 16 bits X expects: 0xFF becomes 65535 and 0x80 becomes
        // 0x8080. The mask drops higher channels, so for 0x3080FF the shift by 8 leaves 0x3080 and
        // only 0x80 counts.
        auto c16 = [](uint32_t v) { return static_cast<uint16_t>((v & 0xFF) * 257); };
        xcb_create_cursor(m_c, m_cursor, bits, bits, c16(rgb >> 16), c16(rgb >> 8), c16(rgb), 0, 0, 0, 0, 0);
        xcb_change_window_attributes(m_c, Root(), XCB_CW_CURSOR, &m_cursor);
        xcb_free_gc(m_c, gc);
        xcb_free_pixmap(m_c, bits);
        Sync();
    }
    void MoveTo(int x, int y) {
        // A detail of 0 makes the coordinates absolute positions on the root, not a relative step.
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, Root(), static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        Sync();
    }
    void Button(int button, bool down) {
        xcb_test_fake_input(m_c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }
    // X key codes of the server's keyboard map for a key symbol.
    void Key(uint32_t keysym, bool down) {
        const xcb_keycode_t code = KeyCode(keysym);
        // A symbol that the keyboard map lacks gives code 0, and no input is sent.
        if (!code) return;
        xcb_test_fake_input(m_c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }
    // Button presses this client's windows got so far.
    int TakePresses(xcb_window_t w) {
        int n = 0;
        // This empties the whole event queue, so presses on other windows are dropped too. The
        // result counts presses since the last call, and asking for a second window right
        // afterwards misses what was already read.
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            // The top bit only marks events sent by another client, so it is masked off before the
            // type is compared.
            if ((e->response_type & 0x7F) == XCB_BUTTON_PRESS) {
                auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
                if (b->event == w) ++n;
            }
            free(e);
        }
        return n;
    }
    // The server handles one connection's requests in order, so the reply to this cheap query
    // shows that all earlier ones were processed.
    void Sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    xcb_keycode_t KeyCode(uint32_t keysym) {
        const xcb_setup_t* s = xcb_get_setup(m_c);
        const uint8_t count = static_cast<uint8_t>(s->max_keycode - s->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t* r =
            xcb_get_keyboard_mapping_reply(m_c, xcb_get_keyboard_mapping(m_c, s->min_keycode, count), nullptr);
        if (!r) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        xcb_keycode_t code = 0;
        // The map has one row of keysyms_per_keycode symbols for each key code, starting at
        // min_keycode. With a minimum of 8 and 7 symbols per row, index 16 lies in row 2 and gives
        // code 10. The first match wins in whatever column, so a shifted symbol gives its key
        // without Shift being pressed.
        for (int i = 0; i < count * r->keysyms_per_keycode && !code; ++i)
            if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(s->min_keycode + i / r->keysyms_per_keycode);
        free(r);
        return code;
    }

    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
    std::vector<xcb_window_t> m_windows;
    xcb_cursor_t m_cursor = 0;
};
