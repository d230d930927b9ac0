// Remote input replayed through XTest on a private Xvfb: the gate in front
// of it, with the lesson object's state, and a test window of our own X
// connection that records the pointer, buttons, wheel and keys.
#include <QGuiApplication>

#include <string>
#include <vector>

#include "KRTestGui.h"
#include "KRX11Input.h"
#include "NoteBoardDisplay.h"
#include "NoteRemoteMessage.h"
#include "StudentBoardKit.h"
#include "X11TestKit.h"

// Runs during static initialisation, so the server is asked for before any test starts; SetUp
// checks the result. The screen size is the one the expected positions are computed from, for
// example 400 of 800 becoming 960 of 1920.
static const bool kX11 = krtest::RequestXServer("1920x1080x24");

namespace {

// kStudent is the local user of the lesson, kTeacher the one who gets the grant, and kOther a
// sender who never does.
constexpr uint32_t kTeacher = 61, kStudent = 62, kOther = 63, kRoom = 33;

// A screen-sized window that records its button and key events.
class InputWindow {
public:
    // Covers the screen from its origin, so a replayed click lands on this window wherever the
    // pointer is. The client is kept by reference and must outlive the window.
    explicit InputWindow(X11TestClient& x) : m_x(x), m_c(x.Conn()) {
        m_w = xcb_generate_id(m_c);
        // XCB takes the values in ascending order of their mask bits: background pixel,
        // override-redirect, event mask. Another order would assign them to the wrong attributes.
        // Override-redirect keeps a window manager from moving or framing the window.
        const uint32_t values[3] = {0x336699, 1,
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_w, x.Root(), 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(m_c, m_w);
        // Key events go to the window with the focus. The window is mapped first because X refuses
        // the focus to one that is not viewable.
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_POINTER_ROOT, m_w, XCB_CURRENT_TIME);
        x.Sync();
    }
    ~InputWindow() {
        xcb_destroy_window(m_c, m_w);
        m_x.Sync();
    }
    // The events since the last call: "press 1", "release 1", "key 38"...
    std::vector<std::string> Take() {
        // The poll below does not wait for the server, hence the sync in front of it.
        m_x.Sync();
        std::vector<std::string> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
            // The top bit only marks events sent by another client, so it is masked off before the
            // type is compared.
            const int type = e->response_type & 0x7F;
            // Button and key events keep the detail byte in the same place; it holds the button
            // number or the key code. It is read only for the four types tested below.
            auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
            if (type == XCB_BUTTON_PRESS) out.push_back("press " + std::to_string(b->detail));
            if (type == XCB_BUTTON_RELEASE) out.push_back("release " + std::to_string(b->detail));
            if (type == XCB_KEY_PRESS) out.push_back("key " + std::to_string(b->detail));
            if (type == XCB_KEY_RELEASE) out.push_back("keyup " + std::to_string(b->detail));
            // Events from XCB belong to the caller and are released with free.
            free(e);
        }
        return out;
    }
    // Asks the server for the position relative to the root window. Without a reply it gives (-1,
    // -1), which equals no position the tests expect.
    QPoint Pointer() {
        xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(m_c, xcb_query_pointer(m_c, m_x.Root()), nullptr);
        const QPoint p = r ? QPoint(r->root_x, r->root_y) : QPoint(-1, -1);
        free(r);
        return p;
    }
    // The server's key map has one bit per key code: code 50 is bit 2 of byte 6. This reads the
    // state of the keyboard and not the event queue, so it takes nothing away from Take. A missing
    // reply counts as not pressed.
    bool KeyDown(uint8_t code) {
        xcb_query_keymap_reply_t* r = xcb_query_keymap_reply(m_c, xcb_query_keymap(m_c), nullptr);
        const bool down = r && (r->keys[code / 8] & (1 << (code % 8)));
        free(r);
        return down;
    }

private:
    X11TestClient& m_x;
    xcb_connection_t* m_c;
    xcb_window_t m_w;
};

// The gate takes raw bytes, so the built record is encoded first, as it would be for sending.
std::vector<uint8_t> Record(const REMOTE_MESSAGE& m) {
    std::vector<uint8_t> b(kRemoteMessageSize);
    EncodeRemoteMessage(m, b.data());
    return b;
}

