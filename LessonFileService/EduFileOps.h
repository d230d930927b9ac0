#pragma once
// Shared operations on lesson files: heads, checksum, repair, key search.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "EduFile.h"
#include "EduPendingFile.h"

// Console texts of the lesson-file code. The service prints them; elsewhere
// they go nowhere (no sink).
typedef void (*EduConsoleFunc)(const char* text);
void SetEduConsole(EduConsoleFunc func);
void EduConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Standard reflected CRC-32 (the one zlib computes).
void InitCrc32Table(uint32_t table[256]);
uint32_t CalcCrc32(const void* data, size_t len, const uint32_t table[256]);

// Whole transfers at an offset, retried on EINTR; false on an error or a
// short file.
bool PreadAll(int fd, void* dst, size_t n, int64_t off);
bool PwriteAll(int fd, const void* src, size_t n, int64_t off);
// The file head at offset 0, as stored.
bool PreadFileHead(int fd, EduFileHead* head);
bool PwriteFileHead(int fd, const EduFileHead& head);
// The size of an open file; -1 when it cannot be asked.
int64_t FdSize(int fd);

// Head and record-head transfers at the stream's current position.
bool ReadFileHead(FILE* fp, EduFileHead* head);
bool WriteFileHead(const EduFileHead* head, FILE* fp);
// One old-layout record head (the transport's recording of datagrams).
bool WritePackHead(const OldEduPackHead* head, FILE* fp);
// The heads as stored: little-endian, field by field.
void EncodeFileHead(const EduFileHead& head, uint8_t out[EDU_FILE_HEAD_SIZE]);
void EncodePackHead(const OldEduPackHead& head, uint8_t out[sizeof(OldEduPackHead)]);
void EncodeAVPackHead(const AVPackHead& head, uint8_t out[AVPACK_HEAD_SIZE]);
EduFileHead DecodeFileHead(const uint8_t in[EDU_FILE_HEAD_SIZE]);
OldEduPackHead DecodePackHead(const uint8_t in[sizeof(OldEduPackHead)]);
AVPackHead DecodeAVPackHead(const uint8_t in[AVPACK_HEAD_SIZE]);
bool ReadAVPackHead(AVPackHead* head, FILE* fp);  // false on a short read or an invalid kind
bool ReadPackHead(OldEduPackHead* head, FILE* fp);

// Checksum over the head as stored (CRC zeroed), the u32 file size and the
// 1024 bytes at the middle of the file; stored into head->CRC only. False when
// the file is shorter than 2048 bytes or cannot be read.
bool CreateEduFileCRC(EduFileHead* head, FILE* fp, const uint32_t table[256]);
bool CreateEduFileCRC(EduFileHead* head, int fd, const uint32_t table[256]);
bool CheckEduFileCRC(FILE* fp, const uint32_t table[256]);
bool CheckEduFileCRC(int fd, const uint32_t table[256]);

enum class EduRepair {
    Complete,    // the head was complete and no span is damaged: left alone
    Repaired,    // head written, a torn last record cut off
    Rewritten,   // a damaged span with whole records after it left out
    Unreadable,  // no file or no whole head: nothing done
    NotCurrent,  // not a file of the current layout: left alone
    Failed,      // a read or write error: the file is as it was
};

// What a repair dropped: the bytes cut or left out, and where the left-out
// span began (-1 for a torn tail or nothing).
struct EduRepairInfo {
    int64_t dropped = 0;
    int64_t spanAt = -1;
};

// Completes the head of a file whose recording was cut off (Time, PackCnt or
// CRC 0): counts the whole records, sums the audio time, cuts a torn last
// record and writes the head with its checksum. A damaged span with whole
// records after it (see FindWholeTail) is left out, whatever the head says:
// the file is written again under a temporary name in its folder and renamed
// over the original, with PackCnt, Time and the checksum of what it keeps.
EduRepair RepairEduFileHead(const char* path, EduRepairInfo* info = nullptr);
// The head's Time in seconds; 0 when the head cannot be read.
uint32_t GetEduFileTime(const char* path);

// Positions `fp` (at the first record) at the first vice-video key record at
// or after `percent` of PackCnt and returns the audio milliseconds before it;
// the key record's head is in `head` and its payload in `payload` (when given
// and it fits `capacity`). Negative codes: -1 start past the last record,
// -2 unreadable head while skipping, -3 damaged record while skipping,
// -4 unreadable head while searching, -5 damaged record while searching.
// Without a key after the start, returns the sum with the file at the end of
// the last record, whose head and payload are then in `head` and `payload`;
// `atKey` (when given) tells the two apart.
int FindKeyPack(uint32_t percent, uint32_t packCnt, AVPackHead* head, uint8_t* payload, size_t capacity,
                FILE* fp, bool* atKey = nullptr);
// Old layout: index of the key record (type 16, or 17 with an SPS) and the
// audio milliseconds before it; the file is positioned at the key record.
bool FindOldKeyPack(uint32_t percent, uint32_t packCnt, OldEduPackHead* head, uint8_t* data, size_t capacity,
                    FILE* fp, uint32_t* keyIndex, uint32_t* audioMs);

// H.264 start code and sequence parameter set: where a video stream may begin.
bool IsH264KeyPrefix(const uint8_t* p, size_t len);

// Random access to a whole lesson file, in memory or on disk (read through a
// window so that walking record heads stays sequential; a small window suits
// far jumps).
class EduImage {
public:
    EduImage(const uint8_t* data, int64_t size);
    EduImage(int fd, int64_t size, size_t window = 1 << 20);
    int64_t Size() const { return m_size; }
    // False when [off, off+n) is not inside the file or cannot be read.
    bool ReadAt(int64_t off, void* dst, size_t n);
    // A read inside the file failed: what follows is unknown, not absent.
    bool Failed() const { return m_failed; }
    // The same file through its own window of `window` bytes.
    EduImage WithWindow(size_t window) const;

private:
    const uint8_t* m_mem;
    int m_fd;
    int64_t m_size;
    size_t m_windowCap;
    std::vector<uint8_t> m_window;
    int64_t m_winOff;
    size_t m_winLen;
    bool m_failed = false;
};

// Heads out of an image, as stored; false when they are not inside it.
bool ReadFileHeadAt(EduImage& img, int64_t off, EduFileHead* head);
bool ReadAVPackHeadAt(EduImage& img, int64_t off, AVPackHead* head);

// Reads a whole record head at `pos`. 1: a valid record whose payload ends
// inside the file; 0: the file ends exactly at pos; -1: a short head;
// -2: an invalid kind; -3: a payload reaching past the end of the file;
// -4: a read error.
int ReadRecordAt(EduImage& img, int64_t pos, AVPackHead* head);

// Walks whole records from `pos`: the end of the last whole one in *end.
// 0: they run exactly to the end of the file; otherwise the stop of
// ReadRecordAt (-1 to -4).
int WalkRecords(EduImage& img, int64_t pos, int64_t* end, uint32_t* count = nullptr,
                uint64_t* audioMs = nullptr);

// A record head as a recorder writes it: a record kind, a payload that a
// player's slot holds, and for the terminal's own packs (kinds 1 to 3) the
// file's room id.
bool IsPlausibleRecord(const AVPackHead& head, uint32_t roomId);

// After a record that stops a walk: the first offset at or after `from`
// from which at least two plausible records run exactly to the end of the
// file (the damage lies in the middle, not in an unfinished tail). The
// offset, -1 when there is none, -2 on a read error.
int64_t FindWholeTail(EduImage& img, int64_t from, uint32_t roomId);
