// The audio manager: member caches with their drop rules and bound, the
// clock client, and mixing with coding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ClockSource.h"
#include "KRAudioManager.h"
#include "KRCommon.h"

namespace {

// Due time relative to now.
void DueIn(int ms, time_t* sec, int* msOut) {
    time_t s;
    int m;
    GetLocalTimeSecMs(&s, &m);
    // Going through total milliseconds carries between the fields, also for negative offsets: 5 s
    // 100 ms with -900 becomes 4200, that is 4 s 200 ms.
    long long t = static_cast<long long>(s) * 1000 + m + ms;
    *sec = static_cast<time_t>(t / 1000);
    *msOut = static_cast<int>(t % 1000);
}

// Fills a whole piece with one sample value, so that FirstSample can later tell which block came
// out of a cache or what a mix gave.
std::vector<unsigned char> Piece(int16_t value) {
    std::vector<int16_t> s(KR_AUDIO_PIECE / 2, value);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return std::vector<unsigned char>(p, p + KR_AUDIO_PIECE);
}

int16_t FirstSample(const unsigned char* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

}  // namespace

TEST(AudioCacheMember, DropsOnlyLateHeadBlocksOnceMoreThan22Wait) {
    CKRAudioCacheMember m(3, 1);
    // The key puts the first number above the low byte: 3 * 256 + 1 = 769.
    EXPECT_EQ(3u * 256 + 1, m.Key());
    time_t s;
    int ms;
    for (int i = 0; i < 23; ++i) {
        // Blocks 0 and 1 are 900 ms overdue, the other 21 are due in 200 ms. Nothing is dropped
        // yet, since the last of these insertions finds only 22 waiting.
        DueIn(i < 2 ? -900 : 200, &s, &ms);
        ASSERT_EQ(1, m.InsertAudioBlock(s, ms, 4, Piece(static_cast<int16_t>(i)).data()));
    }
    EXPECT_EQ(23, m.Count());
    // This insertion finds 23 waiting, more than 22, so the late head blocks go first: 23 - 2 + 1
    // = 22.
    DueIn(200, &s, &ms);
    ASSERT_EQ(1, m.InsertAudioBlock(s, ms, 4, Piece(99).data()));
    EXPECT_EQ(22, m.Count());  // the two late ones went, the new one came

    std::vector<unsigned char> out(KR_AUDIO_MIX_MAX);
    int len = 0;
    time_t now;
    int nowMs;
    GetLocalTimeSecMs(&now, &nowMs);
    // Block 2 is due up to 200 ms after now and is still handed out, so a block counts as due
    // slightly ahead of its time.
    ASSERT_TRUE(m.TakeDueBlock(now, nowMs, &len, out.data(), KR_AUDIO_MIX_MAX));
    EXPECT_EQ(4, len);
    EXPECT_EQ(2, FirstSample(out.data()));

    // With 22 or fewer waiting, late blocks stay until they are taken.
    CKRAudioCacheMember few(4, 0);
    // One block 900 ms late and two 100 ms late: the take discards the first, returns the second
    // and leaves the third, so the lateness limit lies between these two values.
    DueIn(-900, &s, &ms);
    few.InsertAudioBlock(s, ms, 4, Piece(1).data());
    DueIn(-100, &s, &ms);
    few.InsertAudioBlock(s, ms, 4, Piece(2).data());
    few.InsertAudioBlock(s, ms, 4, Piece(3).data());
    EXPECT_EQ(3, few.Count());
    ASSERT_TRUE(few.TakeDueBlock(now, nowMs, &len, out.data(), KR_AUDIO_MIX_MAX));
    EXPECT_EQ(2, FirstSample(out.data()));  // the late head was dropped unused
    EXPECT_EQ(1, few.Count());
    // A length of zero and one above KR_AUDIO_MIX_MAX are both refused with 0.
    EXPECT_EQ(0, few.InsertAudioBlock(s, ms, 0, Piece(2).data()));
    EXPECT_EQ(0, few.InsertAudioBlock(s, ms, KR_AUDIO_MIX_MAX + 1, Piece(2).data()));
}

TEST(AudioCacheMember, IsBoundedWhenBlocksComeFasterThanTheyAreMixed) {
    CKRAudioCacheMember m(1, 0);
    time_t s;
    int ms;
    // With one due time 5 s ahead, lateness cannot remove anything, so the block limit alone keeps
    // the count down.
    DueIn(5000, &s, &ms);  // never late
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(1, m.InsertAudioBlock(s, ms, 2, Piece(static_cast<int16_t>(i)).data()));
    EXPECT_EQ(static_cast<int>(CKRAudioCacheMember::kMaxBlocks), m.Count());
    std::vector<unsigned char> out(16);
    int len = 0;
    // Passing the due time as the current time makes the head block due without waiting 5 s.
    ASSERT_TRUE(m.TakeDueBlock(s, ms, &len, out.data(), 16));
    // Each block carries its index, so after 200 insertions the head is the first index that was
    // not pushed out.
    EXPECT_EQ(200 - CKRAudioCacheMember::kMaxBlocks, FirstSample(out.data()));  // the newest stayed
}

TEST(AudioManager, WithoutClockSourceItRefusesToMix) {
    CKRAudioManager mgr(1);  // nothing listens on port 1
    // Start succeeds even though no clock could be reached; HasClock is what tells the two cases
    // apart.
    ASSERT_EQ(1, mgr.Start());
    EXPECT_FALSE(mgr.HasClock());

    auto big = std::vector<unsigned char>(KR_AUDIO_MIX_MAX + 1);
    time_t s;
    int ms;
    DueIn(0, &s, &ms);
    EXPECT_EQ(-138, mgr.InsertAudioBlock(1, 2, s, ms, KR_AUDIO_MIX_MAX + 1, big.data()));
    // A length that is no multiple of KR_AUDIO_PIECE is accepted as long as it is within the
    // maximum.
    EXPECT_EQ(1, mgr.InsertAudioBlock(1, 2, s, ms, KR_AUDIO_PIECE * 2 + 100, big.data()));
    EXPECT_EQ(1, mgr.MemberCount());

    auto recs = std::make_unique<KRAudioMixRecord[]>(4);
    std::vector<unsigned char> out(65536);
    int outLen = 0, n = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-134, mgr.MixAndEncode(out.data(), &outLen, &n, recs.get(), 4));
    // The call waits at least 400 ms for a tick before it gives up with -134, so a caller that
    // retries in a loop does not spin.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

