#pragma once
// Thin file wrappers and the process's table from IPv4 ranges to network
// operator and area ("kripmap.cfg").

#include <cstddef>
#include <cstdint>
#include <string>

#include "KREvent.h"

// File wrappers over POSIX descriptors; -1 is the invalid handle.
typedef int KRFileHandle;
constexpr KRFileHandle KR_INVALID_FILE = -1;

KRFileHandle KRFileOpen(const char* path);  // read/write, created when missing
void KRFileClose(KRFileHandle h);
bool KRFileSeek(KRFileHandle h, uint32_t index, uint32_t recordSize);
bool KRFileSeekEnd(KRFileHandle h);
int KRFileWrite(KRFileHandle h, const void* data, uint32_t count);  // 1 when all written
uint32_t KRFileRead(KRFileHandle h, void* buf, uint32_t count);     // bytes read, 0 on failure

// Network types of an address.
enum {
    KR_NETTYPE_OTHER = 0,
    KR_NETTYPE_TELECOM = 1,
    KR_NETTYPE_UNICOM = 2,
    KR_NETTYPE_MOBILE = 3,
    KR_NETTYPE_CNNIC = 4,
    KR_NETTYPE_PRIVATE = 5,
};

#pragma pack(push, 1)
struct KRIpRange {
    uint32_t unStart;  // host order, inclusive
    uint32_t unEnd;
    uint32_t unAreaId;
    uint32_t unOperId;
};
struct KRIpOperator {
    uint32_t unId;
    uint32_t unNetType;
    char szName[48];
};
struct KRIpArea {
    uint32_t unId;
    char szName[48];
};
#pragma pack(pop)
static_assert(sizeof(KRIpRange) == 16);
static_assert(sizeof(KRIpOperator) == 56);
static_assert(sizeof(KRIpArea) == 52);

class CKRIpFile {
public:
    CKRIpFile();
    virtual ~CKRIpFile();
    CKRIpFile(const CKRIpFile&) = delete;
    CKRIpFile& operator=(const CKRIpFile&) = delete;

    // 1 when classified. `name` holds at least 64 bytes; `assumed` is the
    // type handed out when the address cannot be classified.
    int GetIPOwnerInfor(uint32_t ip, uint32_t* areaId, uint8_t* netType, char* name, const uint8_t* assumed);
    int GetIPOwnerInfor(const char* ip, uint32_t* areaId, uint8_t* netType, char* name,
                        const uint8_t* assumed);

    int LoadFile();
    int SaveFile();
    // Lines "start,end,area,operator,type"; blank lines and '#' lines skipped.
    int ImportText(const char* path);
    // Loads the file first when it was not loaded.
    int ImportTextOnFirstUse(const char* path);
    void AddRange(const char* start, const char* end, const char* area, const char* oper, uint8_t netType);

    int RemoveRange(uint32_t ip);
    int RemoveOperator(const char* name);
    int RemoveOperatorById(uint32_t id);
    int RemoveArea(const char* name);
    int RemoveAreaById(uint32_t id);
    int RenameOperator(const char* oldName, const char* newName);
    int RenameArea(const char* oldName, const char* newName);

    // Where LoadFile and SaveFile look ("kripmap.cfg" in the current folder).
    void SetFilePath(const std::string& path);
    uint32_t GetRangeCount() const { return m_unRangeCount; }
    uint32_t GetOperatorCount() const { return m_unOperCount; }
    uint32_t GetAreaCount() const { return m_unAreaCount; }

private:
    int FindRange(uint32_t ip) const;  // index of the range holding ip, or -1
    uint32_t RangeInsertPos(uint32_t ip) const;
    int FindOperatorById(uint32_t id) const;
    int FindOperatorByName(const char* name) const;
    int FindAreaByName(const char* name) const;
    int FindAreaById(uint32_t id) const;
    void ClearAll();
    template <class T>
    static bool Grow(T*& arr, uint32_t& cap, uint32_t need);

    uint32_t m_unRangeCount = 0;
    uint32_t m_unOperCount = 0;
    uint32_t m_unAreaCount = 0;
    uint32_t m_unNextId = 0;
    bool m_bLoaded = false;
    KRIpRange* m_pRanges = nullptr;
    KRIpOperator* m_pOpers = nullptr;
    KRIpArea* m_pAreas = nullptr;
    uint32_t m_unRangeCap = 0;
    uint32_t m_unOperCap = 0;
    uint32_t m_unAreaCap = 0;
    KRCriticalSection* m_pLock;
    std::string m_strPath = "kripmap.cfg";
};

extern CKRIpFile g_IpFile;
