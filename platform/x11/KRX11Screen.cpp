/*
 * Reads pixels, the cursor and the window tree from the X server by requests that each wait for
 * their reply. ScreenGrabber keeps one shared-memory segment between grabs and changes to plain
 * requests for good once a segment can't be set up. The window functions build on each other:
 * TopLevelsTopFirst and DeepestChildAt both measure with WindowBox in root pixels, so their
 * results can be compared directly. Windows may vanish between two requests, so a failed reply is
 * an ordinary result and not a fatal one.
 */
#include "KRX11Screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "KRPlatLog.h"

namespace krx11 {

namespace {

constexpr const char* kModule = "KRX11Screen";

// Owns a reply or error that xcb allocated with malloc, so that every early return frees it.
// Copying is deleted because two owners would free it twice. Test it before using the arrow, which
// doesn't check for null.
template <class T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* r) : p(r) {}
    ~Reply() { free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The 1 asks only for an atom that already exists. None therefore means that no client has ever
// used the name, and nothing is created on the server.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Four 32-bit values of a CARDINAL property, or false.
bool Cardinals(xcb_connection_t* c, uint32_t w, xcb_atom_t prop, uint32_t out[4]) {
    if (prop == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> p(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_ATOM_CARDINAL, 0, 4), nullptr));
    // The request counts in 32-bit units (4), the length here in bytes (16). A property that is
    // missing or of another type has no value and fails this test.
    if (!p || p->format != 32 || xcb_get_property_value_length(p.p) < 16) return false;
    memcpy(out, xcb_get_property_value(p.p), 16);
    return true;
}

// Ask this before sending an extension's requests: xcb shuts the connection down when one is sent
// to a server without the extension. The record belongs to xcb, so it must not go into a Reply.
bool HasExtension(xcb_connection_t* c, xcb_extension_t* ext) {
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
    return r && r->present;
}

}  // namespace

uint32_t RootWindow(xcb_connection_t* c) {
    if (!c || xcb_connection_has_error(c)) return 0;
    const xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    return it.rem ? it.data->root : 0;
}

// ---- grabbing --------------------------------------------------------------

ScreenGrabber::ScreenGrabber(xcb_connection_t* c) : m_c(c), m_root(RootWindow(c)) {
    // m_root is 0 for a null or broken connection, which keeps HasExtension from being called on
    // it.
    m_shmOk = m_root && HasExtension(c, &xcb_shm_id);
}

// FreeSegment still uses the connection, so the connection must outlive the grabber.
ScreenGrabber::~ScreenGrabber() { FreeSegment(); }

// There is no way back: only the constructor can set m_shmOk to true.
void ScreenGrabber::UsePlainRequests() {
    m_shmOk = false;
    FreeSegment();
}

// Copes with a segment that is only partly set up, or with none. As the segment is already marked
// for removal, the system frees it once the server and this process have both detached.
void ScreenGrabber::FreeSegment() {
    if (m_seg && m_c && !xcb_connection_has_error(m_c)) {
        xcb_shm_detach(m_c, m_seg);
        xcb_flush(m_c);
    }
    if (m_shmAddr) shmdt(m_shmAddr);
    m_seg = 0;
    m_shmAddr = nullptr;
    m_shmSize = 0;
    m_shmId = -1;
}

bool ScreenGrabber::EnsureSegment(size_t bytes) {
    // A segment is reused when large enough: after 100x100 (40000 bytes) a 50x50 grab keeps it,
    // while 200x100 (80000 bytes) replaces it.
    if (m_shmAddr && m_shmSize >= bytes) return true;
    FreeSegment();
    m_shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (m_shmId < 0) return false;
    void* addr = shmat(m_shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        // The usual removal mark comes further down, so it must be set here, or the segment would
        // outlive the process.
        shmctl(m_shmId, IPC_RMID, nullptr);
        m_shmId = -1;
        return false;
    }
    m_shmAddr = static_cast<uint8_t*>(addr);
    m_shmSize = bytes;
    m_seg = xcb_generate_id(m_c);
    // The check waits for the server's answer, so the segment isn't marked for removal before the
    // server has attached it. A server that can't reach this machine's memory reports an error
    // here even though it has the extension.
    Reply<xcb_generic_error_t> err(
        xcb_request_check(m_c, xcb_shm_attach_checked(m_c, m_seg, static_cast<uint32_t>(m_shmId), 0)));
    // Marked for removal at once: it goes when both sides have detached.
    shmctl(m_shmId, IPC_RMID, nullptr);
    if (err) {
        // Cleared so that FreeSegment won't detach a segment the server never attached.
        m_seg = 0;
        shmdt(m_shmAddr);
        m_shmAddr = nullptr;
        m_shmSize = 0;
        return false;
    }
    return true;
}

