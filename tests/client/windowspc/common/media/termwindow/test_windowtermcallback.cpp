// The terminal's window callback object against a stand-in main window on
// Qt's offscreen platform: what each slot posts, the order of the notices,
// failed posts, the frame lists and the settings. No sound server here:
// the wave output fails to open and played blocks are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRTestPulse.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "StageStandIn.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh stage and a fresh callback. The slots find the stage only through
// g_hMainWnd, which its constructor sets and its destructor clears, so the stage must live for as
// long as a test expects messages to arrive.
class WindowTermCallback : public KRGuiTest {
protected:
    // Runs once, before SetUp builds the first callback. Without it a sound server on the test
    // machine could be opened, and GainSelfVideoModeAndNoSoundServer, which expects WaveOutOpen()
    // to be false, would depend on the machine.
    static void SetUpTestSuite() { KRTestPulse::PointAtNoServer(); }
    void SetUp() override {
        KRGuiTest::SetUp();
        // The stage comes before the callback, so the main window is already set when the callback
        // is built.
        stage = std::make_unique<StageStandIn>();
        // The 3 matters to IsSelfVideoMode(): the last test gets true from this object once
        // m_byMode is 1, but false from one built with 2.
        callback = std::make_unique<CKRWindowTermCmdIFace>(3);
    }
    void TearDown() override {
        // The callback goes first, while the window it posts to still exists. The stage then
        // clears g_hMainWnd, and the last step runs what is still queued, so that nothing is
        // carried into the next test.
        callback.reset();
        stage.reset();
        krtest::ProcessQueued();
    }
    // Posted messages reach the stage only when the GUI thread runs its events, so tests wait here
    // before they read stage->got. The wait is also satisfied by more than n messages; a test that
    // must rule out extra ones compares the size itself.
    bool WaitMessages(size_t n) {
        return krtest::WaitFor([&] { return stage->got.size() >= n; });
    }

    std::unique_ptr<StageStandIn> stage;
    std::unique_ptr<CKRWindowTermCmdIFace> callback;
};

// The frame lists of one test, put back afterwards.
class FrameLists {
public:
    // The slots reach the lists through these two globals, so an object of this class must exist
    // before a test sends a frame that should be queued.
    FrameLists() {
        g_pVideoList = new CVideoList(KR_VIDEO_LIST_MAX);
        g_pVideoListAddition = new CVideoList(KR_VIDEO_LIST_ADDITION_MAX);
    }
    ~FrameLists() {
        delete g_pVideoList;
        delete g_pVideoListAddition;
        // The pointers go back to null because ViceVideoWithoutItsListIsLoggedAndDropped counts on
        // finding no list, whatever test ran before it.
        g_pVideoList = g_pVideoListAddition = nullptr;
    }
    // A copy would delete the same two lists a second time in its destructor.
    FrameLists(const FrameLists&) = delete;
    FrameLists& operator=(const FrameLists&) = delete;
};

using ItemPtr = std::unique_ptr<VideoListItem, void (*)(VideoListItem*)>;
// Takes the oldest item without waiting and gives null when the list is empty. The pointer frees
// the item by its owns-data rule, also when a failed ASSERT leaves the test early, and does not
// call the deleter for null.
ItemPtr PopNow(CVideoList* list) {
    return ItemPtr(list->Pop(0), FreeVideoListItem);
}

constexpr UINT U = 0x0400;  // WM_USER

}  // namespace

