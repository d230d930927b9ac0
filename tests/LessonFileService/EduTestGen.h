/*
 * Tests describe a lesson file as a Head and a list of Rec values, and File::Build turns them into
 * one byte buffer: a 152-byte head, then for each record a 56-byte head and its payload. Numbers
 * are stored low byte first through Put16 and Put32. Build also notes where each record starts, so
 * `offsets` is valid only after it has run. Tests can then cut or write the buffer and compare the
 * result with Get32 and ExpectedCrc.
 */
#pragma once
// Builds lesson files byte by byte, independently of the code under test.

#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace edutest {

using Bytes = std::vector<uint8_t>;

// Low byte first: 0x1234 is stored as 34 12. The buffer must already reach past the written bytes,
// as nothing here checks or grows it.
inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    // The top byte is widened before the shift, because a value from 0x80 up shifted by 24 would
    // overflow an int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

struct Head {
    uint32_t ext = 7001, room = 8002, time = 0, packCnt = 0, crc = 0, version = 0x01335256;
    uint32_t startTick = 123456, course = 9003, recorder = 4004;
};

inline Bytes HeadBytes(const Head& h) {
    Bytes b(152, 0);
    const uint32_t v[] = {h.ext,     h.room,      h.time,   h.packCnt, h.crc,
                          h.version, h.startTick, h.course, h.recorder};
    // Nine fields fill the first 36 bytes, among them time at 8, packCnt at 12, crc at 16 and
    // version at 20. The rest of the head stays zero.
    for (size_t i = 0; i < 9; ++i) Put32(b, i * 4, v[i]);
    return b;
}

struct Rec {
    uint8_t kind = 2;
    int16_t duration = 0;
    Bytes payload;
    uint8_t media = 2;
    uint32_t uid = 55;
};

inline Bytes RecBytes(const Rec& r) {
    Bytes b(56 + r.payload.size(), 0);
    b[0] = 253;
    b[1] = r.media;
    b[7] = r.kind;
    // The cast keeps the bit pattern of a negative duration, so such records can be built as well.
    Put16(b, 8, static_cast<uint16_t>(r.duration));
    Put32(b, 12, static_cast<uint32_t>(r.payload.size()));
    Put32(b, 16, r.uid);
    Put32(b, 20, 8002);
    if (!r.payload.empty()) std::memcpy(b.data() + 56, r.payload.data(), r.payload.size());
    return b;
}

// Filler bytes that never start with an SPS.
inline Bytes Payload(size_t n, uint8_t seed) {
    Bytes b(n);
    // Setting the top bit keeps each byte at 0x80 or above, so no zero byte of a start code can
    // appear. Seed 1 begins with 0x82, 0x89.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1) | 0x80;
    return b;
}
inline Bytes KeyPayload(size_t n, uint8_t seed) {
    // Sizes below 5 are raised to 5 to make room for the start code and the SPS byte 0x67.
    Bytes b = Payload(n < 5 ? 5 : n, seed);
    const uint8_t sps[5] = {0, 0, 0, 1, 0x67};
    std::memcpy(b.data(), sps, 5);
    return b;
}

inline Rec Audio(int16_t ms, size_t n = 300, uint8_t seed = 1) {
    return Rec{2, ms, Payload(n, seed)};
}
inline Rec Vice(size_t n, uint8_t seed = 3) {
    return Rec{3, 40, Payload(n, seed), 7};
}
inline Rec ViceKey(size_t n, uint8_t seed = 5) {
    return Rec{3, 40, KeyPayload(n, seed), 7};
}

// A whole file: head then records; the records' byte offsets are kept.
struct File {
    Head head;
    std::vector<Rec> recs;
    std::vector<size_t> offsets;

    Bytes Build() {
        Bytes out = HeadBytes(head);
        // Cleared so that a second Build does not add to the old offsets. The first record starts
        // at 152; after a 1000-byte payload the next one starts at 1208.
        offsets.clear();
        for (const Rec& r : recs) {
            offsets.push_back(out.size());
            Bytes rb = RecBytes(r);
            out.insert(out.end(), rb.begin(), rb.end());
        }
        return out;
    }
    uint32_t AudioMs(size_t from, size_t to) const {
        uint32_t s = 0;
        // Covers `from` up to but not including `to`. Other kinds and durations of zero or less
        // add nothing.
        for (size_t i = from; i < to; ++i)
            if ((recs[i].kind == 2 || recs[i].kind == 6) && recs[i].duration > 0) s += recs[i].duration;
        return s;
    }
};

// The checksum as the format defines it, computed with zlib.
inline uint32_t ExpectedCrc(const Bytes& file) {
    // The input is the head with its crc field zeroed, the file size in 4 bytes and 1024 bytes
    // from the middle, 1180 bytes in all. The file needs at least 2047 bytes, or the last range
    // would run past its end.
    Bytes in(file.begin(), file.begin() + 152);
    Put32(in, 16, 0);
    Bytes size(4);
    Put32(size, 0, static_cast<uint32_t>(file.size()));
    in.insert(in.end(), size.begin(), size.end());
    in.insert(in.end(), file.begin() + file.size() / 2, file.begin() + file.size() / 2 + 1024);
    return static_cast<uint32_t>(crc32(0L, in.data(), static_cast<uInt>(in.size())));
}

inline void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A private folder under /tmp, removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kr_edu_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace edutest
