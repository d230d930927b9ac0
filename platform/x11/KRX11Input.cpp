#include "KRX11Input.h"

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

}  // namespace krx11