// One table row per call: the slot's arguments, then the exact message they must become. The
// numbers differ from row to row, so swapped or mixed up arguments show, and 99 marks an argument
// that must not appear in the message.
TEST_F(WindowTermCallback, EachValueSlotPostsItsMessage) {
    struct Case {
        const char* slot;
        std::function<void(CKRWindowTermCmdIFace&)> call;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    // The slots that take a pointer must post the byte's value. 0xA7 is above 127, so a
    // sign-extended read would give -89 instead of 167 and fail.
    const uint8_t byte = 0xA7;
    // Some rows pack several values into lParam. OnUserTypeChange(14, 5, 99, 3, 2) gives 2 << 16 |
    // 5 << 8 | 3 = 132355. OnControlAV(15, 3, 15) names the same uid twice, so bit 256 is added
    // and 3 becomes 259; with 16 as the last argument the bit stays clear.
    const Case cases[] = {
        {"OnMemberOnline", [](auto& c) { c.OnMemberOnline(11, 22); }, U + 57, 11, 22},
        {"OnMemberOffline", [](auto& c) { c.OnMemberOffline(12, 23); }, U + 58, 12, 23},
        {"OnMemberValue", [](auto& c) { c.OnMemberValue(13, 7, 99); }, U + 73, 13, 7},
        {"OnUserTypeChange", [](auto& c) { c.OnUserTypeChange(14, 5, 99, 3, 2); }, U + 88, 14,
         2 << 16 | 5 << 8 | 3},
        {"OnControlAV by another", [](auto& c) { c.OnControlAV(15, 4, 16); }, U + 76, 15, 4},
        {"OnControlAV by itself", [](auto& c) { c.OnControlAV(15, 3, 15); }, U + 76, 15, 3 | 256},
        {"OnGuestStatus", [](auto& c) { c.OnGuestStatus(17, 2, 99); }, U + 87, 17, 2},
        {"OnRoomNotice", [&](auto& c) { c.OnRoomNotice(&byte, 99, 18); }, U + 70, 18, 0xA7},
        {"OnGuestSpeak", [](auto& c) { c.OnGuestSpeak(19, 1, 99); }, U + 72, 19, 1},
        {"OnStudentChange", [](auto& c) { c.OnStudentChange(20, 21); }, U + 86, 20, 21},
        {"OnMemberStatus", [&](auto& c) { c.OnMemberStatus(22, 99, &byte); }, U + 84, 22, 0xA7},
        {"OnMemberStatusAppend", [&](auto& c) { c.OnMemberStatusAppend(23, &byte); }, U + 95, 23, 0xA7},
        {"OnSeatChange", [](auto& c) { c.OnSeatChange(24, 25); }, U + 85, 24, 25},
        {"OnRoomRoleSet", [](auto& c) { c.OnRoomRoleSet(3, 26, 99, 9); }, U + 83, 26, 3 << 8 | 9},
        {"OnRoomNotify24", [](auto& c) { c.OnRoomNotify24(27, 28); }, U + 82, 27, 28},
        {"OnRoomNotify25", [](auto& c) { c.OnRoomNotify25(29, 1); }, U + 81, 29, 1},
        {"OnRoomStatus", [](auto& c) { c.OnRoomStatus(30, 6); }, U + 55, 30, 6},
        {"OnRoomLock locked", [](auto& c) { c.OnRoomLock(31, 5); }, U + 56, 31, 1},
        {"OnRoomLock unlocked", [](auto& c) { c.OnRoomLock(31, 0); }, U + 56, 31, 0},
        {"OnSystemExit", [](auto& c) { c.OnSystemExit(5); }, U + 64, 5, 0},
        {"OnMemberReplace", [](auto& c) { c.OnMemberReplace(99, 32, 33); }, U + 80, 32, 33},
        {"OnSwitchMemberPosi", [](auto& c) { c.OnSwitchMemberPosi(34, 35); }, U + 79, 34, 35},
        {"OnVodResult", [](auto& c) { c.OnVodResult(36); }, U + 1067, 36, 0},
        {"OnPlayTimeFirst", [](auto& c) { c.OnPlayTimeFirst(37); }, U + 1005, 256, 37},
        {"OnPlayTimeSecond", [](auto& c) { c.OnPlayTimeSecond(38); }, U + 1005, 255, 38},
        {"OnForceOffline", [](auto& c) { c.OnForceOffline(2); }, U + 99, 2, 0},
        {"OnPlayRecordFile", [](auto& c) { c.OnPlayRecordFile(); }, U + 100, 0, 0},
        {"OnEnterTestArea", [](auto& c) { c.OnEnterTestArea(40, 41); }, U + 89, 41, 40},
        {"OnLeaveTestArea", [](auto& c) { c.OnLeaveTestArea(42, 43); }, U + 90, 43, 42},
        {"OnAssistantSet", [](auto& c) { c.OnAssistantSet(44, 45); }, U + 91, 45, 44},
        {"OnAssistantCancel", [](auto& c) { c.OnAssistantCancel(46, 47); }, U + 92, 47, 46},
        {"OnMediaPlayEnd", [](auto& c) { c.OnMediaPlayEnd(48); }, U + 1005, 0, 48},
        {"OnMediaFilePlaying", [](auto& c) { c.OnMediaFilePlaying(49); }, U + 1005, 2, 49},
        {"OnMediaFileMissing", [](auto& c) { c.OnMediaFileMissing(); }, U + 1005, 3, 0},
        {"OnMediaPlaying", [](auto& c) { c.OnMediaPlaying(50); }, U + 1005, 1, 50},
        {"OnLessonFileProgress", [](auto& c) { c.OnLessonFileProgress(51); }, U + 1063, 0x10102, 51},
    };
    // The calls are made back to back with no events run between them, so the messages must arrive
    // in table order, and entry i of got belongs to row i.
    for (const Case& c : cases) c.call(*callback);
    ASSERT_TRUE(WaitMessages(std::size(cases)));
    // This catches a slot that posts twice, which the wait above lets through, and it must hold
    // before the loop pairs rows with messages by index.
    ASSERT_EQ(std::size(cases), stage->got.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].slot);
        EXPECT_EQ(cases[i].message, stage->got[i].message);
        EXPECT_EQ(cases[i].wParam, stage->got[i].wParam);
        EXPECT_EQ(cases[i].lParam, stage->got[i].lParam);
    }
}

