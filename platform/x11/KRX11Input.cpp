/*
 * Sends pointer and key events through XTest and answers the questions needed for that: whether
 * the extension is there, how large the screen is and which key carries a symbol. The injecting
 * functions flush but don't wait, so true means the request was sent, not that it took effect;
 * Sync waits for that. Each press needs its own release call.
 */
#include "KRX11Input.h"

#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace krx11 {

bool LeftButtonAtPointer(xcb_connection_t* c, bool down) {
    if (!c || xcb_connection_has_error(c)) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    if (!ext || !ext->present) return false;
    // Root none and position 0/0: the event happens where the pointer is.
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    return true;
}

bool HasXTest(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return false;
    // The answer belongs to xcb's cache for the connection and must not be freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
    return ext && ext->present;
}

bool ScreenSize(xcb_connection_t* c, int* width, int* height) {
    if (!c || xcb_connection_has_error(c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (!it.rem) return false;
    *width = it.data->width_in_pixels;
    *height = it.data->height_in_pixels;
    return true;
}

bool MovePointer(xcb_connection_t* c, int x, int y) {
    if (!HasXTest(c)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (!it.rem) return false;
    // Detail 0 makes the position absolute. The protocol carries 16-bit signed coordinates, so x
    // and y must fit that range.
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, it.data->root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
    xcb_flush(c);
    return true;
}

bool Button(xcb_connection_t* c, int button, bool down) {
    if (button < 1 || button > 5 || !HasXTest(c)) return false;
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    return true;
}

void Sync(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return;
    // The server handles a connection's requests in order, so a reply to this harmless query
    // proves that the earlier ones are done. The reply itself is not used.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

uint8_t KeyCodeOf(xcb_connection_t* c, uint32_t keySym) {
    if (!c || xcb_connection_has_error(c) || keySym == 0) return 0;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)), nullptr);
    if (!r) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    const int per = r->keysyms_per_keycode;
    const int n = xcb_get_keyboard_mapping_keysyms_length(r);
    uint8_t code = 0;
    // The list holds per symbols for each key in turn: with first 8 and per 7, index 211 is key
    // 30, code 38. The column is dropped.
    for (int i = 0; i < n && !code; ++i)
        if (syms[i] == keySym) code = static_cast<uint8_t>(first + i / per);
    free(r);
    return code;
}

bool Key(xcb_connection_t* c, uint32_t keySym, bool down) {
    if (!HasXTest(c)) return false;
    // Only the key itself is sent. A symbol on a shifted level gives the same code as the
    // unshifted one, so the caller must hold Shift around it.
    const uint8_t code = KeyCodeOf(c, keySym);
    if (!code) return false;
    xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(c);
    return true;
}

}  // namespace krx11
