#pragma once
// The document id: the file time (100-ns intervals since 1601-01-01 UTC) at
// which the teacher's program began converting a document. Records and
// payloads carry it as two u32 halves, low first; window messages carry the
// high half in wParam and the low half in lParam; web calls and folder names
// write it as unsigned decimal text. 0 stands for no document (the board).

#include <chrono>
#include <cstdint>
#include <string>

struct GSID {
    uint32_t Low = 0;
    uint32_t High = 0;

    static constexpr GSID FromValue(uint64_t v) {
        return GSID{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    }
    constexpr uint64_t Value() const { return (uint64_t(High) << 32) | Low; }
    constexpr bool IsBoard() const { return Value() == 0; }

    // The halves of a window message: wParam high, lParam low (the
    // window layer's WPARAM and LPARAM; no Qt header needed here).
    static constexpr GSID FromParams(std::uintptr_t high, std::intptr_t low) {
        return GSID{static_cast<uint32_t>(low), static_cast<uint32_t>(high)};
    }
    constexpr std::uintptr_t WParam() const { return High; }
    constexpr std::intptr_t LParam() const { return static_cast<std::intptr_t>(Low); }

    friend constexpr bool operator==(GSID a, GSID b) { return a.Value() == b.Value(); }
};

// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr int64_t kFileTimeEpochOffsetSec = 11644473600LL;

// The file time of a UTC instant (instants before 1601 give 0).
GSID GsidFromTime(std::chrono::system_clock::time_point t);
// The file time of now: the id of a conversion that starts now.
GSID GsidNow();

// Unsigned decimal text, no leading zeros ("0" for the board).
std::string GsidText(GSID id);
// Reads the decimal text of a web reply; false for anything but 1 to 20
// digits that fit in 64 bits.
bool GsidFromText(const std::string& text, GSID* out);

// The 8-byte form of records and payloads: low half, high half, each
// little-endian.
void PutGsid(uint8_t* p, GSID id);
GSID GetGsid(const uint8_t* p);