// The slots get pointers to locals of this test, but the message is handled later, so each posts a
// record of its own. The stage copies the record and frees it; the checks below read only those
// copies, in the order of the calls.
TEST_F(WindowTermCallback, RecordSlotsPostHeapCopies) {
    callback->OnMemberCanvas(7, 2, 8, 9);
    // The length is counted in bytes, not in ids: 8 goes in, and 8 must arrive as wParam.
    const uint8_t ids[] = {1, 0, 0, 0, 2, 0, 0, 0};
    callback->OnActiveMembers(sizeof(ids), ids);
    const uint8_t payload[] = {0x19, 0x20, 0x21};
    // Here wParam is the size of the record, 24, while the payload's length, 3, travels inside the
    // record as unDataLen.
    callback->OnCustomMessage(10, CUSTOM_MSG_OFFICEVIEW_PAGE_IN, 11, 12, sizeof(payload), payload);
    // The first byte gives the length of the name, so this splits into "abc" and "Hello": 1 + 3 +
    // 5 = 9 bytes, without the closing zero. The octal escape ends after three digits; written in
    // hex it would swallow the letters that follow.
    callback->OnTextMessage(13, 14, 15, "\003abcHello", 9);
    // No name comes with this call, so pName must arrive as null, which hasName tells apart from
    // an empty name. The length 3 includes the closing zero of "Hi".
    callback->OnTextMessageEx(16, 2, 17, 18, "Hi", 3);
    // The empty braces zero the last field, so its bytes have a known value when the whole record
    // is compared with memcmp below.
    MediaControlRecord media{19, 20, 21, 3, 0, {}};
    callback->OnMediaControl(&media);
    RoomMediaStateRecord state{};
    // Index 19 is the last of the record's 20 bytes, so a copy that stops short would lose this
    // mark.
    state.byData[19] = 0x55;
    callback->OnRoomMediaState(&state);
    ASSERT_TRUE(WaitMessages(7));
    const auto& g = stage->got;

    EXPECT_EQ(U + 71, g[0].message);
    EXPECT_EQ(16u, g[0].wParam);
    // The size is asserted first because the memcpy below reads sizeof(canvas) bytes from this
    // vector.
    ASSERT_EQ(16u, g[0].bytes.size());
    MemberCanvasRecord canvas;
    std::memcpy(&canvas, g[0].bytes.data(), sizeof(canvas));
    EXPECT_EQ(7u, canvas.unUid);
    EXPECT_EQ(9u, canvas.unValue);
    EXPECT_EQ(8u, canvas.unId);
    EXPECT_EQ(2u, canvas.unCanvas);

    EXPECT_EQ(U + 59, g[1].message);
    EXPECT_EQ(sizeof(ids), g[1].wParam);
    EXPECT_EQ(std::vector<uint8_t>(ids, ids + sizeof(ids)), g[1].bytes);

    EXPECT_EQ(U + 78, g[2].message);
    EXPECT_EQ(24u, g[2].wParam);
    EXPECT_EQ(CUSTOM_MSG_OFFICEVIEW_PAGE_IN, g[2].custom.shCustomType);
    EXPECT_EQ(10u, g[2].custom.unSrcUid);
    EXPECT_EQ(11u, g[2].custom.unParam1);
    EXPECT_EQ(12u, g[2].custom.unParam2);
    EXPECT_EQ(3u, g[2].custom.unDataLen);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 3), g[2].bytes);

    EXPECT_EQ(U + 69, g[3].message);
    EXPECT_EQ(24u, g[3].wParam);
    EXPECT_EQ(1u, g[3].textHead.unKind);
    EXPECT_EQ(13u, g[3].textHead.unUid);
    EXPECT_EQ(14u, g[3].textHead.unId);
    EXPECT_EQ(15u, g[3].textHead.unValue);
    EXPECT_EQ("abc", g[3].name);
    EXPECT_EQ("Hello", g[3].text);

    EXPECT_EQ(U + 69, g[4].message);
    EXPECT_EQ(2u, g[4].textHead.unKind);
    EXPECT_FALSE(g[4].hasName);
    EXPECT_EQ("Hi", g[4].text);

    EXPECT_EQ(U + 93, g[5].message);
    EXPECT_EQ(16u, g[5].wParam);
    EXPECT_EQ(0, std::memcmp(&media, g[5].bytes.data(), sizeof(media)));
    EXPECT_EQ(U + 94, g[6].message);
    EXPECT_EQ(20u, g[6].wParam);
    EXPECT_EQ(0x55, g[6].bytes[19]);
}

