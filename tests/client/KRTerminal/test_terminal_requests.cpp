// Every request as the fake message server receives it, the synchronous
// results, the guards, and the media entry points.
#include <chrono>
#include <cstdlib>
#include <functional>

#include "KRPlatform.h"
#include "KRTestLogCapture.h"
#include "TermFixture.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kOwn = 50, kRoom = 31;

class TermRequests : public TermTest {
protected:
    void LogOn(int domainId) {
        ASSERT_TRUE(StartPeers(domainId));
        uint32_t uid = kOwn;
        ASSERT_EQ(Logon(t, &uid, kRoom, 5, domainId, 1), 0);
        ASSERT_FALSE(NextRaw(1).empty());
    }
    TestTerminal t{&rec};
};

struct Fields {
    uint16_t code;
    int16_t sub;
    uint32_t p12, p16, p24, p28;
    uint8_t kind;
    Bytes payload;
    uint8_t flags = 0;
};

TEST_F(TermRequests, EveryRequestOnTheWire) {
    LogOn(126);
    uint8_t rec66[66];
    for (int i = 0; i < 66; ++i) rec66[i] = static_cast<uint8_t>(i + 1);
    const std::string gbkName = krplat::Utf8ToGbk("课程.edu");
    Bytes edu(512, 0);
    std::memcpy(edu.data(), gbkName.data(), gbkName.size());
    const std::string gbkText = krplat::Utf8ToGbk("音乐.mp3");
    Bytes mc = {77, 0, 0, 0};
    mc.insert(mc.end(), gbkText.begin(), gbkText.end());
    mc.push_back(0);
    std::string long512;  // 512 GBK bytes
    for (int i = 0; i < 256; ++i) long512 += "课";
    const struct {
        const char* name;
        std::function<void()> call;
        Fields f;
    } cases[] = {
        {"3", [&] { t.IFace_SendCmd3(7, 9); }, {3, 0, 9, 0, 7, 0, 0, {}}},
        {"5", [&] { t.IFace_SetUserType(7, 3, 2); }, {5, 0, 3, 2, 7, 0, 0, {}}},
        {"7", [&] { t.IFace_ControlAV(7, AV_CTRL_OPEN_A); }, {7, 0, 2, kOwn, 7, kRoom, 0, {}}},
        {"12", [&] { t.IFace_SetGuestStatus(7, 1); }, {12, 0, 1, 0, 7, 0, 0, {}}},
        {"13", [&] { t.IFace_SetMemberCanvas(7, 4); }, {13, 0, 4, kOwn, 7, 0, 0, {}}},
        {"14", [&] { t.IFace_SetGuestSpeak(7, 1); }, {14, 0, 1, 0, 7, 0, 0, {}}},
        {"15", [&] { t.IFace_GuestsExitField(7); }, {15, 0, 0, 0, 7, kRoom, 0, {}}},
        {"17", [&] { t.IFace_SendWhiteboardMsg(kOwn, 2, kRoom, 5, "\xd6\xd0"); },
         {17, 0, 5, 0, kOwn, kRoom, 2, {0xd6, 0xd0, 0}}},
        // The byte form keeps a record that begins with its NUL (an empty name).
        {"17 bytes", [&] { t.IFace_SendWhiteboardMsg(kOwn, 1, 7, 0, Bytes{0, 0xd6, 0xd0, 0}.data(), 4); },
         {17, 0, 0, 0, kOwn, 7, 1, {0, 0xd6, 0xd0, 0}}},
        {"20", [&] { t.IFace_SetRoomRole(1, 7); }, {20, 0, 0, 0, 7, 0, 0, {}}},
        {"23", [&] { t.IFace_SetRoomRole(4, 7); }, {23, 0, 0, 0, 7, 0, 0, {}}},
        {"24", [&] { t.IFace_SendCmd24(7); }, {24, 0, 0, 0, 7, 0, 0, {}}},
        {"25 uid", [&] { t.IFace_SendCmd25(7); }, {25, 0, 0, 0, 7, 0, 0, {}}},
        {"25 none", [&] { t.IFace_SendCmd25(0); }, {25, 0, kRoom, 0, 0, 0, 0, {}}},
        {"26", [&] { t.IFace_SetRoomStatus(kRoom, 3); }, {26, 0, kRoom, 3, 0, 0, 0, {}}},
        {"27", [&] { t.IFace_LockRoomStatus(kRoom); }, {27, 0, kRoom, 0, 0, 0, 0, {}}},
        {"28", [&] { t.IFace_unLockRoomStatus(kRoom); }, {28, 0, kRoom, 0, 0, 0, 0, {}}},
        {"39", [&] { t.IFace_SwitchMemberPosi(7, 8); }, {39, 0, 0, 0, 7, 8, 0, {}}},
        {"43", [&] { t.IFace_SendCustomMessage(kOwn, 1, 7, CUSTOM_MSG_EXAM, 11, 12, 3, Bytes{1, 2, 3}.data()); },
         {43, static_cast<int16_t>(CUSTOM_MSG_EXAM), 11, 12, kOwn, 7, 1, {1, 2, 3}}},
        {"70", [&] { t.IFace_SendCmd70(7, 1, 0, 1, 1); }, {70, 0, 0x5B, 0, 7, 0, 0, {}}},
        {"70 zero", [&] { t.IFace_SendCmd70(7, 0, 0, 0, 0); }, {70, 0, 0x0A, 0, 7, 0, 0, {}}},
        {"71", [&] { t.IFace_MediaControl(1, 10, 20, nullptr, 0, 5); }, {71, 1, 10, 20, kOwn, kRoom, 2, {}, 5}},
        {"71 text", [&] { t.IFace_MediaControl(3, 10, 20, "音乐.mp3", 77, 0); }, {71, 3, 10, 20, kOwn, kRoom, 2, mc}},
        {"75", [&] { t.IFace_LightReversalControl(1); }, {75, 0, kRoom, 1, kOwn, 0, 0, {}}},
        {"81", [&] { t.IFace_SetVentrelRoomStatusAppend(kRoom, rec66); },
         {81, 0, kRoom, 0, 0, 0, 0, Bytes(rec66, rec66 + 66)}},
        {"84", [&] { t.IFace_RemoteEduControl(1, 1, 95, "课程.edu"); }, {84, 0, 1, 1, 95, 0, 0, edu}},
        {"84 255", [&] { t.IFace_RemoteEduControl(0, 2, 255, nullptr); }, {84, 0, 2, 0, 255, 0, 0, Bytes(512, 0)}},
        {"84 96", [&] { t.IFace_RemoteEduControl(0, 2, 96, nullptr); }, {84, 0, 2, 0, 0, 0, 0, Bytes(512, 0)}},
        {"84 long", [&] { t.IFace_RemoteEduControl(1, 1, 0, long512.c_str()); },
         {84, 0, 1, 1, 0, 0, 0, Bytes(512, 0)}},
        {"95", [&] { t.AskServerUseTcpForAV(); }, {95, 0, 0, 0, 0, 0, 0, {}}},
        {"96", [&] { t.AskServerOfficeTestOk(0x0000000100000002ull); }, {96, 0, 1, 2, 0, 0, 0, {}}},
        {"99", [&] { t.AskServerOfficeStream(0xFFFFFFFF00000003ull); }, {99, 0, 0xFFFFFFFFu, 3, 0, 0, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A synchronous answer full of values before each: none of them goes out again.
        ASSERT_TRUE(Control("answer 4 77 777 7777 0102"));
        EXPECT_EQ(t.IFace_GetUserStatus(7), 7777);
        ASSERT_FALSE(NextRaw(4).empty());
        c.call();
        const Bytes b = NextRaw(c.f.code);
        ASSERT_GE(b.size(), 32u);
        const auto* p = reinterpret_cast<const KRMsgPack*>(b.data());
        EXPECT_EQ(p->byModelCmd, 24);
        EXPECT_EQ(p->byDestKind, c.f.kind);
        EXPECT_EQ(p->byFlags, 0);
        EXPECT_EQ(p->shReqWord, 0);
        EXPECT_EQ(p->shSubType, c.f.sub);
        EXPECT_EQ(p->unFlag, c.f.flags);
        EXPECT_EQ(p->unPriority, 1u);
        EXPECT_EQ(p->unParam1, c.f.p12);
        EXPECT_EQ(p->unParam2, c.f.p16);
        EXPECT_EQ(p->unParam3, 0u);
        EXPECT_EQ(p->unSrcId, c.f.p24);
        EXPECT_EQ(p->unDstId, c.f.p28);
        EXPECT_EQ(p->unDataLen, c.f.payload.size());
        EXPECT_EQ(Bytes(b.begin() + 32, b.end()), c.f.payload);
    }
    // A name of 511 GBK bytes goes out whole.
    std::string name511;
    for (int i = 0; i < 255; ++i) name511 += "课";
    name511 += "a";
    t.IFace_RemoteEduControl(1, 1, 0, name511.c_str());
    const Bytes b = NextRaw(84);
    ASSERT_EQ(b.size(), 32u + 512u);
    EXPECT_EQ(b[32 + 510], 'a');
    EXPECT_EQ(b[32 + 511], 0);
    // The remote lesson-file request switches the receive mode: start 0, else the command.
    const auto modes = t.Calls("recvmode");
    ASSERT_GE(modes.size(), 4u);
    EXPECT_EQ(modes[0].args[0], 0);
    EXPECT_EQ(modes[1].args[0], 0);
}

TEST_F(TermRequests, SynchronousResultsAndGuards) {
    LogOn(127);
    // Defaults of the fake room: nobody else on line.
    EXPECT_EQ(t.IFace_GetUserStatus(7), 0);
    ASSERT_TRUE(Control("answer 4 0 0 3 -"));
    EXPECT_EQ(t.IFace_GetUserStatus(7), 3);
    ASSERT_TRUE(Control("answer 6 0 0 4 -"));
    EXPECT_EQ(t.IFace_GetUserType(7), 4);
    ASSERT_TRUE(Control("answer 8 -5 0 0 -"));
    const uint32_t uids[3] = {7, 8, 9};
    EXPECT_EQ(t.IFace_ControlAVs(AV_CTRL_CLOSE_V, 2, uids), -5);
    Bytes b = NextRaw(8);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(U16(b, 6), 2);
    EXPECT_EQ(U32(b, 12), 3u);
    EXPECT_EQ(U32(b, 16), kOwn);
    EXPECT_EQ(U32(b, 28), kRoom);
    EXPECT_EQ(U32(b, 36), 8u);

    // 16: the answer's word at 12, and as much of its payload as came.
    uint32_t out[2] = {0xAAAAAAAA, 0xAAAAAAAA};
    ASSERT_TRUE(Control("answer 16 0 2 0 0500000006000000"));
    EXPECT_EQ(t.IFace_GetUserListStatus(2, uids, out), 2);
    EXPECT_EQ(out[0], 5u);
    EXPECT_EQ(out[1], 6u);
    out[1] = 0xAAAAAAAA;
    ASSERT_TRUE(Control("answer 16 0 2 0 05000000"));
    EXPECT_EQ(t.IFace_GetUserListStatus(2, uids, out), 2);
    EXPECT_EQ(out[1], 0xAAAAAAAAu);

    // 60: a new buffer preset to 10 where the answer was short.
    ASSERT_TRUE(Control("answer 60 0 0 0 0102"));
    uint8_t* status = nullptr;
    EXPECT_EQ(t.IFace_GetMembersControlStatus(3, uids, &status), 0);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(Bytes(status, status + 3), (Bytes{1, 2, 10}));
    delete[] status;
    EXPECT_EQ(t.IFace_GetMembersControlStatus(3, uids, nullptr), 0);

    ASSERT_TRUE(Control("answer 78 0 0 262 -"));
    EXPECT_EQ(t.IFace_GetVentrelRoomStatus(kRoom), 6);
    EXPECT_EQ(t.IFace_GetVentrelRoomStatus(0), 255);

    // 82 gives back what 81 stored; the record's tail stays zero.
    uint8_t rec66[66];
    for (int i = 0; i < 66; ++i) rec66[i] = static_cast<uint8_t>(0x40 + i);
    t.IFace_SetVentrelRoomStatusAppend(kRoom, rec66);
    const RoomStatusAppendRecord ra = t.IFace_GetVentrelRoomStatusAppend(kRoom);
    EXPECT_EQ(Bytes(ra.byData, ra.byData + 66), Bytes(rec66, rec66 + 66));
    EXPECT_EQ(ra.byData[66], 0);
    EXPECT_EQ(ra.byData[67], 0);

    RoomSeatRecord seats{};
    EXPECT_EQ(t.IFace_GetVentrelRoomControlStatus(kRoom, &seats), 0);  // no payload
    std::string hex;
    for (int i = 0; i < 200; ++i) {
        const uint8_t v = static_cast<uint8_t>(i);
        hex += Hex(&v, 1);
    }
    ASSERT_TRUE(Control("answer 83 0 0 0 " + hex));
    EXPECT_EQ(t.IFace_GetVentrelRoomControlStatus(kRoom, &seats), 1);
    EXPECT_EQ(seats.unSeatUid[0], 0x0F0E0D0Cu);
    EXPECT_EQ(static_cast<uint8_t>(seats.szText[0]), 134);

    // No answer within the (scaled) wait.
    ShortReplyWait();
    ASSERT_TRUE(Control("silent 4"));
    EXPECT_EQ(t.IFace_GetUserStatus(7), -52);
    ASSERT_TRUE(Control("silent 78"));
    EXPECT_EQ(t.IFace_GetVentrelRoomStatus(kRoom), 255);

    // Guards.
    EXPECT_EQ(t.IFace_GetUserStatus(0), -62);
    EXPECT_EQ(t.IFace_GetUserType(0xFFFFFFFFu), -62);
    // Our own type comes from the room word, without a request; setting it
    // changes the word before any answer.
    EXPECT_EQ(t.IFace_GetUserType(kOwn), 5);
    t.IFace_SetUserType(kOwn, 6, 0);
    EXPECT_EQ(t.GetRoomWord(), (6u << 24) | kRoom);
    EXPECT_EQ(t.IFace_GetUserType(kOwn), 6);
    EXPECT_TRUE(NextRaw(6, 300).empty());

    KRRecordingTermCmdIFace rec2;
    TestTerminal off(&rec2);
    EXPECT_EQ(off.IFace_GetUserStatus(7), -50);
    EXPECT_EQ(off.IFace_ControlAVs(1, 1, uids), -50);
    EXPECT_EQ(off.IFace_GetUserListStatus(1, uids, out), -50);
    off.ForceOnline(kOwn, kRoom, 5, 1);  // on line, but no channel
    EXPECT_EQ(off.IFace_GetUserStatus(7), -51);
    EXPECT_EQ(off.IFace_GetUserType(7), -51);
    EXPECT_EQ(off.IFace_GetUserListStatus(1, uids, out), -51);
    EXPECT_EQ(off.IFace_ControlAVs(1, 1, uids), 0);
}

// The real reply wait: a request the server never answers returns -52
// after 3000 ms, not sooner. Runs alone as test_terminal_requests_slow.
TEST_F(TermRequests, RealReplyWait) {
    if (!std::getenv("KR_TERM_SLOW")) GTEST_SKIP() << "runs as test_terminal_requests_slow";
    LogOn(139);
    KRSetTiming(KRTimingProfile{});
    ASSERT_TRUE(Control("silent 4"));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(t.IFace_GetUserStatus(7), -52);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2990));
    // The terminal still answers the next request that gets a reply.
    ASSERT_TRUE(Control("answer 78 0 0 262 -"));
    EXPECT_EQ(t.IFace_GetVentrelRoomStatus(kRoom), 6);
}

