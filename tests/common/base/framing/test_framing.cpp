/*
 * Tests two ways of framing data on a TCP stream: messages cut into fixed 1312-byte blocks, and
 * packs with a 16-byte head and up to 1300 bytes of payload. Expected and hostile streams are
 * built by hand with RawBlock and RawPack, so both ends are held to the wire layout and not just
 * to each other. RawPeer plays a stream from its own thread and then ends it, while RecvMsg and
 * DrainPacks call the receivers and free what they return. The block receiver gives 0 for a
 * message, 1 for a close block, 2 for an unknown kind and -1 for a failure.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "../socket/TestSockets.h"
#include "KRLog.h"
#include "KRSocket.h"
#include "KRTcpFraming.h"

using testsock::Get32;
using testsock::Put32;
using Bytes = std::vector<uint8_t>;

namespace {

// Block kinds as they appear on the wire.
constexpr uint32_t kSingle = 0x9AC97DFD, kFirst = 0x8BC67DF3, kMiddle = 0xDAC97CFD, kLast = 0x8AC67DFD,
                   kClose = 0xDAB97CFE;

// i * 13 alone repeats every 256 bytes. Adding i / 256 shifts each stretch by one, so byte 256 is
// seed + 1 where byte 0 is seed, and data moved by 256 bytes does not compare equal.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13 + i / 256);
    return b;
}

// One 1312-byte block built by hand: kind, total, length | index << 11, data.
Bytes RawBlock(uint32_t kind, uint32_t total, uint32_t len, uint32_t index, const uint8_t* data = nullptr,
               size_t dataLen = 0) {
    Bytes b;
    Put32(b, kind);
    Put32(b, total);
    // Length takes the low 11 bits and the index the rest: length 100 with index 4 gives 100 + 4 *
    // 2048 = 8292. Up to 2047 fits, so a test can announce 1301 although a block holds 1300.
    Put32(b, (len & 0x7FF) | (index << 11));
    // Short blocks are padded with zeros to the full size, since every block takes 1312 bytes on
    // the wire whatever its length field says.
    b.resize(1312, 0);
    for (size_t i = 0; i < dataLen && i < 1300; i++) b[12 + i] = data[i];
    return b;
}

// The head can announce a length other than that of the payload. UINT32_MAX means the real size,
// so that one value cannot itself be announced; 0xFFFFFFFE is the largest that can.
Bytes RawPack(const Bytes& payload, uint32_t announced = UINT32_MAX) {
    Bytes b;
    Put32(b, 0xFA12C3B7);
    Put32(b, 0);
    Put32(b, announced == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : announced);
    Put32(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Prefix(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A peer that writes raw bytes from its own thread and then closes, so a
// receiver under test always ends.
struct RawPeer {
    testsock::Pair pair;
    std::thread t;
    explicit RawPeer(Bytes bytes, size_t chunk = 0) {
        // Without this, small writes could be held back and merged, and the chunked runs would
        // show the receiver fewer partial blocks.
        int one = 1;
        setsockopt(pair.a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        t = std::thread([this, bytes = std::move(bytes), chunk] {
            if (!chunk) {
                testsock::WriteAll(pair.a, bytes);
            } else {
                for (size_t off = 0; off < bytes.size(); off += chunk) {
                    size_t n = std::min(chunk, bytes.size() - off);
                    testsock::WriteAll(pair.a, Bytes(bytes.begin() + off, bytes.begin() + off + n));
                    // One pause per 97 chunks lets the receiver catch up and meet incomplete data,
                    // without the cost of sleeping each time: 5248 single bytes cause 55 pauses.
                    if ((off / chunk) % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            // Closing just the write side lets the receiver read what is still queued and then see
            // the end of the stream, so a receive that wants more data fails instead of waiting.
            shutdown(pair.a, SHUT_WR);
        });
    }
    // The body runs before the members are destroyed, so the socket pair outlives the thread that
    // writes to it.
    ~RawPeer() { t.join(); }
    int Sock() const { return pair.b; }
};

struct Received {
    int result;
    Bytes data;
    bool bufNull;
};

Received RecvMsg(int sock) {
    // Deliberate junk: a call that fails without setting the pointer to null shows up through
    // bufNull.
    char* buf = reinterpret_cast<char*>(1);
    uint32_t len = 12345;
    Received r;
    r.result = single_RecvBlockMsg(sock, &buf, &len);
    r.bufNull = buf == nullptr;
    if (buf) r.data.assign(buf, buf + len);
    std::free(buf);
    return r;
}

}  // namespace

// A message that fits one block goes out as a single block with index 1, even when empty. A longer
// one starts with a first block at index 0 and counts up: 5300 bytes make four blocks of 1300 and
// a last one of 100 at index 4. Every block carries the length of the whole message in its total
// field.
TEST(BlockFraming, SendCutsMessagesIntoTheExpectedBlocks) {
    struct Expect {
        uint32_t kind, len, index;
    };
    struct Case {
        uint32_t msgLen;
        std::vector<Expect> blocks;
    } cases[] = {
        {0, {{kSingle, 0, 1}}},
        {1, {{kSingle, 1, 1}}},
        {1300, {{kSingle, 1300, 1}}},
        {1301, {{kFirst, 1300, 0}, {kLast, 1, 1}}},
        {2600, {{kFirst, 1300, 0}, {kLast, 1300, 1}}},
        {2601, {{kFirst, 1300, 0}, {kMiddle, 1300, 1}, {kLast, 1, 2}}},
        {5300,
         {{kFirst, 1300, 0}, {kMiddle, 1300, 1}, {kMiddle, 1300, 2}, {kMiddle, 1300, 3}, {kLast, 100, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgLen);
        testsock::Pair p;
        Bytes msg = Pattern(c.msgLen, 5);
        ASSERT_EQ(single_SendBlockMsg(p.a, msg.data(), c.msgLen), 1);
        Bytes want;
        uint32_t off = 0;
        for (const Expect& e : c.blocks) {
            Bytes blk = RawBlock(e.kind, c.msgLen, e.len, e.index, msg.data() + off, e.len);
            want.insert(want.end(), blk.begin(), blk.end());
            off += e.len;
        }
        // Guards the table itself: the block lengths of a case must add up to its message length.
        ASSERT_EQ(off, c.msgLen);
        Bytes got = testsock::ReadN(p.b, want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST(BlockFraming, CloseAndOneBlockBytes) {
    testsock::Pair p;
    ASSERT_EQ(single_SendCloseBlock(p.a), 1);
    Bytes got = testsock::ReadN(p.b, 1312);
    EXPECT_TRUE(got == RawBlock(kClose, 0, 0, 0));

    Bytes big(1301, 1);
    // One byte over the block's data area is refused with 0 and not cut short.
    EXPECT_EQ(single_SendOneBlock(p.a, 1301, big.data()), 0);
    Bytes five = Pattern(5, 9);
    EXPECT_EQ(single_SendOneBlock(p.a, 5, five.data()), 1);
    got = testsock::ReadN(p.b, 1312);  // the refused block sent nothing before this one
    EXPECT_TRUE(got == RawBlock(kSingle, 5, 5, 1, five.data(), 5));

    p.CloseA();
    EXPECT_EQ(single_SendCloseBlock(-1), 0);
}

TEST(BlockFraming, RoundTripThroughBothEnds) {
    for (uint32_t len : {0u, 1300u, 1301u, 2600u, 3900u, 1u << 20}) {
        SCOPED_TRACE(len);
        testsock::Pair p;
        Bytes msg = Pattern(len, 77);
        int sent = -1;
        // The send runs in its own thread because 1 MiB becomes 807 blocks, over a million bytes,
        // which may exceed what the sockets buffer; sending and receiving in turn could then block
        // for good.
        std::thread tx([&] { sent = single_SendBlockMsg(p.a, msg.data(), len); });
        Received r = RecvMsg(p.b);
        tx.join();
        EXPECT_EQ(sent, 1);
        EXPECT_EQ(r.result, 0);
        // Holds for length 0 too: an empty message still comes with a buffer that the caller has
        // to free.
        EXPECT_FALSE(r.bufNull);
        EXPECT_TRUE(r.data == msg);
    }
}

// The remaining blocks of a message are taken in one receive; it must end
// exactly where the message ends, whatever follows.
TEST(BlockFraming, BackToBackMessagesKeepTheirBoundaries) {
    const std::vector<uint32_t> sizes = {1301, 0, 2599, 2600, 2601, 5, 65536, 1300, 3 * 1300 + 7, 200000};
    // Chunks of 1000 bytes do not line up with blocks of 1312, so receives see blocks split at
    // changing places.
    for (size_t chunk : {size_t(0), size_t(1000)}) {
        SCOPED_TRACE(chunk);
        testsock::Pair sender;
        Bytes stream;
        std::vector<Bytes> msgs;
        for (size_t i = 0; i < sizes.size(); i++) {
            msgs.push_back(Pattern(sizes[i], static_cast<uint8_t>(i * 11)));
            std::thread tx([&] { EXPECT_EQ(single_SendBlockMsg(sender.a, msgs.back().data(), sizes[i]), 1); });
            // Rounds up to whole blocks, with at least one for an empty message: 0 gives 1312
            // bytes, 1301 gives 2624 and 200000 gives 154 blocks.
            Bytes got = testsock::ReadN(sender.b, ((std::max<uint32_t>(sizes[i], 1) + 1299) / 1300) * 1312);
            tx.join();
            stream.insert(stream.end(), got.begin(), got.end());
        }
        stream = Cat({stream, RawBlock(kClose, 0, 0, 0)});
        RawPeer peer(stream, chunk);
        for (const Bytes& want : msgs) {
            Received r = RecvMsg(peer.Sock());
            ASSERT_EQ(r.result, 0) << want.size();
            EXPECT_TRUE(r.data == want) << want.size();
        }
        // The close block is found intact only if no earlier receive took a byte too many or left
        // one behind.
        EXPECT_EQ(RecvMsg(peer.Sock()).result, 1);
    }
}

TEST(BlockFraming, ReceiverJudgesRawBlockSequences) {
    // The table fixes the order rules. A first block needs index 0 and a single one index 1; a
    // middle index may skip ahead, as from 0 to 3, but not repeat; a last block may carry any
    // index. A new first or single block drops the partial message before it. Data may not exceed
    // the announced total, but a last block can end the message below it: 1400 bytes of 3900 are
    // accepted.
    Bytes d = Pattern(1300, 3);
    const uint8_t* p = d.data();
    // The number of blocks cannot be derived from the total. In the case with short middle blocks,
    // 1300 + 100 + 1300 + 300 bytes use four blocks, while 3000 bytes would fit three.
    struct Case {
        const char* name;
        Bytes stream;
        int result;
        Bytes data;
    } cases[] = {
        {"single", RawBlock(kSingle, 4, 4, 1, p, 4), 0, Bytes(p, p + 4)},
        {"zero-length single", RawBlock(kSingle, 0, 0, 1), 0, {}},
        {"first middle last, last with any index",
         Cat({RawBlock(kFirst, 2700, 1300, 0, p, 1300), RawBlock(kMiddle, 2700, 1300, 3, p, 1300),
              RawBlock(kLast, 2700, 100, 0, p, 100)}),
         0, Cat({d, d, Bytes(p, p + 100)})},
        {"first then single drops the partial message",
         Cat({RawBlock(kFirst, 2000, 1300, 0, p, 1300), RawBlock(kSingle, 3, 3, 1, p + 7, 3)}), 0,
         Bytes(p + 7, p + 10)},
        {"middle repeats the index",
         Cat({RawBlock(kFirst, 3000, 1300, 0, p, 1300), RawBlock(kMiddle, 3000, 100, 1, p, 100),
              RawBlock(kMiddle, 3000, 100, 1, p, 100), RawBlock(kLast, 3000, 1, 3, p, 1)}),
         -1,
         {}},
        {"middle without first", RawBlock(kMiddle, 2700, 1300, 1, p, 1300), -1, {}},
        {"last without first", RawBlock(kLast, 2700, 1300, 1, p, 1300), -1, {}},
        {"first with index 1", RawBlock(kFirst, 2700, 1300, 1, p, 1300), -1, {}},
        {"single with index 0", RawBlock(kSingle, 4, 4, 0, p, 4), -1, {}},
        {"single longer than 1300", RawBlock(kSingle, 1301, 1301, 1, p, 1300), -1, {}},
        {"first announces more than the maximum",
         RawBlock(kFirst, KR_BLOCK_MSG_MAX_LEN + 1, 1300, 0, p, 1300),
         -1,
         {}},
        {"first announces 4 GiB", RawBlock(kFirst, 0xFFFFFFFF, 1300, 0, p, 1300), -1, {}},
        {"first data beyond its total", RawBlock(kFirst, 100, 1300, 0, p, 1300), -1, {}},
        {"last data beyond the total",
         Cat({RawBlock(kFirst, 1400, 1300, 0, p, 1300), RawBlock(kLast, 1400, 200, 1, p, 200)}),
         -1,
         {}},
        {"close block with junk", RawBlock(kClose, 77, 5, 9, p, 5), 1, {}},
        {"close after a partial message",
         Cat({RawBlock(kFirst, 2700, 1300, 0, p, 1300), RawBlock(kClose, 0, 0, 0)}),
         1,
         {}},
        {"short middle blocks need more blocks than the total suggests",
         Cat({RawBlock(kFirst, 3000, 1300, 0, p, 1300), RawBlock(kMiddle, 3000, 100, 1, p + 1, 100),
              RawBlock(kMiddle, 3000, 1300, 2, p, 1300), RawBlock(kLast, 3000, 300, 3, p + 2, 300)}),
         0, Cat({d, Bytes(p + 1, p + 101), d, Bytes(p + 2, p + 302)})},
        {"first inside a message starts over",
         Cat({RawBlock(kFirst, 2700, 1300, 0, p, 1300), RawBlock(kFirst, 1400, 1295, 0, p + 5, 1295),
              RawBlock(kLast, 1400, 105, 1, p, 105)}),
         0, Cat({Bytes(p + 5, p + 1300), Bytes(p, p + 105)})},
        {"last before the total is reached, then the peer drops",
         Cat({RawBlock(kFirst, 3900, 1300, 0, p, 1300), RawBlock(kLast, 3900, 100, 1, p, 100)}), 0,
         Cat({d, Bytes(p, p + 100)})},
        {"close after middle blocks, then the peer drops",
         Cat({RawBlock(kFirst, 5200, 1300, 0, p, 1300), RawBlock(kMiddle, 5200, 1300, 1, p, 1300),
              RawBlock(kClose, 0, 0, 0)}),
         1,
         {}},
        {"unknown kind inside a message",
         Cat({RawBlock(kFirst, 2700, 1300, 0, p, 1300), RawBlock(7, 2700, 1300, 1, p, 1300)}), 2, {}},
        {"peer drops inside the last block",
         Cat({RawBlock(kFirst, 3900, 1300, 0, p, 1300), RawBlock(kMiddle, 3900, 1300, 1, p, 1300),
              Prefix(RawBlock(kLast, 3900, 1300, 2, p, 1300), 700)}),
         -1,
         {}},
        {"first announces the maximum, peer drops", RawBlock(kFirst, KR_BLOCK_MSG_MAX_LEN, 1300, 0, p, 1300),
         -1,
         {}},
        {"unknown kind 0", RawBlock(0, 10, 10, 1, p, 10), 2, {}},
        {"peer drops after a first block", RawBlock(kFirst, 2700, 1300, 0, p, 1300), -1, {}},
        {"peer drops inside a block", Prefix(RawBlock(kSingle, 9, 9, 1, p, 9), 700), -1, {}},
        {"nothing at all", {}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.stream);
        Received r = RecvMsg(peer.Sock());
        EXPECT_EQ(r.result, c.result);
        if (c.result == 0) {
            EXPECT_FALSE(r.bufNull);
            EXPECT_TRUE(r.data == c.data);
        } else {
            // On every result but 0 the buffer comes back null, also when part of a message had
            // been collected, so the caller has nothing to free.
            EXPECT_TRUE(r.bufNull);
        }
    }
}

// Each unknown block ends one receive; a peer sending them without end must
// not add a level-8 line for each.
TEST(BlockFraming, UnknownBlockFloodAddsFewLevel8Lines) {
    // The log gets a folder of its own, so its size reflects this test alone. LoadSettings follows
    // each change of the environment, here and at the end, and the log path is asked for only
    // afterwards.
    char tmpl[] = "/tmp/kr_framing_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("TAVREN_DATA_ROOT", tmpl, 1);
    setenv("TAVREN_INI", (std::string(tmpl) + "/none.ini").c_str(), 1);
    g_KRLog.LoadSettings();
    const std::string level8 = g_KRLog.ModuleLogPath();
    constexpr int kBlocks = 2000;
    Bytes d = Pattern(10, 1);
    Bytes one = RawBlock(0x12345678, 10, 10, 1, d.data(), 10), flood;
    for (int i = 0; i < kBlocks; ++i) flood.insert(flood.end(), one.begin(), one.end());
    {
        RawPeer peer(flood);
        // Getting 2 each time also shows that an unknown block is consumed whole, which keeps the
        // receiver in step with the next one.
        for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(RecvMsg(peer.Sock()).result, 2) << i;
    }
    struct stat st {};
    ASSERT_EQ(stat(level8.c_str(), &st), 0);
    // The limit is 3000 bytes for 2000 blocks, so even a very short line per block would exceed
    // it.
    EXPECT_LT(st.st_size, 10 * 300) << "about one line per unknown block";
    unsetenv("TAVREN_DATA_ROOT");
    unsetenv("TAVREN_INI");
    g_KRLog.LoadSettings();
    ASSERT_EQ(system(("rm -rf " + std::string(tmpl)).c_str()), 0);
}

TEST(BlockFraming, PeerSendingByteByByte) {
    Bytes msg = Pattern(3000, 21);
    Bytes stream = Cat({RawBlock(kFirst, 3000, 1300, 0, msg.data(), 1300),
                        RawBlock(kMiddle, 3000, 1300, 1, msg.data() + 1300, 1300),
                        RawBlock(kLast, 3000, 400, 2, msg.data() + 2600, 400), RawBlock(kClose, 0, 0, 0)});
    RawPeer peer(stream, 1);
    Received r = RecvMsg(peer.Sock());
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.data == msg);
    // Reading the close block here shows that the byte-wise receive stopped exactly at the end of
    // the last block.
    EXPECT_EQ(RecvMsg(peer.Sock()).result, 1);
}

TEST(MediaFraming, HeadLayoutAndLengthLimit) {
    testsock::Pair p;
    Bytes payload = Pattern(1300, 8);
    ASSERT_EQ(single_SendTcpPack(p.a, payload.data(), 1300), 1);
    Bytes got = testsock::ReadN(p.b, 1316);
    ASSERT_EQ(got.size(), 1316u);
    // The fields are little-endian: the flag 0xFA12C3B7 starts with B7, and the length 1300 =
    // 0x514 appears as 14 05.
    const uint8_t head[16] = {0xB7, 0xC3, 0x12, 0xFA, 0, 0, 0, 0, 0x14, 0x05, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(got.data(), head, 16));
    EXPECT_TRUE(Bytes(got.begin() + 16, got.end()) == payload);

    Bytes tooLong(1301, 1);
    EXPECT_EQ(single_SendTcpPack(p.a, tooLong.data(), 1301), 0);
    // An empty pack is valid, even with a null pointer, and consists of the head alone.
    EXPECT_EQ(single_SendTcpPack(p.a, nullptr, 0), 1);
    got = testsock::ReadN(p.b, 16);  // the 1301 bytes never went out
    EXPECT_TRUE(got == RawPack({}));
}

TEST(MediaFraming, FindFlagOffsets) {
    const Bytes flag = {0xB7, 0xC3, 0x12, 0xFA};
    // The lowest offset of a whole flag is wanted, so flags at 900 and 40 give 40. In 1600 bytes
    // the last possible offset is 1596; three flag bytes at 1597 do not count. A partial flag at
    // 10 must not stop the search before the whole one at 50.
    struct Case {
        size_t size;
        std::vector<size_t> at;  // where a whole flag is put
        size_t partialAt;        // where only the first three flag bytes are put (0: none)
        int want;
    } cases[] = {
        {1600, {0}, 0, 0}, {1600, {1596}, 0, 1596}, {1600, {}, 1597, -1},     {1600, {}, 0, -1},
        {3, {}, 0, -1},    {4, {0}, 0, 0},          {1600, {900, 40}, 0, 40}, {100, {50}, 10, 50},
    };
    for (const Case& c : cases) {
        Bytes b(c.size, 0x11);
        for (size_t at : c.at) std::copy(flag.begin(), flag.end(), b.begin() + at);
        if (c.partialAt) std::copy(flag.begin(), flag.begin() + 3, b.begin() + c.partialAt);
        EXPECT_EQ(FindTcpPackFlag(b.data(), static_cast<int>(b.size())), c.want) << c.size;
    }
    EXPECT_EQ(FindTcpPackFlag(flag.data(), 0), -1);
}

namespace {

// Collects payloads until `want` are there or a call fails; frees them.
struct Drained {
    std::vector<Bytes> packs;
    int lastResult = 0;
};

// The last batch may bring more packs than wanted; they are kept, so that a surplus fails the
// caller's comparison.
Drained DrainPacks(int sock, size_t want, int capacity) {
    Drained d;
    std::vector<char*> bufs(capacity);
    std::vector<int> lens(capacity);
    while (d.packs.size() < want) {
        int n = single_RecvTcpPacks(sock, bufs.data(), lens.data(), capacity);
        d.lastResult = n;
        // Goes over all slots and not just the first n, because a failed call can leave a buffer
        // behind. The slots are not cleared between calls, so this relies on each call resetting
        // those it does not fill; a stale pointer would be freed twice.
        for (int i = 0; i < capacity; i++) {
            if (bufs[i] && i < std::max(n, 0)) d.packs.emplace_back(bufs[i], bufs[i] + lens[i]);
            std::free(bufs[i]);
        }
        if (n <= 0) break;
    }
    return d;
}

std::vector<Bytes> SomePayloads(std::initializer_list<size_t> sizes) {
    std::vector<Bytes> v;
    uint8_t seed = 1;
    for (size_t n : sizes) v.push_back(Pattern(n, seed++));
    return v;
}

Bytes PacksOf(const std::vector<Bytes>& payloads) {
    Bytes out;
    for (const Bytes& p : payloads) {
        Bytes b = RawPack(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

}  // namespace

TEST(MediaFraming, InStepPacksIncludingSlowPeer) {
    std::vector<Bytes> payloads = SomePayloads({0, 1, 700, 1300, 16});
    // Five packs with a capacity of 4 take at least two calls, also when everything has arrived at
    // once.
    for (size_t chunk : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(chunk);
        RawPeer peer(PacksOf(payloads), chunk);
        Drained d = DrainPacks(peer.Sock(), payloads.size(), 4);
        EXPECT_TRUE(d.packs == payloads);
        EXPECT_EQ(DrainPacks(peer.Sock(), 1, 4).lastResult, -1);  // end of stream
    }
}

// Packs that arrived together come back in batches up to the capacity; a
// batch never takes bytes past its last pack, also where packs cross the
// end of what one look at the stream covers.
TEST(MediaFraming, BatchesEndOnPackBoundaries) {
    std::vector<Bytes> many;
    // The lengths run through 0 to 1300 in steps of 37 and wrap: i = 35 gives 1295 and i = 36
    // gives 31. Pack ends thus fall at ever different offsets.
    for (int i = 0; i < 120; i++) many.push_back(Pattern(static_cast<size_t>(i * 37 % 1301), static_cast<uint8_t>(i)));
    // Noise between the packs forces a search for the next flag in midstream, after in-step
    // batches.
    const Bytes noise(50, 0x5A);
    const std::vector<Bytes> tail = SomePayloads({1300, 3, 0});
    std::vector<Bytes> want = many;
    want.insert(want.end(), tail.begin(), tail.end());
    for (size_t chunk : {size_t(0), size_t(4000)}) {
        // Capacity 256 exceeds the 123 packs sent, so there the stream and not the array limits a
        // batch.
        for (int capacity : {1, 3, 256}) {
            SCOPED_TRACE(std::to_string(chunk) + " capacity " + std::to_string(capacity));
            RawPeer peer(Cat({PacksOf(many), noise, PacksOf(tail)}), chunk);
            Drained d = DrainPacks(peer.Sock(), want.size(), capacity);
            EXPECT_TRUE(d.packs == want) << d.packs.size() << " packs, last " << d.lastResult;
            EXPECT_EQ(DrainPacks(peer.Sock(), 1, capacity).lastResult, -1);
        }
    }
}

TEST(MediaFraming, OutOfStepStreamsResynchronise) {
    std::vector<Bytes> payloads = SomePayloads({300, 1300, 0, 45, 1000});
    const Bytes packs = PacksOf(payloads);
    // Used without its first three bytes. The flag is then incomplete, and the other 213 bytes
    // have to be skipped to reach the next pack.
    Bytes cutPack = RawPack(Pattern(200, 99));
    Bytes noise(37, 0x5A);
    // Exactly fills a 1600-byte window after the noise: the window ends on a
    // pack boundary.
    std::vector<Bytes> fill = SomePayloads({1000, 1600 - 37 - (16 + 1000) - 16 - 16, 0});
    // The middle payload is 515 bytes, so 37 of noise and packs of 1016, 531 and 16 bytes make
    // 1600.
    ASSERT_EQ(37 + PacksOf(fill).size(), 1600u);
    // A false flag with an impossible length inside the noise.
    Bytes falseFlag = Cat({Bytes(5, 0x33), RawPack({}, 5000), Bytes(20, 0x44)});

    // A flag alone does not prove a pack: heads announcing 5000 or 1301 bytes exceed the limit of
    // 1300, and the search has to go on behind them. After 1596 junk bytes the flag fills the last
    // four of the 1600 searched.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> want;
    } cases[] = {
        {"starts three bytes into a pack", Cat({Bytes(cutPack.begin() + 3, cutPack.end()), packs}), payloads},
        {"window ends on a boundary", Cat({noise, PacksOf(fill), packs}),
         [&] {
             // The packs inside the searched window count as well and come before the ones that
             // follow it.
             std::vector<Bytes> all = fill;
             all.insert(all.end(), payloads.begin(), payloads.end());
             return all;
         }()},
        {"head with an oversized length is out of step", Cat({RawPack(Pattern(40, 1), 1301), packs}),
         payloads},
        {"false flag before the real one", Cat({falseFlag, packs}), payloads},
        {"flag at the last window offset", Cat({Bytes(1596, 0x22), packs}), payloads},
    };
    for (const Case& c : cases) {
        for (int capacity : {1, 2, 256}) {
            SCOPED_TRACE(std::string(c.name) + " capacity " + std::to_string(capacity));
            RawPeer peer(c.stream);
            Drained d = DrainPacks(peer.Sock(), c.want.size(), capacity);
            EXPECT_TRUE(d.packs == c.want) << d.packs.size() << " packs, last " << d.lastResult;
        }
    }
    // Byte by byte from the peer, out of step.
    RawPeer slow(Cat({Bytes(cutPack.begin() + 3, cutPack.end()), packs}), 1);
    EXPECT_TRUE(DrainPacks(slow.Sock(), payloads.size(), 8).packs == payloads);
}

TEST(MediaFraming, UnrecoverableStreamsFail) {
    // With 1597 junk bytes the flag starts one past the last offset that fits the window, so the
    // receive fails although a valid pack follows. Read as signed, 0xFFFFFFFE would be -2 and
    // could slip below an upper limit.
    struct Case {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"no flag within the window", Cat({Bytes(1597, 0x22), PacksOf(SomePayloads({10}))})},
        {"only oversized heads", Cat({RawPack({}, 0xFFFFFFFE), Bytes(1600, 0x10)})},
        {"peer drops inside the window", Bytes(900, 0x10)},
        {"peer drops inside a head", Prefix(RawPack(Pattern(10, 1)), 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.stream);
        Drained d = DrainPacks(peer.Sock(), 1, 4);
        EXPECT_EQ(d.lastResult, -1);
        EXPECT_TRUE(d.packs.empty());
    }
}

TEST(MediaFraming, PeerDropsInsideAPayloadLeavesTheBufferForTheCaller) {
    Bytes stream = RawPack(Pattern(500, 4));
    // The head still announces 500 bytes, but just 100 of them arrive before the stream ends.
    stream.resize(16 + 100);
    RawPeer peer(stream);
    // Left uninitialised on purpose: the null checks below hold only if the call itself resets the
    // slots it does not use.
    char* bufs[3];
    int lens[3];
    EXPECT_EQ(single_RecvTcpPacks(peer.Sock(), bufs, lens, 3), -1);
    EXPECT_NE(bufs[0], nullptr);
    // The length is the announced one, not the 100 bytes received, so after -1 the buffer is there
    // to be freed and its content is incomplete.
    EXPECT_EQ(lens[0], 500);
    EXPECT_EQ(bufs[1], nullptr);
    EXPECT_EQ(bufs[2], nullptr);
    std::free(bufs[0]);
}
