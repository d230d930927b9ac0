// Remote input: the REMOTE_MESSAGE record and its builders, the mapping of
// its point onto the controlled screen, and the controlled program's gate
// in front of the replay (with an injector that records what it is told).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NoteRemoteMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Goes through the encoder so that two records can be compared byte for byte. The buffer has the
// full record size, 20 bytes, before the encoder writes into it.
Bytes Encoded(const REMOTE_MESSAGE& m) {
    Bytes b(kRemoteMessageSize);
    EncodeRemoteMessage(m, b.data());
    return b;
}

// The expected bytes are five little-endian 32-bit words: message type, button flags or key code,
// point, wheel delta, reference size. Point and size carry the horizontal value in the low half,
// so 1500, 900 becomes DC 05 84 03. The delta is signed: -120 is 88 FF FF FF. A key record leaves
// the last three words 0.
TEST(RemoteMessage, BuildersWriteTheirBytes) {
    const struct {
        const char* what;
        REMOTE_MESSAGE m;
        Bytes bytes;
    } rows[] = {
        {"left down at (400, 300) of 800 x 600", MakeRemoteMouse(513, 1, 400, 300, 800, 600),
         {0x01, 0x02, 0, 0,  // 513
          0x01, 0, 0, 0,  // left button held
          0x90, 0x01, 0x2C, 0x01,  // 400 + 300 * 65536
          0, 0, 0, 0,  // no wheel
          0x20, 0x03, 0x58, 0x02}},  // 800 + 600 * 65536
        {"move", MakeRemoteMouse(512, 0, 5, 6, 800, 600),
         {0x00, 0x02, 0, 0, 0, 0, 0, 0, 5, 0, 6, 0, 0, 0, 0, 0, 0x20, 0x03, 0x58, 0x02}},
        {"left up", MakeRemoteMouse(514, 0, 1, 2, 3, 4), {0x02, 0x02, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0}},
        {"right down with Shift", MakeRemoteMouse(516, 2 | 4, 1, 2, 3, 4),
         {0x04, 0x02, 0, 0, 6, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0}},
        {"right up", MakeRemoteMouse(517, 0, 1, 2, 3, 4), {0x05, 0x02, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0}},
        {"double click", MakeRemoteMouse(515, 1, 1, 2, 3, 4),
         {0x03, 0x02, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4, 0}},
        {"wheel -120 at the global point", MakeRemoteWheel(8, 1500, 900, -120, 800, 600),
         {0x0A, 0x02, 0, 0, 8, 0, 0, 0, 0xDC, 0x05, 0x84, 0x03, 0x88, 0xFF, 0xFF, 0xFF, 0x20, 0x03, 0x58, 0x02}},
        {"key down A", MakeRemoteKey(256, 0x41), {0x00, 0x01, 0, 0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Encoded(r.m), r.bytes);
        REMOTE_MESSAGE back;
        // Fatal on failure, because the next check would otherwise encode a record that was never
        // filled in.
        ASSERT_TRUE(DecodeRemoteMessage(r.bytes, &back));
        // Encoding the decoded record again must give the same bytes, which shows that decoding
        // drops or alters no field the encoder writes.
        EXPECT_EQ(Encoded(back), r.bytes);
    }
    REMOTE_MESSAGE m;
    // One byte less than a record; the decoder has to refuse it by its length.
    const Bytes shortRecord(19);
    EXPECT_FALSE(DecodeRemoteMessage(shortRecord, &m));
    // Nothing goes to user 0, nor a wheel record of another message.
    const REMOTE_MESSAGE any = MakeRemoteMouse(513, 1, 1, 1, 2, 2);
    EXPECT_EQ(SendRemoteMessage(0, &any), 0);
    // A valid receiver does not help when there is no record: the result is 0, as for user 0.
    EXPECT_EQ(SendRemoteMessage(5, nullptr), 0);
    // The wheel sender is given 513, the left-down type, where the wheel type is 522 (0x20A), and
    // answers 0.
    EXPECT_EQ(SendRemoteWheelMessage(5, 513, 0, 1, 1, 120, 2, 2), 0);
}

// Checks both mappings of one point, to the 0 to 65535 range and to screen pixels. The absolute
// values agree with scaling the already truncated pixel: 799 * 1920 / 800 gives 1917, and 1917 *
// 65535 / 1920 gives 65432. Scaling 799 directly would give 65453. A point outside the reference
// is first cut to its last column and row, so 65535 of 800 counts as 799.
TEST(RemoteMessage, PointMapping) {
    const struct {
        int x, y, w, h, cx, cy;
        // A 0 in ok means the mapping refused. The largest row multiplies 65534 by 65535, which is
        // beyond a signed 32-bit integer, so the arithmetic has to be wider than that.
        int ok, ax, ay, px, py;  // absolute 0 to 65535, pixels
    } rows[] = {
        {400, 300, 800, 600, 1920, 1080, 1, 32767, 32767, 960, 540},
        {0, 0, 800, 600, 1920, 1080, 1, 0, 0, 0, 0},
        {799, 599, 800, 600, 1920, 1080, 1, 65432, 65413, 1917, 1078},
        // Beyond the reference size: clamped into it, no overflow.
        {65535, 65535, 800, 600, 1920, 1080, 1, 65432, 65413, 1917, 1078},
        {65535, 65535, 65535, 65535, 65535, 65535, 1, 65534, 65534, 65534, 65534},
        // A reference side of 0 maps nowhere.
        {400, 300, 0, 600, 1920, 1080, 0, 0, 0, 0, 0},
        {400, 300, 800, 0, 1920, 1080, 0, 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        // The vertical value is made unsigned before the shift, because 65535 shifted by 16 does
        // not fit a signed int.
        const uint32_t point = static_cast<uint32_t>(r.x) | (static_cast<uint32_t>(r.y) << 16);
        const uint32_t ref = static_cast<uint32_t>(r.w) | (static_cast<uint32_t>(r.h) << 16);
        // Started at -1 so that an output left untouched is noticed: the refused rows expect 0,
        // hence the mapping must write its outputs even when it returns 0.
        int ax = -1, ay = -1, px = -1, py = -1;
        EXPECT_EQ(MapRemotePoint(point, ref, r.cx, r.cy, &ax, &ay), r.ok) << r.x << "," << r.y << " of " << r.w;
        EXPECT_EQ(MapRemotePointToPixels(point, ref, r.cx, r.cy, &px, &py), r.ok);
        EXPECT_EQ(ax, r.ax) << r.x << "," << r.y << " of " << r.w;
        EXPECT_EQ(ay, r.ay) << r.x << "," << r.y << " of " << r.w;
        EXPECT_EQ(px, r.px);
        EXPECT_EQ(py, r.py);
    }
}

// Virtual key codes are turned into X keysyms. Letters give the lower-case keysym, since Shift
// travels as a key of its own. Function keys run in step: 0x7B is 11 past 0x70, and 0xFFC9 is 11
// past 0xFFBE. A result of 0 means the code has no keysym, as for 0x07 and 0x5B.
TEST(RemoteMessage, KeyTable) {
    const struct {
        uint32_t vk, sym;
    } rows[] = {{'A', 'a'}, {'Z', 'z'}, {'0', '0'}, {0x70, 0xFFBE}, {0x7B, 0xFFC9}, {0x25, 0xFF51},
                {0x28, 0xFF54}, {0x10, 0xFFE1}, {0x11, 0xFFE3}, {0x12, 0xFFE9}, {0x0D, 0xFF0D}, {0x2E, 0xFFFF},
                {0xBA, ';'},    {0xDE, '\''},   {0x07, 0},      {0x5B, 0}};
    for (const auto& r : rows) EXPECT_EQ(RemoteKeySymOfVirtualKey(r.vk), r.sym) << std::hex << r.vk;
}

// Records what the replay asks of the system, on a 1920 x 1080 screen.
class RecordingInjector : public IRemoteInputInjector {
public:
    // Constant, so no row here covers an injector that is unavailable.
    bool Available() override { return true; }
    // The fixed size makes the expected positions computable: 400, 300 of 800 x 600 becomes 960,
    // 540.
    bool ScreenSize(int* cx, int* cy) override {
        *cx = 1920;
        *cy = 1080;
        return true;
    }
    void MovePointer(int x, int y) override { got.push_back("move " + std::to_string(x) + " " + std::to_string(y)); }
    void Button(int b, bool down) override { got.push_back(std::string(down ? "down " : "up ") + std::to_string(b)); }
    // The keysym is written in decimal, so 'a' appears as 97 and Shift (0xFFE1) as 65505. The
    // answer is true whatever the keysym.
    bool Key(uint32_t sym, bool down) override {
        got.push_back(std::string(down ? "key down " : "key up ") + std::to_string(sym));
        return true;
    }
    // One list for pointer, buttons and keys, so the order between them is checked too, such as
    // the move that must precede a press. Tests clear it to look at the next step alone.
    std::vector<std::string> got;
};

// Only kController is ever granted; kOther stands for a sender without the grant.
constexpr uint32_t kController = 61, kOther = 63;

// Uses the mouse builder for any type, wheel and unknown ones included, and then sets the delta,
// which that builder does not take. Mind the order of the arguments: delta comes before the
// reference size, so a width of 0 needs the delta spelled out.
Bytes Record(uint32_t type, uint32_t flags = 0, int x = 400, int y = 300, int32_t delta = 0, int w = 800,
             int h = 600) {
    REMOTE_MESSAGE m = MakeRemoteMouse(type, flags, x, y, w, h);
    m.nWheelDelta = delta;
    return Encoded(m);
}

// Works on its own copy, so the caller's record keeps its length. The argument must not be empty.
Bytes Short(Bytes b) {
    b.pop_back();
    return b;
}

// Each row breaks a single condition and leaves the others good, so the verdict names the check
// that refused. A refusal must also leave the injector untouched, without even a pointer move.
TEST(RemoteInputGate, RefusesAllButTheController) {
    using V = CNoteRemoteInputGate::Verdict;
    // The first value is the remote status, with 1 as the running one; the second tells whether
    // the local user is a teacher.
    const CNoteRemoteInputGate::Context running{1, false};
    const struct {
        const char* what;
        bool granted;
        CNoteRemoteInputGate::Context ctx;
        uint32_t src;
        Bytes bytes;
        V verdict;
    } rows[] = {
        {"not granted", false, running, kController, Record(512), V::NotGranted},
        {"status requested", true, {2, false}, kController, Record(512), V::NotRunning},
        {"status ended", true, {3, false}, kController, Record(512), V::NotRunning},
        {"the user a teacher", true, {1, true}, kController, Record(512), V::Teacher},
        {"another sender", true, running, kOther, Record(512), V::WrongSender},
        {"19 bytes", true, running, kController, Short(Record(512)), V::Short},
        {"type 518", true, running, kController, Record(518), V::UnknownType},
        {"reference width 0", true, running, kController, Record(513, 1, 400, 300, 0, 0, 600), V::NoReference},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RecordingInjector inj;
        // A new gate for each row, so that no grant or held button is carried into the next.
        CNoteRemoteInputGate gate(&inj);
        if (r.granted) gate.Grant(kController);
        EXPECT_EQ(gate.Receive(r.src, static_cast<uint32_t>(r.bytes.size()), r.bytes.data(), r.ctx), r.verdict);
        EXPECT_TRUE(inj.got.empty());
    }
}

// The table checks single records against a fresh gate. The second half keeps one gate, because it
// is about input that stays held from one record to the next and how it is let go.
TEST(RemoteInputGate, ReplaysAndReleasesWhatItHolds) {
    const CNoteRemoteInputGate::Context running{1, false};
    const struct {
        const char* what;
        Bytes bytes;
        // The exact calls in order. A double click comes as two complete clicks and leaves nothing
        // pressed, while a right-button press stays down. The wheel gives one click of button 4 or
        // 5 per 120 of delta, so 240 gives two, and its point moves nothing.
        std::vector<std::string> got;
    } rows[] = {
        {"move", Record(512), {"move 960 540"}},
        {"double click", Record(515, 1), {"move 960 540", "down 1", "up 1", "down 1", "up 1"}},
        {"right click", Record(516, 2), {"move 960 540", "down 3"}},
        {"wheel 240", Record(522, 0, 5000, 5000, 240), {"down 4", "up 4", "down 4", "up 4"}},
        {"wheel -120", Record(522, 0, 5000, 5000, -120), {"down 5", "up 5"}},
        {"key A", Encoded(MakeRemoteKey(256, 'A')), {"key down 97"}},
        {"unknown key", Encoded(MakeRemoteKey(256, 0x5B)), {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RecordingInjector inj;
        CNoteRemoteInputGate gate(&inj);
        gate.Grant(kController);
        // The verdict is Replayed for the unknown key as well, although its keysym of 0 leads to
        // no call.
        EXPECT_EQ(gate.Receive(kController, static_cast<uint32_t>(r.bytes.size()), r.bytes.data(), running),
                  CNoteRemoteInputGate::Verdict::Replayed);
        EXPECT_EQ(inj.got, r.got);
    }
    // Shift and the left button held at the revoke are released then; after
    // it nothing is replayed.
    RecordingInjector inj;
    CNoteRemoteInputGate gate(&inj);
    gate.Grant(kController);
    const Bytes shift = Encoded(MakeRemoteKey(256, 0x10)), down = Record(513, 1);
    gate.Receive(kController, 20, shift.data(), running);
    gate.Receive(kController, 20, down.data(), running);
    // Keys and buttons count together: Shift and the left button make 2.
    EXPECT_EQ(gate.HeldCount(), 2u);
    inj.got.clear();
    gate.Revoke();
    // Buttons go up before keys here, though Shift was pressed first. 65505 is 0xFFE1, the Shift
    // keysym.
    EXPECT_EQ(inj.got, (std::vector<std::string>{"up 1", "key up 65505"}));
    EXPECT_EQ(gate.HeldCount(), 0u);
    inj.got.clear();
    EXPECT_EQ(gate.Receive(kController, 20, down.data(), running), CNoteRemoteInputGate::Verdict::NotGranted);
    EXPECT_TRUE(inj.got.empty());
    // The status leaving 1 releases too.
    gate.Grant(kController);
    gate.Receive(kController, 20, down.data(), running);
    inj.got.clear();
    // The refused record itself triggers the release: the gate sees status 3, lets the held button
    // go and does not replay the press it was handed.
    EXPECT_EQ(gate.Receive(kController, 20, down.data(), {3, false}), CNoteRemoteInputGate::Verdict::NotRunning);
    EXPECT_EQ(inj.got, std::vector<std::string>{"up 1"});
}

}  // namespace
