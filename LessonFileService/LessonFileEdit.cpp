#include "LessonFileEdit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KRLog.h"

namespace {

const uint32_t* CrcTable() {
    static const struct Table {
        uint32_t t[256];
        Table() { InitCrc32Table(t); }
    } table;
    return table.t;
}

// Copies [off, off+len) of src to dst at dstOff, in the kernel where it can.
bool CopyRange(int src, int64_t off, int64_t len, int dst, int64_t dstOff) {
    bool kernel = true;
    while (len > 0 && kernel) {
        loff_t in = off, out = dstOff;
        const ssize_t r =
            copy_file_range(src, &in, dst, &out, static_cast<size_t>(std::min<int64_t>(len, 1 << 30)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EBADF)
                return false;
            kernel = false;
            break;
        }
        off += r;
        dstOff += r;
        len -= r;
    }
    if (len <= 0) return true;
    std::vector<uint8_t> buf(1 << 20);
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
        if (!PreadAll(src, buf.data(), n, off) || !PwriteAll(dst, buf.data(), n, dstOff)) return false;
        off += static_cast<int64_t>(n);
        dstOff += static_cast<int64_t>(n);
        len -= static_cast<int64_t>(n);
    }
    return true;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    if (last == '/' || last == '\\') return folder.substr(0, folder.size() - 1) + "/" + name;
    return folder + "/" + name;
}

bool IsStartableVideo(uint8_t kind) {
    return kind == EDU_KIND_MAIN_VIDEO || kind == EDU_KIND_VICE_VIDEO || kind == EDU_KIND_VIDEO;
}

// Finishes a destination: head with CRC 0, checksum over it, head with CRC;
// with `durable`, on disk before the caller removes anything.
bool FinishHead(int fd, EduFileHead* head, const char* path, int crcLine, bool durable) {
    head->CRC = 0;
    if (!PwriteAll(fd, head, EDU_FILE_HEAD_SIZE, 0)) {
        EduConsolePrint("Write %s header failed!\n", path);
        return false;
    }
    if (!CreateEduFileCRC(head, fd, CrcTable())) {
        EduConsolePrint("CreateEduFileCRC failed! %d\n", crcLine);
        return false;
    }
    if (!PwriteAll(fd, head, EDU_FILE_HEAD_SIZE, 0)) {
        EduConsolePrint("Write %s header failed!\n", path);
        return false;
    }
    if (durable && fsync(fd) != 0) {
        EduConsolePrint("Write %s failed!\n", path);
        return false;
    }
    return true;
}

// Appends `source` from its first key record on at *destEnd of the merge
// destination. The source itself is left as it is.
bool AppendLessonFile(int dst, int64_t* destEnd, const std::string& source, const EduFileHead& mergeHead,
                      uint32_t* records, uint32_t* seconds) {
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    const int64_t size = FdSize(fd);
    EduImage img(fd, size);
    EduFileHead head;
    EditKey key;
    if (size >= static_cast<int64_t>(EDU_FILE_HEAD_SIZE) && img.ReadAt(0, &head, EDU_FILE_HEAD_SIZE) &&
        head.ExtID == mergeHead.ExtID && head.RoomID == mergeHead.RoomID &&
        head.Version == mergeHead.Version && FindEditKey(0, img, &key) && key.found &&
        CopyRange(fd, key.offset, size - key.offset, dst, *destEnd)) {
        *destEnd += size - key.offset;
        *records = head.PackCnt - key.index;
        const uint32_t before = key.audioMs / 1000;
        *seconds = head.Time > before ? head.Time - before : 0;
        ok = true;
    }
    close(fd);
    return ok;
}

}  // namespace