// A server that delays every byte past the reply wait: each answer comes
// while a later request waits. None of them may pass for the later one's:
// the requests time out, and with a longer wait the next request gets its
// own answer, not one of the late ones before it.
TEST_F(TermRequests, LateRepliesNeverAnswerALaterRequest) {
    ASSERT_TRUE(StartPeers(197, {"--delay-ms", "450"}));
    KRTimingProfile p = KRGetTiming();
    p.lateReplyKeepMs = 60000;
    KRSetTiming(p);
    uint32_t uid = kOwn;
    ASSERT_EQ(Logon(t, &uid, kRoom, 5, 197, 1), 0);
    KRStdoutLogCapture log(0x7Fu);
    ShortReplyWait();  // 300 ms: each answer comes in the next request's wait
    // We are on line (1), uid 7 is not (0): asked in turn, a late answer
    // would show as the other's value.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.IFace_GetUserStatus(i % 2 ? 7 : kOwn), -52) << i;
    // Answers without a key: the room status changes between the requests.
    for (int v = 1; v <= 3; ++v) {
        ASSERT_TRUE(Control("answer 78 0 0 " + std::to_string(v) + " -"));
        EXPECT_EQ(t.IFace_GetVentrelRoomStatus(kRoom), 255) << v;
    }
    ShortReplyWait(false);  // 3000 ms: a request now outlives the delay
    ASSERT_TRUE(Control("answer 78 0 0 9 -"));
    EXPECT_EQ(t.IFace_GetVentrelRoomStatus(kRoom), 9);
    EXPECT_EQ(t.IFace_GetUserStatus(7), 0);
    EXPECT_EQ(t.IFace_GetUserStatus(kOwn), 1);
    EXPECT_TRUE(log.Has("CKRSocket", "drop reply 10078, a late answer")) << log.All();
    EXPECT_TRUE(log.Has("CKRSocket", "drop reply 10004"));
}

