/*
 * Exercises a forward error correction encoder and decoder by passing datagrams between them as
 * byte vectors. The encoder records what it sends; a test then drops, repeats, shortens or alters
 * entries and feeds the rest to the decoder, which collects the delivered payloads. With the
 * starting settings a group fills 13 wire positions, ten sources and then three parities, so for
 * an encoder counting from zero the wire index equals the sequence number. Payloads are computed
 * from the packet number, so expected bytes can be rebuilt on demand. Both ends are started before
 * use, and the decoder is stopped before its pool is destroyed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "../LogCapture.h"
#include "CKRFecDecProcess.h"
#include "CKRFecEncProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Writes the 20-byte RTP header with the group extension, as an endpoint does.
void WriteHeader(uint8_t* h, const PacketInfo& in) {
    // 0x90 is RTP version 2 with the extension bit (0x10) set; Feed tests that bit before it reads
    // the group fields.
    h[0] = 0x90;
    h[1] = static_cast<uint8_t>((in.marker << 7) | in.payloadType);
    h[2] = static_cast<uint8_t>(in.seq >> 8);
    h[3] = static_cast<uint8_t>(in.seq);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(in.timestamp >> (24 - 8 * i));
    h[8] = 0, h[9] = 0, h[10] = 0x12, h[11] = 0x34;
    // Bytes 14 and 15 give the extension length in 32-bit words: one word, the group id, count,
    // index and a zero byte that follow. That makes the header 12 + 4 + 4 = 20 bytes.
    h[12] = 0, h[13] = 18, h[14] = 0, h[15] = 1;
    h[16] = in.groupId, h[17] = in.groupCount, h[18] = in.groupIndex, h[19] = 0;
}

// Encoder whose "wire" is a list of datagrams.
class WireEncoder : public CKRFecEncProcess {
public:
    std::vector<Bytes> wire;
    // Called with the copy of each source packet before the end mark is added.
    std::function<void(PacketBuffer* copy, const PacketInfo& in)> tamper;
    int32_t seq = 0;

    // Records the datagram, then fills the copy with header and payload together, so the unit that
    // parity protects includes the RTP header and a rebuilt packet gets its sequence number and
    // group fields back. The wire entry is stored before tamper runs, so tampering changes what
    // parity covers and not what was sent.
    int SendPacket(PacketBuffer* p, PacketBuffer* copy) override {
        Bytes d(20 + p->dataLen);
        WriteHeader(d.data(), *p->Info());
        std::memcpy(d.data() + 20, p->Data(), p->dataLen);
        wire.push_back(d);
        if (copy) {
            std::memcpy(copy->Data(), d.data(), d.size());
            copy->dataLen = static_cast<uint32_t>(d.size());
            copy->rtpHeaderLen = 20;
            if (tamper) tamper(copy, *p->Info());
        }
        return 0;
    }
    int Send(const Bytes& payload) {
        PacketBuffer* b = NewSendPacketBuffer();
        std::memcpy(b->Data(), payload.data(), payload.size());
        b->dataLen = static_cast<uint32_t>(payload.size());
        PacketInfo* in = b->Info();
        *in = PacketInfo{};
        in->mark = 0xAA;
        in->payloadType = 97;
        // The counter moves past this packet before encoding, because the encoder takes the parity
        // numbers from the same counter. The tenth source uses 9 and leaves 10; the parities then
        // take 10, 11 and 12, and the next source gets 13.
        in->seq = static_cast<uint16_t>(seq++);
        in->timestamp = 1000u + in->seq;
        in->payloadLen = static_cast<uint16_t>(payload.size());
        const int r = FecEncode_encode(b, &seq);
        FreePacketBuffer(b);
        return r;
    }
};

// Holds its own copy of the payload, so a result can be compared after the packet buffer has gone
// back to the pool.
struct Delivered {
    uint16_t seq;
    Bytes payload;
};

// Decoder fed with datagrams in order, as the reordering stage hands them on.
class WireDecoder : public CKRFecDecProcess {
public:
    PacketBufMan* pool = PacketBufMan_CreateNew(2048, 120);
    std::vector<Delivered> out;
    bool failGet = false;

    // Stopping first returns the held packets to the pool while it still exists; destroying the
    // pool first would leave the decoder holding buffers of a dead pool.
    ~WireDecoder() override {
        FecDecode_Stop();
        PacketBufMan_Destroy(pool);
    }
    // Turns a datagram into the form the decoder takes: payload at Data(), header directly in
    // front of it, parsed fields in the info block. The datagram must hold a complete header, as
    // its bytes are read without a length check.
    void Feed(const Bytes& d) {
        PacketBuffer* b = getFreePacketBuffer(pool);
        ASSERT_NE(b, nullptr);
        // Fixed header, 4 bytes per contributing source, then the extension's own 4 bytes plus its
        // words. For WriteHeader's output this is 12 + 0 + 4 + 4 * 1 = 20.
        const uint32_t hl = 12u + 4u * (d[0] & 0x0F) + ((d[0] & 0x10) ? 4u + 4u * Be16(&d[14]) : 0u);
        std::memcpy(b->Data() - hl, d.data(), d.size());
        b->dataLen = static_cast<uint32_t>(d.size()) - hl;
        b->rtpHeaderLen = hl;
        PacketInfo in{};
        in.mark = 0xAA;
        in.payloadType = d[1] & 0x7F;
        in.seq = Be16(&d[2]);
        in.one = 1;
        if (d[0] & 0x10) {
            in.groupId = d[16];
            in.groupCount = d[17];
            in.groupIndex = d[18];
        }
        std::memcpy(b->head, &in, sizeof(in));
        FecDecode_decode(b);
        // Gives up this function's own reference. A packet the decoder still needs stays out of
        // the pool through the decoder's reference, which is what the FreeBuffers checks count.
        b->release(b);
    }
    int FreeBuffers() {
        int32_t s[2];
        PacketBufMan_GetStatistics(pool, s);
        return s[0];
    }

protected:
    // Parity packets (type 27) are skipped, so out lists source packets, received or rebuilt, in
    // the order the decoder released them.
    void FecDecOutput(PacketBuffer* p) override {
        if (p->Info()->payloadType == 27) return;
        out.push_back({p->Info()->seq, Bytes(p->Data(), p->Data() + p->dataLen)});
    }
    // An empty reference stands for an exhausted pool, while Feed can still take buffers from the
    // real one.
    PacketRef FecDecGetBuffer() override { return failGet ? PacketRef() : GetPacket(pool); }
};

Bytes Payload(int n, int len) {
    Bytes b(static_cast<size_t>(len));
    // The i >> 8 term keeps the pattern from repeating every 256 bytes, since i * 7 alone does; a
    // block shifted by 256 would otherwise compare equal.
    for (int i = 0; i < len; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(n * 31 + i * 7 + (i >> 8));
    return b;
}

// Payload lengths vary so that units are padded to the group's longest one.
int LenOf(int n) {
    // Gives 40 to 939 bytes. In the first group the lengths rise from 40 (n = 0) to 913 (n = 9),
    // so the last source is the longest.
    return 40 + (n * 97) % 900;
}

// One started encoder and decoder pair per test. Tests that need a fresh state for each case build
// their own pair and must start it themselves.
class FecTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(enc.FecEncode_Start(), 0);
        ASSERT_EQ(dec.FecDecode_Start(), 0);
    }
    // Sends `groups` groups of 10 and returns the datagrams.
    void SendGroups(int groups) {
        // Packet numbers restart at 0 on each call while the encoder's sequence numbers run on, so
        // ExpectDelivered fits a single call per test.
        for (int n = 0; n < groups * 10; ++n) ASSERT_EQ(enc.Send(Payload(n, LenOf(n))), 0);
    }
    // Checks that what came out is the sent payloads, in order, for the given packet numbers.
    void ExpectDelivered(const std::vector<int>& numbers) {
        ASSERT_EQ(dec.out.size(), numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) {
            const int n = numbers[i];
            // Source n of group g has sequence number n + 3 * g (3 parity per group).
            EXPECT_EQ(dec.out[i].seq, n + 3 * (n / 10)) << "at " << i;
            EXPECT_EQ(dec.out[i].payload, Payload(n, LenOf(n))) << "packet " << n;
        }
    }
    WireEncoder enc;
    WireDecoder dec;
};

TEST_F(FecTest, EncoderSendsParityAfterEachGroupWithHeadAndExtension) {
    SendGroups(2);
    ASSERT_EQ(enc.wire.size(), 26u);
    uint32_t longest = 0;
    // A unit is the 20-byte header, the payload and the 8-byte end mark. The longest here is 20 +
    // 913 + 8 = 941.
    for (int i = 0; i < 10; ++i) longest = std::max<uint32_t>(longest, 20u + LenOf(i) + 8u);
    for (int i = 0; i < 13; ++i) {
        const Bytes& d = enc.wire[static_cast<size_t>(i)];
        EXPECT_EQ(Be16(&d[2]), i);
        EXPECT_EQ(d[16], 1) << "group id";
        if (i < 10) {
            EXPECT_EQ(d[1] & 0x7F, 97);
            EXPECT_EQ(d[17], 10);
            EXPECT_EQ(d[18], i);
        } else {
            EXPECT_EQ(d[1] & 0x7F, 27);
            EXPECT_EQ(d[17], 3) << "parity count";
            EXPECT_EQ(d[18], i - 10);
            // Parity carries a 7-byte head between RTP header and data: three 16-bit lengths, then
            // k at byte 26. With 941 bytes of data the datagram is 968 bytes.
            EXPECT_EQ(d.size(), 20u + 7u + longest);
            EXPECT_EQ(Be16(&d[20]), longest);
            EXPECT_EQ(Be16(&d[22]), longest);
            EXPECT_EQ(Be16(&d[24]), longest);
            EXPECT_EQ(d[26], 10) << "k";
            EXPECT_EQ(Be16(&d[4]) << 16 | Be16(&d[6]), 1009u) << "time stamp of the last source";
        }
    }
    EXPECT_EQ(enc.wire[13][16], 2);
    // Twenty sources and two times three parities have moved the shared counter.
    EXPECT_EQ(enc.seq, 26);
}

TEST_F(FecTest, GroupIdsWrapFrom255To1AndParityCountFollowsRedundancy) {
    // 256 full groups are needed to see the wrap: group 255 has id 255 and group 256 has id 1, so
    // 0 is skipped.
    for (int n = 0; n < 256 * 10; ++n) enc.Send(Payload(n, 20));
    std::vector<int> ids;
    for (const Bytes& d : enc.wire)
        if ((d[1] & 0x7F) == 97 && d[18] == 0) ids.push_back(d[16]);
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[254], 255);
    EXPECT_EQ(ids[255], 1);

    const struct {
        uint16_t set;
        int stored;
        int parity;
    } cases[] = {{20, 20, 2}, {30, 30, 3}, {40, 40, 4}, {50, 50, 5}, {60, 60, 6}, {5, 30, 3}, {70, 60, 6}};
    for (const auto& c : cases) {
        enc.wire.clear();
        enc.FecEncode_SetParam(FEC_PARAM_REDUNDANCY, &c.set);
        int stored = 0;
        enc.FecEncode_GetParam(FEC_PARAM_REDUNDANCY, &stored);
        EXPECT_EQ(stored, c.stored) << c.set;
        // Exactly ten packets per case leave no group open, so the next setting applies from the
        // start of a group.
        for (int n = 0; n < 10; ++n) enc.Send(Payload(n, 30));
        EXPECT_EQ(enc.wire.size(), 10u + static_cast<size_t>(c.parity)) << c.set;
    }
    // A group size change closes the open group; sizes are clamped to 10..20.
    const uint8_t k = 25;
    enc.FecEncode_SetParam(FEC_PARAM_GROUP_SIZE, &k);
    int size = 0;
    enc.FecEncode_GetParam(FEC_PARAM_GROUP_SIZE, &size);
    EXPECT_EQ(size, 20);
}

TEST_F(FecTest, LossPatternsOfOneGroup) {
    // Wire positions of group 1: sources 0..9, parity 10..12. Group 2 follows
    // unharmed, so its first packet flushes group 1.
    const struct {
        const char* what;
        std::set<int> lost;
        // Counts the sources before the first gap, as later ones wait for a repair. Losing 2, 5
        // and 7 lets only 0 and 1 out.
        size_t deliveredAtOnce;  // before any parity arrived
        uint32_t recovered, unrepaired;
    } cases[] = {
        {"nothing lost", {}, 10, 0, 0},
        {"index 4", {4}, 4, 1, 0},
        {"index 0", {0}, 0, 1, 0},
        {"last index", {9}, 9, 1, 0},
        {"three sources", {2, 5, 7}, 2, 3, 0},
        {"source and two parities", {3, 10, 11}, 3, 1, 0},
        {"four sources, three parities", {1, 2, 3, 4}, 1, 0, 4},
        {"a source and every parity", {6, 10, 11, 12}, 6, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WireEncoder e;
        WireDecoder d;
        e.FecEncode_Start();
        d.FecDecode_Start();
        for (int n = 0; n < 20; ++n) e.Send(Payload(n, LenOf(n)));
        // Sources go in without parity first, so the count that follows shows what is delivered
        // with no repair possible.
        for (int w = 0; w < 10; ++w)
            if (!c.lost.count(w)) d.Feed(e.wire[static_cast<size_t>(w)]);
        EXPECT_EQ(d.out.size(), c.deliveredAtOnce);
        for (int w = 10; w < 13; ++w)
            if (!c.lost.count(w)) d.Feed(e.wire[static_cast<size_t>(w)]);
        d.Feed(e.wire[13]);
        std::vector<int> expect;
        // A group that cannot be repaired still yields its surviving sources. With 1 to 4 lost and
        // three parities, nothing is rebuilt and 0, 5, 6, 7, 8 and 9 come out, followed by packet
        // 10 of the next group.
        for (int n = 0; n < 10; ++n)
            if (c.unrepaired == 0 || !c.lost.count(n)) expect.push_back(n);
        expect.push_back(10);
        ASSERT_EQ(d.out.size(), expect.size());
        for (size_t i = 0; i < expect.size(); ++i) {
            const int n = expect[i];
            EXPECT_EQ(d.out[i].seq, n < 10 ? n : 13);
            EXPECT_EQ(d.out[i].payload, Payload(n, LenOf(n))) << n;
        }
        const FecDecStats s = d.GetFecStats();
        EXPECT_EQ(s.recovered, c.recovered);
        EXPECT_EQ(s.lost, c.unrepaired);
        EXPECT_EQ(s.rebuiltInvalid, 0u);
        // The decoder still holds group 2's first packet here; stopping it releases that one too,
        // so the whole pool of 120 must be free.
        d.FecDecode_Stop();
        EXPECT_EQ(d.FreeBuffers(), 120) << "every held packet went back to the pool";
    }
}

TEST_F(FecTest, CompleteGroupsPassThroughAndParityIsNotHeld) {
    SendGroups(3);
    for (const Bytes& d : enc.wire) dec.Feed(d);
    ExpectDelivered({0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                     15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
    // Only the open group's ten sources are held.
    EXPECT_EQ(dec.FreeBuffers(), 110);
}

TEST_F(FecTest, ImpossibleParityHeadsAreDroppedAndAValidParityStillRepairs) {
    SendGroups(2);
    // Parity 0: k beyond the tables; parity 1: k of another group size;
    // parity 2 (valid) repairs. Then the same for a short parity.
    Bytes p0 = enc.wire[10], p1 = enc.wire[11];
    // Byte 26 is k: the 20-byte header plus 6 bytes of three lengths.
    p0[26] = 200;
    p1[26] = 12;
    for (int w = 0; w < 10; ++w)
        if (w != 4) dec.Feed(enc.wire[static_cast<size_t>(w)]);
    dec.Feed(p0);
    dec.Feed(p1);
    EXPECT_EQ(dec.out.size(), 4u);
    EXPECT_EQ(dec.GetFecStats().parityRefused, 2u);
    Bytes p0zero = enc.wire[10];
    p0zero[26] = 0;
    // This has the same parity index as the refused p0, yet it is counted as refused again.
    dec.Feed(p0zero);
    EXPECT_EQ(dec.GetFecStats().parityRefused, 3u);
    // One valid parity is enough for the one missing source, even though it is the third of the
    // group.
    dec.Feed(enc.wire[12]);
    ExpectDelivered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});

    // Group 2: the first parity is cut short of its announced length.
    dec.out.clear();
    // Position 15 is packet 12, so 10 and 11 come out before the gap.
    for (int w = 13; w < 23; ++w)
        if (w != 15) dec.Feed(enc.wire[static_cast<size_t>(w)]);
    Bytes shortParity = enc.wire[23];
    shortParity.resize(shortParity.size() - 1);
    dec.Feed(shortParity);
    EXPECT_EQ(dec.GetFecStats().parityRefused, 4u);
    EXPECT_EQ(dec.out.size(), 2u);
    // Parity 2 arrives as parity 1 would have: lengths of later parities are checked too.
    Bytes shortSecond = enc.wire[24];
    // Leaves 20 header bytes, the 7-byte head and 3 bytes of data, so the head is readable but the
    // announced data is not there.
    shortSecond.resize(30);
    dec.Feed(shortSecond);
    EXPECT_EQ(dec.GetFecStats().parityRefused, 5u);
    dec.Feed(enc.wire[25]);
    EXPECT_EQ(dec.GetFecStats().recovered, 2u);
    ExpectDelivered({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
}

TEST_F(FecTest, DuplicateIndexesAreDroppedWithoutLeakingBuffers) {
    SendGroups(2);
    for (int w = 0; w < 10; ++w) {
        if (w == 4) continue;
        dec.Feed(enc.wire[static_cast<size_t>(w)]);
        // Packet 4 is missing at this point, so 6 is being held when its repeat arrives.
        if (w == 6) dec.Feed(enc.wire[6]);
    }
    dec.Feed(enc.wire[10]);
    dec.Feed(enc.wire[10]);
    dec.Feed(enc.wire[11]);
    EXPECT_EQ(dec.GetFecStats().duplicates, 1u) << "the parity after the repair is not held";
    ExpectDelivered({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    dec.FecDecode_Stop();
    EXPECT_EQ(dec.FreeBuffers(), 120);

    // A held parity repeated before the repair.
    WireDecoder d2;
    d2.FecDecode_Start();
    for (int w = 0; w < 10; ++w)
        if (w != 1 && w != 2) d2.Feed(enc.wire[static_cast<size_t>(w)]);
    // Two sources are missing, so one parity cannot repair the group and is held; its repeat is a
    // true duplicate. The second distinct parity then rebuilds both.
    d2.Feed(enc.wire[10]);
    d2.Feed(enc.wire[10]);
    EXPECT_EQ(d2.GetFecStats().duplicates, 1u);
    d2.Feed(enc.wire[11]);
    EXPECT_EQ(d2.GetFecStats().recovered, 2u);
    d2.FecDecode_Stop();
    EXPECT_EQ(d2.FreeBuffers(), 120);
}

TEST_F(FecTest, ASenderThatStartsAgainWithTheSameGroupIdIsDelivered) {
    // A first run stops in the middle of group 1; the next run's group 1
    // reuses the id under later sequence numbers.
    for (int n = 0; n < 7; ++n) enc.Send(Payload(n, LenOf(n)));
    WireEncoder again;
    // Continues the numbering at 7, so group id 1 and indexes 0 to 6 appear a second time under
    // new sequence numbers. Matching on id and index alone would drop them as duplicates.
    again.seq = enc.seq;
    again.FecEncode_Start();
    for (int n = 7; n < 27; ++n) again.Send(Payload(n, LenOf(n)));
    for (const Bytes& d : enc.wire) dec.Feed(d);
    for (int w = 0; w < 14; ++w) dec.Feed(again.wire[static_cast<size_t>(w)]);
    // Seven from the first run, ten from the second run's group 1 and the first packet of its
    // group 2.
    ASSERT_EQ(dec.out.size(), 18u);
    for (int n = 0; n < 18; ++n)
        EXPECT_EQ(dec.out[static_cast<size_t>(n)].payload, Payload(n, LenOf(n))) << n;
    EXPECT_EQ(dec.GetFecStats().duplicates, 0u);

    // The same after a group that was repaired and delivered.
    WireDecoder d2;
    d2.FecDecode_Start();
    WireEncoder first, second;
    first.FecEncode_Start();
    second.FecEncode_Start();
    for (int n = 0; n < 10; ++n) first.Send(Payload(n, LenOf(n)));
    // The first run used 0 to 12, parity included, so the second starts at 13 with group id 1
    // again.
    second.seq = first.seq;
    for (int n = 10; n < 20; ++n) second.Send(Payload(n, LenOf(n)));
    for (int w = 0; w < 13; ++w)
        if (w != 3) d2.Feed(first.wire[static_cast<size_t>(w)]);
    for (int w = 0; w < 10; ++w) d2.Feed(second.wire[static_cast<size_t>(w)]);
    ASSERT_EQ(d2.out.size(), 20u);
    for (int n = 0; n < 20; ++n) EXPECT_EQ(d2.out[static_cast<size_t>(n)].payload, Payload(n, LenOf(n))) << n;
}

TEST_F(FecTest, RebuiltLengthComesFromTheLastEndMark) {
    // A payload that holds the end mark twice: the rebuilt packet keeps all of it.
    Bytes special = Payload(4, 300);
    std::memcpy(&special[50], FecEndMark, 8);
    // This mark fills the last 8 of the 300 bytes, right before the real one the encoder adds.
    // Taking the first match would cut the payload to 50 bytes, the second to 292.
    std::memcpy(&special[292], FecEndMark, 8);
    for (int n = 0; n < 10; ++n) enc.Send(n == 4 ? special : Payload(n, LenOf(n)));
    for (int w = 0; w < 13; ++w)
        if (w != 4) dec.Feed(enc.wire[static_cast<size_t>(w)]);
    ASSERT_EQ(dec.out.size(), 10u);
    EXPECT_EQ(dec.out[4].seq, 4);
    EXPECT_EQ(dec.out[4].payload, special);
    EXPECT_EQ(dec.GetFecStats().recovered, 1u);
}

TEST_F(FecTest, RebuiltPacketsThatFailTheCheckAreDiscarded) {
    const struct {
        const char* what;
        std::function<void(PacketBuffer*, const PacketInfo&)> tamper;
    } cases[] = {
        {"extension names another group", [](PacketBuffer* c, const PacketInfo&) { c->Data()[16] = 99; }},
        {"extension names another index", [](PacketBuffer* c, const PacketInfo&) { c->Data()[18] = 7; }},
        {"no extension", [](PacketBuffer* c, const PacketInfo&) { c->Data()[0] = 0x80; }},
        {"header reaches the end mark",
         [](PacketBuffer* c, const PacketInfo&) {
             // The old payload is cleared before dataLen shrinks, because the length to clear is
             // computed from it. The end mark then lands directly behind the header, leaving no
             // payload.
             std::memset(c->Data() + 20, 0, c->dataLen - 20);
             c->dataLen = 20;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WireEncoder e;
        WireDecoder d;
        e.FecEncode_Start();
        d.FecDecode_Start();
        // Alters the protected copy of index 4 only. That source is the one withheld below, so the
        // altered bytes come back when parity rebuilds it.
        e.tamper = [&](PacketBuffer* copy, const PacketInfo& in) {
            if (in.groupIndex == 4) c.tamper(copy, in);
        };
        for (int n = 0; n < 20; ++n) e.Send(Payload(n, LenOf(n)));
        for (int w = 0; w < 14; ++w)
            if (w != 4) d.Feed(e.wire[static_cast<size_t>(w)]);
        std::vector<uint16_t> seqs;
        for (const auto& o : d.out) seqs.push_back(o.seq);
        EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 1, 2, 3, 5, 6, 7, 8, 9, 13}));
        const FecDecStats s = d.GetFecStats();
        // The discarded rebuild counts as invalid once and its source as lost, although all three
        // parities arrived.
        EXPECT_EQ(s.rebuiltInvalid, 1u);
        EXPECT_EQ(s.lost, 1u);
        EXPECT_EQ(s.recovered, 0u);
        d.FecDecode_Stop();
        EXPECT_EQ(d.FreeBuffers(), 120);
    }
}

TEST_F(FecTest, NoRecoveryBufferLeavesTheGroupUnrepaired) {
    SendGroups(2);
    dec.failGet = true;
    LogCapture log;
    for (int w = 0; w < 14; ++w)
        if (w != 2) dec.Feed(enc.wire[static_cast<size_t>(w)]);
    EXPECT_TRUE(log.Has("fecdecode", "Fec Dec No enough packet buffer for RecoverParity!"));
    // Packet 10 opens the next group and flushes this one, so the gap at 2 is passed over.
    ExpectDelivered({0, 1, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(dec.GetFecStats().lost, 1u);
    dec.FecDecode_Stop();
    EXPECT_EQ(dec.FreeBuffers(), 120);
}

TEST_F(FecTest, CaptureSendsRebuiltPackets) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    // The socket was bound to port 0, so the port the system chose has to be read back before the
    // decoder can send to it.
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &l);
    ASSERT_EQ(dec.SetCapture(1, 1, "127.0.0.1", ntohs(a.sin_port)), 0);
    // The refused address leaves the earlier capture in force: the datagram awaited below still
    // arrives.
    EXPECT_EQ(dec.SetCapture(1, 1, "not an address", 5000), -1);
    SendGroups(1);
    for (int w = 0; w < 13; ++w)
        if (w != 5) dec.Feed(enc.wire[static_cast<size_t>(w)]);
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t buf[4096];
    const ssize_t n = recv(rx, buf, sizeof(buf), 0);
    const Bytes& parity = enc.wire[10];
    // The rebuilt unit is sent at its full padded length, 941 bytes, as announced in the parity
    // head. Packet 5 itself is 20 + 525 = 545 bytes, so the comparison covers that leading part
    // and leaves out end mark and padding.
    ASSERT_EQ(n, static_cast<ssize_t>(Be16(&parity[20])));
    EXPECT_EQ(0, std::memcmp(buf, enc.wire[5].data(), enc.wire[5].size())) << "the unit as sent";
    dec.SetCapture(0, 0, nullptr, 0);
    close(rx);
}

}  // namespace
