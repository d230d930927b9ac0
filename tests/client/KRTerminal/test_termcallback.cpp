// The recording callback object that the terminal and media-client tests
// use as their oracle: deep copies, waiting for the n-th call, threads.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "KRTestTermCallback.h"

using namespace std::chrono_literals;

// Proves the recorder itself, so that a failure in another test can be laid on the code under
// test. Calls go straight into the callback interface, from one thread or several, and each is
// kept with its slot, integer arguments, bytes, calling thread and sequence number. The tests read
// them back by slot with Nth, Calls and Count, or over all slots with All and Total. A hook and a
// bounded wait let a test react to a call while other threads are still running.
TEST(RecordingTermCallback, KeepsCopiesOfWhatThePointersShowed) {
    KRRecordingTermCmdIFace rec;
    std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6};
    rec.OnCustomMessage(7, CUSTOM_MSG_EXAM, 11, 12, 4, buf.data());
    const KRVideoSeatId id{2, 1, 99};
    const KRVideoFrameInfo frame{6, buf.data(), 2, 1};
    rec.OnMemberVideo(&id, &frame, 1, 1234);
    RoomSeatRecord seats{};
    seats.unId = 42;
    rec.OnAllSeatStatus(&seats);
    // An octal escape ends after three digits, so this is the byte 3 followed by "abcHi": six
    // bytes, the length passed below, without the terminating zero.
    char text[] = "\003abcHi";
    rec.OnTextMessage(5, 6, 7, text, 6);
    const uint8_t status = 9;
    rec.OnMemberStatus(3, 4, &status);
    // A null status is kept as -1, which no uint8_t value can be mistaken for.
    rec.OnMemberStatusAppend(3, nullptr);
    // The caller reuses its buffers at once.
    std::memset(buf.data(), 0xEE, buf.size());
    std::memset(text, 'z', sizeof(text));
    seats.unId = 0;

    const KRTermCall custom = rec.Nth(KRTermSlot::OnCustomMessage, 1);
    EXPECT_EQ((std::vector<int64_t>{7, CUSTOM_MSG_EXAM, 11, 12, 4}), custom.args);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), custom.bytes);
    const KRTermCall video = rec.Nth(KRTermSlot::OnMemberVideo, 1);
    EXPECT_EQ((std::vector<int64_t>{2, 1, 99, 6, 2, 1, 1, 1234}), video.args);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6}), video.bytes);
    const KRTermCall seatCall = rec.Nth(KRTermSlot::OnAllSeatStatus, 1);
    ASSERT_EQ(sizeof(RoomSeatRecord), seatCall.bytes.size());
    RoomSeatRecord kept;
    std::memcpy(&kept, seatCall.bytes.data(), sizeof(kept));
    EXPECT_EQ(42u, kept.unId);
    EXPECT_EQ("\003abcHi", rec.Nth(KRTermSlot::OnTextMessage, 1).Text());
    EXPECT_EQ((std::vector<int64_t>{3, 4, 9}), rec.Nth(KRTermSlot::OnMemberStatus, 1).args);
    EXPECT_EQ((std::vector<int64_t>{3, -1}), rec.Nth(KRTermSlot::OnMemberStatusAppend, 1).args);

    const auto all = rec.All();
    ASSERT_EQ(6u, all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(i + 1, all[i].seq);
    // Sequence numbers start at 1, so 0 is free to mean that there is no such call.
    EXPECT_EQ(0u, rec.Nth(KRTermSlot::OnCustomMessage, 2).seq) << "no second call";
}

TEST(RecordingTermCallback, AnswersTheAddressesAndTheSelfVideoRule) {
    KRRecordingTermCmdIFace rec;
    char buf[KR_DOMAIN_SERVER_IP_LEN];
    EXPECT_EQ(0, rec.GetDomianSerIp(buf));
    // The returned count includes the terminating zero: 9 + 1 = 10 for the first address, while
    // the 200 characters are cut to 127 + 1 = 128.
    rec.SetDomainServerIps("127.0.0.2", std::string(200, 'x'));
    EXPECT_EQ(10, rec.GetDomianSerIp(buf));
    EXPECT_STREQ("127.0.0.2", buf);
    EXPECT_EQ(128, rec.GetDomianSerIpSecond(buf));
    EXPECT_EQ(std::string(127, 'x'), buf);

    struct Case {
        uint8_t room, mode;
        bool self;
    } cases[] = {{3, 1, true}, {3, 0, false}, {2, 1, false}};
    for (const Case& c : cases) {
        KRRecordingTermCmdIFace r(c.room);
        r.m_byMode = c.mode;
        EXPECT_EQ(c.self, r.IsSelfVideoMode()) << int(c.room) << "/" << int(c.mode);
        EXPECT_EQ(1u, r.Count(KRTermSlot::IsSelfVideoMode));
    }
}

TEST(RecordingTermCallback, WaitsBoundedForTheNthCallFromOtherThreads) {
    KRRecordingTermCmdIFace rec;
    EXPECT_FALSE(rec.WaitFor(KRTermSlot::OnSystemExit, 1, 20ms));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&rec, t] {
            for (int i = 0; i < 250; ++i)
                rec.OnMemberOnline(static_cast<uint32_t>(t), static_cast<uint32_t>(i));
            // Sent after the thread's 250 calls, so four exits mean that all 4 * 250 = 1000 member
            // calls are already kept.
            rec.OnSystemExit(t);
        });
    }
    EXPECT_TRUE(rec.WaitFor(KRTermSlot::OnSystemExit, 4, 30s));
    for (auto& th : threads) th.join();
    EXPECT_EQ(1000u, rec.Count(KRTermSlot::OnMemberOnline));
    EXPECT_FALSE(rec.WaitFor(KRTermSlot::OnSystemExit, 5, 1ms));
    // Each thread's calls keep its order.
    std::vector<int64_t> next(4, 0);
    // Threads may interleave freely; args[0] names the thread and args[1] must count up from 0
    // within it.
    for (const KRTermCall& c : rec.Calls(KRTermSlot::OnMemberOnline)) {
        EXPECT_EQ(next[c.args[0]], c.args[1]);
        ++next[c.args[0]];
    }
    rec.Clear();
    EXPECT_EQ(0u, rec.Total());
}

TEST(RecordingTermCallback, HookRunsOnTheCallersThreadAfterTheCallIsKept) {
    KRRecordingTermCmdIFace rec;
    std::thread::id seen;
    size_t countInHook = 0;
    // The hook calls back into the recorder, so Count must be usable from inside it and must
    // already include the current call.
    rec.SetHook([&](const KRTermCall& c) {
        seen = c.thread;
        countInHook = rec.Count(c.slot);
    });
    // The join comes before the reads of seen and countInHook, so these plain variables need no
    // lock.
    std::thread([&] { rec.OnVodResult(3); }).join();
    EXPECT_NE(std::this_thread::get_id(), seen);
    EXPECT_EQ(rec.Nth(KRTermSlot::OnVodResult, 1).thread, seen);
    EXPECT_EQ(1u, countInHook);
}
