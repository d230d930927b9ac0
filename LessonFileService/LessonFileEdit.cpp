/*
 * Builds new lesson files out of existing ones, and checks or repairs a file in place, working on
 * a fixed head followed by variable-length records. Merge, cut and conversion share one course:
 * refuse a destination that is also a source, fill a PendingFile, finish the head with its counts
 * and CRC, then commit as the last step that can fail. Merge and cut let FindEditKey choose where
 * copying starts and move whole byte ranges unchanged, while conversion rebuilds each record
 * through stdio. Merge alone deletes its input, after the commit. Checking repairs first and then
 * judges the file by a fresh walk.
 */
#include "LessonFileEdit.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EduPendingFile.h"
#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"

namespace {

// The table is built on the first call, and the language initialises a local static once even when
// several threads arrive together. Later calls share the same read-only table.
const uint32_t* CrcTable() {
    static const struct Table {
        uint32_t t[256];
        Table() { InitCrc32Table(t); }
    } table;
    return table.t;
}

// An empty folder leaves the name relative to the working directory. One trailing separator of
// either kind becomes "/", so both "lessons\" and "lessons" with "a" give "lessons/a".
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    if (last == '/' || last == '\\') return folder.substr(0, folder.size() - 1) + "/" + name;
    return folder + "/" + name;
}

// The path with its folder resolved; the last part need not exist.
std::string ResolvedPath(const std::string& path) {
    // realpath fails for a file that does not exist yet, so the second attempt resolves only the
    // folder and puts the last part back unresolved. An empty result means that even the folder
    // could not be resolved.
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf)) return buf;
    if (!realpath(EduFolderOf(path).c_str(), buf)) return std::string();
    return std::string(buf) + "/" + EduBaseOf(path);
}

// Whether writing `dest` would replace one of `sources`, however spelled:
// the same file (device and inode, so also through a symbolic or a hard
// link) or, while `dest` does not exist, the same resolved path.
bool DestinationIsASource(const std::string& dest, const std::vector<std::string>& sources) {
    struct stat d;
    const bool exists = stat(dest.c_str(), &d) == 0;
    // Without a destination file there is no inode to compare, so the resolved path stands in for
    // it. A destination whose folder cannot be resolved matches no source here.
    const std::string resolved = exists ? std::string() : ResolvedPath(dest);
    for (const std::string& src : sources) {
        struct stat s;
        if (exists) {
            if (stat(src.c_str(), &s) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) return true;
        } else if (!resolved.empty() && ResolvedPath(src) == resolved) {
            return true;
        }
    }
    return false;
}

// True means the caller must stop. Committing over a source would replace it, and a merge would
// then even delete its own result, since it unlinks the sources last. The console gets the same
// text as a failed create; the log alone has the reason.
bool RefuseSourceAsDestination(const std::string& dest, const std::vector<std::string>& sources) {
    if (!DestinationIsASource(dest, sources)) return false;
    EduConsolePrint("Create:%s failed!\n", dest.c_str());
    KRLOG("LessonFileService", 6, "destination %s is one of the sources, refused\n", dest.c_str());
    return true;
}

// The stream kind is left out because FindEditKey accepts it without looking at its payload, while
// these kinds must also begin with a key prefix.
bool IsStartableVideo(uint8_t kind) {
    return kind == EDU_KIND_MAIN_VIDEO || kind == EDU_KIND_VICE_VIDEO || kind == EDU_KIND_VIDEO;
}

// Finishes a destination: head with CRC 0, checksum over it, head with CRC.
bool FinishHead(int fd, EduFileHead* head, const char* path, int crcLine) {
    // The records must already be in the file when this runs, because the checksum is taken from
    // the descriptor. crcLine is only a number for the failure message.
    head->CRC = 0;
    if (!PwriteFileHead(fd, *head)) {
        EduConsolePrint("Write %s header failed!\n", path);
        return false;
    }
    if (!CreateEduFileCRC(head, fd, CrcTable())) {
        EduConsolePrint("CreateEduFileCRC failed! %d\n", crcLine);
        return false;
    }
    if (!PwriteFileHead(fd, *head)) {
        EduConsolePrint("Write %s header failed!\n", path);
        return false;
    }
    return true;
}

