/*
 * Reads, checks, searches and repairs lesson files; one set of Encode and Decode functions fixes
 * their byte order. Descriptor calls use pread and pwrite at explicit offsets, while FILE calls
 * work at the stream's own position, so a stream is flushed before its descriptor is asked for
 * size or checksum. EduImage puts memory or a descriptor behind ReadAt; ReadRecordAt judges one
 * record on top of it, and WalkRecords, FindWholeTail and RepairEduFileHead chain those judgements
 * through the file. A repair settles length and head fields first and computes the checksum last,
 * because it covers both.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <unordered_set>

#include "EduFileOps.h"

#include "KRByteOrder.h"

namespace {

// Atomic, so the sink can be swapped while other threads print; null means that texts are dropped.
std::atomic<EduConsoleFunc> g_console{nullptr};

constexpr size_t kCrcMiddle = 1024;

// pread/pwrite until `n` bytes have moved, retried on EINTR.
template <class Io, class Ptr>
bool TransferAll(Io io, int fd, Ptr p, size_t n, int64_t off) {
    while (n > 0) {
        const ssize_t r = io(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file on a read; it must end the loop, since retrying
        // would never make progress.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

int64_t StreamSize(FILE* fp) {
    // Bytes still in the stream's buffer are not part of what fstat reports, so they are pushed
    // out before the size is taken.
    if (fflush(fp) != 0) return -1;
    return FdSize(fileno(fp));
}

// The checksum of a head (as read from the file), the size and the middle block.
uint32_t EduChecksum(EduFileHead head, uint32_t size32, const uint8_t* middle, const uint32_t table[256]) {
    uint8_t buf[EDU_FILE_HEAD_SIZE + 4 + kCrcMiddle];
    // The checksum cannot cover itself: head is a copy, and its CRC counts as 0 whatever the file
    // holds at that moment.
    head.CRC = 0;
    EncodeFileHead(head, buf);
    krbo::PutLe32(buf + EDU_FILE_HEAD_SIZE, size32);
    std::memcpy(buf + EDU_FILE_HEAD_SIZE + 4, middle, kCrcMiddle);
    return CalcCrc32(buf, sizeof(buf), table);
}

// Takes the head from the file, not from the caller, so changed head fields must be written to the
// descriptor before the checksum is asked for.
bool ComputeCrcFd(int fd, uint32_t* crc, const uint32_t table[256]) {
    EduFileHead stored;
    if (!PreadFileHead(fd, &stored)) return false;
    const int64_t size = FdSize(fd);
    // A file under 2048 bytes has no checksum.
    if (size < static_cast<int64_t>(2 * kCrcMiddle)) return false;
    uint8_t middle[kCrcMiddle];
    // The minimum of 2048 bytes keeps this block inside the file: at 2048 it is bytes 1024 to
    // 2047, at 5000 it is bytes 2500 to 3523.
    if (!PreadAll(fd, middle, kCrcMiddle, size / 2)) return false;
    *crc = EduChecksum(stored, static_cast<uint32_t>(size), middle, table);
    return true;
}

}  // namespace

bool PreadAll(int fd, void* dst, size_t n, int64_t off) {
    return TransferAll(pread, fd, static_cast<uint8_t*>(dst), n, off);
}

bool PwriteAll(int fd, const void* src, size_t n, int64_t off) {
    return TransferAll(pwrite, fd, static_cast<const uint8_t*>(src), n, off);
}

bool PreadFileHead(int fd, EduFileHead* head) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    if (!PreadAll(fd, bytes, sizeof(bytes), 0)) return false;
    *head = DecodeFileHead(bytes);
    return true;
}

bool PwriteFileHead(int fd, const EduFileHead& head) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    EncodeFileHead(head, bytes);
    return PwriteAll(fd, bytes, sizeof(bytes), 0);
}

int64_t FdSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

void SetEduConsole(EduConsoleFunc func) {
    g_console.store(func);
}

void EduConsolePrint(const char* fmt, ...) {
    // Loaded once, so that a concurrent SetEduConsole(nullptr) cannot slip in between the test and
    // the call.
    EduConsoleFunc f = g_console.load();
    if (!f) return;
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 8191 characters is cut; the sink still gets a terminated string.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    f(text);
}

// Mirrors the lowest `bits` bits: Reflect(1, 8) is 0x80.
static uint32_t Reflect(uint32_t v, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v & (1u << i)) r |= 1u << (bits - 1 - i);
    return r;
}

// Runs the polynomial from the top bit down and mirrors input and result, which gives the table
// for the right-shifting loop in CalcCrc32. For i = 128 the mirrored byte is 1, seven shifts bring
// it to the top bit, the eighth leaves 0x04C11DB7, and mirrored that is 0xEDB88320.
void InitCrc32Table(uint32_t table[256]) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = Reflect(i, 8) << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        table[i] = Reflect(c, 32);
    }
}

// `table` must have been filled by InitCrc32Table. Empty input gives 0, because the start value
// and the final XOR cancel out.
uint32_t CalcCrc32(const void* data, size_t len, const uint32_t table[256]) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

// Reads at the current position without seeking, so the caller places the stream at the head
// first; *head stays unchanged on a short read.
bool ReadFileHead(FILE* fp, EduFileHead* head) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    if (!fp || fread(bytes, 1, sizeof(bytes), fp) != sizeof(bytes)) {
        EduConsolePrint("fread failed! %d\n", __LINE__);
        return false;
    }
    *head = DecodeFileHead(bytes);
    return true;
}

void EncodeFileHead(const EduFileHead& h, uint8_t out[EDU_FILE_HEAD_SIZE]) {
    krbo::Writer w(out, EDU_FILE_HEAD_SIZE);
    // The order of this list is the file layout and must match DecodeFileHead: nine fields make 36
    // bytes, and the 116 reserved ones complete the 152.
    for (uint32_t v : {h.ExtID, h.RoomID, h.Time, h.PackCnt, h.CRC, h.Version, h.StartTick, h.CourseID,
                       h.RecorderUID})
        w.Le32(v);
    w.Bytes(h.Reserved);
}

void EncodePackHead(const OldEduPackHead& h, uint8_t out[sizeof(OldEduPackHead)]) {
    krbo::Writer w(out, sizeof(OldEduPackHead));
    w.Le16(h.wType);
    w.Le16(static_cast<uint16_t>(h.shLength));
    w.Le16(h.wDelta);
    w.Le16(h.wReserved);
}

void EncodeAVPackHead(const AVPackHead& h, uint8_t out[AVPACK_HEAD_SIZE]) {
    krbo::Writer w(out, AVPACK_HEAD_SIZE);
    // Eight single bytes, two 16-bit values, six 32-bit values and 20 reserved bytes add up to 56.
    // A field moved here must move in DecodeAVPackHead as well.
    for (uint8_t v : {h.byMarker, h.byMediaType, h.bySeat, h.byUserType, h.byBlockCount, h.bySequence,
                      h.byBlockIndex, h.byKind})
        w.U8(v);
    w.Le16(static_cast<uint16_t>(h.shDuration));
    w.Le16(h.wReserved);
    for (uint32_t v : {h.unLength, h.unSrcUid, h.unRoomID, h.unValue1, h.unValue2, h.unSendTick}) w.Le32(v);
    w.Bytes(h.byReserved);
}

namespace {

// Fields of a packed head cannot be bound to references, so each is read
// into a value and assigned.
struct HeadReader {
    // Carries the read position from call to call, so the order of the calls in a Decode function
    // decides which bytes a field receives.
    krbo::Reader r;
    uint8_t U8() {
        uint8_t v = 0;
        r.U8(v);
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        r.Le16(v);
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        r.Le32(v);
        return v;
    }
    void Bytes(uint8_t* dst, size_t n) {
        std::span<const uint8_t> b;
        if (r.Bytes(n, b)) std::memcpy(dst, b.data(), n);
    }
};

}  // namespace

EduFileHead DecodeFileHead(const uint8_t in[EDU_FILE_HEAD_SIZE]) {
    HeadReader r{krbo::Reader(in, EDU_FILE_HEAD_SIZE)};
    EduFileHead h;
    h.ExtID = r.U32();
    h.RoomID = r.U32();
    h.Time = r.U32();
    h.PackCnt = r.U32();
    h.CRC = r.U32();
    h.Version = r.U32();
    h.StartTick = r.U32();
    h.CourseID = r.U32();
    h.RecorderUID = r.U32();
    r.Bytes(h.Reserved, sizeof(h.Reserved));
    return h;
}

OldEduPackHead DecodePackHead(const uint8_t in[sizeof(OldEduPackHead)]) {
    HeadReader r{krbo::Reader(in, sizeof(OldEduPackHead))};
    OldEduPackHead h;
    h.wType = r.U16();
    // Read as unsigned and cast back to keep the sign: bytes FF FF become -1, which ReadPackHead
    // then rejects.
    h.shLength = static_cast<int16_t>(r.U16());
    h.wDelta = r.U16();
    h.wReserved = r.U16();
    return h;
}

AVPackHead DecodeAVPackHead(const uint8_t in[AVPACK_HEAD_SIZE]) {
    HeadReader r{krbo::Reader(in, AVPACK_HEAD_SIZE)};
    AVPackHead h;
    h.byMarker = r.U8();
    h.byMediaType = r.U8();
    h.bySeat = r.U8();
    h.byUserType = r.U8();
    h.byBlockCount = r.U8();
    h.bySequence = r.U8();
    h.byBlockIndex = r.U8();
    h.byKind = r.U8();
    h.shDuration = static_cast<int16_t>(r.U16());
    h.wReserved = r.U16();
    h.unLength = r.U32();
    h.unSrcUid = r.U32();
    h.unRoomID = r.U32();
    h.unValue1 = r.U32();
    h.unValue2 = r.U32();
    h.unSendTick = r.U32();
    r.Bytes(h.byReserved, sizeof(h.byReserved));
    return h;
}

bool WriteFileHead(const EduFileHead* head, FILE* fp) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    if (head) EncodeFileHead(*head, bytes);
    // With a null head `bytes` is never filled; the test order stops before fwrite would read it.
    // Success means the stream took the bytes, which may still sit in its buffer.
    if (!fp || !head || fwrite(bytes, 1, EDU_FILE_HEAD_SIZE, fp) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("fwrite failed! %d\n", __LINE__);
        return false;
    }
    return true;
}

bool WritePackHead(const OldEduPackHead* head, FILE* fp) {
    uint8_t bytes[sizeof(OldEduPackHead)];
    if (!fp || !head) return false;
    EncodePackHead(*head, bytes);
    return fwrite(bytes, 1, sizeof(bytes), fp) == sizeof(bytes);
}

// *head is already overwritten when an invalid kind makes this fail, and the stream then stands
// behind the 56 bytes.
bool ReadAVPackHead(AVPackHead* head, FILE* fp) {
    uint8_t bytes[AVPACK_HEAD_SIZE];
    if (!fp || fread(bytes, 1, sizeof(bytes), fp) != sizeof(bytes)) {
        EduConsolePrint("fread pack head failed! %d\n", __LINE__);
        return false;
    }
    *head = DecodeAVPackHead(bytes);
    if (!IsEduFileKind(head->byKind)) {
        EduConsolePrint("packet invalid! %d\n", __LINE__);
        return false;
    }
    return true;
}

static bool IsOldType(uint16_t t) {
    return t == OLD_TYPE_VIDEO || t == OLD_TYPE_VIDEO_SENT || t == OLD_TYPE_COMMAND || t == OLD_TYPE_AUDIO ||
           t == OLD_TYPE_AUDIO_SENT;
}

bool ReadPackHead(OldEduPackHead* head, FILE* fp) {
    uint8_t bytes[sizeof(OldEduPackHead)];
    if (!fp || fread(bytes, 1, sizeof(bytes), fp) != sizeof(bytes)) {
        EduConsolePrint("fread pack head failed! %d\n", __LINE__);
        return false;
    }
    *head = DecodePackHead(bytes);
    // An i16 length below 0 would be a backward seek: never a valid record.
    if (!IsOldType(head->wType) || head->shLength < 0) {
        EduConsolePrint("packet invalid! %d\n", __LINE__);
        return false;
    }
    return true;
}

bool CreateEduFileCRC(EduFileHead* head, FILE* fp, const uint32_t table[256]) {
    // The checksum is read through the descriptor, which does not see the stream's buffer, so
    // pending writes go out first. The pread calls leave the stream's position alone.
    if (!fp || !head || fflush(fp) != 0) return false;
    uint32_t crc;
    if (!ComputeCrcFd(fileno(fp), &crc, table)) return false;
    head->CRC = crc;
    return true;
}

bool CreateEduFileCRC(EduFileHead* head, int fd, const uint32_t table[256]) {
    uint32_t crc;
    if (!head || !ComputeCrcFd(fd, &crc, table)) return false;
    head->CRC = crc;
    return true;
}

namespace {

// Recomputes the checksum of `head` with `create` and compares it with the
// stored one.
template <class Create>
bool StoredCrcMatches(const EduFileHead& head, Create create) {
    // `create` stores its result into the head it is given, so it works on a copy and the stored
    // CRC stays available for the comparison.
    EduFileHead copy = head;
    // A file under 2048 bytes ends here as a mismatch, since no checksum can be made for it.
    if (!create(&copy)) {
        EduConsolePrint("CreateEduFileCRC failed! %d", __LINE__);
        return false;
    }
    if (copy.CRC != head.CRC) {
        EduConsolePrint("CRC of this file invalid! %d", __LINE__);
        return false;
    }
    return true;
}

}  // namespace

bool CheckEduFileCRC(FILE* fp, const uint32_t table[256]) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    // Rewinds by itself, so the stream may stand anywhere before the call; after a successful read
    // it stands right behind the head.
    if (!fp || fseeko(fp, 0, SEEK_SET) != 0 || fread(bytes, 1, sizeof(bytes), fp) != sizeof(bytes)) {
        EduConsolePrint("ReadFileHead failed! %d", __LINE__);
        return false;
    }
    const EduFileHead head = DecodeFileHead(bytes);
    return StoredCrcMatches(head, [&](EduFileHead* copy) { return CreateEduFileCRC(copy, fp, table); });
}

bool CheckEduFileCRC(int fd, const uint32_t table[256]) {
    EduFileHead head;
    if (!PreadFileHead(fd, &head)) {
        EduConsolePrint("ReadFile Head failed! %d", __LINE__);
        return false;
    }
    return StoredCrcMatches(head, [&](EduFileHead* copy) { return CreateEduFileCRC(copy, fd, table); });
}

// Keeps only the pointer: the memory must outlive the image and every image made from it by
// WithWindow.
EduImage::EduImage(const uint8_t* data, int64_t size)
    : m_mem(data), m_fd(-1), m_size(size < 0 ? 0 : size), m_windowCap(0), m_winOff(0), m_winLen(0) {}

// The descriptor is borrowed and must stay open while the image is used. The window holds at least
// two record heads (112 bytes), so that a 56-byte head is never more than half of it and ReadAt
// serves it from the window.
EduImage::EduImage(int fd, int64_t size, size_t window)
    : m_mem(nullptr),
      m_fd(fd),
      m_size(size < 0 ? 0 : size),
      m_windowCap(window < AVPACK_HEAD_SIZE * 2 ? AVPACK_HEAD_SIZE * 2 : window),
      m_winOff(0),
      m_winLen(0) {}

// The new image starts with its own failure flag, so a read error in it does not show in Failed()
// of this one.
EduImage EduImage::WithWindow(size_t window) const {
    return m_mem ? EduImage(m_mem, m_size) : EduImage(m_fd, m_size, window);
}

bool EduImage::ReadAt(int64_t off, void* dst, size_t n) {
    // Compares against the bytes left instead of adding off and n, which could overflow. A range
    // outside the file returns false without setting m_failed; that is how callers tell a short
    // file from a read error.
    if (off < 0 || off > m_size || static_cast<uint64_t>(m_size - off) < n) return false;
    if (n == 0) return true;
    if (m_mem) {
        std::memcpy(dst, m_mem + off, n);
        return true;
    }
    // Large reads bypass the window, so they neither evict the heads cached there nor need a
    // buffer of their size.
    if (n > m_windowCap / 2) {
        if (PreadAll(m_fd, dst, n, off)) return true;
        m_failed = true;
        return false;
    }
    // Reloads start at `off`, which suits forward walks; a step back before the window loads it
    // anew.
    if (off < m_winOff || off + static_cast<int64_t>(n) > m_winOff + static_cast<int64_t>(m_winLen)) {
        if (m_window.empty()) m_window.resize(static_cast<size_t>(std::min<int64_t>(m_windowCap, m_size)));
        // Never less than n: n is at most half the window's cap and was found to fit between off
        // and the end of the file.
        const size_t want = std::min<size_t>(m_window.size(), static_cast<size_t>(m_size - off));
        if (!PreadAll(m_fd, m_window.data(), want, off)) {
            // The failed read may have overwritten part of the buffer. With length 0 no later
            // request counts as cached.
            m_winLen = 0;
            m_failed = true;
            return false;
        }
        m_winOff = off;
        m_winLen = want;
    }
    std::memcpy(dst, m_window.data() + (off - m_winOff), n);
    return true;
}

bool ReadFileHeadAt(EduImage& img, int64_t off, EduFileHead* head) {
    uint8_t bytes[EDU_FILE_HEAD_SIZE];
    if (!img.ReadAt(off, bytes, sizeof(bytes))) return false;
    *head = DecodeFileHead(bytes);
    return true;
}

bool ReadAVPackHeadAt(EduImage& img, int64_t off, AVPackHead* head) {
    uint8_t bytes[AVPACK_HEAD_SIZE];
    if (!img.ReadAt(off, bytes, sizeof(bytes))) return false;
    *head = DecodeAVPackHead(bytes);
    return true;
}

int ReadRecordAt(EduImage& img, int64_t pos, AVPackHead* head) {
    // Only an exact hit is a clean end; a pos beyond the size fails in ReadAt and comes back as
    // -1.
    if (pos == img.Size()) return 0;
    if (!ReadAVPackHeadAt(img, pos, head)) return img.Failed() ? -4 : -1;
    if (!IsEduFileKind(head->byKind)) return -2;
    // Done in 64 bits, so a length near 4 GiB cannot wrap. On -2 and -3 *head is filled, and
    // RepairEduFileHead examines it after a -3.
    if (img.Size() - pos - static_cast<int64_t>(AVPACK_HEAD_SIZE) < static_cast<int64_t>(head->unLength))
        return -3;
    return 1;
}

// Adds to *count and *audioMs without resetting them, so a caller can go on from earlier totals.
// Each step moves at least 56 bytes forward, which guarantees an end even with empty payloads.
int WalkRecords(EduImage& img, int64_t pos, int64_t* end, uint32_t* count, uint64_t* audioMs) {
    AVPackHead rec;
    int r;
    while ((r = ReadRecordAt(img, pos, &rec)) == 1) {
        if (count) ++*count;
        if (audioMs && IsEduAudioKind(rec.byKind)) *audioMs += PackDurationMs(rec);
        pos += static_cast<int64_t>(AVPACK_HEAD_SIZE) + rec.unLength;
    }
    *end = pos;
    return r;
}

bool IsPlausibleRecord(const AVPackHead& head, uint32_t roomId) {
    // The payload limit is 0x40030 - 56 = 262136 bytes.
    if (!IsEduFileKind(head.byKind) || head.unLength > EDU_MAX_SLOT_PAYLOAD) return false;
    const bool ownPack = head.byKind == EDU_KIND_MAIN_VIDEO || head.byKind == EDU_KIND_AUDIO ||
                         head.byKind == EDU_KIND_VICE_VIDEO;
    // The other kinds carry no room check, so for them only the kind and the length speak.
    return !ownPack || head.unRoomID == roomId;
}

// Tries each offset as a start and follows the lengths from there. In a 1000-byte file whose last
// two records take 100 bytes each, offset 800 leads to 900 and then 1000; the path holds two
// records, so 800 is returned.
int64_t FindWholeTail(EduImage& img, int64_t from, uint32_t roomId) {
    const int64_t size = img.Size();
    // The scan reads sequentially; the chains jump far and read little.
    EduImage chain = img.WithWindow(4096);
    // Offsets already known to lead to no chain: each is walked once, so a
    // damaged region costs about its length, not its square.
    std::unordered_set<int64_t> dead;
    std::vector<int64_t> path;
    AVPackHead h;
    // A plausible record whose payload ends inside the file: its end, else
    // -1 (-2 on a read error).
    auto next = [&](EduImage& in, int64_t at) -> int64_t {
        const int r = ReadRecordAt(in, at, &h);
        if (r == -4) return -2;
        if (r != 1 || !IsPlausibleRecord(h, roomId)) return -1;
        return at + static_cast<int64_t>(AVPACK_HEAD_SIZE) + h.unLength;
    };
    // Two records need at least 112 bytes, so later offsets cannot qualify.
    for (int64_t c = from < 0 ? 0 : from; size - c >= static_cast<int64_t>(2 * AVPACK_HEAD_SIZE); ++c) {
        if (dead.count(c)) continue;
        int64_t p = next(img, c);
        if (p == -2) return -2;
        if (p < 0) continue;
        path.assign(1, c);
        bool reached = false;
        for (;;) {
            if (p == size) {
                reached = true;
                break;
            }
            // Joining a chain that is known to fail means failing too; this path then becomes dead
            // as a whole below.
            if (dead.count(p)) break;
            const int64_t q = next(chain, p);
            if (q == -2) return -2;
            if (q < 0) break;
            path.push_back(p);
            p = q;
        }
        // One record that happens to fit the last bytes is no evidence; the
        // offsets of such a chain stay open for a longer one through them.
        if (reached && path.size() >= 2) return c;
        if (!reached) dead.insert(path.begin(), path.end());
    }
    return -1;
}

namespace {

// Head, CRC 0, checksum, head again; a file under 2048 bytes keeps CRC 0.
bool WriteHeadWithCrc(int fd, EduFileHead* head) {
    head->CRC = 0;
    // Time and PackCnt must be in the file before CreateEduFileCRC, which reads the head back from
    // there. If the process stops before the second write, the CRC of 0 still marks the file as
    // unfinished.
    if (!PwriteFileHead(fd, *head)) return false;
    uint32_t table[256];
    InitCrc32Table(table);
    if (!CreateEduFileCRC(head, fd, table)) return true;
    return PwriteFileHead(fd, *head);
}

// Writes `path` again without [keepEnd, tail): the head, the records up to
// keepEnd, the records from tail to the end.
bool RewriteWithoutSpan(const char* path, int fd, int64_t size, EduFileHead head, int64_t keepEnd,
                        int64_t tail) {
    PendingFile out(path);
    if (!out.Create()) return false;
    struct stat st;
    // The replacement takes over the permission bits of the original; failing to set them does not
    // stop the rewrite.
    if (fstat(fd, &st) == 0) fchmod(out.Fd(), st.st_mode & 07777);
    head.CRC = 0;
    const int64_t keep = keepEnd - static_cast<int64_t>(EDU_FILE_HEAD_SIZE);
    // The chain stops at the first failure, so Commit runs only on a finished file. With size
    // 1000, keepEnd 400 and tail 600, bytes 152 to 399 stay in place and 600 to 999 move to 400,
    // which gives 800 bytes.
    return PwriteFileHead(out.Fd(), head) &&
           CopyFileRange(fd, EDU_FILE_HEAD_SIZE, keep, out.Fd(), EDU_FILE_HEAD_SIZE) &&
           CopyFileRange(fd, tail, size - tail, out.Fd(), keepEnd) && WriteHeadWithCrc(out.Fd(), &head) &&
           out.Commit();
}

}  // namespace

EduRepair RepairEduFileHead(const char* path, EduRepairInfo* info) {
    EduRepairInfo local;
    if (!info) info = &local;
    *info = EduRepairInfo();
    if (!path) return EduRepair::Unreadable;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return EduRepair::Unreadable;
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    EduFileHead head;
    if (!PreadFileHead(fd, &head)) return EduRepair::Unreadable;
    // Anything but a current lesson file (an old one, another program's
    // file) is no recording to finish: converting is another tool's job.
    if (head.Version != EDU_FILE_VERSION) return EduRepair::NotCurrent;
    // A zero in any of the three marks the head as unfinished, and that includes a file too short
    // to have a checksum.
    const bool complete = head.Time && head.PackCnt && head.CRC;
    const int64_t size = FdSize(fd);
    if (size < 0) return EduRepair::Failed;
    EduImage img(fd, size);
    // The whole records from the head on; the last one's start and audio.
    int64_t pos = EDU_FILE_HEAD_SIZE, last = -1;
    uint32_t count = 0, lastAudioMs = 0;
    uint64_t audioMs = 0;
    AVPackHead rec;
    int stop;
    // Walks by itself instead of through WalkRecords because it must remember the last record's
    // start and audio, in case that record has to be taken back.
    while ((stop = ReadRecordAt(img, pos, &rec)) == 1) {
        ++count;
        lastAudioMs = IsEduAudioKind(rec.byKind) ? PackDurationMs(rec) : 0;
        audioMs += lastAudioMs;
        last = pos;
        pos += static_cast<int64_t>(AVPACK_HEAD_SIZE) + rec.unLength;
    }
    // Nothing has been written yet, and a read error says nothing about the records, so no repair
    // may be based on it.
    if (stop == -4) return EduRepair::Failed;
    if (stop == 0 && complete) return EduRepair::Complete;
    // A record cut short while it was written: its head is short, or it is
    // a recorder's head whose payload runs past the end. Whatever the torn
    // bytes hold, the file ends at the record before it.
    const bool torn = stop == -1 || (stop == -3 && IsPlausibleRecord(rec, head.RoomID));
    if (stop != 0 && !torn) {
        // The tail may begin inside the last record read: a record torn by a
        // failed write whose length reaches over the records written after.
        const int64_t tail = FindWholeTail(img, last >= 0 ? last + 1 : pos + 1, head.RoomID);
        if (tail == -2) return EduRepair::Failed;
        if (tail >= 0) {
            int64_t keepEnd = pos;
            // The last counted record swallowed good ones, so it leaves the totals again. If it
            // began at 1000, claimed to end at 5000 and the tail starts at 1200, keepEnd is 1000
            // and 200 bytes are dropped.
            if (tail < pos) {
                keepEnd = last;
                --count;
                audioMs -= lastAudioMs;
            }
            int64_t end = 0;
            // Continues count and audioMs from the kept records. The return value needs no look,
            // as FindWholeTail has already followed this chain to the end of the file.
            WalkRecords(img, tail, &end, &count, &audioMs);
            head.Time = static_cast<uint32_t>(audioMs / 1000);
            head.PackCnt = count;
            if (!RewriteWithoutSpan(path, fd, size, head, keepEnd, tail)) return EduRepair::Failed;
            info->dropped = tail - keepEnd;
            info->spanAt = keepEnd;
            return EduRepair::Rewritten;
        }
    }
    // Reached with a torn end, or with damage that no whole chain follows; a head that is complete
    // keeps such a file untouched.
    if (complete) return EduRepair::Complete;
    // Whole seconds, rounded down: 61999 ms are stored as 61.
    head.Time = static_cast<uint32_t>(audioMs / 1000);
    head.PackCnt = count;
    head.CRC = 0;
    // Written with CRC 0 before the cut, so an interruption from here on leaves a file that still
    // counts as unfinished.
    if (!PwriteFileHead(fd, head)) return EduRepair::Failed;
    // Cut off a partly written record, head or payload.
    if (pos != size && ftruncate(fd, pos) != 0) return EduRepair::Failed;
    info->dropped = size - pos;
    // Has to follow the truncation, since the file size goes into the checksum.
    if (!WriteHeadWithCrc(fd, &head)) return EduRepair::Failed;
    return EduRepair::Repaired;
}

// The version is not looked at, and 0 can also mean a readable head whose Time was never filled
// in.
uint32_t GetEduFileTime(const char* path) {
    if (!path) return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    EduFileHead head;
    const bool ok = PreadFileHead(fd, &head);
    close(fd);
    return ok ? head.Time : 0;
}

bool IsH264KeyPrefix(const uint8_t* p, size_t len) {
    // A four-byte start code and 0x67, a NAL header of type 7 (SPS). The match is exact: a
    // three-byte start code or an SPS with other reference bits is not recognised.
    static const uint8_t kSps[5] = {0x00, 0x00, 0x00, 0x01, 0x67};
    return len >= 5 && std::memcmp(p, kSps, 5) == 0;
}

// Caps instead of casting, so that a huge sum cannot turn negative and pass for one of
// FindKeyPack's error codes.
static int ClampMs(uint64_t ms) {
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int FindKeyPack(uint32_t percent, uint32_t packCnt, AVPackHead* head, uint8_t* payload, size_t capacity,
                FILE* fp, bool* atKey) {
    if (atKey) *atKey = false;
    // Multiplied in 64 bits and rounded down: 50 percent of 7 records gives 3, so records 0 to 2
    // are skipped. 100 percent, or a count of 0, gives k >= packCnt and returns -1.
    const uint64_t k = static_cast<uint64_t>(percent) * packCnt / 100;
    if (k >= packCnt) return -1;
    const int64_t size = StreamSize(fp);
    if (size < 0) return -3;
    uint64_t audioMs = 0;
    uint64_t i = 0;
    for (; i < k; ++i) {
        if (!ReadAVPackHead(head, fp)) return -2;
        const int64_t pos = ftello(fp);
        // fseeko succeeds even past the end of the file, so a payload that is cut off has to be
        // caught by comparing with the size.
        if (pos < 0 || size - pos < static_cast<int64_t>(head->unLength)) return -3;
        if (fseeko(fp, head->unLength, SEEK_CUR) != 0) return -3;
        if (IsEduAudioKind(head->byKind)) audioMs += PackDurationMs(*head);
    }
    int64_t lastPayload = -1;
    // Goes on with i = k; audio found from here also counts, so the sum covers all audio up to the
    // key and not just up to the requested percentage.
    for (; i < packCnt; ++i) {
        const int64_t at = ftello(fp);
        if (!ReadAVPackHead(head, fp)) return -4;
        const int64_t pos = at + static_cast<int64_t>(AVPACK_HEAD_SIZE);
        if (size - pos < static_cast<int64_t>(head->unLength)) {
            EduConsolePrint("fread failed! %d\n", __LINE__);
            return -5;
        }
        lastPayload = pos;
        if (IsEduAudioKind(head->byKind)) audioMs += PackDurationMs(*head);
        // Shorter payloads cannot hold the prefix and are skipped like the other kinds.
        if (head->byKind == EDU_KIND_VICE_VIDEO && head->unLength >= 5) {
            uint8_t lead[5];
            if (fread(lead, 1, 5, fp) != 5) {
                EduConsolePrint("fread failed! %d\n", __LINE__);
                return -5;
            }
            if (IsH264KeyPrefix(lead, 5)) {
                if (payload) {
                    // The caller's buffer takes the key record whole or not at all.
                    if (head->unLength > capacity) return -5;
                    // These five bytes have already been consumed from the stream, so they are
                    // copied and only the rest is read.
                    std::memcpy(payload, lead, 5);
                    if (fread(payload + 5, 1, head->unLength - 5, fp) != head->unLength - 5) {
                        EduConsolePrint("fread failed! %d\n", __LINE__);
                        return -5;
                    }
                }
                // Back to the key record's head, so the caller's next read returns the whole
                // record again.
                if (fseeko(fp, at, SEEK_SET) != 0) return -5;
                if (atKey) *atKey = true;
                return ClampMs(audioMs);
            }
            if (fseeko(fp, head->unLength - 5, SEEK_CUR) != 0) return -5;
        } else if (fseeko(fp, head->unLength, SEEK_CUR) != 0) {
            return -5;
        }
    }
    // No key: the last record read stands in for it, payload included.
    if (payload && lastPayload >= 0) {
        if (head->unLength > capacity) return -5;
        const int64_t end = lastPayload + head->unLength;
        if (fseeko(fp, lastPayload, SEEK_SET) != 0 ||
            fread(payload, 1, head->unLength, fp) != head->unLength || ftello(fp) != end) {
            EduConsolePrint("fread failed! %d\n", __LINE__);
            return -5;
        }
    }
    return ClampMs(audioMs);
}

bool FindOldKeyPack(uint32_t percent, uint32_t packCnt, OldEduPackHead* head, uint8_t* data, size_t capacity,
                    FILE* fp, uint32_t* keyIndex, uint32_t* audioMs) {
    const uint64_t k = static_cast<uint64_t>(percent) * packCnt / 100;
    if (k >= packCnt) {
        EduConsolePrint("SeekPos invalid!\n");
        return false;
    }
    const int64_t size = StreamSize(fp);
    if (size < 0) return false;
    uint64_t sum = 0;
    // Starts at record 0 even for a late k, because the audio time of the skipped records belongs
    // to the sum; only the key test waits for k.
    for (uint64_t i = 0; i < packCnt; ++i) {
        const int64_t at = ftello(fp);
        if (!ReadPackHead(head, fp)) {
            EduConsolePrint("ReadPackHead failed,%d\n", __LINE__);
            return false;
        }
        // The cast cannot wrap, as ReadPackHead has refused negative lengths.
        const size_t len = static_cast<size_t>(head->shLength);
        if (size - at - static_cast<int64_t>(sizeof(OldEduPackHead)) < static_cast<int64_t>(len)) {
            EduConsolePrint("fread failed! %d\n", __LINE__);
            return false;
        }
        const bool isKeyType = head->wType == OLD_TYPE_VIDEO || head->wType == OLD_TYPE_VIDEO_SENT;
        if (i >= k && isKeyType) {
            uint8_t lead[5] = {};
            bool key = head->wType == OLD_TYPE_VIDEO;
            // Type 17 data is tested for the SPS prefix at offset 52, so it needs 52 + 5 = 57
            // bytes; type 16 is a key without a look at its data.
            if (!key && len >= 57) {
                if (fseeko(fp, 52, SEEK_CUR) != 0 || fread(lead, 1, 5, fp) != 5) {
                    EduConsolePrint("fread failed! %d\n", __LINE__);
                    return false;
                }
                key = IsH264KeyPrefix(lead, 5);
            }
            if (key) {
                if (data) {
                    if (len > capacity) return false;
                    // Seeks from the record's start, because the prefix test may have moved the
                    // stream into the data.
                    if (fseeko(fp, at + static_cast<int64_t>(sizeof(OldEduPackHead)), SEEK_SET) != 0 ||
                        fread(data, 1, len, fp) != len) {
                        EduConsolePrint("fread failed! %d\n", __LINE__);
                        return false;
                    }
                }
                if (fseeko(fp, at, SEEK_SET) != 0) return false;
                *keyIndex = static_cast<uint32_t>(i);
                *audioMs = static_cast<uint32_t>(sum > UINT32_MAX ? UINT32_MAX : sum);
                return true;
            }
        }
        // Added only after the key test, so the sum holds the audio of earlier records.
        if (head->wType == OLD_TYPE_AUDIO || head->wType == OLD_TYPE_AUDIO_SENT) sum += head->wDelta;
        // An absolute target, right whether or not the prefix was read: a record at 1000 with 60
        // bytes of data leads to 1068.
        if (fseeko(fp, at + static_cast<int64_t>(sizeof(OldEduPackHead) + len), SEEK_SET) != 0) return false;
    }
    return false;
}
