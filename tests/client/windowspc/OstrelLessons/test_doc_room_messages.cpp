// The document-view room messages: the view record's bytes, the colour
// forms, every message as the message server receives it, the decoder's
// checks and the point queue of a view.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <filesystem>

#include "KRByteOrder.h"
#include "NoteOfficeSend.h"
#include "NoteOfficeSync.h"
#include "TermFixture.h"
#include "TestRoomLesson.h"
// After the terminal's headers: Qt's keywords are macros.
#include <QImage>
#include <QTest>

#include "KRTestGui.h"
#include "NoteOfficeViewStatic.h"

namespace {

// The teacher's user id and the room id that the rows below expect back as unSrcId and unDstId.
constexpr uint32_t kTeacher = 61, kRoom = 33;
// The eight bytes of this id all differ, so a swapped half or a wrong byte order shows up in any
// payload or parameter that carries it.
constexpr GSID kDoc{0x89ABCDEFu, 0x01D5C036u};

// Fills the fields with values whose bytes tell them apart, then compares the encoded record with
// a table written out by hand. A field that moved, or one written in big-endian order, fails the
// memcmp.
TEST(OfficeSyncParam, FieldsAtTheirOffsets) {
    OFFICE_SYNC_PARAM p;
    p.uGSIDLow = 0x04030201;
    p.uGSIDHigh = 0x08070605;
    // A negative seek checks the signed field: -2 must come out as FE FF FF FF in two's
    // complement.
    p.nSeek = -2;
    p.nPageWidth = 990;
    p.nPageHeight = 1400;
    p.nPageCount = 12;
    p.uTeacherViewWidth = 800;
    p.uTeacherViewHeight = 600;
    p.uPenColor = 0xFF112233;
    p.nTool = 8;
    p.nDisplayMode = 1;
    uint8_t b[48];
    EncodeOfficeSyncParam(p, b);
    const uint8_t want[48] = {
        0x01, 0x02, 0x03, 0x04,  // 0 id low
        0x05, 0x06, 0x07, 0x08,  // 4 id high
        0xFE, 0xFF, 0xFF, 0xFF,  // 8 seek -2
        0xDE, 0x03, 0x00, 0x00,  // 12 page width 990
        0x78, 0x05, 0x00, 0x00,  // 16 page height 1400
        0x0C, 0x00, 0x00, 0x00,  // 20 page count
        0x20, 0x03, 0x00, 0x00,  // 24 teacher view width 800
        0x58, 0x02, 0x00, 0x00,  // 28 teacher view height 600
        0x33, 0x22, 0x11, 0xFF,  // 32 pen colour ARGB
        0x08, 0x00, 0x00, 0x00,  // 36 tool
        0x01, 0x00, 0x00, 0x00,  // 40 display mode
        0x00, 0x00, 0x00, 0x00,  // 44 reserved
    };
    EXPECT_EQ(0, memcmp(b, want, 48));
    // Decoding and encoding again compares all 48 bytes at once, so a field that the decoder drops
    // shows here without an expectation of its own.
    OFFICE_SYNC_PARAM q;
    ASSERT_TRUE(DecodeOfficeSyncParam(b, &q));
    uint8_t again[48];
    EncodeOfficeSyncParam(q, again);
    EXPECT_EQ(0, memcmp(again, want, 48));
    EXPECT_EQ(q.nSeek, -2);
    EXPECT_EQ(q.Id(), (GSID{0x04030201, 0x08070605}));
    // One byte short of the record's 48 must be refused rather than read past the end of the span.
    EXPECT_FALSE(DecodeOfficeSyncParam(std::span<const uint8_t>(b, 47), &q));
    // A fresh record: zeros and a black pen.
    EncodeOfficeSyncParam(OFFICE_SYNC_PARAM{}, b);
    // Offset 32 holds the pen colour; its default is opaque black, so a fresh record is not all
    // zero bytes.
    EXPECT_EQ(krbo::GetLe32(b + 32), 0xFF000000u);
    EXPECT_EQ(krbo::GetLe32(b), 0u);
}

// ARGB keeps red in bits 16 to 23 and the Windows colour keeps it in the lowest byte, so the
// conversion swaps red and blue: 0xFF112233 becomes 0x00332211. Each row is checked in both
// directions.
TEST(OfficeColour, ArgbAndWindowsColourKeepEachByte) {
    const struct {
        uint32_t argb, ref;
    } rows[] = {
        {0xFF112233, 0x00332211}, {0xFFFF0000, 0x000000FF}, {0xFF00FF00, 0x0000FF00},
        {0xFF0000FF, 0x00FF0000}, {0xFF000000, 0x00000000}, {0xFFFFFFFF, 0x00FFFFFF},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ArgbToColorRef(r.argb), r.ref) << std::hex << r.argb;
        EXPECT_EQ(ColorRefToArgb(r.ref), r.argb) << std::hex << r.ref;
    }
    // Alpha does not travel: it comes back 0xFF.
    EXPECT_EQ(ArgbToColorRef(0x80123456), 0x00563412u);
    // 0x80123456 goes to 0x00563412 and returns as 0xFF123456; a half-transparent colour therefore
    // does not survive the round trip.
    EXPECT_EQ(ColorRefToArgb(ArgbToColorRef(0x80123456)), 0xFF123456u);
}