// Appends `source` from its first key record on at *destEnd of the merge
// destination. The source itself is left as it is.
bool AppendLessonFile(int dst, int64_t* destEnd, const std::string& source, const EduFileHead& mergeHead,
                      uint32_t* records, uint32_t* seconds) {
    // On failure *destEnd, *records and *seconds keep their values. Bytes may have reached the
    // destination by then, but the caller gives up the whole pending file, so a partial copy does
    // not surface.
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = false;
    const int64_t size = FdSize(fd);
    EduImage img(fd, size);
    EduFileHead head;
    EditKey key;
    int64_t end = -1;
    // Whole records from the key to the end: anything else would carry the
    // damage into the merged lesson and cost this source.
    if (size >= static_cast<int64_t>(EDU_FILE_HEAD_SIZE) && ReadFileHeadAt(img, 0, &head) &&
        head.ExtID == mergeHead.ExtID && head.RoomID == mergeHead.RoomID &&
        head.Version == mergeHead.Version && FindEditKey(0, img, &key) && key.found &&
        WalkRecords(img, key.offset, &end) == 0 &&
        CopyFileRange(fd, key.offset, size - key.offset, dst, *destEnd)) {
        *destEnd += size - key.offset;
        *records = head.PackCnt - key.index;
        // Time and PackCnt of the source cover the part before the key too, so that share is taken
        // off. With 100 records, Time 60, the key at index 3 and 2500 ms of audio before it, 97
        // records and 60 - 2 = 58 seconds are added. The comparison keeps the unsigned difference
        // from wrapping when the head's Time is too small.
        const uint32_t before = key.audioMs / 1000;
        *seconds = head.Time > before ? head.Time - before : 0;
        ok = true;
    }
    close(fd);
    return ok;
}

}  // namespace

