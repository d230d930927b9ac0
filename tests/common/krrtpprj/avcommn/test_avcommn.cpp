/*
 * Runs CKRAVCommn objects over loopback through refused arguments, traffic both ways across a
 * reconnect, redundancy by media type, a failed video start, a repeated Connect and the recording
 * of sent datagrams. Test blocks come from Numbered, so number, length and content can be checked
 * on arrival. Exchange and ExchangeRound send a batch and then keep-alive blocks while they poll
 * the receiving TestAV; the first compares a total, the second the blocks themselves. Audio uses
 * the even base port and video the port two above it, which is why ports are reserved in groups of
 * four.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "../LogCapture.h"
#include "AVTestObject.h"
#include "EduFile.h"

using namespace rtptest;

namespace {

// Moves 20 ms on every look.
struct StepClock : KRClock {
    // Atomic because the audio and video endpoints share this one clock and may look at it from
    // different threads.
    std::atomic<uint32_t> now{100000};
    uint32_t NowMs() override { return now += 20; }
} g_fakeClock;

// Sends blocks through one medium, then keep-alive blocks until the other
// side has them all (the reordering lets the last one go with a later arrival).
template <typename Send, typename Count>
bool Exchange(Send send, Count count, size_t expect, uint32_t first, int n) {
    // The length grows with the index, so five blocks are 100, 110, 120, 130 and 140 bytes long
    // and a mix-up shows in the size too.
    for (int i = 0; i < n; ++i) {
        const Bytes b = Numbered(first + static_cast<uint32_t>(i), 100 + 10 * static_cast<size_t>(i));
        if (send(static_cast<int>(b.size()), b.data()) != 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    uint8_t keep[4];
    PutLe32(keep, 0x4998E4B5u);
    // Keep-alive blocks are not handed on, so they push the tail out without changing the count.
    // The wait is bounded by 100 pauses of 15 ms, about 1.5 s.
    for (int i = 0; i < 100 && count() < expect; ++i) {
        send(4, keep);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Equality rather than "at least": a surplus block that has already arrived fails the
    // exchange.
    return count() == expect;
}

// Blocks of this round received since `from`: each of first..first+n-1
// exactly once and in order. A receiver that joined from new ports must not
// rebuild blocks of an earlier round from an FEC group that spanned the
// reconnect.
::testing::AssertionResult RoundArrived(const std::vector<Bytes>& got, size_t from, uint32_t first, int n) {
    uint32_t next = first;
    for (size_t i = from; i < got.size(); ++i) {
        const Bytes& b = got[i];
        // A block too short to hold a number gets 0, which cannot match because the rounds start
        // at 300 or above.
        const uint32_t id =
            b.size() >= 4 ? static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24) : 0;
        // The number is compared first, so the length is worked out only for an id that was due
        // and id - first cannot wrap. With first 310, block 312 must be 120 bytes long.
        if (id != next || b != Numbered(id, 100 + 10 * static_cast<size_t>(id - first)))
            return ::testing::AssertionFailure() << "block " << id << " where " << next << " was due";
        ++next;
    }
    // Catches what the loop cannot: a missing tail, or a well-formed block too many. With first
    // 300 and n 3, next must end at 303; an empty list leaves it at 300, a fourth block takes it
    // to 304.
    if (next != first + static_cast<uint32_t>(n))
        return ::testing::AssertionFailure() << "blocks up to " << next << " of " << first + n;
    return ::testing::AssertionSuccess();
}

// As Exchange, for the server's sends to a client that reconnected: waits
// for this round's blocks and checks them.
template <typename Send>
::testing::AssertionResult ExchangeRound(Send send, TestAV& to, std::vector<Bytes> TestAV::*list,
                                         uint32_t first, int n) {
    // Taken before the first send, so blocks left in the list by earlier rounds stay out of the
    // check.
    size_t from;
    {
        std::lock_guard<std::mutex> g(to.m);
        from = (to.*list).size();
    }
    // Holds the receiver's mutex just for the check, never across a send or a sleep, so delivery
    // can go on between polls.
    auto arrived = [&] {
        std::lock_guard<std::mutex> g(to.m);
        return RoundArrived(to.*list, from, first, n);
    };
    for (int i = 0; i < n; ++i) {
        const Bytes b = Numbered(first + static_cast<uint32_t>(i), 100 + 10 * static_cast<size_t>(i));
        if (send(static_cast<int>(b.size()), b.data()) != 1) return ::testing::AssertionFailure() << "send";
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    uint8_t keep[4];
    PutLe32(keep, 0x4998E4B5u);
    // A wrong or repeated block keeps arrived() false for good; the loop then runs out its tries
    // and the final call returns the message that names the block.
    for (int i = 0; i < 100 && !arrived(); ++i) {
        send(4, keep);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return arrived();
}

TEST(AVCommn, RefusesOddPortsAndBadAddresses) {
    TestAV av;
    {
        LogCapture log;
        EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 5001, 0, 1, 60000), 0);
        EXPECT_EQ(log.All(), "") << "an odd port is refused silently";
    }
    // An octet above 255 and a host name are both refused: addresses must be dotted numbers, and
    // names are not resolved.
    EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.256", 5000, 0, 1, 60000), 0);
    EXPECT_EQ(av.Connect("localhost", "127.0.0.1", 5000, 0, 1, 60000), 0);
    LogCapture log;
    // Create refuses the odd port as Connect does, but it logs the reason.
    EXPECT_EQ(av.Create("127.0.0.1", 5001, "127.0.0.1", 1), 0);
    EXPECT_TRUE(log.Has("QOS", "Param Invalid!!. "));
    EXPECT_FALSE(av.IsCreated());
    EXPECT_EQ(av.SendAudioData(3, "abc"), 0);
}

TEST(AVCommn, CarriesAudioAndVideoBothWaysAndReconnects) {
    // The client gets eight ports because its two rounds bind at c and c + 4; the server keeps its
    // four throughout.
    const uint16_t s = FreePorts(4), c = FreePorts(8);
    ASSERT_NE(s, c);
    TestAV server, client;
    ASSERT_EQ(server.Create("127.0.0.1", s, "127.0.0.1", 1), 1);
    EXPECT_EQ(server.SendAudioData(3, "abc"), 0) << "no peer port known yet";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The second round connects from other local ports; the server follows.
        const uint16_t local = static_cast<uint16_t>(c + 4 * round);
        ASSERT_EQ(client.Connect("127.0.0.1", "127.0.0.1", s, 0, 1, local), 1);
        EXPECT_TRUE(client.IsCreated());
        // The server's lists are never cleared, so the second round starts at index 5 and waits
        // for a total of 10.
        const size_t a0 = server.Audio(), v0 = server.Video();
        EXPECT_TRUE(Exchange([&](int n, const void* d) { return client.SendAudioData(n, d); },
                             [&] { return server.Audio(); }, a0 + 5, 100, 5));
        EXPECT_TRUE(Exchange([&](int n, const void* d) { return client.SendVideoData(n, d); },
                             [&] { return server.Video(); }, v0 + 5, 200, 5));
        {
            // The lock is held while the elements are compared, since a delivery on another thread
            // could reallocate the vectors.
            std::lock_guard<std::mutex> g(server.m);
            ASSERT_GE(server.audio.size(), a0 + 5);
            ASSERT_GE(server.video.size(), v0 + 5);
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(server.audio[a0 + static_cast<size_t>(i)], Numbered(100u + i, 100 + 10 * i));
                EXPECT_EQ(server.video[v0 + static_cast<size_t>(i)], Numbered(200u + i, 100 + 10 * i));
            }
        }
        // Each round numbers its blocks apart, so a block of the round before
        // cannot pass for one of this round.
        const uint32_t base = 10u * static_cast<uint32_t>(round);
        // The server sends after the client's traffic has arrived, because it learns the peer's
        // ports from that. Round 1 uses audio blocks 310 to 312 and video blocks 410 to 412.
        EXPECT_TRUE(ExchangeRound([&](int n, const void* d) { return server.SendAudioData(n, d); }, client,
                                  &TestAV::audio, 300 + base, 3));
        EXPECT_TRUE(ExchangeRound([&](int n, const void* d) { return server.SendVideoData(n, d); }, client,
                                  &TestAV::video, 400 + base, 3));
        client.Close();
        EXPECT_FALSE(client.IsCreated());
        EXPECT_EQ(client.SendAudioData(3, "abc"), 0);
        EXPECT_EQ(client.SendVideoData(3, "abc"), 0);
    }
}

// Connect maps types 0, 1 and 2 to 60, 40 and 20 percent for video and the other types tried to
// 30, with audio at 60. Create gives both media 30, even for type 1.
TEST(AVCommn, MediaTypeChoosesTheVideoRedundancy) {
    const uint16_t c = FreePorts(4);
    const struct {
        int type;
        bool create;
        int video;
    } cases[] = {{0, false, 60}, {1, false, 40}, {2, false, 20},
                 {3, false, 30}, {7, false, 30}, {1, true, 30}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        // Declared inside the loop so that its destructor frees the ports before the next case
        // binds the same ones.
        TestAV av;
        ASSERT_EQ(k.create ? av.Create("127.0.0.1", c, "127.0.0.1", k.type)
                           : av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, k.type, c),
                  1);
        int video = 0, audio = 0;
        av.VideoEndpoint().FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &video);
        av.AudioEndpoint().FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &audio);
        EXPECT_EQ(video, k.video);
        EXPECT_EQ(audio, k.create ? 30 : 60);
    }

    // Type 3: only video follows the loss reports.
    TestAV av;
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 3, c), 1);
    // The stepping clock lets an in-order packet leave the reordering at once, so the effect of an
    // injected report can be read straight after the call.
    av.AudioEndpoint().CKRQos::SetClock(&g_fakeClock);
    av.VideoEndpoint().CKRQos::SetClock(&g_fakeClock);
    // A report of 9 percent loss, enough to raise an adaptive endpoint from 30 to 60.
    const Bytes fb = Rtp(1, Feedback(9));
    av.AudioEndpoint().InjectDatagram(fb.data(), fb.size(), Addr("127.0.0.1", 40000));
    av.VideoEndpoint().InjectDatagram(fb.data(), fb.size(), Addr("127.0.0.1", 40002));
    int video = 0, audio = 0;
    av.VideoEndpoint().FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &video);
    av.AudioEndpoint().FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &audio);
    EXPECT_EQ(video, 60);
    EXPECT_EQ(audio, 60);
    // Both endpoints took the report in, so the audio figure is not down to a datagram that got
    // lost.
    EXPECT_EQ(av.AudioEndpoint().FeedbackSeen(), 1);
    EXPECT_EQ(av.VideoEndpoint().FeedbackSeen(), 1);
}

TEST(AVCommn, VideoStartFailureLeavesNothingOpen) {
    const uint16_t c = FreePorts(4);
    TestAV av;
    {
        // Occupies the video port, so audio can start and video cannot; Connect then has to undo
        // the audio start.
        RawPeer blocker(static_cast<uint16_t>(c + 2));
        // RawPeer does not report a failed bind, so the port it ended up with is the proof that it
        // holds the right one.
        ASSERT_EQ(blocker.port, c + 2);
        EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 1, c), 0);
        EXPECT_FALSE(av.IsCreated());
        EXPECT_EQ(av.SendAudioData(3, "abc"), 0);
        EXPECT_FALSE(av.AudioEndpoint().IsStarted());
        RawPeer audioPort(c);
        EXPECT_EQ(audioPort.port, c) << "the audio port was given back";
    }
    // Both raw sockets are closed by now, and the same object connects on the same ports after its
    // failure.
    EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 1, c), 1);
}

TEST(AVCommn, ConnectOnAConnectedObjectIsRefused) {
    const uint16_t c = FreePorts(8);
    TestAV av;
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 1, c), 1);
    LogCapture log;
    // The other local ports are free, so a port clash cannot be the cause. The result is -1,
    // unlike the 0 for bad arguments or a failed start.
    EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 1, static_cast<uint16_t>(c + 4)), -1);
    EXPECT_TRUE(log.Has("QOS", "Connect refused: already connected"));
    // The first connection carries on.
    EXPECT_TRUE(av.IsCreated());
    EXPECT_EQ(av.SendAudioData(3, "abc"), 1);
    EXPECT_EQ(av.SendVideoData(3, "abc"), 1);
    av.Close();
    EXPECT_EQ(av.Connect("127.0.0.1", "127.0.0.1", 40000, 0, 1, static_cast<uint16_t>(c + 4)), 1);
}

TEST(AVCommn, RecordsSentDatagramsBehindALessonFileHead) {
    const uint16_t c = FreePorts(4);
    RawPeer server(0);
    // An even server port whose neighbour is ours too.
    const uint16_t s = FreePorts(4);
    // Bound to the audio and video ports that Connect derives from s, so the datagrams sent have a
    // socket to go to.
    RawPeer audioServer(s), videoServer(static_cast<uint16_t>(s + 2));
    TestAV av;
    ASSERT_EQ(av.Connect("127.0.0.1", "127.0.0.1", s, 0, 1, c), 1);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The recording uses this lock, so it is freed last, after Close.
    KRCriticalSection* lock = NewCriticalSection();
    av.StartRecord(f, lock, 11, 22, 33, 44);
    av.SetAudioRecordSend(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(av.SendAudioData(10 + i, Numbered(static_cast<uint32_t>(i), 10 + i).data()), 1);
    av.StopRecord();
    // Sent after the recording ended: the send still works, but a fourth data block in the file
    // would break the count below.
    EXPECT_EQ(av.SendAudioData(5, "abcde"), 1);
    std::fflush(f);
    // The same stream was written and is now read, which C allows only after a flush or a
    // repositioning.
    std::rewind(f);
    EduFileHead h{};
    ASSERT_EQ(std::fread(&h, sizeof(h), 1, f), 1u);
    EXPECT_EQ(h.ExtID, 11u);
    EXPECT_EQ(h.RoomID, 22u);
    EXPECT_EQ(h.CourseID, 33u);
    EXPECT_EQ(h.RecorderUID, 44u);
    EXPECT_EQ(h.Version, EDU_FILE_VERSION);
    EXPECT_EQ(h.CRC, 0u);
    uint32_t records = 0, blocks = 0;
    OldEduPackHead r{};
    // Each record is a head followed by shLength bytes of datagram; the loop ends when no whole
    // head is left.
    while (std::fread(&r, sizeof(r), 1, f) == 1) {
        ++records;
        EXPECT_EQ(r.wType, OLD_TYPE_AUDIO_SENT);
        Bytes d(static_cast<size_t>(r.shLength));
        ASSERT_EQ(std::fread(d.data(), 1, d.size(), f), d.size());
        // A 20-byte RTP header and a 20-byte block head make 40, and the block kind sits 4 bytes
        // into its head, at offset 24. Other datagrams count as records but not as blocks.
        if (d.size() >= 40 && Le32(&d[24]) == 0x9AC97DFDu) {
            // The data grew by one byte per send, so the three datagrams are 50, 51 and 52 bytes
            // long, in sending order.
            EXPECT_EQ(d.size(), 40u + 10u + blocks);
            ++blocks;
        }
    }
    EXPECT_EQ(blocks, 3u);
    // The count in the file head covers all recorded datagrams, not just those with data blocks.
    EXPECT_EQ(h.PackCnt, records);
    std::fclose(f);
    av.Close();
    FreeCriticalSection(lock);
}

}  // namespace
