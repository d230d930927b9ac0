// The document id: its file time, its halves in each order and its text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "NoteGsid.h"

namespace {

using namespace std::chrono;

// 2020-01-01 00:00:01.234567 UTC.
const system_clock::time_point kInstant = system_clock::time_point(seconds(1577836800)) + microseconds(1234567);
constexpr uint64_t kInstantFileTime = 132223104012345670ULL;  // 0x01D5C036'69C16146

TEST(DocGsid, FileTimeOfKnownInstant) {
    const GSID id = GsidFromTime(kInstant);
    EXPECT_EQ(id.Value(), kInstantFileTime);
    EXPECT_EQ(id.Low, 0x69C16146u);
    EXPECT_EQ(id.High, 0x01D5C036u);
    // The Unix epoch itself.
    EXPECT_EQ(GsidFromTime(system_clock::time_point{}).Value(), 116444736000000000ULL);
    // Now lies after the known instant.
    EXPECT_GT(GsidNow().Value(), kInstantFileTime);
}

TEST(DocGsid, HalvesInPayloadAndParameterOrder) {
    const GSID id = GSID::FromValue(kInstantFileTime);
    uint8_t b[8] = {};
    PutGsid(b, id);
    // Low half first, each half little-endian.
    const uint8_t want[8] = {0x46, 0x61, 0xC1, 0x69, 0x36, 0xC0, 0xD5, 0x01};
    EXPECT_EQ(0, memcmp(b, want, 8));
    EXPECT_EQ(GetGsid(b), id);
    // Window messages: wParam high, lParam low.
    EXPECT_EQ(id.WParam(), 0x01D5C036u);
    EXPECT_EQ(id.LParam(), 0x69C16146);
    EXPECT_EQ(GSID::FromParams(id.WParam(), id.LParam()), id);
}

TEST(DocGsid, UnsignedDecimalText) {
    EXPECT_EQ(GsidText(GSID::FromValue(kInstantFileTime)), "132223104012345670");
    EXPECT_EQ(GsidText(GSID{}), "0");
    // Above the signed range it stays unsigned.
    EXPECT_EQ(GsidText(GSID{0xFFFFFFFFu, 0xFFFFFFFFu}), "18446744073709551615");

    struct Row {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Row rows[] = {
        {"132223104012345670", true, kInstantFileTime},
        {"18446744073709551615", true, UINT64_MAX},
        {"0", true, 0},
        {"18446744073709551616", false, 0},  // one past 64 bits
        {"", false, 0},
        {"-1", false, 0},
        {"12a", false, 0},
        {" 12", false, 0},
    };
    for (const Row& r : rows) {
        GSID id{7, 7};
        EXPECT_EQ(GsidFromText(r.text, &id), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(id.Value(), r.value) << r.text;
        }
    }
}

}  // namespace