// Three slots are called from a worker while the GUI thread deliberately handles nothing. The
// worker can finish only if OnSystemExit posts like its neighbours, and the arrival order then
// shows that it did not overtake or fall behind them.
TEST_F(WindowTermCallback, SystemExitIsPostedFromAWorkerInOrderWithoutWaitingForTheWindow) {
    // The GUI thread runs no events until the worker is done: a sent message
    // would hold the worker forever.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        callback->OnMemberOnline(1, 2);
        callback->OnSystemExit(KR_SYSEXIT_RECONNECT_DONE);
        callback->OnMemberOffline(1, 2);
        done = true;
    });
    // This loop only yields. krtest::WaitFor would run the events and so release a worker stuck in
    // a sent message, hiding the very thing under test.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The result is kept before the rescue below, because that wait can still turn done to true
    // for a worker that was in fact held up.
    const bool finished = done;
    if (!finished) krtest::WaitFor([&] { return done.load(); });  // let a stuck worker go
    // The join comes before the ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    worker.join();
    ASSERT_TRUE(finished) << "OnSystemExit waited for the GUI thread";
    ASSERT_TRUE(WaitMessages(3));
    EXPECT_EQ(U + 57, stage->got[0].message);
    EXPECT_EQ(U + 64, stage->got[1].message);
    EXPECT_EQ(5u, stage->got[1].wParam);
    EXPECT_EQ(0, stage->got[1].lParam);
    EXPECT_EQ(U + 58, stage->got[2].message);
}

