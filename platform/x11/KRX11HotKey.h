#pragma once
// A global hot key on the X server: a passive key grab on the root window,
// taken with every combination of the Lock and NumLock (Mod2) modifiers so
// that the key works with those on.

#include <cstdint>

struct xcb_connection_t;

namespace krx11 {

// The modifier bits of a key event that a hot key ignores (Lock, Mod2).
constexpr uint16_t kIgnoredKeyModifiers = 0x0002 | 0x0010;

// The first key code whose keyboard mapping holds `keysym`; 0 when none does
// or without a connection.
uint8_t KeycodeOfKeysym(xcb_connection_t* c, uint32_t keysym);

enum class GrabResult { kGrabbed, kHeldByOther, kFailed };

// Grabs `keycode` with `modifiers` (and the ignored ones) on the root window
// of the first screen. Every grab is a checked request: when one fails, the
// ones taken before it are released again. kHeldByOther when the server
// answers BadAccess (another client holds the same combination).
GrabResult GrabHotKey(xcb_connection_t* c, uint16_t modifiers, uint8_t keycode);
// Releases what GrabHotKey took.
void UngrabHotKey(xcb_connection_t* c, uint16_t modifiers, uint8_t keycode);

// `state` of a key event with the lock modifiers and pointer buttons taken
// out, to compare with the modifiers of a grab.
inline uint16_t HotKeyModifiers(uint16_t state) { return state & 0xFF & ~kIgnoredKeyModifiers; }

// Whether a key press of `keycode` in `state` is the hot key.
inline bool IsHotKeyPress(uint8_t detail, uint16_t state, uint16_t modifiers, uint8_t keycode) {
    return detail == keycode && HotKeyModifiers(state) == modifiers;
}

}  // namespace krx11