class ReplayTest : public KRGuiTest {
protected:
    // Puts a lesson with status 1 and a student as the local user behind the global pointer before
    // a test makes its gate. The fatal checks keep a test body from running without the X server
    // or Qt's xcb platform.
    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(kX11);
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        lesson = std::make_unique<BoardLesson>(kStudent, MEMBER_KIND_STUDENT, kTeacher, kRoom);
        lesson->SetRemoteStatus(1);
        g_pVentrel = lesson.get();
        ASSERT_TRUE(x.Ok());
        window = std::make_unique<InputWindow>(x);
        // Parks the pointer at a known place that refused records must leave unchanged, then drops
        // the events gathered so far.
        x.MoveTo(10, 10);
        window->Take();
    }
    // The window goes first, while its connection is still open. The global pointer is cleared
    // before the lesson it points to is destroyed.
    void TearDown() override {
        window.reset();
        g_pVentrel = nullptr;
        lesson.reset();
    }
    // Passes no context with the record, unlike the tests with the recording injector. The status
    // and user type therefore have to be set on the lesson beforehand.
    CNoteRemoteInputGate::Verdict Send(CNoteRemoteInputGate& gate, uint32_t src, const std::vector<uint8_t>& b) {
        return gate.Receive(src, static_cast<uint32_t>(b.size()), b.data());
    }

    // Declared before the window so that it is destroyed after it, even if TearDown has not reset
    // the window.
    X11TestClient x;
    std::unique_ptr<InputWindow> window;
    std::unique_ptr<BoardLesson> lesson;
};

}  // namespace

// Uses a double click because one that slipped through would show twice: the pointer would jump to
// (960, 540) and four button events would arrive.
TEST_F(ReplayTest, RefusedRecordsTouchNothing) {
    const REMOTE_MESSAGE click = MakeRemoteMouse(515, 1, 400, 300, 800, 600);
    std::vector<uint8_t> shortRecord = Record(click);
    shortRecord.pop_back();
    const struct {
        const char* what;
        bool granted;
        int status;
        uint8_t userType;
        uint32_t src;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"not granted", false, 1, MEMBER_KIND_STUDENT, kTeacher, Record(click)},
        {"status 2", true, 2, MEMBER_KIND_STUDENT, kTeacher, Record(click)},
        {"status 3", true, 3, MEMBER_KIND_STUDENT, kTeacher, Record(click)},
        {"the user a teacher", true, 1, MEMBER_KIND_TEACHER, kTeacher, Record(click)},
        {"another sender", true, 1, MEMBER_KIND_STUDENT, kOther, Record(click)},
        {"19 bytes", true, 1, MEMBER_KIND_STUDENT, kTeacher, shortRecord},
        {"type 518", true, 1, MEMBER_KIND_STUDENT, kTeacher, Record(MakeRemoteMouse(518, 1, 400, 300, 800, 600))},
        {"reference side 0", true, 1, MEMBER_KIND_STUDENT, kTeacher, Record(MakeRemoteMouse(515, 1, 400, 300, 0, 600))},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The lesson is shared by the rows, so both its status and its user type are set again
        // each time; otherwise a row would inherit the previous one's.
        lesson->SetRemoteStatus(r.status);
        lesson->SetLoginUserType(r.userType);
        CNoteRemoteInputGate gate;
        if (r.granted) gate.Grant(kTeacher);
        // Asks only that the record was not replayed. What matters here is that neither the
        // pointer nor the window noticed it.
        EXPECT_NE(Send(gate, r.src, r.bytes), CNoteRemoteInputGate::Verdict::Replayed);
        EXPECT_EQ(window->Pointer(), QPoint(10, 10));
        EXPECT_TRUE(window->Take().empty());
    }
}