// Records have no index and vary in length, so the search walks from the first one, adding up
// audio time on the way. Callers must test both the return value and key->found, as a walk that
// meets no key still succeeds.
bool FindEditKey(uint32_t p, EduImage& image, EditKey* key) {
    *key = EditKey();
    EduFileHead head;
    if (!ReadFileHeadAt(image, 0, &head)) return false;
    const uint32_t n = head.PackCnt;
    // Integer arithmetic: p x 0.01 x n in floating point gives 28 for 29 % of 100.
    const uint64_t k = static_cast<uint64_t>(p) * n / 100;
    // Also catches an empty lesson, where k and n are both 0, and p = 100, where k equals n.
    if (k >= n) {
        EduConsolePrint("SeekPos invalid!\n");
        return false;
    }
    int64_t pos = EDU_FILE_HEAD_SIZE;
    uint64_t audioMs = 0;
    AVPackHead rec;
    for (uint32_t i = 0; i < n; ++i) {
        // Damage at or after the start counts as "no key found" and returns true with found still
        // false.
        if (ReadRecordAt(image, pos, &rec) != 1) return i >= k;  // damaged before the start: no search
        const int64_t payload = pos + static_cast<int64_t>(AVPACK_HEAD_SIZE);
        // Records before the start are still read, because their audio durations and lengths are
        // needed for audioMs and for the next position.
        if (i >= k) {
            bool isKey = rec.byKind == EDU_KIND_STREAM;
            // The length test comes first, so that a short payload does not make the five-byte
            // read run into the following record.
            if (!isKey && IsStartableVideo(rec.byKind) && rec.unLength >= 5) {
                uint8_t lead[5];
                isKey = image.ReadAt(payload, lead, 5) && IsH264KeyPrefix(lead, 5);
            }
            if (isKey) {
                key->found = true;
                key->offset = pos;
                key->index = i;
                // The sum is kept in 64 bits and capped here, so a very long lesson gives the
                // largest value instead of a small wrapped one.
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
    std::vector<std::string> sources;
    // Empty names are skipped: "a||b|" yields a and b. At the end of the list bar becomes
    // list.size(), so at ends one past it and the loop stops. A name given twice is appended
    // twice.
    for (size_t at = 0; at <= list.size();) {
        size_t bar = list.find('|', at);
        if (bar == std::string::npos) bar = list.size();
        if (bar > at) sources.push_back(JoinPath(folder, list.substr(at, bar - at)));
        at = bar + 1;
    }
    if (sources.empty() || RefuseSourceAsDestination(destination, sources)) return 0;
    PendingFile out(destination);
    if (!out.Create()) {
        EduConsolePrint("Create:%s failed!\n", destination.c_str());
        return 0;
    }
    const int dst = out.Fd();

    // The first source lends its ExtID, RoomID and Version to the result, and AppendLessonFile
    // turns away a source that differs in one of them. Time and PackCnt start at zero and grow
    // with each appended source.
    EduFileHead head;
    {
        const int fd = open(sources[0].c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && PreadFileHead(fd, &head);
        if (fd >= 0) close(fd);
        if (!ok) return 0;
    }
    head.Time = 0;
    head.PackCnt = 0;
    head.CRC = 0;
    // Writing the head this early lets an unwritable destination fail before a source has been
    // repaired. FinishHead replaces it with the final counts.
    if (!PwriteFileHead(dst, head)) return 0;
    int64_t end = EDU_FILE_HEAD_SIZE;
    for (const std::string& src : sources) {
        // A source that is not a finishable recording stays as it is, and
        // so do all the others.
        EduRepairInfo info;
        // Repair works on the source itself and must come before the append, which relies on a
        // correct PackCnt and whole records. If the third source fails, the first two may stay
        // repaired, but none is deleted.
        const EduRepair repair = RepairEduFileHead(src.c_str(), &info);
        if (repair == EduRepair::Rewritten)
            KRLOG("LessonFileService", 4, "merge source %s: damaged span at %lld left out, %lld bytes\n",
                  src.c_str(), static_cast<long long>(info.spanAt), static_cast<long long>(info.dropped));
        if (repair != EduRepair::Complete && repair != EduRepair::Repaired &&
            repair != EduRepair::Rewritten) {
            KRLOG("LessonFileService", 6, "merge source %s is %s, every source kept\n", src.c_str(),
                  repair == EduRepair::NotCurrent ? "no current lesson file" : "unreadable");
            return 0;
        }
        uint32_t records = 0, seconds = 0;
        // end moves forward by the bytes copied, so the next source continues directly behind this
        // one. A source without a key record fails the whole merge.
        if (!AppendLessonFile(dst, &end, src, head, &records, &seconds)) return 0;
        head.PackCnt += records;
        head.Time += seconds;
    }
    if (!FinishHead(dst, &head, destination.c_str(), 853)) return 0;
    if (!out.Commit()) {
        EduConsolePrint("Write %s failed!\n", destination.c_str());
        return 0;
    }
    // Only a complete destination on disk costs the sources.
    for (const std::string& src : sources) unlink(src.c_str());
    return 1;
}

int CutLessonFile(const std::string& source, const std::string& destination, int start, int end) {
    // Only values above 100 are pulled back to 95. So 20 to 150 becomes 20 to 95, while 120 to 150
    // becomes 95 to 95 and is refused as an empty range.
    if (start > 100) start = 95;
    if (end > 100) end = 95;
    if (start >= end) {
        EduConsolePrint("input param invalid! %d\n", 915);
        EduConsolePrint("program exit!\n");
        return -1;
    }
    if (RefuseSourceAsDestination(destination, {source})) return 0;
    const int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        EduConsolePrint("Create:%s failed!\n", source.c_str());
        return 0;
    }
    // Closes the source on every return below, which saves a close on each failure path.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{src};
    PendingFile out(destination);
    if (!out.Create()) {
        EduConsolePrint("Create:%s failed!\n", destination.c_str());
        return 0;
    }
    const int dst = out.Fd();
    const int64_t size = FdSize(src);
    if (size < 0) {
        EduConsolePrint("Get %s size failed!\n", source.c_str());
        return 0;
    }
    EduImage img(src, size);
    EduFileHead head;
    if (!ReadFileHeadAt(img, 0, &head)) {
        EduConsolePrint("Read %s failed!\n", source.c_str());
        return 0;
    }
    EditKey from, to;
    // A range without a key behind either end would copy from the head on.
    if (!FindEditKey(static_cast<uint32_t>(start), img, &from) || !from.found ||
        !FindEditKey(static_cast<uint32_t>(end), img, &to) || !to.found) {
        EduConsolePrint("Find Key Pack Failed!\n");
        return 0;
    }
    // The key record at the end is not copied: keys at indexes 20 and 80 give the 60 records 20 to
    // 79. A following cut that starts at the same percentage begins with exactly that key, so
    // neighbouring cuts share no record and lose none between them.
    head.PackCnt = to.index - from.index;
    // Both searches walk the same records and the end key cannot come before the start key, so
    // neither difference goes below zero. The milliseconds are subtracted before dividing: 90500 -
    // 30700 = 59800 ms gives 59 seconds.
    head.Time = (to.audioMs - from.audioMs) / 1000;
    head.CRC = 0;
    if (!PwriteFileHead(dst, head)) {
        EduConsolePrint("Write %s header failed!\n", destination.c_str());
        return 0;
    }
    // Records carry their own length and no file position, so the range can move to just behind
    // the head unchanged.
    if (!CopyFileRange(src, from.offset, to.offset - from.offset, dst, EDU_FILE_HEAD_SIZE)) {
        EduConsolePrint("Write %s failed!\n", destination.c_str());
        return 0;
    }
    if (!FinishHead(dst, &head, destination.c_str(), 1053)) return 0;
    if (!out.Commit()) {
        EduConsolePrint("Write %s failed!\n", destination.c_str());
        return 0;
    }
    return 1;
}

bool PrintEduFileHeader(const char* path) {
    // A null path takes the same failure path as a file that cannot be opened.
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    EduFileHead head;
    if (fd < 0 || !PreadFileHead(fd, &head)) {
        if (fd >= 0) close(fd);
        EduConsolePrint("fread file_head failed...\n");
        EduConsolePrint("check file failed...\n");
        return false;
    }
    EduConsolePrint("ExtID:%u  RoomID:%u   Time:%u   PackCnt:%u   CRC:%u   Version:%u  %d\n", head.ExtID,
                    head.RoomID, head.Time, head.PackCnt, head.CRC, head.Version, 56);
    if (head.Version != EDU_FILE_VERSION) {
        close(fd);
        EduConsolePrint("file version check failed!\n");
        EduConsolePrint("check file failed...\n");
        return false;
    }
    const int64_t size = FdSize(fd);
    EduImage img(fd, size);
    int64_t pos = EDU_FILE_HEAD_SIZE;
    uint32_t count = 0;
    while (pos < size) {
        AVPackHead rec;
        if (!ReadAVPackHeadAt(img, pos, &rec)) break;
        // Restart and end markers are accepted in addition to the kinds IsEduFileKind knows.
        // Another kind stops the walk, and pos stays on that record for the damage search below.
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
    // A walk stopped by damage with whole records behind it, or by a read
    // error, is no good file whatever the count says.
    bool damaged = img.Failed();
    if (pos != size && !damaged) {
        // The search starts one byte on, because the record at pos has just failed. Only -1 means
        // that nothing whole follows; other negative results count as damage too, but have no
        // position to print.
        const int64_t tail = FindWholeTail(img, pos + 1, head.RoomID);
        damaged = tail != -1;
        if (tail >= 0)
            EduConsolePrint("\ndamaged record at %lld, whole records follow it\n",
                            static_cast<long long>(pos));
    }
    close(fd);
    EduConsolePrint("\nread pack cnt:%u  total_cnt:%u\n", count, head.PackCnt);
    if (pos != size) EduConsolePrint("Read edu file end failed! %d\n", 2131);
    // Stray bytes behind the last whole record do not fail the check by themselves: 50 counted
    // records, PackCnt 50 and a torn rest still pass, though the message above is printed.
    if (count == head.PackCnt && !damaged) {
        EduConsolePrint("check file success...\n");
        return true;
    }
    EduConsolePrint("check file failed...\n");
    return false;
}

bool CheckEduFile(const char* path) {
    EduRepairInfo info;
    const EduRepair repair = RepairEduFileHead(path, &info);
    if (repair == EduRepair::Rewritten)
        EduConsolePrint(
            "damaged span at %lld left out: %lld bytes dropped, the whole records after it kept\n",
            static_cast<long long>(info.spanAt), static_cast<long long>(info.dropped));
    else if (repair == EduRepair::Repaired && info.dropped > 0)
        EduConsolePrint("torn last record cut off: %lld bytes dropped\n",
                        static_cast<long long>(info.dropped));
    else if (repair == EduRepair::Failed)
        EduConsolePrint("repair failed!\n");
    // The repair outcome only chooses the message. Even after a failed repair the result comes
    // from this new walk over the file as it now stands.
    return PrintEduFileHeader(path);
}

namespace {

uint32_t U32At(const uint8_t* p) {
    return krbo::GetLe32(p);
}

// Where an old command record holds one whole message packet (32-byte head
// whose data length fills the rest): at the transport offset 40 or at 0.
bool FindOldCommandPacket(const uint8_t* data, size_t len, size_t* off) {
    // Offset 40 is tried first. The length word holds the data length above its low 6 bits, and
    // head plus data must fill the rest exactly: a record of 140 bytes matches at 40 with a data
    // length of 68, or at 0 with 108.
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
    if (!source || !destination || RefuseSourceAsDestination(destination, {source})) return false;
    PendingFile pending(destination);
    FILE* in = fopen(source, "rb");
    // The stream gets a duplicate descriptor, because fclose closes the one it owns and the
    // pending file must keep its own until Commit. "wb+" also allows reading, as the CRC is made
    // from this same stream.
    const int outFd = in && pending.Create() ? fcntl(pending.Fd(), F_DUPFD_CLOEXEC, 0) : -1;
    FILE* out = outFd >= 0 ? fdopen(outFd, "wb+") : nullptr;
    if (!in || !out) {
        if (in) fclose(in);
        if (outFd >= 0 && !out) close(outFd);
        return false;
    }
    // Everything with an initialiser that is still in scope at the label is declared up here,
    // since C++ does not let a goto jump forward over an initialisation.
    bool ok = false;
    EduFileHead head;
    uint8_t headBytes[EDU_FILE_HEAD_SIZE];
    uint8_t oldBytes[sizeof(OldEduPackHead)];
    uint32_t records = 0;
    uint64_t audioMs = 0;
    bool atEnd = false;
    std::vector<uint8_t> data(32768);
    std::vector<uint8_t> rec(AVPACK_HEAD_SIZE + 32768);
    if (fread(headBytes, 1, EDU_FILE_HEAD_SIZE, in) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("Read %s file head failed! %d\n", source, 1889);
        goto done;
    }
    head = DecodeFileHead(headBytes);
    if (head.Version != EDU_FILE_OLD_VERSION) {
        EduConsolePrint("Edu file system version != %d! %d\n", 1000, 1895);
        goto done;
    }
    head.Version = EDU_FILE_VERSION;
    head.CRC = 0;
    EncodeFileHead(head, headBytes);
    // A placeholder that moves the stream to where the records begin. It still has the old counts,
    // which are replaced once the records have been counted.
    if (fwrite(headBytes, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE) {
        EduConsolePrint("Write %s file head failed!  %d\n", destination, 1906);
        goto done;
    }
    for (uint32_t index = 0;; ++index) {
        const size_t got = fread(oldBytes, 1, sizeof(oldBytes), in);
        // Only an end exactly between two records counts as the end of the file. A partial head or
        // a short payload leaves atEnd false, so a truncated source makes the conversion fail
        // instead of giving a shorter lesson.
        if (got == 0 && feof(in)) {
            atEnd = true;
            break;
        }
        if (got != sizeof(oldBytes)) break;
        const OldEduPackHead oh = DecodePackHead(oldBytes);
        // A negative length must be caught before the cast to size_t, which would turn it into a
        // huge read size.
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
            nh.byMarker = data[40];
            nh.byMediaType = data[41];
            nh.bySeat = data[42];
            nh.byUserType = data[43];
            nh.unSrcUid = U32At(data.data() + 44);
            nh.unRoomID = U32At(data.data() + 48);
            if (oh.wType == OLD_TYPE_AUDIO || oh.wType == OLD_TYPE_AUDIO_SENT) {
                nh.byKind = EDU_KIND_AUDIO;
                // Only audio adds to the lesson's time, and it adds the unclamped delta; the
                // clamped value goes into the record's own duration.
                audioMs += oh.wDelta;
            } else {
                // Media types 1 and 2 both become main video. A type without a counterpart is
                // dropped without failing, and since records is not raised for it, PackCnt matches
                // what was written.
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
        EncodeAVPackHead(nh, rec.data());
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
    EncodeFileHead(head, headBytes);
    // The head with its final counts and a zero CRC has to be in place before the checksum is
    // made; the CRC itself goes in with the second write below.
    if (fseeko(out, 0, SEEK_SET) != 0 || fwrite(headBytes, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE) {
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
    EncodeFileHead(head, headBytes);
    if (fseeko(out, 0, SEEK_SET) != 0 || fwrite(headBytes, 1, EDU_FILE_HEAD_SIZE, out) != EDU_FILE_HEAD_SIZE ||
        fflush(out) != 0) {
        EduConsolePrint("fwrite tFileHead failed.\n");
        goto done;
    }
    ok = true;
done:
    fclose(in);
    // fclose can report a write error that surfaced late, so its result counts. It must come
    // before Commit, so that no buffered bytes are missing when the file takes its final name.
    if (fclose(out) != 0) ok = false;
    if (ok && !pending.Commit()) {
        EduConsolePrint("fwrite tFileHead failed.\n");
        ok = false;
    }
    return ok;  // a failure leaves the temporary file to the pending file's end
}
