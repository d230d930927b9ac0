#include "KRAudioIFace.h"

#include <cstring>

int AdjustAudioVolume(unsigned char* buf, int len, float gain, int bits) {
    if (!buf || len <= 0 || gain != gain) return 1;  // NaN gain: nothing to scale by
    if (bits == 16) {
        for (int i = 0; i + 1 < len; i += 2) {
            int16_t s;
            std::memcpy(&s, buf + i, 2);
            // Truncated toward zero, then held at the 16-bit range: a loud
            // sample must clip, not wrap to the opposite sign.
            float v = static_cast<float>(s) * gain;
            int32_t r = v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : static_cast<int32_t>(v));
            s = static_cast<int16_t>(r);
            std::memcpy(buf + i, &s, 2);
        }
    } else if (bits == 8) {
        for (int i = 0; i < len; ++i) {
            float v = static_cast<float>(buf[i]) * gain;
            buf[i] = static_cast<unsigned char>(v >= 255.0f ? 255 : (v <= 0.0f ? 0 : static_cast<int>(v)));
        }
    }
    return 1;
}

namespace {

inline int16_t MixOne(int32_t a, int32_t b) {
    const int32_t p = a * b;  // above zero only when both have the same sign
    // floor(p / 32767) with shifts, exact for every product of two samples.
    const int32_t q = p > 0 ? (p + (p >> 15) + 1) >> 15 : 0;
    const int32_t r = a > 0 ? a + b - q : a + b + q;
    return static_cast<int16_t>(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

// A fixed count and no branches: the compiler turns this into vector code.
constexpr int kMixBlock = 32;
inline void MixBlock(int16_t* __restrict acc, const int16_t* __restrict other) {
    for (int i = 0; i < kMixBlock; ++i) acc[i] = MixOne(acc[i], other[i]);
}

}  // namespace

void MixSample16(int len, int16_t* acc, const int16_t* other) {
    if (!acc || !other || len <= 0) return;
    const int n = len / 2;
    int i = 0;
    for (; i + kMixBlock <= n; i += kMixBlock) MixBlock(acc + i, other + i);
    for (; i < n; ++i) acc[i] = MixOne(acc[i], other[i]);
}
