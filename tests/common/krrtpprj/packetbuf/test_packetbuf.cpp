#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "../LogCapture.h"
#include "packetbufman.h"

namespace {

struct PoolGuard {
    PacketBufMan* pool;
    explicit PoolGuard(PacketBufMan* p) : pool(p) {}
    ~PoolGuard() { PacketBufMan_Destroy(pool); }
};

int FreeCount(PacketBufMan* pool) {
    int32_t st[2] = {-1, -1};
    pool->stat(pool, st);
    return st[0];
}

}  // namespace

TEST(PacketBufMan, ExhaustionIsLoggedAndARelease) {
    LogCapture log;
    PoolGuard g(PacketBufMan_CreateNew(2048, 400));
    ASSERT_NE(g.pool, nullptr);
    std::vector<PacketBuffer*> held;
    for (int i = 0; i < 400; ++i) {
        PacketBuffer* b = g.pool->get(g.pool);
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(b->refCount, 1);
        EXPECT_EQ(b->capacity, 2048u);
        held.push_back(b);
    }
    EXPECT_EQ(g.pool->get(g.pool), nullptr);
    EXPECT_TRUE(log.Has("PacketBufMan", "Packetbuffer with size 2048 is exhausted", "WARNING"));
    int32_t st[2];
    g.pool->stat(g.pool, st);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(st[1], 400);

    held.back()->release(held.back());
    PacketBuffer* again = g.pool->get(g.pool);
    EXPECT_EQ(again, held.back());
    held.back() = again;
    for (PacketBuffer* b : held) b->release(b);
    EXPECT_EQ(FreeCount(g.pool), 400);
}

TEST(PacketBufMan, ReferenceCountsAndOldestReturnedFirst) {
    PoolGuard g(PacketBufMan_CreateNew(64, 3));
    PacketBuffer* a = g.pool->get(g.pool);
    PacketBuffer* b = g.pool->get(g.pool);
    PacketBuffer* c = g.pool->get(g.pool);

    // Two holders: back in the pool only after the second release.
    a->addRef(a);
    EXPECT_EQ(a->refCount, 2);
    a->release(a);
    EXPECT_EQ(FreeCount(g.pool), 0);
    a->release(a);
    EXPECT_EQ(FreeCount(g.pool), 1);
    // A second release of a free buffer changes nothing; add-ref does not revive it.
    a->release(a);
    a->addRef(a);
    EXPECT_EQ(a->refCount, 0);
    EXPECT_EQ(FreeCount(g.pool), 1);

    c->release(c);
    b->release(b);
    EXPECT_EQ(g.pool->get(g.pool), a);
    EXPECT_EQ(g.pool->get(g.pool), c);
    PacketBuffer* last = g.pool->get(g.pool);
    EXPECT_EQ(last, b);
    // A taken buffer starts clean.
    EXPECT_EQ(last->dataLen, 0u);
    EXPECT_EQ(last->truncated, 0u);
    EXPECT_EQ(last->rtpHeaderLen, 0u);
    // The pool frees what lies in its free list; its owner returns the rest first.
    for (PacketBuffer* x : {a, b, c}) x->release(x);
    EXPECT_EQ(FreeCount(g.pool), 3);
}

// Each handle gives its one reference back exactly once, wherever it ends:
// moved, shared, handed on or dropped.
TEST(PacketBufMan, HandlesGiveEachReferenceBackOnce) {
    PoolGuard g(PacketBufMan_CreateNew(64, 2));
    {
        PacketRef a = GetPacket(g.pool);
        ASSERT_TRUE(a);
        PacketRef moved = std::move(a);
        EXPECT_FALSE(a);
        PacketRef shared = PacketRef::Share(moved.get());
        EXPECT_EQ(moved->refCount, 2);
        moved = GetPacket(g.pool);  // gives the first reference back
        EXPECT_EQ(shared->refCount, 1);
        EXPECT_EQ(FreeCount(g.pool), 0);
        EXPECT_FALSE(GetPacket(g.pool));  // dry: an empty handle
        PacketBuffer* raw = shared.release();
        EXPECT_FALSE(shared);
        EXPECT_EQ(FreeCount(g.pool), 0);  // handed on, not given back
        PacketRef again(raw);
        again.reset();
        again.reset();
        EXPECT_EQ(FreeCount(g.pool), 1);
    }
    EXPECT_EQ(FreeCount(g.pool), 2);
    PacketBufferPtr own(NewSendPacketBuffer());  // stand-alone: freed with its holder
    EXPECT_EQ(own->capacity, 1504u);
}

TEST(PacketBufMan, HeadAreaLiesDirectlyBeforeTheData) {
    PacketBuffer* s = NewSendPacketBuffer();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, 1504u);
    EXPECT_EQ(s->owner, nullptr);
    EXPECT_EQ(s->head + MAX_HEADER_LEN, s->Data());
    std::memset(s->Data(), 0x5A, 1504 + 3);  // the data area and the spare bytes
    s->release(s);                           // no pool: left alone
    FreePacketBuffer(s);

    PacketBuffer* f = NewPacketBuffer(2048);  // the FEC copy buffer reserves twice the capacity
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->capacity, 2048u);
    std::memset(f->Data(), 0x33, 4096);
    FreePacketBuffer(f);
    FreePacketBuffer(nullptr);
}

TEST(PacketBufMan, SizeClassPools) {
    EXPECT_EQ(CreatePacketBufManBySize(300000, 1), -1);
    ASSERT_EQ(CreatePacketBufManBySize(1500, 2), 0);
    PacketBufMan* p = GetPacketBufManBySize(2048);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->capacity, 1500);
    EXPECT_EQ(CreatePacketBufManBySize(2000, 5), 0);  // the class exists already
    EXPECT_EQ(GetPacketBufManBySize(2000)->count, 2);
    EXPECT_EQ(GetPacketBufManBySize(1024), nullptr);
    FreeAllPacketBufMan();
    EXPECT_EQ(GetPacketBufManBySize(2048), nullptr);

    ASSERT_EQ(CreateGlobalPacketBufMan(), 0);
    EXPECT_EQ(g_ptPacketBufMan1500->count, 2000);
    EXPECT_EQ(g_ptPacketBufMan1500->capacity, 1504);
    FreeGlobalPacketBufMan();
    EXPECT_EQ(g_ptPacketBufMan1500, nullptr);
}
