// Received packets as the stage hands them in (bytes and length), dispatched
// into the recording callback. No server: the terminal is put on line by hand.
#include "TermFixture.h"

using namespace std::chrono_literals;

namespace {

// Builds packets by hand, passes them to OnMessage and compares the callbacks that come out. Feed
// empties the recorder, hands in one packet and returns the recorded calls at once, which works
// because the dispatch runs on the calling thread before OnMessage returns. What the terminal asks
// of its media client or offers to the recording goes to a separate log, read with t.Calls, which
// Feed does not empty. The fixture forces the terminal on line before each of its tests and puts
// the default timing back afterwards. The signal level tables at the end need no terminal.
constexpr uint32_t kOwn = 50, kRoom = 31, kOther = 7;

// One expected callback. Only the slot and the integer arguments are compared; tests that care
// about the bytes check them themselves.
struct Expect {
    KRTermSlot slot;
    std::vector<int64_t> args;
};

std::string Describe(const std::vector<KRTermCall>& calls) {
    std::string s;
    for (const auto& c : calls) {
        s += KRTermSlotName(c.slot);
        s += "(";
        for (auto a : c.args) s += std::to_string(a) + ",";
        s += ") ";
    }
    return s;
}

class TermEvents : public ::testing::Test {
protected:
    void SetUp() override {
        KRSetTiming(KRScaledTiming(0.1));
        // The 5 ends up in the top byte of the room word, above the room number; UserTypeChange
        // reads it back from there.
        t.ForceOnline(kOwn, kRoom, 5, 1);
    }
    // The timing profile is shared by the whole process, so a test that changes it would otherwise
    // slow down or speed up the ones after it.
    void TearDown() override { KRSetTiming(KRTimingProfile{}); }
    std::vector<KRTermCall> Feed(const Bytes& b) {
        rec.Clear();
        t.OnMessage(b.data(), static_cast<uint32_t>(b.size()));
        return rec.All();
    }
    // Builds a type 30 packet with notification number n. The defaults send it from kOther to
    // kRoom. Note that sub comes after the addresses here but before p12 and p16 in Packet.
    Bytes Notify(uint16_t n, uint32_t p12, uint32_t p16, uint32_t src = kOther, uint32_t dst = kRoom,
                 uint16_t sub = 0, const Bytes& payload = {}, int destKind = 0) {
        return Packet(30, n, sub, p12, p16, src, dst, payload, 24, destKind);
    }

