#pragma once
// Wire constants shared by the FEC encoder and decoder.

#include <cstdint>

#include "KRByteOrder.h"

#define MAX_GROUP_SIZE 20
#define MIN_GROUP_SIZE 10
#define MAX_FEC_SRC_PKT_LEN 2013
#define FEC_PARITY_HEAD_LEN 7
#define FEC_EXT_PROFILE 18
#define FEC_COPY_CAPACITY 2048
#define FEC_END_MARK_LEN 8
// The decoder's k x k matrix area.
#define FEC_MATRIX_AREA 800

// Follows every protected source unit so that a rebuilt one can be measured.
inline constexpr uint8_t FecEndMark[FEC_END_MARK_LEN] = {0xAA, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xAA};

// FecParityHead: u16 L, u16 parity length, u16 parity length, u8 k; big-endian.
inline void FecPutParityHead(uint8_t* p, uint16_t blockLen, uint8_t k) {
    for (int i = 0; i < 3; ++i) krbo::PutBe16(p + 2 * i, blockLen);
    p[6] = k;
}
