// The teacher's display area sends remote input to the controlled student:
// each record as the fake message server receives it from a terminal logged
// on in this process.
#include <gtest/gtest.h>

#include "NoteRemoteMessage.h"
#include "TermFixture.h"
#include "TestRoomLesson.h"
// After the terminal's headers: Qt's keywords are macros.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "KRTestGui.h"
#include "NoteBoardDisplay.h"

namespace {

// The terminal logs on as the teacher; the student appears only as the receiver the records are
// addressed to.
constexpr uint32_t kTeacher = 61, kStudent = 62, kRoom = 33;

// The tests send Qt events to the display area, and the records are read back on the server's
// side, so they pass through the real terminal on the way.
class RemoteSendTest : public TermTest {
protected:
    // The order matters: the peers must run before the logon, and the terminal and lesson are put
    // in place before the area is made. The size of 800 x 600 is the reference size the expected
    // records carry.
    void SetUp() override {
        TermTest::SetUp();
        krtest::GuiApp();
        ASSERT_TRUE(StartPeers(183));
        uint32_t uid = kTeacher;
        ASSERT_EQ(Logon(t, &uid, kRoom, 1, 183, 0), 0);
        g_TermManger = &t;
        InstallTestLesson(kTeacher, 1, kRoom);
        area = std::make_unique<CNoteRemoteContorlDisplay>();
        area->resize(800, 600);
        area->show();
        krtest::ProcessQueued();
    }
    // Takes things down in the opposite direction: the area goes while terminal and lesson still
    // exist, and the global pointer is cleared before the terminal member is destroyed.
    void TearDown() override {
        area.reset();
        g_TermManger = nullptr;
        RemoveTestLesson();
        TermTest::TearDown();
    }
    // Delivers the event straight to the area, within the call and without a real pointer. As in
    // Qt, held is the state after the event: it includes the button on a press and lacks it on a
    // release, which is why a left release is expected with flags 0.
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, at, area->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(area.get(), &e);
    }
    // The next remote record at the server: its header checked, its payload.
    Bytes NextRecord(int ms = 2000) {
        // Waits up to ms for a message. On a timeout the empty result makes the caller's
        // comparison fail, and the header is not read.
        const Bytes b = NextRaw(43, ms);
        if (b.empty()) return {};
        const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
        // These checks are not fatal, so a wrong header field is reported and the payload still
        // reaches the caller.
        EXPECT_EQ(p->byDestKind, 1);
        EXPECT_EQ(static_cast<uint16_t>(p->shSubType), 0x2010);
        EXPECT_EQ(p->unSrcId, kTeacher);
        EXPECT_EQ(p->unDstId, kStudent);
        EXPECT_EQ(p->unParam1, 0u);
        EXPECT_EQ(p->unParam2, 0u);
        // The payload starts after the 32 bytes of the header.
        return Bytes(b.begin() + 32, b.end());
    }

    TestTerminal t{&rec};
    std::unique_ptr<CNoteRemoteContorlDisplay> area;
};

// The expected payload for the area's fixed size of 800 x 600. The delta is set afterwards, so the
// same helper serves wheel records.
Bytes Wire(uint32_t type, uint32_t flags, int x, int y, int32_t delta = 0) {
    REMOTE_MESSAGE m = MakeRemoteMouse(type, flags, x, y, 800, 600);
    m.nWheelDelta = delta;
    Bytes b(20);
    EncodeRemoteMessage(m, b.data());
    return b;
}

