#pragma once
// The teacher's register of converted documents for one room, lesson and
// teacher: "KRSpoolIndex.lst" in the room's store folder below
// "<data root>/DOCV", a 16-byte header and 544-byte records, and the list of
// the live records. Lives on the GUI thread.
//
// File layout (little-endian):
//   header: "KRSPLVINDEX\0", u32 number of records (live and deleted)
//   record: u32 id low, u32 id high, char[260] document name, char[260] page
//           folder, i32 page count, i32 deleted flag, i32 presentation flag,
//           u32 zero
// Paths are UTF-8 and zero-terminated in their fields; a page folder below
// "<data root>/DOCV/" is stored relative to it, so a moved data root still
// finds it. A deleted record keeps its place until an addition reuses it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "NoteGsid.h"

inline constexpr char kRegisterFileName[] = "KRSpoolIndex.lst";
inline constexpr char kRegisterMark[] = "KRSPLVINDEX";
inline constexpr size_t kRegisterHeaderSize = 16;
inline constexpr size_t kRegisterRecordSize = 544;
inline constexpr size_t kRegisterPathField = 260;

// Field offsets inside a record.
namespace regrec {
inline constexpr size_t kIdLow = 0;
inline constexpr size_t kIdHigh = 4;
inline constexpr size_t kName = 8;
inline constexpr size_t kFolder = 268;
inline constexpr size_t kPageCount = 528;
inline constexpr size_t kDeleted = 532;
inline constexpr size_t kPresentation = 536;
inline constexpr size_t kZero = 540;
}  // namespace regrec
static_assert(regrec::kFolder == regrec::kName + kRegisterPathField);
static_assert(regrec::kPageCount == regrec::kFolder + kRegisterPathField);
static_assert(regrec::kZero + 4 == kRegisterRecordSize);

struct OfficeIndexRecord {
    GSID id;
    std::string name;    // the path the teacher picked
    std::string folder;  // page folder
    int32_t pageCount = 0;
    int32_t deleted = 0;
    int32_t presentation = 0;
};

// One record from its 544 bytes. A path field without a terminating zero is
// read up to its end.
OfficeIndexRecord DecodeIndexRecord(const uint8_t* p);
// Writes the 544 bytes; false (nothing written) when a path does not fit its
// field with its terminating zero.
bool EncodeIndexRecord(const OfficeIndexRecord& r, uint8_t* p);

// Reads a whole register file: false when the mark is wrong or the header
// is short. Otherwise the records the header counts, as far as the bytes
// hold whole ones, folders as stored.
bool ParseIndexFile(std::span<const uint8_t> bytes, std::vector<OfficeIndexRecord>* records);

class CNoteOfficeViewManager {
public:
    CNoteOfficeViewManager() = default;
    ~CNoteOfficeViewManager();
    CNoteOfficeViewManager(const CNoteOfficeViewManager&) = delete;
    CNoteOfficeViewManager& operator=(const CNoteOfficeViewManager&) = delete;

    // "room%d_%s_%s" of the room id, lesson title and nick name, with the
    // characters a file name may not hold replaced. Returns the title's
    // length; 0 (nothing written) without title or nick name, or when the
    // name does not fit.
    int GetStoreFolderName(char* buffer, size_t size) const;
    // "<data root>/DOCV/<name>", created with its parents; copied only when
    // it fits. Without a name the store folder is "DOCV" itself.
    void GetStoreFolder(char* buffer, size_t size) const;
    std::string StoreFolder() const;

    // Opens (or creates, or replaces when damaged) the register of the
    // current room; the number of live records.
    int OpenRegister();
    size_t EntryCount() const { return m_entries.size(); }
    // 1 and every live record in list order when `capacity` holds them.
    int CopyEntries(OfficeIndexRecord* buffer, size_t capacity) const;
    // 1 and the first live record whose name equals `path` exactly.
    int FindEntryByName(const char* path, OfficeIndexRecord* out) const;
    // Records a converted document. False when a text is missing, the page
    // count is 0, or a path does not fit its field: a cut path could name
    // another folder.
    bool AddEntry(uint32_t idLow, uint32_t idHigh, const char* name, const char* folder, int pageCount,
                  int presentation);
    // Forgets the document: its first list record, its first live record in
    // the file and that record's page folder; a teacher's program also has
    // the web side delete its files (through g_DocumentUpdate).
    void DeleteEntry(uint32_t idLow, uint32_t idHigh);

    // "<data root>/DOCV/" stripped from a folder below it / put before a
    // relative one.
    static std::string MakeRelativeFolder(const std::string& folder);
    static std::string MakeAbsoluteFolder(const std::string& folder);
    // Removes a page folder with everything in it, but only one that lies
    // strictly inside `store` and is reached without a symbolic link. False
    // when refused or not wholly removed.
    static bool RemoteOfficeViewerFromIndex(const std::string& store, const std::string& folder);

private:
    void CloseFile();
    bool CreateFresh();
    void DeleteInFile(GSID id);

    int m_fd = -1;
    std::string m_path;   // the register file
    std::string m_store;  // its folder
    std::vector<OfficeIndexRecord> m_entries;  // live records, folders absolute
};