// Every message of the table from the teacher's terminal to the fake
// message server, with the teacher's lesson.
class RoomSenderTest : public TermTest {
protected:
    // The global points at the member t, so it is cleared before the base fixture takes its side
    // down and before t itself is destroyed. The test lesson is global state as well and must not
    // reach the next test.
    void TearDown() override {
        g_TermManger = nullptr;
        RemoveTestLesson();
        TermTest::TearDown();
    }
    TestTerminal t{&rec};
};

// Logs the teacher on, then sends one message per row and reads it back from the fake server
// before sending the next, so that a mismatch belongs to the row named in the trace.
TEST_F(RoomSenderTest, EachMessageAtTheServer) {
    // Without a terminal or a lesson nothing is sent.
    EXPECT_FALSE(SendOfficeMessage(MakeOfficeUploaded(kDoc)));

    ASSERT_TRUE(StartPeers(152));
    uint32_t uid = kTeacher;
    ASSERT_EQ(Logon(t, &uid, kRoom, 1, 152, 0), 0);
    // The type 1 message that follows the logon is taken off here, before the office messages are
    // read.
    ASSERT_FALSE(NextRaw(1).empty());
    g_TermManger = &t;
    InstallTestLesson(kTeacher, 1, kRoom);

    OFFICE_SYNC_PARAM sync;
    sync.uGSIDLow = kDoc.Low;
    sync.uGSIDHigh = kDoc.High;
    sync.nPageCount = 3;
    // The expected bytes come from the encoder itself; their layout is pinned by the
    // OfficeSyncParam test above, so here only the transport is in question.
    Bytes syncBytes(48);
    EncodeOfficeSyncParam(sync, syncBytes.data());
    const OfficePoint pts[2] = {{10, -20}, {0, 0}};
    // Two points as signed little-endian x and y pairs: -20 is 0xFFFFFFEC, sent as EC FF FF FF,
    // and the closing (0, 0) is the end mark.
    const Bytes ptsBytes = {10, 0, 0, 0, 0xEC, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes tick = {0x78, 0x56, 0x34, 0x12};
    // In a payload the low half of the id goes first. The delete message has no payload and
    // carries the id in its parameters instead, high half first.
    const Bytes id = {0xEF, 0xCD, 0xAB, 0x89, 0x36, 0xC0, 0xD5, 0x01};  // low, high

    // Expected wire form of each message: the subtype, the two parameters and the bytes after the
    // header. The colour row shows that the pen colour travels in Windows form, 0x00332211 for
    // 0xFF112233, while the sync record keeps ARGB.
    const struct {
        const char* name;
        OfficeWireMessage m;
        uint16_t type;
        uint32_t p1, p2;
        Bytes payload;
    } rows[] = {
        {"start", MakeOfficeStart(sync), 0x2012, 0, 0, syncBytes},
        {"draw", MakeOfficeDraw(pts, 2, 0x1234), 0x2013, 2, 0x1234, ptsBytes},
        {"tools", MakeOfficeTools(OFFICE_TOOL_ERASER, 0, 0x12345678), 0x2014, 2, 0, tick},
        {"colour", MakeOfficeColor(0xFF112233, 0x12345678), 0x2014, 9, 0x00332211, tick},
        {"change", MakeOfficeChange(800, 600), 0x2015, 800, 600, {}},
        {"event", MakeOfficeEvent(1, -40, 0x12345678), 0x2016, 1, static_cast<uint32_t>(-40), tick},
        {"delete", MakeOfficeDelete(kDoc), 0x2018, kDoc.High, kDoc.Low, {}},
        {"page in", MakeOfficePageIn(4, kDoc), 0x2019, 4, 0, id},
        {"page out", MakeOfficePageOut(5, kDoc), 0x201A, 5, 0, id},
        {"sync", MakeOfficeSyncParam(sync), 0x201C, 0, 0, syncBytes},
        {"uploaded", MakeOfficeUploaded(kDoc), 0x201D, 0, 0, id},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(SendOfficeMessage(r.m));
        const Bytes b = NextRaw(43);
        // The header takes 32 bytes; without them the cast below and the begin() + 32 further down
        // would reach outside the buffer.
        ASSERT_GE(b.size(), 32u);
        const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
        EXPECT_EQ(p->byDestKind, 2);
        EXPECT_EQ(static_cast<uint16_t>(p->shSubType), r.type);
        EXPECT_EQ(p->unParam1, r.p1);
        EXPECT_EQ(p->unParam2, r.p2);
        EXPECT_EQ(p->unSrcId, kTeacher);
        EXPECT_EQ(p->unDstId, kRoom);
        // The whole tail is compared, so a row with an empty payload also demands a packet of
        // exactly 32 bytes.
        EXPECT_EQ(Bytes(b.begin() + 32, b.end()), r.payload);
    }
    // Malformed DRAWs never leave.
    const OfficePoint many[15] = {};
    // A draw holds 1 to 14 points; 15 and 0 are the first counts outside that range on either
    // side.
    EXPECT_FALSE(SendOfficeMessage(MakeOfficeDraw(many, 15, 1)));
    EXPECT_FALSE(SendOfficeMessage(MakeOfficeDraw(many, 0, 1)));
    // The false results alone do not prove that nothing went out, so the server's side is read as
    // well.
    EXPECT_TRUE(NextRaw(43, 300).empty());
}

// Shifts the bytes out one by one, so the result is little-endian whatever the host's order:
// Le32s({60}) gives 3C 00 00 00.
Bytes Le32s(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return b;
}

// A student's word on a document: complete (96) or wanted as a stream (99),
// each with the id.
TEST_F(RoomSenderTest, DocumentRequestsOfAStudent) {
    EXPECT_FALSE(AskServerOffice(false, kDoc.Value()));
    ASSERT_TRUE(StartPeers(152));
    uint32_t uid = 77;
    ASSERT_EQ(Logon(t, &uid, kRoom, 2, 152, 0), 0);
    ASSERT_FALSE(NextRaw(1).empty());
    g_TermManger = &t;
    // The same id goes out under two message types, and the type is also what the server's queue
    // is read by.
    for (const auto& [stream, type] : {std::pair{false, 96}, {true, 99}}) {
        ASSERT_TRUE(AskServerOffice(stream, kDoc.Value()));
        const Bytes b = NextRaw(type);
        ASSERT_GE(b.size(), 32u) << type;
        const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
        // As with the delete message, the id travels in the parameters with the high half first.
        EXPECT_EQ(p->unParam1, kDoc.High) << type;
        EXPECT_EQ(p->unParam2, kDoc.Low) << type;
    }
}

// One gesture sequence of the teacher's document view through the real
// terminal: press, a drag, release, a tool, a colour, a resize, a wheel step.
TEST_F(RoomSenderTest, TeacherViewGestureAtTheServer) {
    krtest::GuiApp();
    ASSERT_TRUE(StartPeers(152));
    uint32_t uid = kTeacher;
    ASSERT_EQ(Logon(t, &uid, kRoom, 1, 152, 0), 0);
    ASSERT_FALSE(NextRaw(1).empty());
    g_TermManger = &t;
    InstallTestLesson(kTeacher, 1, kRoom);

    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kr_viewgesture_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string pages = tmpl;
    for (int i = 0; i < 2; ++i) {
        QImage page(300, 420, QImage::Format_RGB32);
        page.fill(QColor(200, 60 * i, 60));
        ASSERT_TRUE(page.save(QString::fromStdString(pages + "/000" + std::to_string(i) + ".jpg"), "JPEG", 90));
    }
    // Declared outside the view's block because the view's cursor source refers to it for as long
    // as the view lives.
    QPoint cursor(1, 1);
    {
        CNoteOfficeViewStatic view;
        // A stroke or send timer left running could fire while Qt handles events and put extra
        // samples or draws between the expected messages.
        view.KillTimer(CNoteOfficeViewStatic::kStrokeTimer);
        view.KillTimer(CNoteOfficeViewStatic::kSendTimer);
        // The source must answer in screen coordinates, while the test thinks in view coordinates;
        // hence the mapping.
        view.SetCursorSource([&] { return view.mapToGlobal(cursor); });
        // Qt holds back the resize event of a hidden widget until it is shown, which is why the
        // first message expected below is the 600 x 300 change.
        view.resize(600, 300);
        ASSERT_EQ(view.InitOfficeView(kDoc.Low, kDoc.High, pages, 2, 1, 0), 1);
        view.show();
        // One tick of the stroke timer with the cursor at p: the view takes its position from the
        // cursor source, not from mouse move events.
        auto sample = [&](QPoint p) {
            cursor = p;
            view.OnTimer(CNoteOfficeViewStatic::kStrokeTimer);
        };
        // Two samples taken before the button goes down stay queued, and the press sends them
        // together as one draw of two points.
        sample(QPoint(50, 100));
        sample(QPoint(60, 100));
        QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(60, 100));
        sample(QPoint(60, 60));  // drags the column 40 rows up
        QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));
        // The tool message must not overtake the stroke before it, so an end mark goes out first
        // as a draw of one point.
        krgui::SendMessage(view.GetSafeHwnd(), WM_NOTE_SELECT_TOOL, OFFICE_TOOL_CHALK, 0);
        krgui::SendMessage(view.GetSafeHwnd(), WM_NOTE_PEN_COLOR, 0xFF112233, 0);
        view.resize(500, 280);
        // One wheel step down adds 120 rows to the 40 already dragged, giving 160. With a view
        // height of 280 the lower edge comes to 440, past the 420 rows of the first page, and the
        // page in message for page 1 precedes the event.
        view.OnMouseWheel(-120);

        const Bytes none;
        // One point of eight zero bytes, the end mark on its own.
        const Bytes end8(8, 0);
        // The expected messages in the order of sending. p2 is 64 bits wide so that -1 can stand
        // for a tick that is not compared without taking away any 32-bit value.
        const struct {
            const char* name;
            uint16_t type;
            uint32_t p1;
            int64_t p2;  // -1: a tick
            Bytes payload;  // DRAW and the page: every byte; else its length
        } want[] = {
            {"change when shown", 0x2015, 600, 300, none},
            {"draw on press", 0x2013, 2, -1, Le32s({50, 100, 60, 100})},
            {"event moving", 0x2016, 0, 0, Bytes(4)},
            {"event drag", 0x2016, 0, 40, Bytes(4)},
            {"draw on release", 0x2013, 2, -1, Le32s({60, 60, 0, 0})},
            {"event static", 0x2016, 1, 40, Bytes(4)},
            {"end mark before the tool", 0x2013, 1, -1, end8},
            {"tool", 0x2014, 1, 0, Bytes(4)},
            {"colour", 0x2014, 9, 0x00332211, Bytes(4)},
            {"change", 0x2015, 500, 280, none},
            {"page in", 0x2019, 1, 0, Le32s({kDoc.Low, kDoc.High})},
            {"event wheel", 0x2016, 1, 160, Bytes(4)},
        };
        // All kinds of office message are read from the one type 43, so reading them in turn
        // checks the order across kinds too.
        for (const auto& w : want) {
            SCOPED_TRACE(w.name);
            const Bytes b = NextRaw(43);
            ASSERT_GE(b.size(), 32u);
            const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
            EXPECT_EQ(static_cast<uint16_t>(p->shSubType), w.type);
            EXPECT_EQ(p->unParam1, w.p1);
            if (w.p2 >= 0) {
                EXPECT_EQ(p->unParam2, static_cast<uint32_t>(w.p2));
            }
            const Bytes payload(b.begin() + 32, b.end());
            // Only draws and the page message have payloads that can be known beforehand. The
            // others end in a tick from the running clock, so just their length is compared.
            if (w.type == 0x2013 || w.type == 0x2019) {
                EXPECT_EQ(payload, w.payload);
            } else {
                EXPECT_EQ(payload.size(), w.payload.size());
            }
        }
        // The list is complete: one message too many, such as a second end mark, fails here.
        EXPECT_TRUE(NextRaw(43, 300).empty());
    }
    std::filesystem::remove_all(pages);
}


