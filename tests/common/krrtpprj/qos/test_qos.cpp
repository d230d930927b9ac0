#include <gtest/gtest.h>

#include <vector>

#include "../LogCapture.h"
#include "CKRQos.h"

namespace {

KRFakeClock g_clock{0};
struct Out {
    uint16_t seq;
    uint32_t arrivalMs;
    bool operator==(const Out& o) const { return seq == o.seq && arrivalMs == o.arrivalMs; }
};

class TestQos : public CKRQos {
public:
    std::vector<Out> out;

protected:
    void OnQosOutput(PacketBuffer* p) override {
        out.push_back({p->Info()->seq, static_cast<uint32_t>(p->arrivalSec) * 1000u +
                                           static_cast<uint32_t>(p->arrivalUsec) / 1000u});
    }
};

class QosTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_clock.Set(5000);
        pool = PacketBufMan_CreateNew(256, 300);
        qos.SetClock(&g_clock);
        ASSERT_EQ(qos.MDStartQos(10, 200, 400), QOS_OK);
    }
    void TearDown() override {
        qos.MDCloseQos();
        EXPECT_EQ(FreeCount(), 300);  // every packet went back to the pool
        PacketBufMan_Destroy(pool);
    }
    int FreeCount() {
        int32_t st[2];
        pool->stat(pool, st);
        return st[0];
    }
    // Puts packet `seq` at time `ms`, as the endpoint does: put, release when
    // refused, then process.
    int Arrive(uint16_t seq, uint32_t ms, bool process = true) {
        g_clock.Set(ms);
        PacketBuffer* b = pool->get(pool);
        b->Info()->seq = seq;
        b->dataLen = 100;
        const int code = qos.MDPutPacketToQos(b);
        if (code != QOS_OK) b->release(b);
        if (process) qos.MDQosProcess(0);
        return code;
    }
    // The same for a packet of RTP source `ssrc`.
    int ArriveFrom(uint32_t ssrc, uint16_t seq, uint32_t ms) {
        g_clock.Set(ms);
        PacketRef ref(pool->get(pool));
        ref->Info()->seq = seq;
        ref->dataLen = 100;
        const int code = qos.MDPutPacketToQos(ref, ssrc);
        qos.MDQosProcess(0);
        return code;
    }
    void ProcessAt(uint32_t ms) {
        g_clock.Set(ms);
        qos.MDQosProcess(0);
    }
    std::vector<uint16_t> Seqs() const {
        std::vector<uint16_t> s;
        for (const Out& o : qos.out) s.push_back(o.seq);
        return s;
    }

    PacketBufMan* pool = nullptr;
    TestQos qos;
};

}  // namespace

TEST_F(QosTest, SteadyStreamLeavesOnTheNextArrival) {
    Arrive(100, 5000);
    EXPECT_TRUE(qos.out.empty());  // younger than 10 ms
    Arrive(101, 5020);
    EXPECT_EQ(qos.out, (std::vector<Out>{{100, 5000}, {101, 5000}}));
    Arrive(102, 5040);
    // 102's time is that of the processing before its arrival.
    EXPECT_EQ(qos.out.back(), (Out{102, 5020}));
}

TEST_F(QosTest, LatePacketTakesItsPlace) {
    Arrive(100, 5000);
    Arrive(102, 5001);
    EXPECT_TRUE(qos.out.empty());
    Arrive(101, 5031);
    EXPECT_EQ(qos.out, (std::vector<Out>{{100, 5000}, {101, 5001}, {102, 5000}}));
}

TEST_F(QosTest, MissingPacketIsSkippedAfterTheLostDelay) {
    Arrive(100, 5000);
    Arrive(102, 5001);
    ProcessAt(5011);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100}));
    ProcessAt(5399);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100}));
    ProcessAt(5400);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100, 102}));
    // 101 now comes too late.
    EXPECT_EQ(Arrive(101, 5410), QOS_TOO_LATE);
}

TEST_F(QosTest, LateBehindAGapGoesInFront) {
    Arrive(100, 5000);
    Arrive(103, 5020);  // 100 leaves; 103 waits behind the gap
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100}));
    EXPECT_EQ(Arrive(101, 5030), QOS_OK);
    Arrive(102, 5045);
    Arrive(104, 5060);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100, 101, 102, 103, 104}));
}