    // The recorder must stay declared before the terminal: the terminal is given its address, and
    // members are destroyed in reverse order, so the recorder outlives it.
    KRRecordingTermCmdIFace rec;
    TestTerminal t{&rec};
};

// Each row is one packet and the exact callbacks it must cause, in order. A plain name is the
// packet type; "30/n" is notification n inside type 30. An empty list means that no callback may
// come, as for 30/8 when it is addressed to another room than ours.
TEST_F(TermEvents, EveryTypeAndNotification) {
    using S = KRTermSlot;
    const Bytes text = {'h', 'i', 0};
    const struct {
        const char* name;
        Bytes packet;
        // Some values are cut to their low byte on the way: 0x1FF arrives as 0xFF in 30/3, 0x305
        // as 5 in 30/18 and 0x105 as 5 in 30/70. In 30/20, 30/23, 30/24 and 30/25 the sub value 9
        // follows as a second callback, after the main one.
        std::vector<Expect> calls;
    } cases[] = {
        {"2", Packet(2, 0, 0, 0, 0, kOther, kRoom), {{S::OnMemberOffline, {kOther, kRoom}}}},
        {"9", Packet(9, 0, 0, 1, 0, kOther, kRoom), {}},
        {"17", Packet(17, 0, 0, 99, 0, kOther, kRoom, text), {{S::OnTextMessage, {kOther, kRoom, 99, 3}}}},
        {"43", Packet(43, 0, 0x2007, 1, 2, kOther, kRoom, {1, 2, 3}), {{S::OnCustomMessage, {kOther, 0x2007, 1, 2, 3}}}},
        {"71", Packet(71, 0, 1, 10, 20, kOther, kRoom), {{S::OnMediaControl, {}}}},
        {"88", Packet(88, 0, 0, 5, 0, 0, 0), {{S::OnVodResult, {5}}}},
        {"92", Packet(92, 0, 0, 0x101, 0, 0, 0), {{S::OnForceOffline, {1}}}},
        {"10001", Packet(10001, 0, 0, 0, 0, 0, 0), {}},
        {"77", Packet(77, 0, 0, 0, 0, 0, 0), {}},
        {"30/1", Notify(1, 0, 0), {{S::OnMemberOnline, {kOther, kRoom}}}},
        {"30/2", Notify(2, 0, 0), {{S::OnMemberOffline, {kOther, kRoom}}}},
        {"30/3", Notify(3, 0x1FF, 0), {{S::OnMemberValue, {kOther, 0xFF, kRoom}}}},
        {"30/7", Notify(7, 2, 8), {{S::OnControlAV, {kOther, 2, 8}}}},
        {"30/8", Notify(8, 3, 8), {{S::OnControlAV, {kOther, 3, 8}}}},
        {"30/8 other room", Notify(8, 3, 8, kOther, kRoom + 1), {}},
        {"30/12", Notify(12, 4, 0), {{S::OnGuestStatus, {kOther, 4, kRoom}}}},
        {"30/13", Notify(13, 4, 66), {{S::OnMemberCanvas, {kOther, 4, kRoom, 66}}}},
        {"30/14", Notify(14, 1, 0), {{S::OnGuestSpeak, {kOther, 1, kRoom}}}},
        {"30/15", Notify(15, 0, 0), {{S::OnStudentChange, {kOther, kRoom}}}},
        {"30/18", Notify(18, 0, 0x305), {{S::OnMemberStatus, {kOther, kRoom, 5}}}},
        {"30/19", Notify(19, 0, 0), {{S::OnSeatChange, {kOther, kRoom}}}},
        {"30/20", Notify(20, 6, 0, kOther, kRoom, 9),
         {{S::OnRoomRoleSet, {1, kOther, kRoom, 6}}, {S::OnMemberStatusAppend, {kOther, 9}}}},
        {"30/23", Notify(23, 6, 0, kOther, kRoom, 9),
         {{S::OnRoomRoleSet, {4, kOther, kRoom, 6}}, {S::OnMemberStatusAppend, {kOther, 9}}}},
        {"30/24", Notify(24, 0, 0, kOther, kRoom, 9),
         {{S::OnRoomNotify24, {kOther, kRoom}}, {S::OnMemberStatusAppend, {kOther, 9}}}},
        {"30/25 uid", Notify(25, 0, 0, kOther, kRoom, 9),
         {{S::OnRoomNotify25, {kOther, 1}}, {S::OnMemberStatusAppend, {kOther, 9}}}},
        {"30/25 none", Notify(25, 0, 1234, 0), {{S::OnRoomNotify25, {1234, 0}}}},
        {"30/26", Notify(26, 3, 0), {{S::OnRoomStatus, {kRoom, 3}}}},
        {"30/27", Notify(27, 0, 0), {{S::OnRoomLock, {kRoom, 1}}}},
        {"30/28", Notify(28, 0, 0), {{S::OnRoomLock, {kRoom, 0}}}},
        {"30/34", Notify(34, 6, 0), {{S::OnSystemExit, {6}}}},
        {"30/35", Notify(35, 44, 0), {{S::OnMemberReplace, {44, kOther, kRoom}}}},
        {"30/36", Notify(36, 44, 0, kOther, kRoom, 0, {1, 2}, 2), {{S::OnCustomMessage, {kOther, 2, 44, kOther, 2}}}},
        {"30/39", Notify(39, 1, 2), {{S::OnSwitchMemberPosi, {1, 2}}}},
        {"30/43", Notify(43, 1, 2, kOther, kRoom, 0x2010, {1}), {{S::OnCustomMessage, {kOther, 0x2010, 1, 2, 1}}}},
        {"30/70", Notify(70, 0x105, 0), {{S::OnRoomNotice, {5, kRoom, kOther}}}},
        {"30/71", Notify(71, 10, 20, kOther, kRoom, 3), {{S::OnMediaControl, {}}}},
        {"30/74 end", Notify(74, 0, 1), {{S::OnMediaPlayEnd, {0}}}},
        {"30/74 stop", Notify(74, 0, 0), {}},
        {"30/97", Notify(97, 0, 0), {}},
        {"30/98", Notify(98, 0, 0), {{S::OnMediaPlayEnd, {0}}, {S::OnMediaFileMissing, {}}}},
        {"30/99", Notify(99, 0, 0), {}},
    };
    for (const auto& c : cases) {
        const auto calls = Feed(c.packet);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(calls.size(), c.calls.size()) << c.name << ": " << Describe(calls);
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].slot, c.calls[i].slot) << c.name;
            EXPECT_EQ(calls[i].args, c.calls[i].args) << c.name;
        }
    }
    // Notification 74 tells the media client which way to go.
    ASSERT_EQ(t.Calls("vcr").size(), 1u);
    // The log has gathered over the whole table, so a size of 1 means once across all rows.
    EXPECT_EQ(t.Calls("vcr")[0].args[0], 1);
    EXPECT_EQ(t.Calls("stopplayer").size(), 1u);
    // Offered to the lesson recording: notifications 43, 74, 97 and 98.
    std::vector<int64_t> offered;
    // args[1] holds the notification number. 74 appears twice because the table has two rows for
    // it; the plain type 43 packet adds no entry, only notification 43 does.
    for (const auto& r : t.Calls("record")) offered.push_back(r.args[1]);
    EXPECT_EQ(offered, (std::vector<int64_t>{43, 74, 74, 97, 98}));
}

