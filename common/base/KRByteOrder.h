#pragma once
// The one place where multi-byte fields of wire and file records are read
// and written: big-endian (network order) and little-endian helpers on raw
// bytes, and a reader and a writer over a span that refuse to step past its
// end. Everything else goes through these instead of shifting bytes by hand
// or copying host-order integers into a record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace krbo {

inline constexpr uint16_t GetBe16(const uint8_t* p) {
    return static_cast<uint16_t>((uint32_t(p[0]) << 8) | p[1]);
}
inline constexpr uint32_t GetBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline constexpr uint64_t GetBe64(const uint8_t* p) {
    return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4);
}
inline constexpr uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (uint32_t(p[1]) << 8));
}
inline constexpr uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline constexpr uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | (uint64_t(GetLe32(p + 4)) << 32);
}

inline constexpr void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline constexpr void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline constexpr void PutBe64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}
inline constexpr void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline constexpr void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline constexpr void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, static_cast<uint32_t>(v));
    PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads fields in order from a span. A read that does not fit leaves its
// output alone, returns false and fails every later read too, so a parser
// can read a whole record and check once.
class Reader {
public:
    explicit constexpr Reader(std::span<const uint8_t> in) : m_in(in) {}
    constexpr Reader(const uint8_t* p, size_t n) : m_in(p, n) {}

    constexpr bool ok() const { return m_ok; }
    constexpr size_t pos() const { return m_pos; }
    constexpr size_t remaining() const { return m_ok ? m_in.size() - m_pos : 0; }
    // The unread bytes (empty after a failed read).
    constexpr std::span<const uint8_t> rest() const { return m_in.subspan(m_ok ? m_pos : m_in.size()); }

    constexpr bool U8(uint8_t& v) { return Take(1, [&](const uint8_t* p) { v = p[0]; }); }
    constexpr bool Be16(uint16_t& v) { return Take(2, [&](const uint8_t* p) { v = GetBe16(p); }); }
    constexpr bool Be32(uint32_t& v) { return Take(4, [&](const uint8_t* p) { v = GetBe32(p); }); }
    constexpr bool Be64(uint64_t& v) { return Take(8, [&](const uint8_t* p) { v = GetBe64(p); }); }
    constexpr bool Le16(uint16_t& v) { return Take(2, [&](const uint8_t* p) { v = GetLe16(p); }); }
    constexpr bool Le32(uint32_t& v) { return Take(4, [&](const uint8_t* p) { v = GetLe32(p); }); }
    constexpr bool Le64(uint64_t& v) { return Take(8, [&](const uint8_t* p) { v = GetLe64(p); }); }
    // Points `out` at the next n bytes (inside the input) and steps over them.
    constexpr bool Bytes(size_t n, std::span<const uint8_t>& out) {
        return Take(n, [&](const uint8_t* p) { out = std::span<const uint8_t>(p, n); });
    }
    constexpr bool Skip(size_t n) {
        return Take(n, [](const uint8_t*) {});
    }

private:
    template <class F>
    constexpr bool Take(size_t n, F&& f) {
        if (!m_ok || n > m_in.size() - m_pos) {
            m_ok = false;
            return false;
        }
        f(m_in.data() + m_pos);
        m_pos += n;
        return true;
    }

    std::span<const uint8_t> m_in;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Writes fields in order into a span; the same failure rule as Reader (a
// write that does not fit writes nothing).
class Writer {
public:
    explicit constexpr Writer(std::span<uint8_t> out) : m_out(out) {}
    constexpr Writer(uint8_t* p, size_t n) : m_out(p, n) {}

    constexpr bool ok() const { return m_ok; }
    constexpr size_t pos() const { return m_pos; }

    constexpr bool U8(uint8_t v) { return Put(1, [&](uint8_t* p) { p[0] = v; }); }
    constexpr bool Be16(uint16_t v) { return Put(2, [&](uint8_t* p) { PutBe16(p, v); }); }
    constexpr bool Be32(uint32_t v) { return Put(4, [&](uint8_t* p) { PutBe32(p, v); }); }
    constexpr bool Be64(uint64_t v) { return Put(8, [&](uint8_t* p) { PutBe64(p, v); }); }
    constexpr bool Le16(uint16_t v) { return Put(2, [&](uint8_t* p) { PutLe16(p, v); }); }
    constexpr bool Le32(uint32_t v) { return Put(4, [&](uint8_t* p) { PutLe32(p, v); }); }
    constexpr bool Le64(uint64_t v) { return Put(8, [&](uint8_t* p) { PutLe64(p, v); }); }
    bool Bytes(std::span<const uint8_t> b) {
        return Put(b.size(), [&](uint8_t* p) {
            if (!b.empty()) std::memmove(p, b.data(), b.size());
        });
    }

private:
    template <class F>
    constexpr bool Put(size_t n, F&& f) {
        if (!m_ok || n > m_out.size() - m_pos) {
            m_ok = false;
            return false;
        }
        f(m_out.data() + m_pos);
        m_pos += n;
        return true;
    }

    std::span<uint8_t> m_out;
    size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace krbo
