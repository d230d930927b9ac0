#pragma once
// Little-endian fields of the UDP request and answer records.

#include <cstdint>

#include "KRByteOrder.h"

namespace krle {

inline void Put16(uint8_t* p, uint16_t v) {
    krbo::PutLe16(p, v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    krbo::PutLe32(p, v);
}
inline uint16_t Get16(const uint8_t* p) {
    return krbo::GetLe16(p);
}
inline uint32_t Get32(const uint8_t* p) {
    return krbo::GetLe32(p);
}

}  // namespace krle