TEST_F(TermRequests, CustomMessagesAndMedia) {
    LogOn(128);
    // Gates: another sender, or off line, sends nothing.
    t.IFace_SendCustomMessage(kOwn + 1, 2, kRoom, CUSTOM_MSG_EXAM, 0, 0, 0, nullptr);
    KRRecordingTermCmdIFace rec2;
    TestTerminal off(&rec2);
    off.IFace_SendCustomMessage(0, 2, kRoom, CUSTOM_MSG_EXAM, 0, 0, 0, nullptr);
    EXPECT_TRUE(NextRaw(43, 300).empty());
    // A running recording keeps the exam type and the media control, not the student list.
    const std::string path = ::testing::TempDir() + "term_record.edu";
    ASSERT_EQ(t.StartRecordEdu(path.c_str(), 1, 2, 3, 4), 1);
    t.IFace_SendCustomMessage(kOwn, 2, kRoom, CUSTOM_MSG_STUDENT_LIST, 0, 0, 6, reinterpret_cast<const uint8_t*>("SEVEN!"));
    t.IFace_SendCustomMessage(kOwn, 2, kRoom, CUSTOM_MSG_EXAM, 5, 6, 6, reinterpret_cast<const uint8_t*>("EIGHT!"));
    t.IFace_MediaControl(1, 1, 2, "MEDIA!", 0, 0);
    t.StopRecordEdu();
    std::string file;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) file.append(buf, n);
        std::fclose(f);
    }
    EXPECT_NE(file.find("EIGHT!"), std::string::npos);
    EXPECT_NE(file.find("MEDIA!"), std::string::npos);
    EXPECT_EQ(file.find("SEVEN!"), std::string::npos);
    std::remove(path.c_str());
    // The room relays ours back to us too (kind 2), with the sender the server knows.
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnCustomMessage, 2, 2000ms));
    EXPECT_EQ(rec.Nth(KRTermSlot::OnCustomMessage, 2).args, (std::vector<int64_t>{kOwn, CUSTOM_MSG_EXAM, 5, 6, 6}));

    // Media: our own frames with a seat go to the media client with their head.
    const Bytes pcm(64, 1), rgb(4 * 2 * 3, 9);
    t.IFace_SendAudioData(kOwn, 2, kRoom, 64, pcm.data());
    t.IFace_SendAudioData(kOwn + 1, 2, kRoom, 64, pcm.data());
    auto a = t.Calls("audio");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].bytes[0], 0xFD);
    EXPECT_EQ(a[0].bytes[1], 0xC2);
    EXPECT_EQ(a[0].bytes[2], 1);
    EXPECT_EQ(a[0].bytes[3], 5);
    EXPECT_EQ(U32(a[0].bytes, 16), kOwn);
    EXPECT_EQ(U32(a[0].bytes, 20), kRoom);
    t.IFace_SendVedioData(kOwn, 2, kRoom, 4, 2, 24, rgb.data(), nullptr, 0, 0);
    t.IFace_SendVedioData(kOwn, 7, kRoom, 4, 2, 24, rgb.data(), nullptr, 0x11, 0x22);
    t.IFace_SendVedioData(kOwn, 9, kRoom, 4, 2, 24, rgb.data(), nullptr, 0, 0);
    ASSERT_EQ(t.Calls("video").size(), 1u);
    const auto vice = t.Calls("vice");
    ASSERT_EQ(vice.size(), 1u);
    EXPECT_EQ(U32(vice[0].bytes, 24), 0x11u);
    EXPECT_EQ(U32(vice[0].bytes, 28), 0x22u);
    // The own echo: seat kind the user type, seat + 4 for type 5 with the log-on seat.
    ASSERT_EQ(rec.Count(KRTermSlot::OnMemberVideo), 1u);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMemberVideo, 1).args, (std::vector<int64_t>{5, 5, kOwn, 24, 4, 2, 0, 0}));
    // A type change of our own from the server: its seat, and no more + 4.
    ASSERT_TRUE(Push(kOwn, Packet(30, 5, 0, 5, 3u << 8, kOwn, kRoom)));
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnUserTypeChange, 1, 2000ms));
    t.IFace_SendVedioData(kOwn, 2, kRoom, 4, 2, 24, rgb.data(), nullptr, 0, 0);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnMemberVideo, 2).args[1], 3);
    // Without a seat nothing is sent.
    ASSERT_TRUE(Push(kOwn, Packet(30, 5, 0, 6, 255u << 8, kOwn, kRoom)));
    ASSERT_TRUE(rec.WaitFor(KRTermSlot::OnUserTypeChange, 2, 2000ms));
    t.IFace_SendAudioData(kOwn, 2, kRoom, 64, pcm.data());
    EXPECT_EQ(t.Calls("audio").size(), 1u);

    // Seat uids of the media client: -1 past 23 and past the seat count.
    EXPECT_EQ(t.GetAVMemberUid(0), 1000);
    EXPECT_EQ(t.GetAVMemberUid(2), 1002);
    EXPECT_EQ(t.GetAVMemberUid(3), -1);
    t.seatCount = 30;
    EXPECT_EQ(t.GetAVMemberUid(23), 1023);
    EXPECT_EQ(t.GetAVMemberUid(24), -1);
    EXPECT_EQ(t.GetAVMemberUid(-1), -1);

    EXPECT_TRUE(t.SetSelfVideoFilter(kOwn, 3, 1));
    EXPECT_EQ(rec.m_unFilterUid, kOwn);
    EXPECT_EQ(rec.m_byFilterSeat, 3);
    EXPECT_TRUE(rec.IsSelfVideoMode());
    EXPECT_FALSE(t.SetSelfVideoFilter(kOwn + 1, 4, 0));
}

}  // namespace
