/*
 * Checks the krbo byte order helpers in two ways. A table pairs each width and order with adapters
 * of one common shape, so a single loop can run the free get and put functions and the Reader and
 * Writer methods over the same bytes. A second test walks one Reader through a record of mixed
 * fields, then tries an oversized skip and an empty input. Both rely on a Reader that advances
 * with each successful read and stays failed after a refused one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "KRByteOrder.h"

namespace {

// The eight bytes all differ, so a swapped, repeated or skipped byte changes the value read.
// Narrower cases use the first bytes: be16 takes 01 23 and gives 0x0123, le16 gives 0x2301.
const uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Every width in both orders against the same byte literals: the value read,
// the bytes written back, and a reader/writer one byte short of the field.
struct Case {
    const char* name;
    size_t width;
    uint64_t value;  // kBytes read at this width and order
    // Values travel as uint64_t whatever the width, so that one function pointer type serves the
    // whole table; the lambdas narrow them again before the call.
    uint64_t (*get)(const uint8_t*);
    void (*put)(uint8_t*, uint64_t);
    bool (*read)(krbo::Reader&, uint64_t&);
    bool (*write)(krbo::Writer&, uint64_t);
};

// Bridges a Reader method with a 16, 32 or 64 bit output to the table's uint64_t. The local starts
// from the caller's value and is copied back even on failure, so an untouched output comes back
// unchanged: 42 stays 42 at each width.
template <class T>
bool ReadAs(krbo::Reader& r, uint64_t& out, bool (krbo::Reader::*f)(T&)) {
    T v = static_cast<T>(out);
    const bool ok = (r.*f)(v);
    out = v;
    return ok;
}

const Case kCases[] = {
    {"be16", 2, 0x0123, [](const uint8_t* p) -> uint64_t { return krbo::GetBe16(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutBe16(p, static_cast<uint16_t>(v)); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Be16); },
     [](krbo::Writer& w, uint64_t v) { return w.Be16(static_cast<uint16_t>(v)); }},
    {"le16", 2, 0x2301, [](const uint8_t* p) -> uint64_t { return krbo::GetLe16(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutLe16(p, static_cast<uint16_t>(v)); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Le16); },
     [](krbo::Writer& w, uint64_t v) { return w.Le16(static_cast<uint16_t>(v)); }},
    {"be32", 4, 0x01234567, [](const uint8_t* p) -> uint64_t { return krbo::GetBe32(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutBe32(p, static_cast<uint32_t>(v)); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Be32); },
     [](krbo::Writer& w, uint64_t v) { return w.Be32(static_cast<uint32_t>(v)); }},
    {"le32", 4, 0x67452301, [](const uint8_t* p) -> uint64_t { return krbo::GetLe32(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutLe32(p, static_cast<uint32_t>(v)); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Le32); },
     [](krbo::Writer& w, uint64_t v) { return w.Le32(static_cast<uint32_t>(v)); }},
    {"be64", 8, 0x0123456789ABCDEFull, [](const uint8_t* p) -> uint64_t { return krbo::GetBe64(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutBe64(p, v); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Be64); },
     [](krbo::Writer& w, uint64_t v) { return w.Be64(v); }},
    {"le64", 8, 0xEFCDAB8967452301ull, [](const uint8_t* p) -> uint64_t { return krbo::GetLe64(p); },
     [](uint8_t* p, uint64_t v) { krbo::PutLe64(p, v); },
     [](krbo::Reader& r, uint64_t& v) { return ReadAs(r, v, &krbo::Reader::Le64); },
     [](krbo::Writer& w, uint64_t v) { return w.Le64(v); }},
};

TEST(ByteOrder, EveryWidthBothOrdersAndShortSpans) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(kBytes), c.value);
        std::array<uint8_t, 8> out{};
        c.put(out.data(), c.value);
        // Compares c.width bytes; what a put does beyond its field is not looked at here.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.width, kBytes));

        // A reader over exactly the field reads it and ends empty.
        krbo::Reader full(kBytes, c.width);
        uint64_t v = 0;
        EXPECT_TRUE(c.read(full, v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(full.remaining(), 0u);

        // One byte short: refused, output untouched, and the reader stays failed.
        krbo::Reader shortR(kBytes, c.width - 1);
        v = 42;
        EXPECT_FALSE(c.read(shortR, v));
        EXPECT_EQ(v, 42u);
        EXPECT_FALSE(shortR.ok());
        uint8_t b = 0;
        // A be16 reader cut to one byte still has room for a U8, so this read fails only because
        // the earlier refusal sticks.
        EXPECT_FALSE(shortR.U8(b));
        EXPECT_EQ(shortR.remaining(), 0u);

        // The writer: fits exactly, or writes nothing and fails.
        std::array<uint8_t, 8> buf{};
        krbo::Writer fits(buf.data(), c.width);
        EXPECT_TRUE(c.write(fits, c.value));
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.width, kBytes));
        std::array<uint8_t, 8> untouched{};
        krbo::Writer tight(untouched.data(), c.width - 1);
        EXPECT_FALSE(c.write(tight, c.value));
        // With a two byte field the tight writer has room for one byte. All zeros here shows that
        // no first half was written before the refusal.
        EXPECT_EQ(untouched, (std::array<uint8_t, 8>{}));
        EXPECT_FALSE(tight.U8(1));
    }
}

// The ten bytes split as 1 + 1 + 2 + 4 + 2: 80 is read, 61 skipped, 00 07 gives 7 in big endian,
// 04 03 02 01 gives 0x01020304 in little endian, and AA BB is the tail at offset 8.
TEST(ByteOrder, ReaderStepsThroughMixedFieldsAndBytes) {
    const uint8_t rec[] = {0x80, 0x61, 0x00, 0x07, 0x04, 0x03, 0x02, 0x01, 0xAA, 0xBB};
    krbo::Reader r(rec, sizeof(rec));
    uint8_t b0 = 0;
    uint16_t be = 0;
    uint32_t le = 0;
    std::span<const uint8_t> tail;
    ASSERT_TRUE(r.U8(b0) && r.Skip(1) && r.Be16(be) && r.Le32(le) && r.Bytes(2, tail));
    EXPECT_EQ(b0, 0x80);
    EXPECT_EQ(be, 7);
    EXPECT_EQ(le, 0x01020304u);
    EXPECT_EQ(tail.data(), rec + 8);  // points into the input, copies nothing
    EXPECT_TRUE(r.rest().empty());
    // A length larger than what is left (also one that would wrap) fails.
    krbo::Reader big(rec, sizeof(rec));
    EXPECT_FALSE(big.Skip(SIZE_MAX));
    EXPECT_FALSE(big.ok());
    // No byte was consumed, yet rest() is empty: a failed reader offers nothing more to parse.
    EXPECT_TRUE(big.rest().empty());
    // A null pointer with length zero is a legal empty input, and the first read from it is
    // refused.
    krbo::Reader none(nullptr, 0);
    uint8_t x = 0;
    EXPECT_FALSE(none.U8(x));
}

}  // namespace
