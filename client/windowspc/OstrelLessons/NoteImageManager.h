#pragma once
// The board's page history on disk: every page stored as a JPEG picture in
// a folder per lesson, and an index file listing them in storing order.
//
// Folder: "<data root>/DCIM/room<room id>_<lesson title>_<nick name>".
// Index "KRIndex.ls" (little-endian):
//   0   12 bytes  "KRDCIMINDEX" and a zero byte
//   12  u32       number of entries
//   16  8 bytes × count: i32 value, i32 key
// The key names the picture "BDIMG_<key>.jpg" (signed decimal); the value is
// the caller's (the teacher's board: the page's position; a student board:
// the key the teacher announced).

#include <QImage>
#include <cstdint>
#include <string>
#include <vector>

class KRClock;

class CNoteImageManager {
public:
    // `clock` (not owned) gives the keys; null: the system clock.
    explicit CNoteImageManager(KRClock* clock = nullptr);

    // Makes the folder, then reads the index or creates it. 1 on success.
    // A damaged index is renamed aside (kept) and a fresh one started.
    int LoadIndex();
    // Stores the picture under a new key; 1 when it was written and indexed.
    int SaveNewPage(const QImage* picture);
    // Writes the picture over the entry's file; an index out of range does
    // nothing. Returns 1.
    int SavePageAt(int index, const QImage* picture);
    // Over the file of the entry with that value, else as a new entry with
    // that value. 0 for a null picture, else 1.
    int SavePageForValue(int32_t value, const QImage* picture);
    // The entry's picture (the caller deletes it): an empty picture when its
    // file is missing or unreadable, nullptr for an index out of range.
    QImage* LoadPage(int index) const;

    int GetCount() const { return static_cast<int>(m_entries.size()); }
    // The key of the last entry with that value; 0 when none.
    int32_t FindKeyByValue(int32_t value) const;
    // 0 for an index out of range.
    int32_t GetKeyAt(int index) const;
    int32_t GetLastKey() const;

    // The folder path of the lesson now (names are read on every call).
    std::string FolderPath() const;
    std::string IndexPath() const;
    std::string PicturePath(int32_t key) const;

    // "room<id>_<title>_<nick>" with the file-name characters replaced and
    // cut at a character boundary to 255 bytes; empty (and a log line) for a
    // missing title or nick name or a title of 259 characters or more.
    static std::string RoomFolderName(uint32_t roomId, const std::string& title, const std::string& nick);

private:
    struct Entry {
        int32_t value;
        int32_t key;
    };

    // The clock's tick, stepped past every key in use and every picture file.
    int32_t NewKey() const;
    bool WritePicture(int32_t key, const QImage* picture) const;
    bool AppendEntry(int32_t value, int32_t key);
    int CreateIndex(const std::string& path);

    KRClock* m_pClock;
    std::vector<Entry> m_entries;
};
