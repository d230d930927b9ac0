// Check, repair, key search and conversion over arbitrary file bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EduFileOps.h"
#include "LessonFileEdit.h"

namespace {

std::string g_path, g_out;

const uint32_t* Table() {
    static uint32_t t[256];
    static const bool init = (InitCrc32Table(t), true);
    (void)init;
    return t;
}

void Cleanup() {
    unlink(g_path.c_str());
    unlink(g_out.c_str());
}

void Init() {
    if (!g_path.empty()) return;
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    g_path = std::string(dir) + "/kr_fuzz_edu_" + std::to_string(getpid());
    g_out = g_path + ".out";
    atexit(Cleanup);
}

bool WriteFile(const uint8_t* data, size_t size) {
    const int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

// Walks the records after the head: true when they end exactly at the end
// of the file and there are as many as the head counts.
bool WholeRecordsAsCounted(EduImage& img, const EduFileHead& head) {
    int64_t pos = sizeof(head);
    uint32_t n = 0;
    AVPackHead rec;
    int rc;
    while ((rc = ReadRecordAt(img, pos, &rec)) == 1) {
        pos += static_cast<int64_t>(sizeof(rec)) + rec.unLength;
        ++n;
    }
    return rc == 0 && n == head.PackCnt;
}

// After a repair of an unfinished head, the file is whole records that the
// head counts.
void CheckRepaired(bool headWasIncomplete) {
    const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) __builtin_trap();
    struct stat st;
    fstat(fd, &st);
    EduImage img(fd, st.st_size);
    EduFileHead head;
    if (headWasIncomplete && img.ReadAt(0, &head, sizeof(head)) && !WholeRecordsAsCounted(img, head))
        __builtin_trap();
    close(fd);
}

}  // namespace

namespace {

// Inputs that begin with 'S' describe a lesson (a current head and records,
// 4 input bytes each) so that short runs reach the deeper paths; any other
// input is taken as the file's bytes.
std::vector<uint8_t> Structured(const uint8_t* d, size_t n) {
    static const uint8_t kKinds[] = {1, 2, 3, 4, 5, 6, 123, 124, 9, 3, 2, 3};
    EduFileHead head{};
    head.ExtID = 1;
    head.RoomID = 2;
    head.Version = EDU_FILE_VERSION;
    std::vector<uint8_t> out(sizeof(head));
    uint64_t audio = 0;
    uint32_t count = 0;
    for (size_t i = 2; i + 4 <= n; i += 4) {
        AVPackHead rec{};
        rec.byKind = kKinds[d[i] % sizeof(kKinds)];
        rec.shDuration = static_cast<int16_t>((d[i + 2] << 8) | d[i + 3]);
        rec.unLength = static_cast<uint32_t>(d[i + 1]) * 16;
        const size_t at = out.size();
        out.resize(at + sizeof(rec) + rec.unLength, static_cast<uint8_t>(i));
        std::memcpy(out.data() + at, &rec, sizeof(rec));
        if ((d[i] & 0x80) && rec.unLength >= 5) std::memcpy(out.data() + at + sizeof(rec), "\0\0\0\1\x67", 5);
        if (IsEduAudioKind(rec.byKind)) audio += PackDurationMs(rec);
        ++count;
    }
    // Second byte: which head fields are final, and where the file is torn.
    const uint8_t mode = n > 1 ? d[1] : 0;
    if (mode & 1) {
        head.PackCnt = count + (mode & 2 ? 1 : 0);
        head.Time = static_cast<uint32_t>(audio / 1000) + 1;
        head.CRC = 1;
    }
    std::memcpy(out.data(), &head, sizeof(head));
    if ((mode & 4) && out.size() > sizeof(head)) out.resize(out.size() - 1 - (mode >> 3));
    return out;
}

// A finished edit: whole records as the head counts them, a valid checksum.
void CheckEdited(const std::string& path, bool countMustMatch) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) __builtin_trap();
    if (!CheckEduFileCRC(fd, Table())) __builtin_trap();
    struct stat st;
    fstat(fd, &st);
    EduImage img(fd, st.st_size);
    EduFileHead head;
    if (!img.ReadAt(0, &head, sizeof(head))) __builtin_trap();
    const bool whole = WholeRecordsAsCounted(img, head);
    if (countMustMatch && !whole) __builtin_trap();
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    Init();
    std::vector<uint8_t> bytes = inputSize > 0 && input[0] == 'S'
                                     ? Structured(input, inputSize)
                                     : std::vector<uint8_t>(input, input + inputSize);
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (!WriteFile(data, size)) return 0;
    const uint32_t pct = inputSize ? input[inputSize - 1] % 101 : 0;
    const uint32_t* table = Table();

    std::vector<uint8_t> payload(4096);
    EduFileHead head{};
    FILE* fp = fopen(g_path.c_str(), "rb");
    if (fp) {
        CheckEduFileCRC(fp, table);
        if (fseek(fp, 0, SEEK_SET) == 0 && fread(&head, 1, sizeof(head), fp) == sizeof(head)) {
            AVPackHead key;
            FindKeyPack(pct, head.PackCnt, &key, payload.data(), payload.size(), fp);
            OldEduPackHead old;
            uint32_t index = 0, ms = 0;
            fseek(fp, sizeof(head), SEEK_SET);
            FindOldKeyPack(pct, head.PackCnt, &old, payload.data(), payload.size(), fp, &index, &ms);
        }
        fclose(fp);
    }

    EduImage mem(data, static_cast<int64_t>(size));
    EditKey key;
    if (FindEditKey(pct, mem, &key) && key.found) {
        if (key.offset < static_cast<int64_t>(sizeof(EduFileHead)) ||
            key.offset >= static_cast<int64_t>(size))
            __builtin_trap();
    }

    ConvertOldToNew(g_path.c_str(), g_out.c_str());
    unlink(g_out.c_str());

    // A cut copies whole records between two keys and leaves the source alone.
    const uint32_t endPct = inputSize > 1 ? input[inputSize - 2] % 101 : 100;
    if (CutLessonFile(g_path, g_out, static_cast<int>(pct), static_cast<int>(endPct)) == 1)
        CheckEdited(g_out, true);
    unlink(g_out.c_str());

    const bool incomplete =
        size >= sizeof(EduFileHead) && (head.Time == 0 || head.PackCnt == 0 || head.CRC == 0);
    // A repaired head and a file written again without a damaged span both
    // leave whole records that the head counts.
    const EduRepair repair = RepairEduFileHead(g_path.c_str());
    CheckRepaired((repair == EduRepair::Repaired && incomplete) || repair == EduRepair::Rewritten);
    PrintEduFileHeader(g_path.c_str());

    // A merge removes its source only when the destination is complete.
    const std::string folder = g_path.substr(0, g_path.rfind('/'));
    const std::string name = g_path.substr(g_path.rfind('/') + 1);
    if (MergeLessonFiles(folder, g_out, name) == 1) {
        if (access(g_path.c_str(), F_OK) == 0) __builtin_trap();
        CheckEdited(g_out, false);
    } else if (access(g_path.c_str(), F_OK) != 0 || access(g_out.c_str(), F_OK) == 0) {
        __builtin_trap();
    }
    unlink(g_out.c_str());
    return 0;
}
