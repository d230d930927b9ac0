/*
 * Reads and writes a boost by walking all channel ids, skipping those the control lacks, and
 * converting between dB and hundredths of a dB.
 */
#include "BoostControl.h"

#include <cmath>

bool ReadBoost(CBoostControl& control, float* minDb, float* maxDb, float* levelDb) {
    long lo = 0, hi = 0;
    if (!control.Range(&lo, &hi)) return false;
    bool any = false;
    long level = 0;
    for (int ch = 0; ch <= CBoostControl::kMaxChannel; ++ch) {
        if (!control.HasChannel(ch)) continue;
        long v = 0;
        if (!control.Get(ch, &v)) return false;
        // The first channel sets the level even when negative: a lone -600 reads as -6 dB, not 0.
        if (!any || v > level) level = v;
        any = true;
    }
    if (!any) return false;
    *minDb = static_cast<float>(lo) / 100.0f;
    *maxDb = static_cast<float>(hi) / 100.0f;
    *levelDb = static_cast<float>(level) / 100.0f;
    return true;
}

bool WriteBoost(CBoostControl& control, float dB) {
    if (!std::isfinite(dB) || std::fabs(dB) > 1000.0f) return false;
    // 12.5 dB becomes 1250.
    const long v = std::lround(static_cast<double>(dB) * 100.0);
    bool any = false;
    for (int ch = 0; ch <= CBoostControl::kMaxChannel; ++ch) {
        if (!control.HasChannel(ch)) continue;
        if (!control.Set(ch, v)) return false;
        any = true;
    }
    return any;
}
