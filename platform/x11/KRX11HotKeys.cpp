/*
 * Grabs a key on a root window the caller names, in each Caps Lock and Num Lock state, and reduces
 * event states to a form that can be compared with the grab. No state is kept, so UngrabHotKey
 * must be given the same window, code and modifiers as GrabHotKey.
 */
#include "KRX11HotKeys.h"

#include <cstdlib>

namespace krx11 {

namespace {
// Caps Lock and Num Lock (Mod2 on every common layout).
constexpr uint16_t kLockVariants[4] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
}  // namespace

xcb_keycode_t KeycodeOfKeysym(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_keycode_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr);
    if (!r) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    const int per = r->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    // Only the first two symbols of a key are compared, so one that sits on a higher level of the
    // layout gives 0.
    for (int i = 0; i < count && !found; ++i)
        for (int j = 0; j < per && j < 2; ++j)
            if (syms[i * per + j] == keysym) {
                found = static_cast<xcb_keycode_t>(first + i);
                break;
            }
    free(r);
    return found;
}

bool GrabHotKey(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t keycode, uint16_t modifiers) {
    if (!c || !keycode) return false;
    xcb_void_cookie_t cookies[4];
    for (int i = 0; i < 4; ++i)
        cookies[i] = xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(modifiers | kLockVariants[i]), keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    bool ok = true;
    // All four requests are sent before the first answer is awaited. Each cookie is checked even
    // after a failure, since xcb keeps a checked request's error until it is collected.
    for (auto& cookie : cookies)
        if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
            ok = false;
            free(e);
        }
    if (!ok) UngrabHotKey(c, root, keycode, modifiers);
    return ok;
}

void UngrabHotKey(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t keycode, uint16_t modifiers) {
    if (!c || !keycode) return;
    for (uint16_t v : kLockVariants) xcb_ungrab_key(c, keycode, root, static_cast<uint16_t>(modifiers | v));
    xcb_flush(c);
}

uint16_t HotKeyModifiers(uint16_t state) {
    // Mod3, Mod5 and the pointer buttons go too: 0x0116 (Button1, Mod2, Control, Lock) becomes
    // 0x0004. A grab to be compared with this may use only Shift, Control, Mod1 and Mod4.
    return static_cast<uint16_t>(state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) &
                                 (XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4));
}

}  // namespace krx11