TEST_F(TermEvents, MediaControlRecord) {
    // The action decides where p16 goes. Actions 1 and 3 keep it whole in unValue2 and leave
    // bySmall 0; actions 0 and 2 keep only its low byte in bySmall, so 0x1234 becomes 0x34 and
    // unValue2 stays 0.
    const struct {
        uint16_t action;
        uint32_t p16;
        uint32_t value2;
        uint8_t small;
    } cases[] = {{0, 0x1234, 0, 0x34}, {1, 0x1234, 0x1234, 0}, {2, 0x77, 0, 0x77}, {3, 9, 9, 0}};
    for (const auto& c : cases) {
        // The same control arrives in two ways, as packet type 71 and as notification 71. Both
        // carry the action in sub and must give the same record.
        for (const Bytes& p : {Packet(71, 0, c.action, 10, c.p16, kOther, kRoom), Notify(71, 10, c.p16, kOther, kRoom, c.action)}) {
            const auto calls = Feed(p);
            ASSERT_EQ(calls.size(), 1u);
            MediaControlRecord r{};
            // The size is checked first so that the copy cannot read past the recorded bytes.
            ASSERT_EQ(calls[0].bytes.size(), sizeof(r));
            std::memcpy(&r, calls[0].bytes.data(), sizeof(r));
            EXPECT_EQ(r.unUid, kOther);
            EXPECT_EQ(r.unValue, 10u);
            EXPECT_EQ(r.unValue2, c.value2) << c.action;
            EXPECT_EQ(r.byAction, c.action);
            EXPECT_EQ(r.bySmall, c.small) << c.action;
        }
    }
}