    mgr.DeleteMemberAudio(1);
    EXPECT_EQ(0, mgr.MemberCount());
    mgr.DeleteMemberAudio(1);  // logged, nothing else

    unsigned char asc[64];
    EXPECT_EQ(2, mgr.GetAudioSpecificConfig(asc, sizeof(asc)));
}

TEST(AudioManager, MixesDueBlocksOnClockTicksAndCodesThem) {
    // The source listens from its constructor on, so Start can connect on this same thread before
    // Accept runs: the kernel completes the connection in the listen queue.
    ClockSource clock;
    CKRAudioManager mgr(clock.Port());
    ASSERT_EQ(1, mgr.Start());
    ASSERT_TRUE(mgr.HasClock());
    ASSERT_TRUE(clock.Accept());

    time_t s;
    int ms;
    DueIn(100, &s, &ms);
    ASSERT_EQ(1, mgr.InsertAudioBlock(7, 2, s, ms, KR_AUDIO_PIECE, Piece(16000).data()));
    ASSERT_EQ(1, mgr.InsertAudioBlock(9, 2, s, ms, KR_AUDIO_PIECE, Piece(-16000).data()));
    ASSERT_EQ(1, mgr.InsertAudioBlock(11, 2, s, ms, KR_AUDIO_PIECE, Piece(16000).data()));

    auto recs = std::make_unique<KRAudioMixRecord[]>(8);
    std::vector<unsigned char> out(65536);
    int outLen = 0, n = 0;
    // The tick can be sent ahead of the call that waits for it, so no second thread is needed
    // here.
    ASSERT_TRUE(clock.Send(CKRAudioTriggers::kMagic, 0));
    ASSERT_EQ(1, mgr.MixAndEncode(out.data(), &outLen, &n, recs.get(), 8));
    ASSERT_EQ(3, n);
    EXPECT_EQ(7u, recs[0].nIndex);
    EXPECT_EQ(static_cast<uint32_t>(KR_AUDIO_PIECE), recs[1].nLen);
    // Four entries: the coded mix of one 16 KiB piece.
    int entries = 0;
    // The output is a run of entries, each a two-byte little-endian length followed by that many
    // bytes. The walk adds 2 plus the length until it reaches outLen.
    for (int off = 0; off < outLen; ++entries)
        off += 2 + (out[static_cast<size_t>(off)] | (out[static_cast<size_t>(off) + 1] << 8));
    EXPECT_EQ(4, entries);

    // Each member hears the others: member 9 hears 7 and 11, 7 hears 9 and 11.
    std::vector<unsigned char> mix(KR_AUDIO_MIX_MAX);
    int len = 0;
    // The mix is built from the records that MixAndEncode filled, so n and recs must come from the
    // same round.
    ASSERT_EQ(1, mgr.MixForMember(9, n, recs.get(), &len, mix.data()));
    EXPECT_EQ(KR_AUDIO_PIECE, len);
    // Members 7 and 11 both hold 16000, so the same-sign rule gives 32000 - 7812 = 24188. For
    // member 7 below, -16000 and 16000 cancel to 0.
    EXPECT_EQ(16000 + 16000 - 16000 * 16000 / 32767, FirstSample(mix.data()));
    ASSERT_EQ(1, mgr.MixForMember(7, n, recs.get(), &len, mix.data()));
    EXPECT_EQ(0, FirstSample(mix.data()));

    // Nothing cached: -136.
    ASSERT_TRUE(clock.Send(CKRAudioTriggers::kMagic, 0));
    // The first round took the three blocks out of their caches, so a valid tick now finds nothing
    // to mix.
    EXPECT_EQ(-136, mgr.MixAndEncode(out.data(), &outLen, &n, recs.get(), 8));
    mgr.Stop();
    EXPECT_EQ(0, mgr.MemberCount());
}

