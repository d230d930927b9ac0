/*
 * Pins down KRLogFormat, a printf-like formatter with its own rules for some conversions, by
 * comparing its output with exact text. Fmt formats into a 512-byte buffer and checks that the
 * returned length is the index of the terminating zero. The test on limited room calls KRLogFormat
 * directly, because there the text may fill the room and have no terminator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "KRLog.h"

namespace {

template <typename... A>
std::string Fmt(const char* fmt, A... a) {
    char buf[512];
    // With a non-zero fill, a terminator that was not written shows up in the check below.
    memset(buf, 0x55, sizeof(buf));
    const int n = KRLogFormat(buf, sizeof(buf), fmt, a...);
    EXPECT_EQ(buf[n], 0);
    // Built from the returned length, so a stray zero inside the text would make the comparison
    // fail.
    return std::string(buf, static_cast<size_t>(n));
}

TEST(KRLogFormat, Integers) {
    EXPECT_EQ(Fmt("%d|%i|%u", -42, 7, 4000000000u), "-42|7|4000000000");
    EXPECT_EQ(Fmt("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42), "[   42][42   ][-0042][+42][ 42]");
    // A negative "*" width aligns left in its absolute width. The precision sets the least number
    // of digits, so -7 becomes -007 and is then padded to 8.
    EXPECT_EQ(Fmt("[%*d][%*d][%.3d][%8.3d]", 4, 1, -4, 1, 7, -7), "[   1][1   ][007][    -007]");
    EXPECT_EQ(Fmt("%x %X %#x %#X %o %#o", 255, 255, 255, 255, 8, 8), "ff FF 0xff 0XFF 10 010");
    // The value is cut to the size named: 70000 - 65536 = 4464 and 300 - 256 = 44.
    EXPECT_EQ(Fmt("%hd %hu %hhd", 70000, 70000, 300), "4464 4464 44");
    // "l" reads a long on LP64; "ll" and "z" read 64-bit values too.
    EXPECT_EQ(Fmt("%ld %lu %lld %zu", -5000000000L, 5000000000UL, -1LL, static_cast<size_t>(1) << 40),
              "-5000000000 5000000000 -1 1099511627776");
    // Zero with precision 0 prints no digits at all.
    EXPECT_EQ(Fmt("%.0d|%d", 0, 0), "|0");
}

TEST(KRLogFormat, TextPointersAndTheSystemsOwnConversions) {
    EXPECT_EQ(Fmt("%s|%.2s|%6s|%-6s|", "abc", "abc", "abc", "abc"), "abc|ab|   abc|abc   |");
    EXPECT_EQ(Fmt("%s", static_cast<const char*>(nullptr)), "<NULL>");
    EXPECT_EQ(Fmt("%c%3c%-3c|", 'a', 'b', 'c'), "a  bc  |");
    // The full pointer, zero-filled to 16 digits.
    EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0x1234)), "0000000000001234");
    EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0xfedcba9876543210ull)), "fedcba9876543210");
    const unsigned char ip[4] = {192, 168, 0, 7};
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0xcc, 0xdd, 0xef};
    // Unlike in standard printf, %a takes a pointer to four address bytes and %la one to six
    // bytes; no double is read. The capital form changes the case of the hex digits.
    EXPECT_EQ(Fmt("%a %A|%16a|", ip, ip, ip), "192.168.0.7 192.168.0.7|     192.168.0.7|");
    EXPECT_EQ(Fmt("%la %lA", mac, mac), "00:1a:2b:cc:dd:ef 00:1A:2B:CC:DD:EF");
    // An unknown conversion and a lone % at the end are copied as they stand.
    EXPECT_EQ(Fmt("100%% %y %"), "100% %y %");
    int n = -1;
    EXPECT_EQ(Fmt("abc%n|", &n), "abc|");
    EXPECT_EQ(n, 3);
}

// The expected texts have at least three exponent digits, so 1e-5 prints as 1e-005. Padding counts
// them too: -1.000e+000 has 11 characters, and %012.3e puts one zero after the sign.
TEST(KRLogFormat, FloatsWithThreeDigitExponents) {
    struct {
        const char* fmt;
        double v;
        const char* want;
    } cases[] = {
        {"%e", 1.5e3, "1.500000e+003"},
        {"%E", -2.25e-7, "-2.250000E-007"},
        {"%.2e", 1e100, "1.00e+100"},
        {"%f", 3.14159, "3.141590"},
        {"%.0f", 2.5, "2"},
        {"%#.0f", 3.0, "3."},
        {"%g", 0.0001, "0.0001"},
        {"%g", 1e-5, "1e-005"},
        {"%G", 1e20, "1E+020"},
        {"%#g", 1.5, "1.50000"},
        {"%.0g", 123.0, "1e+002"},
        {"%12.3e", 1.0, "  1.000e+000"},
        {"%-12.1f|", 1.0, "1.0         |"},
        {"%012.3e", -1.0, "-01.000e+000"},
        {"%+.1f", 1.0, "+1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt(c.fmt, c.v), c.want) << c.fmt;
}

TEST(KRLogFormat, StaysWithinRoomAndTerminatesOnlyWhenRoomIsLeft) {
    char buf[8];
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(KRLogFormat(buf, 5, "%s", "abcdefgh"), 5);
    EXPECT_EQ(std::string(buf, 8), "abcdezzz");  // no terminator: no room
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(KRLogFormat(buf, 5, "%d", 12), 2);
    // Three characters are compared so that the terminator is included.
    EXPECT_EQ(std::string(buf, 3), std::string("12\0", 3));
    memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(KRLogFormat(buf, 4, "%e", 1.0), 4);  // cut inside a float
    // The full text would be 1.000000e+000; the fifth byte is still z, so nothing went past the
    // room of 4.
    EXPECT_EQ(std::string(buf, 5), "1.00z");

    // Cut inside plain text, a number, padding and a long run of text; %n
    // counts what the whole text would take.
    struct {
        size_t room;
        const char* want;
    } cuts[] = {
        {3, "ab:"}, {6, "ab:-12"}, {9, "ab:-12345"}, {12, "ab:-12345   "}, {20, "ab:-12345    |012345"}};
    for (const auto& c : cuts) {
        char big[64];
        memset(big, 'z', sizeof(big));
        int n = -1;
        // The whole text takes 3 + 6 + 4 + 1 + 26 = 40 characters, which is what %n stores at each
        // cut. With room 20, the first 14 are followed by 012345.
        const int r = KRLogFormat(big, c.room, "ab:%d%4s|%s%n", -12345, "", "0123456789abcdefghijklmnop", &n);
        EXPECT_EQ(r, static_cast<int>(strlen(c.want))) << c.room;
        EXPECT_EQ(std::string(big, strlen(c.want)), c.want) << c.room;
        // The byte just behind the room must keep its fill.
        EXPECT_EQ(big[c.room], 'z') << c.room;
        EXPECT_EQ(n, 40) << c.room;
    }
}

TEST(KRLogFormat, LongDoubleAndDoubleGiveTheSameDigits) {
    EXPECT_EQ(Fmt("%.3Lf %.3f", 1.25L, 1.25), "1.250 1.250");
    // Twenty significant digits show the double nearest to 0.1, not a rounded 0.1.
    EXPECT_EQ(Fmt("%Le|%.20g", 1e-300L, 0.1), "1.000000e-300|0.10000000000000000555");
}

}  // namespace