bool FindEditKey(uint32_t p, EduImage& image, EditKey* key) {
    *key = EditKey();
    EduFileHead head;
    if (!image.ReadAt(0, &head, EDU_FILE_HEAD_SIZE)) return false;
    const uint32_t n = head.PackCnt;
    // Integer arithmetic: p x 0.01 x n in floating point gives 28 for 29 % of 100.
    const uint64_t k = static_cast<uint64_t>(p) * n / 100;
    if (k >= n) {
        EduConsolePrint("SeekPos invalid!\n");
        return false;
    }
    int64_t pos = EDU_FILE_HEAD_SIZE;
    uint64_t audioMs = 0;
    AVPackHead rec;
    for (uint32_t i = 0; i < n; ++i) {
        if (ReadRecordAt(image, pos, &rec) != 1) return i >= k;  // damaged before the start: no search
        const int64_t payload = pos + static_cast<int64_t>(AVPACK_HEAD_SIZE);
        if (i >= k) {
            bool isKey = rec.byKind == EDU_KIND_STREAM;
            if (!isKey && IsStartableVideo(rec.byKind) && rec.unLength >= 5) {
                uint8_t lead[5];
                isKey = image.ReadAt(payload, lead, 5) && IsH264KeyPrefix(lead, 5);
            }
            if (isKey) {
                key->found = true;
                key->offset = pos;
                key->index = i;
                key->audioMs = static_cast<uint32_t>(audioMs > UINT32_MAX ? UINT32_MAX : audioMs);
                return true;
            }
        }
        if (IsEduAudioKind(rec.byKind)) audioMs += PackDurationMs(rec);
        pos = payload + rec.unLength;
    }
    return true;
}

int MergeLessonFiles(const std::string& folder, const std::string& destination, const std::string& list) {
    const int dst = open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dst < 0) {
        EduConsolePrint("Create:%s failed!\n", destination.c_str());
        return 0;
    }
    auto fail = [&]() {
        close(dst);
        unlink(destination.c_str());
        return 0;
    };
    std::vector<std::string> sources;
    for (size_t at = 0; at <= list.size();) {
        size_t bar = list.find('|', at);
        if (bar == std::string::npos) bar = list.size();
        if (bar > at) sources.push_back(JoinPath(folder, list.substr(at, bar - at)));
        at = bar + 1;
    }
    if (sources.empty()) return fail();

    EduFileHead head;
    {
        const int fd = open(sources[0].c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && PreadAll(fd, &head, EDU_FILE_HEAD_SIZE, 0);
        if (fd >= 0) close(fd);
        if (!ok) return fail();
    }
    head.Time = 0;
    head.PackCnt = 0;
    head.CRC = 0;
    if (!PwriteAll(dst, &head, EDU_FILE_HEAD_SIZE, 0)) return fail();
    int64_t end = EDU_FILE_HEAD_SIZE;
    for (const std::string& src : sources) {
        RepairEduFileHead(src.c_str());
        uint32_t records = 0, seconds = 0;
        if (!AppendLessonFile(dst, &end, src, head, &records, &seconds)) return fail();
        head.PackCnt += records;
        head.Time += seconds;
    }
    if (!FinishHead(dst, &head, destination.c_str(), 853, true)) return fail();
    if (close(dst) != 0) {
        unlink(destination.c_str());
        return 0;
    }
    // Only a complete destination on disk costs the sources.
    for (const std::string& src : sources) unlink(src.c_str());
    return 1;
}

int CutLessonFile(const std::string& source, const std::string& destination, int start, int end) {
    if (start > 100) start = 95;
    if (end > 100) end = 95;
    if (start >= end) {
        EduConsolePrint("input param invalid! %d\n", 915);
        EduConsolePrint("program exit!\n");
        return -1;
    }
    const int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        EduConsolePrint("Create:%s failed!\n", source.c_str());
        return 0;
    }
    const int dst = open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dst < 0) {
        EduConsolePrint("Create:%s failed!\n", destination.c_str());
        close(src);
        return 0;
    }
    auto fail = [&]() {
        close(src);
        close(dst);
        unlink(destination.c_str());
        return 0;
    };
    const int64_t size = FdSize(src);
    if (size < 0) {
        EduConsolePrint("Get %s size failed!\n", source.c_str());
        return fail();
    }
    EduImage img(src, size);
    EduFileHead head;
    if (!img.ReadAt(0, &head, EDU_FILE_HEAD_SIZE)) {
        EduConsolePrint("Read %s failed!\n", source.c_str());
        return fail();
    }
    EditKey from, to;
    // A range without a key behind either end would copy from the head on.
    if (!FindEditKey(static_cast<uint32_t>(start), img, &from) || !from.found ||
        !FindEditKey(static_cast<uint32_t>(end), img, &to) || !to.found) {
        EduConsolePrint("Find Key Pack Failed!\n");
        return fail();
    }
    head.PackCnt = to.index - from.index;
    head.Time = (to.audioMs - from.audioMs) / 1000;
    head.CRC = 0;
    if (!PwriteAll(dst, &head, EDU_FILE_HEAD_SIZE, 0)) {
        EduConsolePrint("Write %s header failed!\n", destination.c_str());
        return fail();
    }
    if (!CopyRange(src, from.offset, to.offset - from.offset, dst, EDU_FILE_HEAD_SIZE)) {
        EduConsolePrint("Write %s failed!\n", destination.c_str());
        return fail();
    }
    if (!FinishHead(dst, &head, destination.c_str(), 1053, false)) return fail();
    close(src);
    if (close(dst) != 0) {
        unlink(destination.c_str());
        return 0;
    }
    return 1;
}