// Runs the decoder over well-formed and malformed messages, then over every office type with the
// wrong sender, and last looks at the decoded fields. The last two ids passed in are the teacher's
// and the receiver's own.
TEST(OfficeDecoder, ChecksLengthsCountsAndSender) {
    constexpr uint32_t kStudent = 77, kOther = 78;
    const Bytes sync48(48, 0);
    const Bytes pts2 = Le32s({5, 6, 0, 0});
    const Bytes id8 = Le32s({kDoc.Low, kDoc.High});
    const Bytes pts14(14 * 8, 1);
    // Fifteen points with all their bytes present, so that the row is refused for its count and
    // not for missing data.
    const Bytes pts15(15 * 8, 1);
    using R = OfficeDecodeResult;
    // A draw needs 8 bytes a point: with the 16 bytes of pts2 a count of 2 fits, while 3 would
    // need 24 and is refused. Ignored is the answer for 0x2017, NotOffice for types that belong to
    // somebody else.
    const struct {
        const char* name;
        uint32_t src;
        uint16_t type;
        uint32_t p1, p2;
        Bytes data;
        R want;
    } rows[] = {
        {"start", kTeacher, 0x2012, 0, 0, sync48, R::Taken},
        {"start short", kTeacher, 0x2012, 0, 0, Bytes(47), R::Refused},
        {"sync", kTeacher, 0x201C, 0, 0, sync48, R::Taken},
        {"sync short", kTeacher, 0x201C, 0, 0, Bytes(0), R::Refused},
        {"draw", kTeacher, 0x2013, 2, 99, pts2, R::Taken},
        {"draw 14", kTeacher, 0x2013, 14, 99, pts14, R::Taken},
        {"draw n 0", kTeacher, 0x2013, 0, 99, pts2, R::Refused},
        {"draw n 15", kTeacher, 0x2013, 15, 99, pts15, R::Refused},
        {"draw too few bytes", kTeacher, 0x2013, 3, 99, pts2, R::Refused},
        {"draw huge n", kTeacher, 0x2013, 0xFFFFFFFF, 99, pts2, R::Refused},
        {"tools", kTeacher, 0x2014, 9, 0x332211, Bytes(4), R::Taken},
        {"tools no tick", kTeacher, 0x2014, 1, 0, Bytes(0), R::Taken},  // the tick is never read
        {"change", kTeacher, 0x2015, 800, 600, {}, R::Taken},
        {"event", kTeacher, 0x2016, 0, 120, Bytes(4), R::Taken},
        {"delete", kTeacher, 0x2018, kDoc.High, kDoc.Low, {}, R::Taken},
        {"page in", kTeacher, 0x2019, 3, 0, id8, R::Taken},
        {"page in short", kTeacher, 0x2019, 3, 0, Bytes(7), R::Refused},
        {"page out short", kTeacher, 0x201A, 3, 0, Bytes(4), R::Refused},
        {"uploaded", kTeacher, 0x201D, 0, 0, id8, R::Taken},
        {"uploaded short", kTeacher, 0x201D, 0, 0, Bytes(0), R::Refused},
        {"0x2017", kTeacher, 0x2017, 0, 0, {}, R::Ignored},
        {"tape start", kTeacher, 0x201B, 0, 0, {}, R::NotOffice},
        {"other type", kTeacher, CUSTOM_MSG_EXAM, 0, 0, {}, R::NotOffice},
    };
    // 0x2017 and 0x201B are left out because the table above shows that they are not decoded as
    // office messages even from the teacher.
    const uint16_t officeTypes[] = {0x2012, 0x2013, 0x2014, 0x2015, 0x2016, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D};
    for (const auto& r : rows) {
        OfficeRoomMessage m;
        EXPECT_EQ(DecodeOfficeMessage(r.src, r.type, r.p1, r.p2, static_cast<uint32_t>(r.data.size()), r.data.data(),
                                      kTeacher, kStudent, &m),
                  r.want)
            << r.name;
    }
    // Any type, well formed, from a member who is not the teacher, or while
    // the teacher is unknown.
    for (uint16_t type : officeTypes) {
        OfficeRoomMessage m;
        // A draw with a count of 0 would be refused for the count. Two points fit in the 48 bytes,
        // which leaves the sender as the only reason for a refusal.
        const uint32_t p1 = type == 0x2013 ? 2 : 0;
        EXPECT_EQ(DecodeOfficeMessage(kOther, type, p1, 0, 48, sync48.data(), kTeacher, kStudent, &m), R::Refused)
            << std::hex << type;
        // A teacher id of 0 means that no teacher is known; then even the real teacher's message
        // is refused.
        EXPECT_EQ(DecodeOfficeMessage(kTeacher, type, p1, 0, 48, sync48.data(), 0, kStudent, &m), R::Refused)
            << std::hex << type;
        // The teacher's own messages coming back.
        EXPECT_EQ(DecodeOfficeMessage(kTeacher, type, p1, 0, 48, sync48.data(), kTeacher, kTeacher, &m), R::Ignored)
            << std::hex << type;
    }
    // A length with no bytes behind it.
    EXPECT_EQ(DecodeOfficeMessage(kTeacher, 0x2019, 1, 0, 8, nullptr, kTeacher, kStudent, nullptr), R::Refused);

    // What a taken message carries.
    OfficeRoomMessage m;
    // Parameter 1 gives the number of points and parameter 2 carries the tick, 99 here, which
    // reaches the receiver unchanged.
    ASSERT_EQ(DecodeOfficeMessage(kTeacher, 0x2013, 2, 99, 16, pts2.data(), kTeacher, kStudent, &m), R::Taken);
    ASSERT_EQ(m.points.size(), 2u);
    EXPECT_EQ(m.points[0], (OfficePoint{5, 6}));
    EXPECT_TRUE(m.points[1].IsEndMark());
    EXPECT_EQ(m.param2, 99u);
    // A delete is complete without data: the id is put together from the parameters, high half
    // first, and a null pointer with length 0 is accepted.
    ASSERT_EQ(DecodeOfficeMessage(kTeacher, 0x2018, kDoc.High, kDoc.Low, 0, nullptr, kTeacher, kStudent, &m), R::Taken);
    EXPECT_EQ(m.id, kDoc);
    ASSERT_EQ(DecodeOfficeMessage(kTeacher, 0x201A, 7, 0, 8, id8.data(), kTeacher, kStudent, &m), R::Taken);
    EXPECT_EQ(m.id, kDoc);
    EXPECT_EQ(m.param1, 7u);
    Bytes syncDoc(48);
    OFFICE_SYNC_PARAM sp;
    sp.uGSIDLow = kDoc.Low;
    sp.uGSIDHigh = kDoc.High;
    sp.nPageCount = 9;
    EncodeOfficeSyncParam(sp, syncDoc.data());
    // For a start message the id is also lifted out of the sync record, so m.id can be used
    // whatever message brought it.
    ASSERT_EQ(DecodeOfficeMessage(kTeacher, 0x2012, 0, 0, 48, syncDoc.data(), kTeacher, kStudent, &m), R::Taken);
    EXPECT_EQ(m.id, kDoc);
    EXPECT_EQ(m.sync.nPageCount, 9);
}