TEST_F(TermEvents, UserTypeChange) {
    // Packs three bytes into p16, lowest first: word(9, 4, 0) is 0x0409 and word(9, 4, 1) is
    // 0x010409.
    auto word = [](uint8_t s0, uint8_t seat, uint8_t x) { return uint32_t{s0} | uint32_t{seat} << 8 | uint32_t{x} << 16; };
    auto calls = Feed(Notify(5, 3, word(9, 4, 0)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<int64_t>{kOther, 3, kRoom, 4, 0}));
    calls = Feed(Notify(5, 3, word(9, 4, 1)));
    // With the third byte set, the lowest byte, 9, is reported as well, in a second callback.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].slot, KRTermSlot::OnMemberStatusAppend);
    EXPECT_EQ(calls[1].args, (std::vector<int64_t>{kOther, 9}));
    EXPECT_EQ(t.GetRoomWord() >> 24, 5u);  // another member's change leaves ours

    // Our own: the room word, the seat and the log-on seat mark follow.
    calls = Feed(Notify(5, 6, word(0, 2, 0), kOwn));
    ASSERT_EQ(calls.size(), 1u);
    // Type in the top byte, room below it: (6 << 24) | 31 is 0x0600001F.
    EXPECT_EQ(t.GetRoomWord(), (6u << 24) | kRoom);
    EXPECT_EQ(t.GetSeatPosition(), 2);
    EXPECT_EQ(t.GetLogonSeat(), 0);
    // Type 4 changes the word and reports nothing.
    EXPECT_TRUE(Feed(Notify(5, 4, word(0, 7, 1), kOwn)).empty());
    EXPECT_EQ(t.GetRoomWord(), (4u << 24) | kRoom);
    // The packet named seat 7, yet the seat stays at 2: for type 4 only the word changes.
    EXPECT_EQ(t.GetSeatPosition(), 2);
}

TEST_F(TermEvents, TextRecordWalk) {
    // Builds one record: a 16-byte head of length, uid, id and value, then the text without a
    // terminating zero. The length counts the head too, so "abc" needs 16 + 3 = 19. Passing
    // another len makes a broken record.
    auto record = [](uint32_t len, uint32_t uid, const std::string& text) {
        Bytes r(16 + text.size(), 0);
        std::memcpy(&r[0], &len, 4);
        std::memcpy(&r[4], &uid, 4);
        // Different values for each field, so that a mix-up of two fields shows in the arguments.
        const uint32_t id = uid + 1, value = uid + 2;
        std::memcpy(&r[8], &id, 4);
        std::memcpy(&r[12], &value, 4);
        // Without text, r has just 16 bytes and r[16] would lie past its end.
        if (!text.empty()) std::memcpy(&r[16], text.data(), text.size());
        return r;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        size_t n = 0;
        for (const auto& p : parts) n += p.size();
        Bytes all(n);
        size_t at = 0;
        for (const auto& p : parts) {
            std::memcpy(all.data() + at, p.data(), p.size());
            at += p.size();
        }
        return all;
    };
    // The walk ends at the first record it cannot take and keeps those before it. Length 0 would
    // never move on, 40 reaches past the 18 bytes left, 8 is less than the head itself, and a tail
    // of 5 bytes cannot hold a head.
    const struct {
        const char* name;
        Bytes payload;
        std::vector<std::string> texts;
    } cases[] = {
        {"two", cat({record(19, 1, "abc"), record(18, 2, "de")}), {"abc", "de"}},
        {"length 0", cat({record(19, 1, "abc"), record(0, 2, "de")}), {"abc"}},
        {"overrun", cat({record(19, 1, "abc"), record(40, 2, "de")}), {"abc"}},
        {"under 16", cat({record(19, 1, "abc"), record(8, 2, "de")}), {"abc"}},
        {"short tail", cat({record(19, 1, "abc"), Bytes(5, 1)}), {"abc"}},
    };
    for (const auto& c : cases) {
        const auto calls = Feed(Notify(33, 0, 0, 0, kRoom, 0, c.payload));
        ASSERT_EQ(calls.size(), c.texts.size()) << c.name;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].slot, KRTermSlot::OnTextMessageEx);
            EXPECT_EQ(calls[i].Text(), c.texts[i]) << c.name;
            // The packet's source is 0, so the uid seen here can only come from the record: 1 for
            // the first, 2 for the second.
            EXPECT_EQ(calls[i].args[0], static_cast<int64_t>(i + 1));
            EXPECT_EQ(calls[i].args[1], 2);
            EXPECT_EQ(calls[i].args[2], static_cast<int64_t>(i + 2));
            EXPECT_EQ(calls[i].args[3], static_cast<int64_t>(i + 3));
        }
    }
}