bool PrintEduFileHeader(const char* path) {
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    EduFileHead head;
    if (fd < 0 || !PreadAll(fd, &head, EDU_FILE_HEAD_SIZE, 0)) {
        if (fd >= 0) close(fd);
        EduConsolePrint("fread file_head failed...\n");
        EduConsolePrint("check file failed...\n");
        return false;
    }
    EduConsolePrint("ExtID:%u  RoomID:%u   Time:%u   PackCnt:%u   CRC:%u   Version:%u  %d\n", head.ExtID,
                    head.RoomID, head.Time, head.PackCnt, head.CRC, head.Version, 56);
    const int64_t size = FdSize(fd);
    EduImage img(fd, size);
    int64_t pos = EDU_FILE_HEAD_SIZE;
    uint32_t count = 0;
    while (pos < size) {
        AVPackHead rec;
        if (!img.ReadAt(pos, &rec, AVPACK_HEAD_SIZE)) break;
        if (!IsEduFileKind(rec.byKind) && rec.byKind != EDU_KIND_RESTART && rec.byKind != EDU_KIND_END) {
            EduConsolePrint("invalid pack type...\n");
            break;
        }
        const int64_t next = pos + static_cast<int64_t>(AVPACK_HEAD_SIZE) + rec.unLength;
        if (next > size) break;  // the payload runs past the end: a torn record
        ++count;
        pos = next;
        EduConsolePrint("\r%u type:%d len:%u  dwLen:%lld      ..", count, rec.byKind, rec.unLength,
                        static_cast<long long>(pos));
    }
    close(fd);
    EduConsolePrint("\nread pack cnt:%u  total_cnt:%u\n", count, head.PackCnt);
    if (pos != size) EduConsolePrint("Read edu file end failed! %d\n", 2131);
    if (count == head.PackCnt) {
        EduConsolePrint("check file success...\n");
        return true;
    }
    EduConsolePrint("check file failed...\n");
    return false;
}

bool CheckEduFile(const char* path) {
    RepairEduFileHead(path);
    return PrintEduFileHeader(path);
}