TEST_F(WindowTermCallback, PostsWithoutAMainWindowLeakNothing) {
    // Every heap record of a failed post is freed by the poster; the leak
    // checker of the sanitizer build sees any that is not.
    stage.reset();
    // The stage's destructor must have cleared the handle; otherwise the posts below would not be
    // failed posts at all.
    ASSERT_EQ(0u, g_hMainWnd.load());
    const uint8_t ids[] = {1, 2, 3, 4};
    callback->OnMemberCanvas(1, 2, 3, 4);
    callback->OnActiveMembers(sizeof(ids), ids);
    callback->OnCustomMessage(1, CUSTOM_MSG_EXAM, 0, 0, sizeof(ids), ids);
    callback->OnTextMessage(1, 2, 3, "\002abText", 7);
    callback->OnTextMessageEx(1, 2, 3, 4, "Text", 5);
    RoomSeatRecord seats{};
    callback->OnAllSeatStatus(&seats);
    MediaControlRecord media{};
    callback->OnMediaControl(&media);
    RoomMediaStateRecord state{};
    callback->OnRoomMediaState(&state);
    // A message without a heap record must fail just as quietly.
    callback->OnMemberOnline(1, 2);
    krtest::ProcessQueued();
}

// The callback remembers the last seat status id it posted. The calls carry 77, 77, 78, 78, then
// 78 after the switch, then 0 and 0; both direct repeats are held back, which leaves 77, 78, 78,
// 0, 0.
TEST_F(WindowTermCallback, SameSeatStatusIdIsPostedOnceUntilVideoShowIsSwitchedOn) {
    RoomSeatRecord seats{};
    seats.unId = 77;
    seats.unSeatUid[0] = 1000;
    callback->OnAllSeatStatus(&seats);  // posted
    callback->OnAllSeatStatus(&seats);  // same id: not posted
    seats.unId = 78;
    callback->OnAllSeatStatus(&seats);  // posted
    callback->OnAllSeatStatus(&seats);  // not
    callback->SetVideoShow(1);
    callback->OnAllSeatStatus(&seats);  // posted again
    seats.unId = 0;
    callback->OnAllSeatStatus(&seats);  // id 0: always posted
    callback->OnAllSeatStatus(&seats);
    // Messages arrive in order, so once this one is here a repeat that was wrongly posted would be
    // in got too, and the size check below would fail.
    callback->OnMemberOnline(0, 0);  // marks the end
    ASSERT_TRUE(WaitMessages(6));
    const std::vector<uint32_t> want = {77, 78, 78, 0, 0};
    ASSERT_EQ(want.size() + 1, stage->got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(U + 96, stage->got[i].message);
        // wParam carries the size of the record.
        EXPECT_EQ(200u, stage->got[i].wParam);
        RoomSeatRecord kept;
        std::memcpy(&kept, stage->got[i].bytes.data(), sizeof(kept));
        EXPECT_EQ(want[i], kept.unId);
        EXPECT_EQ(1000u, kept.unSeatUid[0]);
    }
}

