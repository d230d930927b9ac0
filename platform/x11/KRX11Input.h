#pragma once
// Input injected into the X server through its XTest extension, as a
// tablet driver's mouse emulation or a remote user would make it.

struct xcb_connection_t;

namespace krx11 {

// A left-button press (`down`) or release at the pointer's place, flushed
// to the server. False when there is no connection or the server lacks XTest.
bool LeftButtonAtPointer(xcb_connection_t* c, bool down);

}  // namespace krx11