namespace {

uint32_t U32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Where an old command record holds one whole message packet (32-byte head
// whose data length fills the rest): at the transport offset 40 or at 0.
bool FindOldCommandPacket(const uint8_t* data, size_t len, size_t* off) {
    for (size_t at : {size_t{40}, size_t{0}}) {
        if (len < at + 32) continue;
        const uint32_t dataLen = U32At(data + at + 8) >> 6;
        if (static_cast<uint64_t>(dataLen) + 32 == len - at) {
            *off = at;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ConvertOldToNew(const char* source, const char* destination) {
    FILE* in = source ? fopen(source, "rb") : nullptr;
    FILE* out = destination ? fopen(destination, "wb+") : nullptr;
    if (!in || !out) {
        if (in) fclose(in);
        if (out) fclose(out);
        if (destination) unlink(destination);
        return false;
    }
    bool ok = false;
    EduFileHead head;
    uint32_t records = 0;
    uint64_t audioMs = 0;
    bool atEnd = false;
    std::vector<uint8_t> data(32768);
    std::vector<uint8_t> rec(AVPACK_HEAD_SIZE + 32768);
    if (fread(&head, 1, EDU_FILE_HEAD_SIZE, in) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("Read %s file head failed! %d\n", source, 1889);
        goto done;
    }
    if (head.Version != EDU_FILE_OLD_VERSION) {
        EduConsolePrint("Edu file system version != %d! %d\n", 1000, 1895);
        goto done;
    }
    head.Version = EDU_FILE_VERSION;
    head.CRC = 0;
    if (fwrite(&head, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("Write %s file head failed!  %d\n", destination, 1906);
        goto done;
    }
    for (uint32_t index = 0;; ++index) {
        OldEduPackHead oh;
        const size_t got = fread(&oh, 1, sizeof(oh), in);
        if (got == 0 && feof(in)) {
            atEnd = true;
            break;
        }
        if (got != sizeof(oh)) break;
        if (!(oh.wType == OLD_TYPE_VIDEO || oh.wType == OLD_TYPE_VIDEO_SENT || oh.wType == OLD_TYPE_COMMAND ||
              oh.wType == OLD_TYPE_AUDIO || oh.wType == OLD_TYPE_AUDIO_SENT) ||
            oh.shLength < 0) {
            EduConsolePrint("packet invalid! %d\n", 729);
            break;
        }
        const size_t len = static_cast<size_t>(oh.shLength);
        if (fread(data.data(), 1, len, in) != len) break;
        AVPackHead nh;
        std::memset(&nh, 0, sizeof(nh));
        const uint8_t* payload = nullptr;
        size_t plen = 0;
        if (oh.wType == OLD_TYPE_COMMAND) {
            size_t at = 0;
            if (!FindOldCommandPacket(data.data(), len, &at)) {
                KRLOG("LessonFileService", 1,
                      "old command record %u of %u bytes is not one packet, skipped\n", index,
                      static_cast<unsigned>(len));
                continue;
            }
            nh.byKind = EDU_KIND_COMMAND;
            payload = data.data() + at;
            plen = len - at;
        } else {
            // Media: the transport block's 12-byte head at 40, media from 52.
            if (len < 52) break;
            std::memcpy(&nh, data.data() + 40, 4);
            nh.unSrcUid = U32At(data.data() + 44);
            nh.unRoomID = U32At(data.data() + 48);
            if (oh.wType == OLD_TYPE_AUDIO || oh.wType == OLD_TYPE_AUDIO_SENT) {
                nh.byKind = EDU_KIND_AUDIO;
                audioMs += oh.wDelta;
            } else {
                const uint8_t media = data[41] & AVMEDIA_TYPE_MASK;
                if (media == 1 || media == 2)
                    nh.byKind = EDU_KIND_MAIN_VIDEO;
                else if (media == AVMEDIA_VICE_VIDEO)
                    nh.byKind = EDU_KIND_VICE_VIDEO;
                else if (media == AVMEDIA_LESSON_STREAM)
                    nh.byKind = EDU_KIND_STREAM;
                else
                    continue;
            }
            nh.shDuration = ClampPackDuration(oh.wDelta);
            payload = data.data() + 52;
            plen = len - 52;
        }
        nh.unLength = static_cast<uint32_t>(plen);
        std::memcpy(rec.data(), &nh, AVPACK_HEAD_SIZE);
        std::memcpy(rec.data() + AVPACK_HEAD_SIZE, payload, plen);
        if (fwrite(rec.data(), 1, AVPACK_HEAD_SIZE + plen, out) != AVPACK_HEAD_SIZE + plen) {
            EduConsolePrint("fwrite failed! %d\n", 2003);
            break;
        }
        ++records;
    }
    if (!atEnd) {
        EduConsolePrint("Read Pack Head failed! %d\n", 2013);
        goto done;
    }
    EduConsolePrint("read file end! %d\n", 2017);
    head.PackCnt = records;
    head.Time = static_cast<uint32_t>(audioMs / 1000);
    head.CRC = 0;
    if (fseeko(out, 0, SEEK_SET) != 0 || fwrite(&head, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("Write %s file head failed!  %d\n", destination, 2025);
        goto done;
    }
    {
        uint32_t table[256];
        InitCrc32Table(table);
        if (!CreateEduFileCRC(&head, out, table)) {
            EduConsolePrint("CreateEduFileCRC failed\n");
            goto done;
        }
    }
    if (fseeko(out, 0, SEEK_SET) != 0 || fwrite(&head, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE ||
        fflush(out) != 0 || fsync(fileno(out)) != 0) {
        EduConsolePrint("fwrite tFileHead failed.\n");
        goto done;
    }
    ok = true;
done:
    fclose(in);
    if (fclose(out) != 0) ok = false;
    if (!ok) unlink(destination);
    return ok;
}