// One call of the queue's sender. The points are copied because the callback receives only a
// pointer and a count.
struct SentDraw {
    std::vector<OfficePoint> points;
    uint32_t tick;
};

// Plays a long stroke against a clock the test sets, then joins all draws and compares them with
// the samples. A sample that is lost, doubled or out of order at a draw boundary breaks the
// equality.
TEST(OfficePointQueue, LongStrokeKeepsEverySampleAndItsEnd) {
    std::vector<SentDraw> sent;
    uint32_t now = 5000;
    COfficePointQueue q([&](const OfficePoint* p, uint32_t n, uint32_t tick) { sent.push_back({{p, p + n}, tick}); },
                        [&] { return now; });
    // Button held for one second, sampled every 30 ms, sent every 500 ms.
    std::vector<OfficePoint> samples;
    for (uint32_t t = 30; t <= 1000; t += 30) {
        now = 5000 + t;
        // Both coordinates grow with the time, t = 30 giving (30, 15), so neighbouring samples
        // always differ and none is dropped as unmoved.
        const OfficePoint p{static_cast<int32_t>(t), static_cast<int32_t>(t / 2)};
        samples.push_back(p);
        q.PushPoint(p.x, p.y);
        q.PushPoint(p.x, p.y);  // an unmoved cursor adds nothing
        // True only at t = 510. By then 17 samples have come, more than the 14 a draw may hold, so
        // the queue must have sent a full draw by itself before this call.
        if (t % 500 < 30) q.Send();
    }
    q.PushEndMark();
    q.Send();
    EXPECT_EQ(q.Count(), 0u);

    std::vector<OfficePoint> got;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].points.size(), 1u);
        EXPECT_LE(sent[i].points.size(), 14u);
        if (i > 0) {
            // Strictly greater, as two draws with the same tick could not be told apart by it.
            EXPECT_GT(sent[i].tick, sent[i - 1].tick);
        }
        got.insert(got.end(), sent[i].points.begin(), sent[i].points.end());
    }
    // The end mark is an ordinary entry in the stream, the point (0, 0), and must arrive last.
    samples.push_back(OfficePoint{});
    EXPECT_EQ(got, samples);
}