bool ScreenGrabber::Grab(const Box& box) {
    // Cleared first, since the old pixels may lie in the segment that EnsureSegment is about to
    // free.
    m_pixels = nullptr;
    m_box = Box();
    if (!m_c || xcb_connection_has_error(m_c) || !m_root || box.Empty()) {
        KRPLAT_LOG(kModule, 1, "Grab: no X connection or an empty rectangle");
        return false;
    }
    // Four bytes per pixel: 1920x1080 needs 8294400. The factors are widened before multiplying so
    // that the product isn't computed in int.
    const size_t bytes = static_cast<size_t>(box.width) * static_cast<size_t>(box.height) * 4;
    // A failed setup doesn't fail the grab: this same call goes on to the plain request, and later
    // calls start there.
    if (m_shmOk && !EnsureSegment(bytes)) {
        m_shmOk = false;
        FreeSegment();
    }
    if (m_shmOk) {
        Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
            m_c,
            xcb_shm_get_image(m_c, m_root, static_cast<int16_t>(box.x), static_cast<int16_t>(box.y),
                              static_cast<uint16_t>(box.width), static_cast<uint16_t>(box.height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_seg, 0),
            nullptr));
        // The server has filled the segment by the time it replies. The pixels aren't copied, so
        // the next grab overwrites them.
        if (r && r->depth >= 24) {
            m_pixels = m_shmAddr;
            m_box = box;
            return true;
        }
        KRPLAT_LOG(kModule, 1, "Grab: the shared-memory grab of %dx%d at %d,%d failed", box.width, box.height, box.x,
                   box.y);
        // A refused request leaves m_shmOk set, so the next grab tries shared memory again.
        return false;
    }
    if (!m_loggedFallback) {
        m_loggedFallback = true;
        KRPLAT_LOG(kModule, 1, "Grab: no shared memory with the X server, plain GetImage requests");
    }
    Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        m_c,
        xcb_get_image(m_c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, static_cast<int16_t>(box.x),
                      static_cast<int16_t>(box.y), static_cast<uint16_t>(box.width),
                      static_cast<uint16_t>(box.height), ~0u),
        nullptr));
    // The length is checked because the copy below reads exactly bytes bytes from the reply.
    if (!r || r->depth < 24 || static_cast<size_t>(xcb_get_image_data_length(r.p)) < bytes) {
        KRPLAT_LOG(kModule, 1, "Grab: GetImage of %dx%d at %d,%d failed", box.width, box.height, box.x, box.y);
        return false;
    }
    // Copied because the reply is freed on return, while Pixels must stay readable until the next
    // grab.
    m_plain.assign(xcb_get_image_data(r.p), xcb_get_image_data(r.p) + bytes);
    m_pixels = m_plain.data();
    m_box = box;
    return true;
}

// ---- cursor ----------------------------------------------------------------

bool ReadCursor(xcb_connection_t* c, CursorPicture* out) {
    if (!c || !out || xcb_connection_has_error(c) || !HasExtension(c, &xcb_xfixes_id)) return false;
    // The extension answers only after the client said which version it speaks.
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    if (!v) return false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!r) return false;
    // The position is that of the hot spot, not of the picture's corner: a pointer at 500,300 with
    // hot spot 4,2 has its picture drawn from 496,298.
    out->x = r->x;
    out->y = r->y;
    out->hotX = r->xhot;
    out->hotY = r->yhot;
    out->width = r->width;
    out->height = r->height;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r.p);
    const int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.p);
    out->argb.assign(px, px + n);
    return true;
}

// ---- windows ---------------------------------------------------------------

std::vector<uint32_t> RootChildrenBottomFirst(xcb_connection_t* c, uint32_t root) {
    std::vector<uint32_t> out;
    if (!c || !root) return out;
    Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!t) return out;
    const xcb_window_t* kids = xcb_query_tree_children(t.p);
    out.assign(kids, kids + xcb_query_tree_children_length(t.p));
    return out;
}

// Climbs parent by parent until the next step would be the root. For a client inside a frame the
// first round moves to the frame and the second returns it. The root output is set as soon as one
// reply arrives, even if the result is 0.
uint32_t RootChildOf(xcb_connection_t* c, uint32_t w, uint32_t* root) {
    for (int depth = 0; c && w && depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!t) return 0;
        if (root) *root = t->root;
        if (t->parent == t->root) return w;
        if (!t->parent) return 0;  // w is the root itself
        w = t->parent;
    }
    return 0;
}

