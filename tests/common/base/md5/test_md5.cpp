/*
 * Checks the MD5 routines against known digests and against themselves. Digest feeds a message
 * through MD5Init, MD5Update and MD5Final in pieces of a chosen size, and the tests require the
 * same result however the message is cut.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KRMD5.h"

namespace {

std::string Hex(const unsigned char d[16]) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

// The loop body runs once even for an empty message, so an update of length 0 is covered too. The
// piece size must not be 0, or done would never advance.
std::string Digest(const std::string& msg, size_t piece) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(msg.data());
    size_t done = 0;
    do {
        const size_t n = std::min(piece, msg.size() - done);
        MD5Update(&ctx, p + done, static_cast<unsigned>(n));
        done += n;
    } while (done < msg.size());
    unsigned char d[16];
    MD5Final(d, &ctx);
    const MD5_CTX zero{};
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);  // cleared
    return Hex(d);
}

TEST(MD5, Rfc1321SuiteInPieces) {
    struct {
        const char* msg;
        const char* digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Sizes 63, 64 and 65 straddle the 64-byte block, so bytes are carried over between updates.
    for (const auto& c : suite)
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(1000)})
            EXPECT_EQ(Digest(c.msg, piece), c.digest) << c.msg << " in pieces of " << piece;
}

TEST(MD5, BlockBoundariesAgreeAcrossPieceSizes) {
    // Padding needs 9 bytes: 55 + 9 = 64 still fits one block, while 56 spills into a second. 119
    // and 120 repeat this one block later.
    for (size_t len : {55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
        std::string m(len, '\0');
        for (size_t i = 0; i < len; ++i) m[i] = static_cast<char>(i * 7 + 3);
        const std::string whole = Digest(m, len ? len : 1);
        for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(65)})
            EXPECT_EQ(Digest(m, piece), whole) << len << "/" << piece;
    }
    EXPECT_EQ(Digest(std::string(1000000, 'a'), 4096), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