TEST(OfficePointQueue, EndMarksAndTicks) {
    std::vector<SentDraw> sent;
    COfficePointQueue q([&](const OfficePoint* p, uint32_t n, uint32_t tick) { sent.push_back({{p, p + n}, tick}); },
                        [] { return 0xFFFFFFFFu; });  // a clock that stands still at the wrap
    // An end mark is not doubled; an empty queue takes one.
    q.PushEndMark();
    q.PushEndMark();
    // The second mark adds nothing, since the last entry is already one.
    EXPECT_EQ(q.Count(), 1u);
    q.Send();
    q.Send();  // nothing queued: nothing sent
    q.PushPoint(3, 4);
    q.PushEndMark();
    q.PushPoint(3, 4);  // the end mark does not change the last queued point
    EXPECT_EQ(q.Count(), 2u);
    q.Send();
    // A full queue goes at once, end mark included.
    for (int i = 1; i <= 13; ++i) q.PushPoint(i, i);
    EXPECT_EQ(q.Count(), 13u);
    // The mark is entry 14 and fills the draw, which then leaves without a call of Send.
    q.PushEndMark();
    EXPECT_EQ(q.Count(), 0u);
    // Three draws: the lone mark, the point with its mark, and the full one. The Send on an empty
    // queue added none.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].points, (std::vector<OfficePoint>{{0, 0}}));
    EXPECT_EQ(sent[1].points, (std::vector<OfficePoint>{{3, 4}, {0, 0}}));
    EXPECT_EQ(sent[2].points.size(), 14u);
    EXPECT_TRUE(sent[2].points.back().IsEndMark());
    // Ticks differ one after the other, across the wrap too.
    EXPECT_EQ(sent[0].tick, 0xFFFFFFFFu);
    EXPECT_EQ(sent[1].tick, 0u);
    // The clock still reads 0xFFFFFFFF here, yet the tick goes on from 0 to 1. Simply taking the
    // larger of the clock and the last tick plus one would give 0xFFFFFFFF a second time.
    EXPECT_EQ(sent[2].tick, 1u);
}

}  // namespace