// Four slots queue frames from one shared buffer, and the popped items must hold their own copies
// with the right ids, sizes and kinds.
TEST_F(WindowTermCallback, FramesLandInTheirListsAsCopies) {
    FrameLists lists;
    // With the show off, the member, data block and private slots queue nothing, as
    // OwnPictureFilterAndVideoShowOff checks.
    callback->SetVideoShow(1);
    // Byte i holds i + 1, which the innermost loop below relies on.
    std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    const KRVideoSeatId id{2, 1, 77};
    const KRVideoFrameInfo frame{6, pixels.data(), 2, 1};
    callback->OnMemberVideo(&id, &frame, 0, 1234);
    // Only 3 of the 6 bytes are handed over, so the item's size must be 3. The call has no width
    // or height; the 80 and 112 expected below come from the slot.
    callback->OnDataBlock(5, 9, 3, pixels.data());
    callback->OnPrivateVideo(6, 6, pixels.data(), 2, 1, 99);
    // No size is passed here, so the expected 6 must be worked out from the picture: 2 x 1 pixels
    // of 3 bytes.
    callback->onViceVideoRecive(pixels.data(), 2, 1);
    // The length stays 6, so the vector overwrites the same memory. An item that had kept the
    // pointer would now show zeros.
    pixels.assign(6, 0);  // the caller's buffer is its own again

    struct Want {
        uint8_t kind;
        uint16_t id0, id1;
        uint32_t uid, size;
        uint16_t width, height;
        uint32_t user;
    } const want[] = {
        {1, 2, 1, 77, 6, 2, 1, 1234},
        {2, 0, 9, 5, 3, 80, 112, 0},
        {3, 0, 0, 6, 6, 2, 1, 99},
        {7, 0, 0, 0, 6, 2, 1, 0},
    };
    // Rows of one list must stand in the order of the calls, because Pop hands out the oldest item
    // first. Kind 7 is looked for in the additional list.
    for (const Want& w : want) {
        SCOPED_TRACE(int(w.kind));
        ItemPtr item = PopNow(w.kind == 7 ? g_pVideoListAddition : g_pVideoList);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(w.kind, item->byKind);
        EXPECT_EQ(w.id0, item->shId0);
        EXPECT_EQ(w.id1, item->shId1);
        EXPECT_EQ(w.uid, item->unUid);
        EXPECT_EQ(w.size, item->unSize);
        EXPECT_EQ(w.width, item->shWidth);
        EXPECT_EQ(w.height, item->shHeight);
        EXPECT_EQ(w.user, item->unUserValue);
        EXPECT_EQ(1, item->byOwnsData);
        ASSERT_NE(nullptr, item->pData);
        for (uint32_t i = 0; i < w.size; ++i) EXPECT_EQ(i + 1, item->pData[i]);
    }
    // Empty lists show that no slot queued a frame twice or into the wrong list.
    EXPECT_EQ(0u, g_pVideoList->Count());
    EXPECT_EQ(0u, g_pVideoListAddition->Count());
}

// With the filter on, a frame of uid 50 is dropped when its second id is 3 or its first id is 4.
// {2, 3, 50} and {4, 0, 50} go, while {2, 2, 50} stays. Uid 0 is dropped even with the filter off.
TEST_F(WindowTermCallback, OwnPictureFilterAndVideoShowOff) {
    FrameLists lists;
    callback->m_unFilterUid = 50;
    callback->m_byFilterSeat = 3;
    uint8_t px[3] = {9, 9, 9};
    const KRVideoFrameInfo frame{3, px, 1, 1};
    struct Case {
        const char* what;
        int filter;
        KRVideoSeatId id;
        bool queued;
    } const cases[] = {
        {"own uid on the own seat", 1, {2, 3, 50}, false},
        {"own uid with seat kind 4", 1, {4, 0, 50}, false},
        {"own uid on another seat", 1, {2, 2, 50}, true},
        {"own picture without the filter", 0, {4, 3, 50}, true},
        {"another uid on the own seat", 1, {4, 3, 51}, true},
        {"uid 0", 0, {2, 2, 0}, false},
    };
    callback->SetVideoShow(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        callback->OnMemberVideo(&c.id, &frame, c.filter, 0);
        // The item is taken out after each row, so a queued frame cannot be mistaken for the next
        // row's result.
        ItemPtr item = PopNow(g_pVideoList);
        EXPECT_EQ(c.queued, item != nullptr);
    }

    callback->SetVideoShow(0);
    // This id passes the filter and has a uid, so only the switch can be what holds the frame
    // back.
    const KRVideoSeatId other{2, 2, 51};
    callback->OnMemberVideo(&other, &frame, 0, 0);
    callback->OnDataBlock(5, 9, 3, px);
    callback->OnPrivateVideo(6, 3, px, 1, 1, 0);
    EXPECT_EQ(0u, g_pVideoList->Count());
    callback->onViceVideoRecive(px, 1, 1);  // vice video does not depend on it
    EXPECT_EQ(1u, g_pVideoListAddition->Count());
}

// No FrameLists object here on purpose: the global list pointer must be null when the slot runs.
TEST_F(WindowTermCallback, ViceVideoWithoutItsListIsLoggedAndDropped) {
    KRStdoutLogCapture log(0x7Fu);
    uint8_t px[3] = {};
    callback->onViceVideoRecive(px, 1, 1);
    EXPECT_TRUE(log.Has("onViceVideoRecive", "g_pVideoListAddition == NULL"));
}

