#pragma once
// Input injected into the X server through its XTest extension, as a
// tablet driver's mouse emulation or a remote user would make it.

#include <cstdint>

struct xcb_connection_t;

namespace krx11 {

// A left-button press (`down`) or release at the pointer's place, flushed
// to the server. False when there is no connection or the server lacks XTest.
bool LeftButtonAtPointer(xcb_connection_t* c, bool down);

// True when the connection works and the server has XTest.
bool HasXTest(xcb_connection_t* c);
// The first screen's size in pixels; false without one.
bool ScreenSize(xcb_connection_t* c, int* width, int* height);
// Moves the pointer to (x, y) of the first screen's root window.
bool MovePointer(xcb_connection_t* c, int x, int y);
// Presses or releases button 1 to 5 where the pointer is.
bool Button(xcb_connection_t* c, int button, bool down);
// Presses or releases the key that carries `keySym` in the server's
// keyboard map; false when no key carries it.
bool Key(xcb_connection_t* c, uint32_t keySym, bool down);
// Waits until the server has handled every request sent so far.
void Sync(xcb_connection_t* c);
// The key code of a key sym in the server's keyboard map; 0 for none.
uint8_t KeyCodeOf(xcb_connection_t* c, uint32_t keySym);

}  // namespace krx11