bool WindowBox(xcb_connection_t* c, uint32_t w, Box* out) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr));
    if (!g) return false;
    // The geometry's own x and y are relative to the parent, so the window's origin is translated
    // to the root instead.
    Reply<xcb_translate_coordinates_reply_t> tr(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, g->root, 0, 0), nullptr));
    if (!tr) return false;
    // The translation gives the inside's corner; the border lies around it.
    out->x = tr->dst_x - g->border_width;
    out->y = tr->dst_y - g->border_width;
    // The border counts on both sides: an inside 300 wide with a border of 2 gives 304.
    out->width = g->width + 2 * g->border_width;
    out->height = g->height + 2 * g->border_width;
    return true;
}

bool IsViewable(xcb_connection_t* c, uint32_t w) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    // Viewable means that the ancestors are mapped as well; a mapped window in an unmapped parent
    // doesn't pass.
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
}

bool HasEmptyInputShape(xcb_connection_t* c, uint32_t w) {
    if (!HasExtension(c, &xcb_shape_id)) return false;
    Reply<xcb_shape_get_rectangles_reply_t> r(
        xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_INPUT), nullptr));
    // A window that never set an input shape reports its default rectangle and so isn't empty. A
    // failed request also gives false, which counts the window as taking input.
    return r && r->rectangles_len == 0;
}

std::vector<TopWindow> TopLevelsTopFirst(xcb_connection_t* c) {
    std::vector<TopWindow> out;
    const uint32_t root = RootWindow(c);
    if (!root) return out;
    std::vector<uint32_t> bottomFirst;
    const xcb_atom_t stacking = Atom(c, "_NET_CLIENT_LIST_STACKING");
    const xcb_atom_t extents = Atom(c, "_NET_FRAME_EXTENTS");
    bool ewmh = false;
    if (stacking != XCB_ATOM_NONE) {
        Reply<xcb_get_property_reply_t> p(xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, stacking, XCB_ATOM_WINDOW, 0, 4096), nullptr));
        // An empty list of the right type is still accepted, so the root's children are used only
        // when the property is missing or malformed.
        if (p && p->format == 32 && p->type == XCB_ATOM_WINDOW) {
            const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(p.p));
            bottomFirst.assign(ids, ids + xcb_get_property_value_length(p.p) / 4);
            ewmh = true;
        }
    }
    if (!ewmh) bottomFirst = RootChildrenBottomFirst(c, root);
    for (auto it = bottomFirst.rbegin(); it != bottomFirst.rend(); ++it) {
        TopWindow w;
        w.id = *it;
        // A window closed since the list was read is left out.
        if (!WindowBox(c, w.id, &w.frame)) continue;
        uint32_t e[4];
        // Extents are added only to listed client windows. A root child is already the outermost
        // window, so its box needs no addition. Example: a client at 100,130 of 800x600 with
        // extents 4, 4, 28, 4 becomes 96,102 of 808x632.
        if (ewmh && Cardinals(c, w.id, extents, e)) {
            // left, right, top, bottom
            w.frame.x -= static_cast<int>(e[0]);
            w.frame.y -= static_cast<int>(e[2]);
            w.frame.width += static_cast<int>(e[0] + e[1]);
            w.frame.height += static_cast<int>(e[2] + e[3]);
        }
        // Hidden and input-transparent windows stay in the result; the caller has to test these
        // flags.
        w.viewable = IsViewable(c, w.id);
        w.inputTransparent = HasEmptyInputShape(c, w.id);
        out.push_back(w);
    }
    return out;
}

uint32_t DeepestChildAt(xcb_connection_t* c, uint32_t w, int rootX, int rootY) {
    for (int depth = 0; depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        // If the window can't be queried any more, the deepest one reached so far is the answer.
        if (!t) return w;
        const xcb_window_t* kids = xcb_query_tree_children(t.p);
        uint32_t next = 0;
        // Children come bottom first: the last that holds the point is on top.
        for (int i = xcb_query_tree_children_length(t.p) - 1; i >= 0 && !next; --i) {
            // Boxes are in root pixels at each level, so the point needs no conversion on the way
            // down.
            Box b;
            if (WindowBox(c, kids[i], &b) && b.Contains(rootX, rootY)) next = kids[i];
        }
        if (!next) return w;
        w = next;
    }
    return w;
}

}  // namespace krx11