// Walks one area through off, on and off again. While it is on, each event is followed by reading
// its record, so nothing is left over when the next one is sent.
TEST_F(RemoteSendTest, MouseRecordsReachTheStudent) {
    // Forwarding off: nothing is sent.
    Mouse(QEvent::MouseButtonPress, {400, 300}, Qt::LeftButton, Qt::LeftButton);
    // Proving that nothing comes means waiting the time out, so the wait is shorter than the one
    // for an expected record.
    EXPECT_TRUE(NextRaw(43, 300).empty());

    // From here on the area forwards its input, and this id becomes the receiver NextRecord
    // checks.
    area->StartRemoteInput(kStudent);
    Mouse(QEvent::MouseButtonPress, {400, 300}, Qt::LeftButton, Qt::LeftButton);
    // Written out as bytes, so that at least one mouse record is checked without the encoder that
    // Wire itself relies on.
    EXPECT_EQ(NextRecord(), (Bytes{0x01, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x90, 0x01, 0x2C, 0x01, 0x00, 0x00,
                                   0x00, 0x00, 0x20, 0x03, 0x58, 0x02}));
    Mouse(QEvent::MouseButtonRelease, {401, 300}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(NextRecord(), Wire(514, 0, 401, 300));
    Mouse(QEvent::MouseButtonPress, {10, 20}, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(NextRecord(), Wire(516, 2, 10, 20));
    Mouse(QEvent::MouseButtonRelease, {10, 20}, Qt::RightButton, Qt::NoButton);
    EXPECT_EQ(NextRecord(), Wire(517, 0, 10, 20));
    Mouse(QEvent::MouseButtonDblClick, {30, 40}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(NextRecord(), Wire(515, 1, 30, 40));
    // A wheel record carries the point on the global screen, while the button and move records
    // carry it within the area.
    const QPoint global = area->mapToGlobal(QPoint(50, 60));
    QWheelEvent wheel(QPointF(50, 60), QPointF(global), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(area.get(), &wheel);
    EXPECT_EQ(NextRecord(), Wire(522, 0, global.x(), global.y(), -120));
    // The key builder.
    EXPECT_EQ(area->OnKeyDown('A'), 1);
    // Built by hand: 256 is 00 01 in little-endian order, so only the second byte of the type is
    // set, and the key code starts at byte 4.
    Bytes key(20, 0);
    key[1] = 0x01;
    key[4] = 'A';
    EXPECT_EQ(NextRecord(), key);

    // Moves go on the 300 ms ticks: at rest, under 5 pixels and at (0, 0)
    // nothing; 5 pixels or more one record with the current point.
    const struct {
        QPoint to;
        bool sent;
    } moves[] = {{{100, 100}, true}, {{100, 100}, false}, {{104, 96}, false}, {{95, 95}, false},
                 {{105, 100}, true}, {{101, 104}, false}, {{0, 0}, false},    {{100, 106}, true}};
    for (const auto& m : moves) {
        Mouse(QEvent::MouseMove, m.to, Qt::NoButton, Qt::NoButton);
        // The move event alone only supplies the current point; the record is looked for after the
        // tick, which the test calls itself. The (0, 0) row expects nothing although that point is
        // far from the ones before it.
        area->OnMoveTick();
        if (m.sent) {
            EXPECT_EQ(NextRecord(), Wire(512, 0, m.to.x(), m.to.y())) << m.to.x() << "," << m.to.y();
        } else {
            EXPECT_TRUE(NextRaw(43, 200).empty()) << m.to.x() << "," << m.to.y();
        }
    }
    area->StopRemoteInput();
    Mouse(QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::NoButton);
    // After the stop neither a tick with a new point nor a button press may produce a record; one
    // wait covers both.
    area->OnMoveTick();
    Mouse(QEvent::MouseButtonPress, {400, 300}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(NextRaw(43, 300).empty());
}

// Key records have no point, delta or reference size, so they need a helper apart from Wire.
Bytes KeyWire(uint32_t type, uint32_t vk) {
    Bytes b(20);
    EncodeRemoteMessage(MakeRemoteKey(type, vk), b.data());
    return b;
}

// Sends key events to the area and compares the resulting key-down (256) and key-up (257) records.
// The modifiers of the event do not appear in the record: Shift with the exclamation mark gives
// plain '1', and Shift itself arrives as key 0x10.
TEST_F(RemoteSendTest, KeysTypedOnTheAreaReachTheStudentAsKeyRecords) {
    // The event has no text, so the area can recognise the key only by its Qt code. The last
    // argument marks an automatic repeat.
    const auto key = [&](QEvent::Type type, int k, Qt::KeyboardModifiers mods = Qt::NoModifier,
                         bool repeat = false) {
        QKeyEvent e(type, k, mods, QString(), repeat);
        QApplication::sendEvent(area.get(), &e);
    };
    key(QEvent::KeyPress, Qt::Key_A);
    // Before the start the keys stay here, as the mouse does.
    EXPECT_TRUE(NextRaw(43, 300).empty());

    area->StartRemoteInput(kStudent);
    // The rows run in order on one area, as a person would type them: A is pressed, repeated and
    // released, then Shift is held around a shifted character. The Menu key at the end has no
    // record.
    const struct {
        QEvent::Type type;
        int key;
        Qt::KeyboardModifiers mods;
        bool repeat;
        uint32_t record;  // 0: nothing sent
        uint32_t vk;
    } rows[] = {
        {QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, false, 256, 'A'},
        // A held key repeats its key-down; the repeats' key-ups stay here.
        {QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, true, 0, 0},
        {QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, true, 256, 'A'},
        {QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, false, 257, 'A'},
        {QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier, false, 256, 0x10},
        {QEvent::KeyPress, Qt::Key_Exclam, Qt::ShiftModifier, false, 256, '1'},
        {QEvent::KeyRelease, Qt::Key_Shift, Qt::NoModifier, false, 257, 0x10},
        // Tab goes to the student, not to the next widget here.
        {QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, false, 256, 0x09},
        {QEvent::KeyPress, Qt::Key_F12, Qt::NoModifier, false, 256, 0x7B},
        {QEvent::KeyPress, Qt::Key_Question, Qt::ShiftModifier, false, 256, 0xBF},
        {QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier, false, 256, 0x2E},
        {QEvent::KeyPress, Qt::Key_Menu, Qt::NoModifier, false, 0, 0},
    };
    for (const auto& r : rows) {
        key(r.type, r.key, r.mods, r.repeat);
        if (r.record) {
            EXPECT_EQ(NextRecord(), KeyWire(r.record, r.vk)) << std::hex << r.key;
        } else {
            EXPECT_TRUE(NextRaw(43, 200).empty()) << std::hex << r.key;
        }
    }
    // The stop holds for keys too: a press after it sends nothing.
    area->StopRemoteInput();
    key(QEvent::KeyPress, Qt::Key_B);
    EXPECT_TRUE(NextRaw(43, 300).empty());
}

}  // namespace