TEST_F(QosTest, DuplicatesAndTooLatePackets) {
    LogCapture log;
    Arrive(100, 5000);
    Arrive(101, 5020);  // 100 and 101 leave
    struct Case {
        uint16_t seq;
        int code;
        const char* line;
    } cases[] = {
        {101, QOS_TOO_LATE, "Qos: ErrorD: lastSeq = 101, startSeq = 102, endSeq = 102, newSeq = 101"},
        {97, QOS_TOO_LATE, "newSeq = 97"},
        {105, QOS_OK, nullptr},
        {105, QOS_DUPLICATE, "Qos: ErrorC:"},
        {103, QOS_OK, nullptr},
        {103, QOS_DUPLICATE, "Qos: ErrorB:"},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_EQ(Arrive(c.seq, 5021, false), c.code) << c.seq;
        if (c.line) {
            EXPECT_TRUE(log.Has("QOS", c.line, "DEBUG")) << log.All();
        }
    }
    EXPECT_EQ(qos.HeldCount(), 2);
}

TEST_F(QosTest, JumpDropsTheHeldPacketsAndStartsAgain) {
    LogCapture log;
    Arrive(200, 5000);
    Arrive(202, 5001);
    Arrive(203, 5002);
    ASSERT_EQ(Arrive(30203, 5003), QOS_OK);
    EXPECT_TRUE(log.Has("QOS", "Qos: ErrorE:"));
    EXPECT_EQ(FreeCount(), 299);  // only the new packet is held
    Arrive(30204, 5020);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{30203, 30204}));
}

TEST_F(QosTest, SequenceNumbersWrap) {
    const uint16_t seqs[] = {65533, 65534, 65535, 0, 1, 2};
    uint32_t t = 5000;
    for (uint16_t s : seqs) EXPECT_EQ(Arrive(s, t += 20), QOS_OK);
    ProcessAt(t + 20);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>(std::begin(seqs), std::end(seqs))));
}

TEST_F(QosTest, FlushResetAndClose) {
    Arrive(10, 5000);
    Arrive(12, 5001);
    g_clock.Set(5002);
    qos.MDQosProcess(1);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{10, 12}));
    Arrive(13, 5003);
    Arrive(15, 5004);
    EXPECT_EQ(qos.MDResetQos(1), QOS_OK);
    EXPECT_EQ(qos.HeldCount(), 0);
    EXPECT_EQ(FreeCount(), 300);
    Arrive(500, 5005);  // a reset ring starts at any number
    EXPECT_EQ(qos.HeldCount(), 1);
    EXPECT_EQ(Seqs(), (std::vector<uint16_t>{10, 12}));
}

TEST(Qos, RangeCodes) {
    LogCapture log;
    struct Q : CKRQos {
        void OnQosOutput(PacketBuffer*) override {}
    } q;
    EXPECT_EQ(q.MDStartQos(10, 200, 400), QOS_OK);
    EXPECT_EQ(q.MDStartQos(10, 1001, 400), QOS_OUT_OF_RANGE);
    EXPECT_TRUE(log.Has("qos", "QOS: uDelay is oversize!", "ERROR"));
    EXPECT_EQ(q.MDStartQos(10, 200, 200001), QOS_OUT_OF_RANGE);
    EXPECT_TRUE(log.Has("qos", "QOS: uLostDelay is oversize!"));
    EXPECT_EQ(q.MDSetLostDelay(200001), QOS_OUT_OF_RANGE);
    EXPECT_TRUE(log.Has("qos", "QOS: uLostDelay is oversize1!"));
    EXPECT_EQ(q.MDSetLostDelay(200000), QOS_OK);
    EXPECT_EQ(q.MDSetDelay(1001), QOS_OUT_OF_RANGE);
    EXPECT_TRUE(log.Has("qos", "QOS: uDelay is oversize2!"));
    EXPECT_EQ(q.MDSetDelayRange(10, 1001), QOS_OUT_OF_RANGE);
    EXPECT_TRUE(log.Has("qos", "QOS: Delay is not in range!"));
    EXPECT_EQ(q.MDPutPacketToQos(nullptr), QOS_OK);
}

TEST(Qos, LostPacketLinesGoToTheLogger) {
    LogCapture log;
    struct Q : CKRQos {
        int outputs = 0;
        void OnQosOutput(PacketBuffer*) override { ++outputs; }
    } q;
    QosSlot empty{};
    empty.seq = 42;
    q.MDQosPacketOut(&empty);
    EXPECT_TRUE(log.Has("qos", "lost a packet 1, seq = 42", "DEBUG"));
    PacketBufMan* pool = PacketBufMan_CreateNew(64, 1);
    PacketBuffer* b = pool->get(pool);
    QosSlot zero{PacketRef(b), 1, 43, {0, 0}};
    q.MDQosPacketOut(&zero);
    EXPECT_TRUE(log.Has("qos", "lost a packet 2, seq = 43", "DEBUG"));
    EXPECT_EQ(q.outputs, 0);
    EXPECT_EQ(b->refCount, 0);  // released
    q.MDQosPacketOut(nullptr);
    EXPECT_TRUE(log.Has("qos", "FATAL ERROR:Invalid pData=NULL at MDQosPacketOut!"));
    PacketBufMan_Destroy(pool);
}