// One gate serves the whole sequence, and Take empties the queue after the steps, so each
// comparison sees only the events of its own step.
TEST_F(ReplayTest, GrantedRecordsReplayOnTheScreen) {
    CNoteRemoteInputGate gate;
    gate.Grant(kTeacher);
    using V = CNoteRemoteInputGate::Verdict;
    ASSERT_EQ(Send(gate, kTeacher, Record(MakeRemoteMouse(512, 0, 400, 300, 800, 600))), V::Replayed);
    EXPECT_EQ(window->Pointer(), QPoint(960, 540));
    // The window does not select motion events, so a plain move shows in the pointer position
    // only.
    EXPECT_TRUE(window->Take().empty());

    // 200 of 800 is a quarter of the width and 150 of 600 a quarter of the height, hence (480,
    // 270).
    ASSERT_EQ(Send(gate, kTeacher, Record(MakeRemoteMouse(515, 1, 200, 150, 800, 600))), V::Replayed);
    EXPECT_EQ(window->Pointer(), QPoint(480, 270));
    EXPECT_EQ(window->Take(), (std::vector<std::string>{"press 1", "release 1", "press 1", "release 1"}));

    // The point (1, 1) is deliberately far from the pointer, so a wheel that moved it would show
    // in the position check below.
    Send(gate, kTeacher, Record(MakeRemoteWheel(0, 1, 1, 240, 800, 600)));
    EXPECT_EQ(window->Take(), (std::vector<std::string>{"press 4", "release 4", "press 4", "release 4"}));
    Send(gate, kTeacher, Record(MakeRemoteWheel(0, 1, 1, -120, 800, 600)));
    EXPECT_EQ(window->Take(), (std::vector<std::string>{"press 5", "release 5"}));
    EXPECT_EQ(window->Pointer(), QPoint(480, 270));  // the wheel does not move it

    // Events carry key codes, which depend on the server's keyboard map, so the expected code is
    // looked up and not written down. A result of 0 would mean the map has no such key.
    const uint8_t a = krx11::KeyCodeOf(x.Conn(), 'a');
    ASSERT_NE(a, 0);
    Send(gate, kTeacher, Record(MakeRemoteKey(256, 'A')));
    Send(gate, kTeacher, Record(MakeRemoteKey(257, 'A')));
    EXPECT_EQ(window->Take(), (std::vector<std::string>{"key " + std::to_string(a), "keyup " + std::to_string(a)}));

    // Shift held by the replay is let go at the revoke; then nothing moves.
    const uint8_t shift = krx11::KeyCodeOf(x.Conn(), 0xFFE1);
    // A key-down without its key-up, so that the gate has something to release.
    Send(gate, kTeacher, Record(MakeRemoteKey(256, 0x10)));
    EXPECT_TRUE(window->KeyDown(shift));
    gate.Revoke();
    EXPECT_FALSE(window->KeyDown(shift));
    // Throws away the press and release of Shift, so that the queue is empty before the refused
    // click is tried.
    window->Take();
    EXPECT_EQ(Send(gate, kTeacher, Record(MakeRemoteMouse(515, 1, 400, 300, 800, 600))), V::NotGranted);
    EXPECT_EQ(window->Pointer(), QPoint(480, 270));
    EXPECT_TRUE(window->Take().empty());
}

// Follows a key along the whole way: Qt key, virtual key, record, gate, keysym, key code. A
// shifted character comes out as the key it sits on, '1' for the exclamation mark, because the
// record names a key and Shift would be a record of its own.
TEST_F(ReplayTest, KeysTypedOnTheTeachersAreaArriveAsTheSameKeys) {
    CNoteRemoteInputGate gate;
    gate.Grant(kTeacher);
    const struct {
        int qtKey;
        uint32_t keySym;
    } rows[] = {
        {Qt::Key_A, 'a'},          {Qt::Key_Z, 'z'},          {Qt::Key_7, '7'},         {Qt::Key_Exclam, '1'},
        {Qt::Key_F5, 0xFFC2},      {Qt::Key_Return, 0xFF0D},  {Qt::Key_Tab, 0xFF09},    {Qt::Key_Left, 0xFF51},
        {Qt::Key_PageDown, 0xFF56}, {Qt::Key_Delete, 0xFFFF}, {Qt::Key_Question, '/'},  {Qt::Key_QuoteDbl, '\''},
        {Qt::Key_Control, 0xFFE3}, {Qt::Key_Space, ' '},
    };
    for (const auto& r : rows) {
        const uint32_t vk = NoteVirtualKeyOfQtKey(r.qtKey);
        const uint8_t code = krx11::KeyCodeOf(x.Conn(), r.keySym);
        ASSERT_NE(code, 0) << std::hex << r.keySym;
        // Press and release are sent as a pair, so Control from one row is up again before Space
        // is typed in the next.
        Send(gate, kTeacher, Record(MakeRemoteKey(256, vk)));
        Send(gate, kTeacher, Record(MakeRemoteKey(257, vk)));
        EXPECT_EQ(window->Take(), (std::vector<std::string>{"key " + std::to_string(code),
                                                            "keyup " + std::to_string(code)}))
            << std::hex << r.qtKey;
    }
    // Each key-down above had its key-up, so the gate must have nothing left to release.
    EXPECT_EQ(gate.HeldCount(), 0u);
}
