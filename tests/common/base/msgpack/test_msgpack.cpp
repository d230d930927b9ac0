/*
 * Pins down the 32-byte message head bit by bit and the functions that allocate, copy and free
 * packs. Heads are compared as raw bytes with images built by PutLE, so a field that moves, widens
 * or overlaps another shows up even if reading it back through the struct still works. The maker
 * tests then check the head each function fills in and how much payload memory stands behind it.
 * Each pack obtained is given back through FreePack.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "KRMsgPack.h"

namespace {
using Image = std::array<uint8_t, 32>;

// Copies the head alone; payload bytes never enter a comparison made through an Image.
Image ImageOf(const KRMsgPack& p) {
    Image img;
    std::memcpy(img.data(), &p, 32);
    return img;
}

// Little-endian value `v` placed at byte offset `off` over `width` bytes.
void PutLE(Image& img, int off, int width, uint64_t v) {
    // Builds the bytes by shifting, independent of the struct's own layout: 0xBEEF at offset 2
    // gives EF at 2 and BE at 3.
    for (int i = 0; i < width; ++i) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// Each field, set to all ones alone, owns exactly its bits of the head.
TEST(KRMsgPackHead, EveryFieldOwnsItsBits) {
    struct Case {
        const char* name;
        std::function<void(KRMsgPack&)> setMax;
        int off, width;
        uint64_t bits;  // within the little-endian word at off
    };
    // The masks of one word must not overlap and together fill it: 0x007F, 0x0780 and 0xF800 make
    // 0xFFFF. In the word at 8, the length takes the upper 26 bits.
    const std::vector<Case> cases = {
        {"byModelCmd", [](KRMsgPack& p) { p.byModelCmd = 0x7F; }, 0, 2, 0x007F},
        {"destination kind", [](KRMsgPack& p) { p.byDestKind = 0xF; }, 0, 2, 0x0780},
        {"flags", [](KRMsgPack& p) { p.byFlags = 0x1F; }, 0, 2, 0xF800},
        {"word at 2", [](KRMsgPack& p) { p.shReqWord = 0xFFFF; }, 2, 2, 0xFFFF},
        {"shCmdMessage", [](KRMsgPack& p) { p.shCmdMessage = 0xFFFF; }, 4, 2, 0xFFFF},
        {"sub-type", [](KRMsgPack& p) { p.shSubType = -1; }, 6, 2, 0xFFFF},
        {"flag bits 0-3", [](KRMsgPack& p) { p.unFlag = 0xF; }, 8, 4, 0x0000000F},
        {"priority", [](KRMsgPack& p) { p.unPriority = 3; }, 8, 4, 0x00000030},
        {"unDataLen", [](KRMsgPack& p) { p.unDataLen = KR_PACK_MAX_DATA_LEN; }, 8, 4, 0xFFFFFFC0},
        {"parameter 1", [](KRMsgPack& p) { p.unParam1 = 0xFFFFFFFF; }, 12, 4, 0xFFFFFFFF},
        {"parameter 2", [](KRMsgPack& p) { p.unParam2 = 0xFFFFFFFF; }, 16, 4, 0xFFFFFFFF},
        {"parameter 3", [](KRMsgPack& p) { p.unParam3 = 0xFFFFFFFF; }, 20, 4, 0xFFFFFFFF},
        {"source", [](KRMsgPack& p) { p.unSrcId = 0xFFFFFFFF; }, 24, 4, 0xFFFFFFFF},
        {"destination", [](KRMsgPack& p) { p.unDstId = 0xFFFFFFFF; }, 28, 4, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        KRMsgPack p;
        // Cleared so that bits the setter does not own are known to be 0.
        std::memset(&p, 0, sizeof(p));
        c.setMax(p);
        Image want{};
        PutLE(want, c.off, c.width, c.bits);
        // All 32 bytes are compared, so a setter that spills into a neighbouring field fails as
        // well.
        EXPECT_EQ(ImageOf(p), want) << c.name;
    }
}

// A fully populated head against bytes built by hand, both ways.
TEST(KRMsgPackHead, MixedValuesMatchHandBuiltBytes) {
    Image want{};
    // word 0: module 24, destination kind 2, flags 0b10001
    PutLE(want, 0, 2, 24u | (2u << 7) | (0x11u << 11));
    PutLE(want, 2, 2, 0xBEEF);
    PutLE(want, 4, 2, 10043);
    PutLE(want, 6, 2, 0xFFFE);  // -2
    // Works out to 0x5 + 0x10 + 0x789000 = 0x789015, stored as the bytes 15 90 78 00.
    PutLE(want, 8, 4, 0x5u | (1u << 4) | (123456u << 6));
    PutLE(want, 12, 4, 0x01020304);
    PutLE(want, 16, 4, 0xA0B0C0D0);
    PutLE(want, 20, 4, 7);
    PutLE(want, 24, 4, 100001);
    PutLE(want, 28, 4, 0x80000001);

    KRMsgPack p;
    std::memset(&p, 0, sizeof(p));
    p.byModelCmd = 24;
    p.byDestKind = 2;
    p.byFlags = 0x11;
    p.shReqWord = 0xBEEF;
    p.shCmdMessage = 10043;
    p.shSubType = -2;
    p.unFlag = 5;
    p.unPriority = 1;
    p.unDataLen = 123456;
    p.unParam1 = 0x01020304;
    p.unParam2 = 0xA0B0C0D0;
    p.unParam3 = 7;
    p.unSrcId = 100001;
    p.unDstId = 0x80000001;
    EXPECT_EQ(ImageOf(p), want);

    // The other direction: the struct is filled from the bytes alone, so reading is checked apart
    // from writing.
    KRMsgPack q;
    std::memcpy(&q, want.data(), 32);
    EXPECT_EQ(q.byModelCmd, 24);
    EXPECT_EQ(q.byDestKind, 2);
    EXPECT_EQ(q.byFlags, 0x11);
    // The sub-type is signed, so FF FE must come back as -2 and not as 65534.
    EXPECT_EQ(q.shSubType, -2);
    EXPECT_EQ(q.unFlag, 5u);
    EXPECT_EQ(q.unPriority, 1u);
    EXPECT_EQ(q.unDataLen, 123456u);
    EXPECT_EQ(q.PackLen(), 32u + 123456u);
}

TEST(KRMsgPackMakers, NewPackIsAZeroedFullBlock) {
    KRMsgPack* p = NewPack(0x9B, 37);  // module is cut to 7 bits: 27
    ASSERT_NE(p, nullptr);
    Image want{};
    PutLE(want, 0, 2, 27);
    PutLE(want, 4, 2, 37);
    PutLE(want, 8, 4, 0x20);  // priority 2, no payload
    EXPECT_EQ(ImageOf(*p), want);
    // The whole megabyte is there and zeroed (the sanitizer build checks the bound).
    EXPECT_EQ(p->Data()[0], 0);
    EXPECT_EQ(p->Data()[KR_PACK_FULL_DATA_LEN - 1], 0);
    // NewPack reserves the full payload but leaves unDataLen at 0. Writing data does not change
    // the length, so PackLen stays 32 until the caller sets it.
    p->Data()[KR_PACK_FULL_DATA_LEN - 1] = 1;
    EXPECT_EQ(p->PackLen(), 32u);
    FreePack(p);

    KRMsgPack* r = NewRespondPackFull(24, 1);
    ASSERT_NE(r, nullptr);
    // A reply's command is the request's plus 10000: 1 becomes 10001.
    EXPECT_EQ(r->shCmdMessage, 10001);
    EXPECT_EQ(r->unPriority, 2u);
    r->Data()[KR_PACK_FULL_DATA_LEN - 1] = 1;
    FreePack(r);
}

// The length comes first here, before module and command. The field holds at most 67108863, and
// one more would need a 27th bit, so the maker returns null instead of a pack.
TEST(KRMsgPackMakers, SizedPacksAndTheirLimits) {
    KRMsgPack* p = NewPackWithLen(5, 24, 43);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->unDataLen, 5u);
    EXPECT_EQ(p->unPriority, 2u);
    EXPECT_EQ(p->shCmdMessage, 43);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p->Data()[i], 0);
    FreePack(p);

    KRMsgPack* r = NewRespondPack(0, 24, 43);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->shCmdMessage, 10043);
    EXPECT_EQ(r->unDataLen, 0u);
    FreePack(r);

    // A length the 26-bit field cannot hold would leave the head lying.
    EXPECT_EQ(NewPackWithLen(KR_PACK_MAX_DATA_LEN + 1, 24, 1), nullptr);
    FreePack(nullptr);
}

TEST(KRMsgPackMakers, CopyTakesHeadAndUsedPayloadOnly) {
    KRMsgPack* big = NewPack(24, 7);
    ASSERT_NE(big, nullptr);
    std::memset(big->Data(), 0xAB, 64);  // beyond unDataLen: must not travel
    big->unSrcId = 42;

    KRMsgPack* c0 = CopyPack(big);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(ImageOf(*c0), ImageOf(*big));
    // The allocator may round a block up, so up to 15 spare bytes are allowed over the 32
    // requested.
    EXPECT_LT(malloc_usable_size(c0), 32u + 16u);  // a 32-byte block, not a megabyte
    FreePack(c0);

    // Now three of the 0xAB bytes count as payload, so the copy is 32 + 3 = 35 bytes long.
    big->unDataLen = 3;
    KRMsgPack* c3 = CopyPack(big);
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(std::memcmp(c3, big, 35), 0);
    EXPECT_LT(malloc_usable_size(c3), 35u + 16u);
    FreePack(c3);
    // The copies were freed before the original and own their memory; each needs its own FreePack.
    FreePack(big);
    EXPECT_EQ(CopyPack(nullptr), nullptr);
}
