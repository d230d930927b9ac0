#pragma once
// MD5 message digest (RFC 1321) with the reference interface.

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // bits, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX* ctx);
void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int len);
// Writes the 16-byte digest and clears the context.
void MD5Final(unsigned char digest[16], MD5_CTX* ctx);