TEST(AudioTriggers, TicksOnlyForValidPacketsNearTheLocalTime) {
    ClockSource clock;
    CKRAudioTriggers trig(clock.Port());
    ASSERT_EQ(1, trig.Open());
    ASSERT_TRUE(clock.Accept());
    // No packet has been sent yet, so the wait runs out and reports no tick.
    EXPECT_EQ(0, trig.WaitTick(50));
    // An offset of 900 ms is accepted in both directions and 3000 ms in neither. A wrong first
    // word is refused even when the time is exact.
    struct Row {
        uint32_t magic;
        int offsetMs;
        int ticks;
    } rows[] = {{CKRAudioTriggers::kMagic, 0, 1},     {CKRAudioTriggers::kMagic, 900, 1},
                {CKRAudioTriggers::kMagic, -900, 1},  {CKRAudioTriggers::kMagic, 3000, 0},
                {CKRAudioTriggers::kMagic, -3000, 0}, {0x12345678, 0, 0}};
    for (const auto& r : rows) {
        ASSERT_TRUE(clock.Send(r.magic, r.offsetMs));
        EXPECT_EQ(r.ticks, trig.WaitTick(300)) << std::hex << r.magic << std::dec << " " << r.offsetMs;
    }
    // The source going away ends the client's receive loop; closing stays clean.
    clock.Disconnect();
    // Close has to come back although the peer is gone; the 2 s bound catches a close that hangs
    // on the receiving side.
    auto t0 = std::chrono::steady_clock::now();
    trig.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(trig.IsOpen());
}
