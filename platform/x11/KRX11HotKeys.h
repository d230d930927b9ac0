#pragma once
// Global hot keys on X11: a key with its modifiers grabbed on the root
// window, in every Num Lock and Caps Lock variant, so that it reaches us
// whichever window has the focus. Works on the caller's connection.

#include <xcb/xcb.h>

#include <cstdint>

namespace krx11 {

// The first key code that yields `keysym` (unshifted or shifted); 0 when
// the keyboard has none.
xcb_keycode_t KeycodeOfKeysym(xcb_connection_t* c, uint32_t keysym);

// Grabs `keycode` with `modifiers` (XCB_MOD_MASK_*) on `root`. False when
// another client holds any variant of it (nothing stays grabbed then).
bool GrabHotKey(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t keycode, uint16_t modifiers);
void UngrabHotKey(xcb_connection_t* c, xcb_window_t root, xcb_keycode_t keycode, uint16_t modifiers);

// `state` of a key event with the lock modifiers taken out, to compare
// with the modifiers of a grab.
uint16_t HotKeyModifiers(uint16_t state);

}  // namespace krx11
