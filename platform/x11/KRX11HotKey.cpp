/*
 * Finds the key code for a key symbol and grabs that key on the first screen's root window, once
 * for each state of the lock modifiers. The code from KeycodeOfKeysym feeds GrabHotKey, and
 * UngrabHotKey needs the same modifiers and code again. Nothing is remembered here between calls,
 * and the connection stays the caller's.
 */
#include "KRX11HotKey.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace krx11 {

namespace {

constexpr uint16_t kLockCombos[4] = {0, 0x0002, 0x0010, 0x0002 | 0x0010};
constexpr uint8_t kBadAccess = 10;

xcb_window_t FirstRoot(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : 0;
}

}  // namespace

uint8_t KeycodeOfKeysym(xcb_connection_t* c, uint32_t keysym) {
    if (!c || xcb_connection_has_error(c)) return 0;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(count)), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    uint8_t found = 0;
    // The break leaves only the inner loop; found ends the outer one. Zero can stand for "not
    // found" because X key codes start at 8.
    for (int k = 0; k < count && !found; ++k)
        for (int i = 0; i < per; ++i)
            if (syms[k * per + i] == keysym) {
                found = static_cast<uint8_t>(first + k);
                break;
            }
    std::free(reply);
    return found;
}

GrabResult GrabHotKey(xcb_connection_t* c, uint16_t modifiers, uint8_t keycode) {
    if (!c || xcb_connection_has_error(c) || !keycode) return GrabResult::kFailed;
    const xcb_window_t root = FirstRoot(c);
    if (!root) return GrabResult::kFailed;
    // The server matches the modifiers of a grab exactly, so each lock state needs its own:
    // Control (0x0004) is grabbed as 0x0004, 0x0006, 0x0014 and 0x0016.
    for (int i = 0; i < 4; ++i) {
        xcb_generic_error_t* err = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, root, modifiers | kLockCombos[i], keycode, XCB_GRAB_MODE_ASYNC,
                                    XCB_GRAB_MODE_ASYNC));
        if (!err) continue;
        const bool held = err->error_code == kBadAccess;
        std::free(err);
        // Releases only what was taken: a failure at i = 2 undoes combinations 0 and 1.
        for (int j = 0; j < i; ++j) xcb_ungrab_key(c, keycode, root, modifiers | kLockCombos[j]);
        xcb_flush(c);
        return held ? GrabResult::kHeldByOther : GrabResult::kFailed;
    }
    return GrabResult::kGrabbed;
}

void UngrabHotKey(xcb_connection_t* c, uint16_t modifiers, uint8_t keycode) {
    if (!c || xcb_connection_has_error(c) || !keycode) return;
    const xcb_window_t root = FirstRoot(c);
    for (uint16_t lock : kLockCombos) xcb_ungrab_key(c, keycode, root, modifiers | lock);
    xcb_flush(c);
}

}  // namespace krx11
