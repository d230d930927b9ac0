/*
 * Wraps POSIX file calls in small handle functions and, on top of them, keeps a table that maps
 * IPv4 ranges to a network operator and an area. A lookup first sorts out non-public addresses,
 * then searches the table, and on a miss asks whois and stores a usable answer. Ranges refer to
 * operators and areas by id, so those records may move within their arrays. One recursive critical
 * section guards the table, which lets locked methods call one another. LoadFile fills the table
 * from a binary file, and SaveFile or the destructor writes it back.
 */
#include "KRFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRSocketAddr.h"

// ---- file wrappers -------------------------------------------------------

KRFileHandle KRFileOpen(const char* path) {
    if (!path) return KR_INVALID_FILE;
    // A missing file is created, so a first LoadFile finds an empty one. Nothing is truncated:
    // after a shorter save old bytes remain at the end, which LoadFile ignores because it goes by
    // the counts in the header.
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return fd < 0 ? KR_INVALID_FILE : fd;
}

void KRFileClose(KRFileHandle h) {
    if (h >= 0) ::close(h);
}

bool KRFileSeek(KRFileHandle h, uint32_t index, uint32_t recordSize) {
    // Both factors are widened before the product, so it is not cut to 32 bits where off_t is
    // wider.
    off_t pos = static_cast<off_t>(index) * static_cast<off_t>(recordSize);
    return ::lseek(h, pos, SEEK_SET) == pos;
}

bool KRFileSeekEnd(KRFileHandle h) {
    return ::lseek(h, 0, SEEK_END) >= 0;
}

// A single write may take fewer bytes than asked, hence the loop. Returns 1 only when all bytes
// are written; after a 0 some of them may already be in the file.
int KRFileWrite(KRFileHandle h, const void* data, uint32_t count) {
    const char* p = static_cast<const char*>(data);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::write(h, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += static_cast<uint32_t>(n);
    }
    return 1;
}