// 20 packets a millisecond, one of them missing: the ring fills long before
// the gap's 400 ms are up and must give the gap up early, not drop what it
// holds.
TEST_F(QosTest, SteadyHighRateWithOneMissingPacketLosesNothing) {
    LogCapture log;
    std::vector<uint16_t> sent;
    for (uint16_t i = 0; i < 2000; ++i) {
        const uint16_t seq = static_cast<uint16_t>(65000 + i);  // wraps on the way
        if (i == 100) continue;
        sent.push_back(seq);
        ASSERT_EQ(Arrive(seq, 5000 + i / 20), QOS_OK) << seq;
    }
    ProcessAt(6000);
    EXPECT_EQ(Seqs(), sent);
    const QosStats st = qos.GetQosStats();
    EXPECT_EQ(st.resets, 0u);
    EXPECT_GT(st.earlyGiveUps, 0u);
    EXPECT_FALSE(log.Has("QOS", "Qos: ErrorE:"));
    EXPECT_TRUE(log.Has("QOS", "Qos: overrun: gave up early from lastSeq = 65099"));
    EXPECT_LE(log.Count("QOS", "Qos: overrun:"), 2) << "one line a second";
}

// Only a packet far outside the ring's window resets it; one just beyond the
// free places releases the held packets early instead.
TEST_F(QosTest, OnlyAFarJumpResetsTheRing) {
    const struct {
        const char* what;
        uint16_t first, next;
        bool reset;
    } cases[] = {
        {"just beyond the ring", 1000, 1000 + 10 + 300, false},
        {"far ahead", 1000, 31000, true},
        {"restarted sender", 40000, 0, true},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        qos.out.clear();
        qos.MDResetQos(0);
        const uint64_t resets = qos.GetQosStats().resets;
        // A gap at first + 1 keeps the rest waiting.
        Arrive(c.first, 5000, false);
        for (uint16_t i = 2; i < 10; ++i) Arrive(static_cast<uint16_t>(c.first + i), 5000, false);
        ASSERT_EQ(Arrive(c.next, 5001, false), QOS_OK);
        EXPECT_EQ(qos.GetQosStats().resets - resets, c.reset ? 1u : 0u);
        EXPECT_EQ(log.Has("QOS", "Qos: ErrorE:"), c.reset);
        if (c.reset) {
            EXPECT_TRUE(qos.out.empty()) << "a jump drops what was held";
            EXPECT_EQ(qos.HeldCount(), 1);
        } else {
            EXPECT_EQ(qos.out.size(), 9u) << "held packets released in order";
            for (size_t i = 1; i < qos.out.size(); ++i) EXPECT_LT(qos.out[i - 1].seq, qos.out[i].seq);
        }
    }
    qos.MDResetQos(0);
}

// With the ring full behind a gap, a packet a little behind the last
// released one is too late; it is no jump that would drop the held ones.
TEST_F(QosTest, LatePacketBehindAFullRingIsTooLateNotAJump) {
    LogCapture log;
    Arrive(100, 5000);
    ProcessAt(5020);  // 100 leaves
    for (uint16_t s = 102; s < 102 + QOS_RING_SIZE - 1; ++s) ASSERT_EQ(Arrive(s, 5021), QOS_OK);
    EXPECT_EQ(Arrive(90, 5022), QOS_TOO_LATE);
    EXPECT_EQ(Arrive(100 - QOS_RING_SIZE + 1, 5022), QOS_TOO_LATE);
    EXPECT_EQ(qos.GetQosStats().resets, 0u);
    EXPECT_FALSE(log.Has("QOS", "Qos: ErrorE:"));
    EXPECT_EQ(qos.HeldCount(), QOS_RING_SIZE - 1);
    EXPECT_EQ(Arrive(100 - QOS_RING_SIZE, 5022), QOS_OK) << "further back: a jump";
    EXPECT_EQ(qos.GetQosStats().resets, 1u);
}