TEST_F(WindowTermCallback, DomainServerAddresses) {
    KRStdoutLogCapture log(0x7Fu);
    struct Case {
        const char* text;
        std::string first, second;
    } const cases[] = {
        {"127.0.0.1,127.0.0.2", "127.0.0.1", "127.0.0.2"},
        {"127.0.0.3", "127.0.0.3", ""},
        {",127.0.0.4", "", "127.0.0.4"},
    };
    char buf[KR_DOMAIN_SERVER_IP_LEN];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        callback->SetDomainServerIp(c.text);
        // The buffer is filled with a non-zero byte so that the closing zero has to come from the
        // getter, not from an earlier round.
        std::memset(buf, 0x7E, sizeof(buf));
        EXPECT_EQ(c.first.empty() ? 0 : int(c.first.size()) + 1, callback->GetDomianSerIp(buf));
        // The buffer is compared only when an address was given; for an empty part just the
        // returned 0 counts.
        if (!c.first.empty()) {
            EXPECT_EQ(c.first, buf);
        }
        std::memset(buf, 0x7E, sizeof(buf));
        EXPECT_EQ(c.second.empty() ? 0 : int(c.second.size()) + 1, callback->GetDomianSerIpSecond(buf));
        if (!c.second.empty()) {
            EXPECT_EQ(c.second, buf);
        }
    }
    // These lines come from the rows with an empty part: the second row for the second address,
    // the third row for the first.
    EXPECT_TRUE(log.Has("GetDomianSerIpSecond", "m_srtDomainServerIPSecond[0] != 0"));
    EXPECT_TRUE(log.Has("GetDomianSerIp", "m_srtDomainServerIP[0] != 0"));

    // Each part is cut to 127 characters.
    const std::string longText = std::string(200, 'a') + "," + std::string(300, 'b');
    callback->SetDomainServerIp(longText.c_str());
    // 127 characters and the closing zero make 128, so a caller's buffer must hold at least that
    // many bytes.
    EXPECT_EQ(128, callback->GetDomianSerIp(buf));
    EXPECT_EQ(std::string(127, 'a'), buf);
    EXPECT_EQ(128, callback->GetDomianSerIpSecond(buf));
    EXPECT_EQ(std::string(127, 'b'), buf);

    // Null is logged and changes nothing.
    callback->SetDomainServerIp(nullptr);
    EXPECT_TRUE(log.Has("CKRWindowTermCmdIFace", "strIP is NULL!"));
    // Still 128: the long address set before the null call is kept.
    EXPECT_EQ(128, callback->GetDomianSerIp(buf));
}

TEST_F(WindowTermCallback, GainSelfVideoModeAndNoSoundServer) {
    EXPECT_FALSE(callback->WaveOutOpen());
    EXPECT_DOUBLE_EQ(1.0, callback->PlayGain());
    // Only the 2.0 is taken. 0.0, 7.0 and -1.0 are refused and leave the gain as it was, not
    // clamped to a limit; the 6.0 below is still accepted.
    for (double g : {2.0, 0.0, 7.0, -1.0}) callback->SetPlayGain(g);
    EXPECT_DOUBLE_EQ(2.0, callback->PlayGain());
    callback->SetPlayGain(6.0);
    EXPECT_DOUBLE_EQ(6.0, callback->PlayGain());
    // Without an output the block is dropped, the caller's untouched.
    std::vector<uint8_t> pcm(16384, 0x11);
    callback->OnAudioPlay(0, static_cast<uint32_t>(pcm.size()), pcm.data());
    EXPECT_EQ(std::vector<uint8_t>(16384, 0x11), pcm);

    EXPECT_FALSE(callback->IsSelfVideoMode());
    callback->m_byMode = 1;
    EXPECT_TRUE(callback->IsSelfVideoMode());
    // Both conditions are needed: this object has m_byMode 1 as well, but was built with 2 instead
    // of 3.
    CKRWindowTermCmdIFace other(2);
    other.m_byMode = 1;
    EXPECT_FALSE(other.IsSelfVideoMode());
}