// Returns the bytes read, fewer than `count` at the end of the file. An error gives 0 even after a
// partial read, so 0 does not tell an error from an empty file.
uint32_t KRFileRead(KRFileHandle h, void* buf, uint32_t count) {
    char* p = static_cast<char*>(buf);
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(h, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

// ---- CKRIpFile -----------------------------------------------------------

CKRIpFile g_IpFile;

namespace {
const char kPrivateName[] = "私IP地址";
const char kDefaultName[] = "默认网络";

void CopyName(char* dst, const char* src) {
    // Clearing all 48 bytes and copying at most 47 keeps the name terminated and leaves no stale
    // bytes to be saved. A null gives an empty name.
    std::memset(dst, 0, 48);
    if (src) std::strncpy(dst, src, 47);
}
}  // namespace

CKRIpFile::CKRIpFile() : m_pLock(NewCriticalSection()) {}

CKRIpFile::~CKRIpFile() {
    // Must come before ClearAll, which drops the counts SaveFile depends on. The lock goes last
    // because SaveFile takes it.
    if (m_bLoaded) SaveFile();
    ClearAll();
    FreeCriticalSection(m_pLock);
}

void CKRIpFile::SetFilePath(const std::string& path) {
    CKRAutoLock lk(m_pLock);
    m_strPath = path;
}

// Takes no lock itself; LoadFile calls it with the lock held. The path and the next id are kept.
void CKRIpFile::ClearAll() {
    std::free(m_pRanges);
    std::free(m_pOpers);
    std::free(m_pAreas);
    m_pRanges = nullptr;
    m_pOpers = nullptr;
    m_pAreas = nullptr;
    m_unRangeCap = m_unOperCap = m_unAreaCap = 0;
    m_unRangeCount = m_unOperCount = m_unAreaCount = 0;
}

// Capacity grows to the next multiple of 1024 above `need`: 1 gives 1024, 1024 gives 2048. The
// result of realloc is checked before `arr` is replaced, so a failure leaves the old array and
// capacity usable. Records are moved as raw bytes, so T must be plain data. The added part is
// zeroed.
template <class T>
bool CKRIpFile::Grow(T*& arr, uint32_t& cap, uint32_t need) {
    if (need <= cap) return true;
    uint32_t newCap = (need / 1024 + 1) * 1024;
    T* p = static_cast<T*>(std::realloc(arr, static_cast<size_t>(newCap) * sizeof(T)));
    if (!p) return false;
    std::memset(p + cap, 0, static_cast<size_t>(newCap - cap) * sizeof(T));
    arr = p;
    cap = newCap;
    return true;
}

// Binary search in ranges sorted by start; the caller holds the lock. With starts 10, 20, 30 and
// ip 20, mid 1 moves lo to 2, mid 2 moves hi to 2, and the result is 2. An ip of 5 gives 0.
uint32_t CKRIpFile::RangeInsertPos(uint32_t ip) const {
    uint32_t lo = 0, hi = m_unRangeCount;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (m_pRanges[mid].unStart <= ip)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;  // first range whose start is above ip
}

// Examines just the last range that starts at or below `ip`. With ranges 10-15 and 20-25, 17 gives
// pos 1, whose range ends at 15, so -1; 22 gives pos 2 and index 1.
int CKRIpFile::FindRange(uint32_t ip) const {
    uint32_t pos = RangeInsertPos(ip);
    if (pos == 0) return -1;
    const KRIpRange& r = m_pRanges[pos - 1];
    return (r.unStart <= ip && ip <= r.unEnd) ? static_cast<int>(pos - 1) : -1;
}

int CKRIpFile::FindOperatorById(uint32_t id) const {
    // Ids grow with creation, so the array is sorted by id.
    int lo = 0, hi = static_cast<int>(m_unOperCount) - 1;
    // The order holds because AddRange appends and removal shifts the rest down. The signed bounds
    // let `hi` reach -1 on an empty array.
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (m_pOpers[mid].unId == id) return mid;
        if (m_pOpers[mid].unId < id)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int CKRIpFile::FindOperatorByName(const char* name) const {
    // Compares 47 characters, as many as CopyName keeps, so a longer name still finds its
    // shortened record.
    for (uint32_t i = 0; i < m_unOperCount; ++i)
        if (std::strncmp(m_pOpers[i].szName, name, 47) == 0) return static_cast<int>(i);
    return -1;
}

int CKRIpFile::FindAreaByName(const char* name) const {
    for (uint32_t i = 0; i < m_unAreaCount; ++i)
        if (std::strncmp(m_pAreas[i].szName, name, 47) == 0) return static_cast<int>(i);
    return -1;
}

int CKRIpFile::FindAreaById(uint32_t id) const {
    for (uint32_t i = 0; i < m_unAreaCount; ++i)
        if (m_pAreas[i].unId == id) return static_cast<int>(i);
    return -1;
}

int CKRIpFile::GetIPOwnerInfor(const char* ip, uint32_t* areaId, uint8_t* netType, char* name,
                               const uint8_t* assumed) {
    uint32_t num = 0;
    IPStrToNum(ip ? ip : "", &num);
    return GetIPOwnerInfor(num, areaId, netType, name, assumed);
}

// True when the range [lo, hi] overlaps space no registry hands out:
// "this network", private, loopback, link-local, multicast and reserved.
static bool HoldsNonPublic(uint32_t lo, uint32_t hi) {
    static const uint32_t kBlocks[][2] = {
        {0x00000000u, 0x00FFFFFFu}, {0x0A000000u, 0x0AFFFFFFu}, {0x7F000000u, 0x7FFFFFFFu},
        {0xA9FE0000u, 0xA9FEFFFFu}, {0xAC100000u, 0xAC1FFFFFu}, {0xC0A80000u, 0xC0A8FFFFu},
        {0xE0000000u, 0xFFFFFFFFu},
    };
    // Two inclusive ranges overlap when each starts no later than the other ends. A range from
    // 0x09000000 to 0x0BFFFFFF is caught by the second block, although both of its ends lie
    // outside it.
    for (const auto& b : kBlocks)
        if (lo <= b[1] && b[0] <= hi) return true;
    return false;
}

// Returns 1 when the owner is known and 0 when defaults were filled in. The three outputs may be
// null; `name` needs 64 bytes, because the whole local buffer is copied. For a non-public address
// the area comes back as the caller passed it.
int CKRIpFile::GetIPOwnerInfor(uint32_t ip, uint32_t* areaId, uint8_t* netType, char* name,
                               const uint8_t* assumed) {
    char text[16];
    IPNumToStr(ip, text);
    bool ok = false;
    uint32_t outArea = areaId ? *areaId : 0;
    uint8_t outType = 0;
    char outName[64] = {0};

    if (!single_IsPublicIpNum(ip)) {
        outType = KR_NETTYPE_PRIVATE;
        std::snprintf(outName, sizeof(outName), "%s", kPrivateName);
        ok = true;
    } else {
        // Separate from `ok`: a stored range whose operator was removed counts as found, so no
        // whois query is made and the defaults below apply.
        bool found = false;
        {
            CKRAutoLock lk(m_pLock);
            int r = FindRange(ip);
            if (r >= 0) {
                found = true;
                int o = FindOperatorById(m_pRanges[r].unOperId);
                if (o >= 0) {
                    std::snprintf(outName, sizeof(outName), "%s", m_pOpers[o].szName);
                    outType = static_cast<uint8_t>(m_pOpers[o].unNetType);
                    outArea = m_pRanges[r].unAreaId;
                    ok = true;
                }
            }
        }
        if (!found) {
            // The whois query runs without the table lock: a slow server must
            // not hold up every other lookup.
            char start[16], end[16], oper[48], area[48];
            uint8_t type = 0;
            uint32_t lo = 0, hi = 0;
            const bool parsed = single_ParseWhois(text, start, end, &type, oper, area) != 0;
            if (parsed) {
                IPStrToNum(start, &lo);
                IPStrToNum(end, &hi);
            }
            // An answer for a range that does not hold the address asked
            // about, or that reaches past public space (a registry's answer
            // for space it does not manage), would classify addresses it
            // says nothing about.
            if (parsed && !(lo <= ip && ip <= hi && !HoldsNonPublic(lo, hi))) {
                KRLOG("CKRIpFile", 1, "whois range %s - %s does not hold %s, not kept\n", start, end, text);
            } else if (parsed) {
                // Held from the insert to the last read, so no other thread can remove the records
                // in between; AddRange takes it again, which the recursive lock allows. The type
                // is read back from the table because an operator already known by that name keeps
                // its own. If nothing could be stored, the whois answer is used directly.
                CKRAutoLock lk(m_pLock);
                AddRange(start, end, area, oper, type);
                int r = FindRange(ip);
                int o = r >= 0 ? FindOperatorById(m_pRanges[r].unOperId) : -1;
                if (o >= 0) {
                    outType = static_cast<uint8_t>(m_pOpers[o].unNetType);
                    std::snprintf(outName, sizeof(outName), "%s", m_pOpers[o].szName);
                } else {
                    outType = type;
                    std::snprintf(outName, sizeof(outName), "%s", oper);
                }
                int a = FindAreaByName(area);
                outArea = a >= 0 ? m_pAreas[a].unId : 0;
                ok = true;
            }
        }
    }

    if (!ok) {
        // The caller's assumed type stands in for an unknown one; without it the type is
        // KR_NETTYPE_TELECOM. The area is reset to 0.
        outType = assumed ? *assumed : static_cast<uint8_t>(KR_NETTYPE_TELECOM);
        std::snprintf(outName, sizeof(outName), "%s", kDefaultName);
        outArea = 0;
    }
    if (areaId) *areaId = outArea;
    if (netType) *netType = outType;
    if (name) std::memcpy(name, outName, sizeof(outName));
    KRLOG("CKRIpFile", 0,
          ok ? "GetIPOwnerInfor(success): IP = %s, unNetAreaId = %d, byNetType = %d, strNetName = %s\n"
             : "GetIPOwnerInfor(fail): IP = %s, unNetAreaId = %d, byNetType = %d, strNetName = %s\n",
          text, outArea, outType, outName);
    return ok ? 1 : 0;
}

void CKRIpFile::AddRange(const char* start, const char* end, const char* area, const char* oper,
                         uint8_t netType) {
    CKRAutoLock lk(m_pLock);
    uint32_t s = 0, e = 0;
    IPStrToNum(start ? start : "", &s);
    IPStrToNum(end ? end : "", &e);
    // A start that lies in a stored range is ignored, so the earlier entry wins.
    if (FindRange(s) >= 0) return;

    // Operator and area are found or created before the range, which stores their ids. When an
    // array cannot grow the call returns at once, and an operator or area created just before
    // stays.
    int o = FindOperatorByName(oper ? oper : "");
    uint32_t operId;
    if (o >= 0) {
        operId = m_pOpers[o].unId;  // an existing operator keeps its own type
    } else {
        if (!Grow(m_pOpers, m_unOperCap, m_unOperCount + 1)) return;
        KRIpOperator& rec = m_pOpers[m_unOperCount++];
        // Operators and areas share one counter, which removal does not turn back. With the
        // counter at 7, a new operator takes 7, a new area 8, and 9 is next.
        rec.unId = operId = m_unNextId++;
        rec.unNetType = netType;
        CopyName(rec.szName, oper);
    }
    int a = FindAreaByName(area ? area : "");
    uint32_t areaId;
    if (a >= 0) {
        areaId = m_pAreas[a].unId;
    } else {
        if (!Grow(m_pAreas, m_unAreaCap, m_unAreaCount + 1)) return;
        KRIpArea& rec = m_pAreas[m_unAreaCount++];
        rec.unId = areaId = m_unNextId++;
        CopyName(rec.szName, area);
    }
    if (!Grow(m_pRanges, m_unRangeCap, m_unRangeCount + 1)) return;
    uint32_t pos = RangeInsertPos(s);
    // Opens a gap that keeps the starts sorted, as the binary search needs. With starts 10 and 30
    // and a new 20, pos is 1 and one record moves up. The blocks overlap, hence memmove.
    std::memmove(m_pRanges + pos + 1, m_pRanges + pos, (m_unRangeCount - pos) * sizeof(KRIpRange));
    m_pRanges[pos] = KRIpRange{s, e, areaId, operId};
    ++m_unRangeCount;
}

// The file holds four 32-bit numbers (ranges, operators, areas, next id), then the three arrays as
// they lie in memory, so a change to a record's layout makes existing files unreadable. Returns 1
// for an empty file too, with an empty table.
int CKRIpFile::LoadFile() {
    CKRAutoLock lk(m_pLock);
    KRFileHandle h = KRFileOpen(m_strPath.c_str());
    if (h == KR_INVALID_FILE) {
        KRLOG("CKRIpFile", 6, "open %s failed!\n", m_strPath.c_str());
        return 0;
    }
    // Set before the content is checked: even a refused file counts as loaded, so
    // ImportTextOnFirstUse does not read it again and a later SaveFile may overwrite it.
    m_bLoaded = true;
    ClearAll();
    struct stat st {};
    uint64_t fileSize = ::fstat(h, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint32_t head[4] = {0, 0, 0, 0};
    uint32_t got = KRFileRead(h, head, sizeof(head));
    // Fewer than four bytes, or a range count of zero, means an empty table and not an error.
    if (got < sizeof(uint32_t) || head[0] == 0) {
        KRFileClose(h);
        return 1;
    }
    if (got != sizeof(head)) {
        KRLOG("CKRIpFile", 6, "%s is too short!\n", m_strPath.c_str());
        KRFileClose(h);
        return 0;
    }
    // The counts must match what the file really holds before anything is allocated.
    uint64_t need = sizeof(head) + uint64_t(head[0]) * sizeof(KRIpRange) +
                    uint64_t(head[1]) * sizeof(KRIpOperator) + uint64_t(head[2]) * sizeof(KRIpArea);
    // The sum is made in 64 bits, so large counts cannot wrap to a small size that would pass. A
    // file longer than needed is accepted.
    if (need > fileSize) {
        KRLOG("CKRIpFile", 6, "%s counts %u/%u/%u do not fit its size %llu!\n", m_strPath.c_str(), head[0],
              head[1], head[2], static_cast<unsigned long long>(fileSize));
        KRFileClose(h);
        return 0;
    }
    if (head[1] == 0 || head[2] == 0) {
        KRFileClose(h);
        return 1;
    }
    bool ok = Grow(m_pRanges, m_unRangeCap, head[0]) && Grow(m_pOpers, m_unOperCap, head[1]) &&
              Grow(m_pAreas, m_unAreaCap, head[2]);
    ok = ok && KRFileRead(h, m_pRanges, head[0] * uint32_t(sizeof(KRIpRange))) == head[0] * sizeof(KRIpRange);
    ok = ok &&
         KRFileRead(h, m_pOpers, head[1] * uint32_t(sizeof(KRIpOperator))) == head[1] * sizeof(KRIpOperator);
    ok = ok && KRFileRead(h, m_pAreas, head[2] * uint32_t(sizeof(KRIpArea))) == head[2] * sizeof(KRIpArea);
    KRFileClose(h);
    if (!ok) {
        ClearAll();
        return 0;
    }
    // Set only after all three arrays were read in full; until then the table counts as empty.
    m_unRangeCount = head[0];
    m_unOperCount = head[1];
    m_unAreaCount = head[2];
    // Numbering goes on from the saved value, which keeps new operators behind the loaded ones in
    // id order.
    m_unNextId = head[3];
    // The bytes come from a file and may fill all 48 places; the lookups and the log need
    // terminated names.
    for (uint32_t i = 0; i < m_unOperCount; ++i) m_pOpers[i].szName[47] = 0;
    for (uint32_t i = 0; i < m_unAreaCount; ++i) m_pAreas[i].szName[47] = 0;
    return 1;
}

int CKRIpFile::SaveFile() {
    CKRAutoLock lk(m_pLock);
    // With any of the three tables empty nothing is written, and the file keeps its former
    // content.
    if (!m_bLoaded || m_unRangeCount == 0 || m_unOperCount == 0 || m_unAreaCount == 0) return 0;
    // Cleared before the write, so another save, including the destructor's, does nothing until
    // LoadFile runs again.
    m_bLoaded = false;
    KRFileHandle h = KRFileOpen(m_strPath.c_str());
    if (h == KR_INVALID_FILE) return 0;
    uint32_t head[4] = {m_unRangeCount, m_unOperCount, m_unAreaCount, m_unNextId};
    int ok = KRFileWrite(h, head, sizeof(head)) &&
             KRFileWrite(h, m_pRanges, m_unRangeCount * uint32_t(sizeof(KRIpRange))) &&
             KRFileWrite(h, m_pOpers, m_unOperCount * uint32_t(sizeof(KRIpOperator))) &&
             KRFileWrite(h, m_pAreas, m_unAreaCount * uint32_t(sizeof(KRIpArea)));
    KRFileClose(h);
    return ok ? 1 : 0;
}

// Reads lines of five comma-separated fields: "a,b,c,d,2" adds the range a to b in area c for
// operator d with type 2. Blank lines, lines starting with # and lines with fewer fields are
// skipped. Returns 1 once the file could be opened, whatever its lines held.
int CKRIpFile::ImportText(const char* path) {
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) return 0;
    char line[512];
    while (std::fgets(line, sizeof(line), f)) {
        line[std::strcspn(line, "\r\n")] = 0;
        if (line[0] == 0 || line[0] == '#') continue;
        char* fields[5] = {nullptr};
        int n = 0;
        char* p = line;
        while (n < 5) {
            fields[n++] = p;
            // Commas become terminators, so the fields point into `line` and last only until the
            // next read. The comma after a fifth field is replaced too, which cuts off further
            // ones.
            char* comma = std::strchr(p, ',');
            if (!comma) break;
            *comma = 0;
            p = comma + 1;
        }
        if (n != 5) continue;
        AddRange(fields[0], fields[1], fields[2], fields[3], static_cast<uint8_t>(std::atoi(fields[4])));
    }
    std::fclose(f);
    return 1;
}

int CKRIpFile::ImportTextOnFirstUse(const char* path) {
    bool loaded;
    {
        CKRAutoLock lk(m_pLock);
        loaded = m_bLoaded;
    }
    // The binary file must come first: LoadFile clears the table and would drop the imported
    // ranges. The import runs even if the load fails.
    if (!loaded) LoadFile();
    return ImportText(path);
}

// `ip` may be any address within the range, not just its start. The operator and area records
// stay.
int CKRIpFile::RemoveRange(uint32_t ip) {
    CKRAutoLock lk(m_pLock);
    int r = FindRange(ip);
    if (r < 0) return 0;
    // Closes the gap and keeps the order: with five ranges and r = 1, three records move down.
    std::memmove(m_pRanges + r, m_pRanges + r + 1, (m_unRangeCount - r - 1) * sizeof(KRIpRange));
    --m_unRangeCount;
    return 1;
}

// Ranges of this operator stay in the table; a lookup that hits one then returns 0 with the
// default values.
int CKRIpFile::RemoveOperatorById(uint32_t id) {
    CKRAutoLock lk(m_pLock);
    int o = FindOperatorById(id);
    if (o < 0) return 0;
    std::memmove(m_pOpers + o, m_pOpers + o + 1, (m_unOperCount - o - 1) * sizeof(KRIpOperator));
    --m_unOperCount;
    return 1;
}

int CKRIpFile::RemoveOperator(const char* name) {
    CKRAutoLock lk(m_pLock);
    int o = name ? FindOperatorByName(name) : -1;
    // RemoveOperatorById takes the lock a second time, which works because it is recursive.
    return o < 0 ? 0 : RemoveOperatorById(m_pOpers[o].unId);
}

// Ranges keep the removed id, and lookups still report it, since they do not check it against the
// area table.
int CKRIpFile::RemoveAreaById(uint32_t id) {
    CKRAutoLock lk(m_pLock);
    int a = FindAreaById(id);
    if (a < 0) return 0;
    std::memmove(m_pAreas + a, m_pAreas + a + 1, (m_unAreaCount - a - 1) * sizeof(KRIpArea));
    --m_unAreaCount;
    return 1;
}

int CKRIpFile::RemoveArea(const char* name) {
    CKRAutoLock lk(m_pLock);
    int a = name ? FindAreaByName(name) : -1;
    return a < 0 ? 0 : RemoveAreaById(m_pAreas[a].unId);
}

int CKRIpFile::RenameOperator(const char* oldName, const char* newName) {
    CKRAutoLock lk(m_pLock);
    int o = oldName ? FindOperatorByName(oldName) : -1;
    if (o < 0 || !newName) return 0;
    // Id and type stay, so lookups in all ranges of this operator give the new name at once.
    CopyName(m_pOpers[o].szName, newName);
    return 1;
}

int CKRIpFile::RenameArea(const char* oldName, const char* newName) {
    CKRAutoLock lk(m_pLock);
    int a = oldName ? FindAreaByName(oldName) : -1;
    if (a < 0 || !newName) return 0;
    // Lookups report area ids, so their results do not change. A later AddRange with the old name
    // creates a new area, unless another record bears that name.
    CopyName(m_pAreas[a].szName, newName);
    return 1;
}