TEST_F(TermEvents, GatesLengthAndClose) {
    // Bytes whose head announces another length are dropped.
    Bytes p = Notify(1, 0, 0, kOther, kRoom, 0, {1, 2, 3, 4});
    EXPECT_TRUE(Feed(Bytes(p.begin(), p.end() - 1)).empty());
    Bytes longer = p;
    longer.push_back(0);
    EXPECT_TRUE(Feed(longer).empty());
    EXPECT_TRUE(Feed(Bytes(p.begin(), p.begin() + 20)).empty());
    // The untouched packet passes, which shows that the three before it were dropped for their
    // length alone.
    EXPECT_EQ(Feed(p).size(), 1u);

    // Off line only the log-on answer passes.
    KRRecordingTermCmdIFace rec2;
    // Not forced on line, unlike the fixture's terminal.
    TestTerminal off(&rec2);
    const Bytes n = Notify(1, 0, 0);
    off.OnMessage(n.data(), static_cast<uint32_t>(n.size()));
    EXPECT_EQ(rec2.Total(), 0u);

    // After Close nothing is dispatched, and a second Close reports nothing more.
    t.Close();
    t.Close();
    EXPECT_EQ(rec.Count(KRTermSlot::OnSystemExit), 1u);
    // Put on line again, so that it is the earlier Close, not the off-line gate, that holds the
    // packet back.
    t.ForceOnline(kOwn, kRoom, 5, 1);
    EXPECT_TRUE(Feed(n).empty());
}

TEST_F(TermEvents, ViceIntraRequestsAreSpacedOut) {
    KRTimingProfile p = KRGetTiming();
    p.termViceIntraGapMs = 1000;
    KRSetTiming(p);
    // The gap also counts from the log-on preparation.
    const Bytes intra = Packet(89, 0, 0, 0, 0, 0, 0);
    Feed(intra);
    EXPECT_EQ(t.Calls("intra").size(), 0u);
    std::this_thread::sleep_for(1100ms);
    const auto t0 = std::chrono::steady_clock::now();
    Feed(intra);
    EXPECT_EQ(t.Calls("intra").size(), 1u);
    // Both waits count from t0, so their delays do not add up. 750 ms lies 250 ms inside the gap
    // of 1000 and 1250 ms lies 250 ms beyond it.
    std::this_thread::sleep_until(t0 + 750ms);
    Feed(intra);
    EXPECT_EQ(t.Calls("intra").size(), 1u);
    std::this_thread::sleep_until(t0 + 1250ms);
    // Also shows that a refused request does not restart the gap: counted from the one at 750 ms,
    // only 500 ms would have passed and this one would be refused too.
    Feed(intra);
    EXPECT_EQ(t.Calls("intra").size(), 2u);
}

TEST(TermSignal, LevelTables) {
    // Pairs of input and level, chosen around the steps: 7 still gives 3 and 8 gives 2, 29 gives 1
    // and 30 gives 0. The up table below has other steps, so 5 gives 4 here but 2 there.
    const std::pair<int, int> down[] = {{0, 7}, {1, 6}, {2, 5}, {3, 5}, {4, 4}, {5, 4}, {6, 3}, {7, 3},
                                        {8, 2}, {15, 2}, {16, 1}, {29, 1}, {30, 0}, {100, 0}};
    for (auto [p, l] : down) EXPECT_EQ(KRTermDownSignalLevel(p), l) << p;
    const std::pair<int, int> up[] = {{0, 7}, {1, 6}, {2, 5}, {3, 4}, {4, 3}, {5, 2},
                                      {14, 2}, {15, 1}, {19, 1}, {20, 0}, {100, 0}};
    for (auto [q, l] : up) EXPECT_EQ(KRTermUpSignalLevel(q), l) << q;
}

}  // namespace