// A late packet further behind the oldest held one than the ring's free
// places would land among the held packets: it is refused instead.
TEST_F(QosTest, LatePacketBeyondTheFreePlacesIsRefused) {
    Arrive(100, 5000);
    ProcessAt(5020);  // 100 leaves
    std::vector<uint16_t> held;
    for (uint16_t s = 120; s <= 360; ++s) {
        if (s == 355) continue;  // a gap inside the window
        held.push_back(s);
        ASSERT_EQ(Arrive(s, 5021), QOS_OK);
    }
    // 241 places from 120 to 360 leave 9 free; 105 is 15 behind 120.
    EXPECT_EQ(Arrive(105, 5022), QOS_TOO_LATE);
    EXPECT_EQ(Arrive(115, 5022), QOS_OK) << "within the free places it still fits";
    g_clock.Set(5023);
    qos.MDQosProcess(1);
    held.insert(held.begin(), 115);
    held.insert(held.begin(), 100);
    EXPECT_EQ(Seqs(), held);
}

// A sender that restarts with numbers below the old ones: its packets are
// refused as late only while the old stream could still be flowing (the
// lost delay, 400 ms, since the ring last took one); then the first of them
// starts a new sequence, and what the ring held goes on before it.
TEST_F(QosTest, RestartedSenderBehindTheOldStreamStartsANewSequence) {
    const struct {
        const char* what;
        uint32_t pauseMs;  // from the old stream's last packet to the new one's first
        int refused;       // new packets refused before the new sequence starts
    } cases[] = {
        {"back after 2 s", 2000, 0},
        {"back at once", 20, 20},  // 20 ms apart: 400 ms of them
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.Clear();
        qos.out.clear();
        qos.MDResetQos(0);
        const QosStats before = qos.GetQosStats();
        std::vector<uint16_t> want;
        uint32_t t = 5000;
        // The old stream: 100..199 with 150 missing, so 151.. are still held.
        for (uint16_t s = 100; s < 200; ++s, t += 20) {
            if (s == 150) continue;
            want.push_back(s);
            ASSERT_EQ(Arrive(s, t), QOS_OK);
        }
        t += c.pauseMs - 20;
        int refused = 0;
        uint16_t s = 0;
        for (; Arrive(s, t) == QOS_TOO_LATE; ++s, t += 20) ++refused;
        EXPECT_EQ(refused, c.refused);
        for (uint16_t n = s + 1; n < s + 5; ++n) ASSERT_EQ(Arrive(n, t += 20), QOS_OK);
        ProcessAt(t + 20);
        for (uint16_t n = s; n < s + 5; ++n) want.push_back(n);
        EXPECT_EQ(Seqs(), want) << "the old stream whole, then the new one";
        const QosStats after = qos.GetQosStats();
        EXPECT_EQ(after.newSequences - before.newSequences, 1u);
        EXPECT_EQ(after.resets, before.resets);
        EXPECT_TRUE(log.Has("QOS", "Qos: new sequence at newSeq = " + std::to_string(s)));
    }
    qos.MDResetQos(0);
}

// A packet of another source starts a new sequence wherever its number
// lies; the old source's held packets go on first.
TEST_F(QosTest, NewSourceStartsANewSequence) {
    const struct {
        const char* what;
        uint16_t first;  // the new source's first number
    } cases[] = {{"behind", 90}, {"ahead", 130}, {"among the held", 104}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qos.out.clear();
        qos.MDResetQos(0);
        const uint64_t before = qos.GetQosStats().newSequences;
        ASSERT_EQ(ArriveFrom(0xA, 100, 5000), QOS_OK);
        ASSERT_EQ(ArriveFrom(0xA, 101, 5020), QOS_OK);  // 100 leaves
        ASSERT_EQ(ArriveFrom(0xA, 103, 5021), QOS_OK);  // held behind the gap at 102
        ASSERT_EQ(ArriveFrom(0xA, 105, 5022), QOS_OK);
        ASSERT_EQ(ArriveFrom(0xB, c.first, 5023), QOS_OK);
        ASSERT_EQ(ArriveFrom(0xB, static_cast<uint16_t>(c.first + 1), 5043), QOS_OK);
        ProcessAt(5063);
        EXPECT_EQ(Seqs(), (std::vector<uint16_t>{100, 101, 103, 105, c.first, static_cast<uint16_t>(c.first + 1)}));
        EXPECT_EQ(qos.GetQosStats().newSequences - before, 1u);
        // The same source again is just the stream.
        EXPECT_EQ(ArriveFrom(0xB, c.first, 5064), QOS_TOO_LATE);
    }
    qos.MDResetQos(0);
}
