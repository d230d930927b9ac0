// Check, repair, key search and conversion over arbitrary file bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EduFileOps.h"
#include "LessonFileEdit.h"

namespace {

std::string g_path, g_out;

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

// After a repair of an unfinished head, the file is whole records that the
// head counts.
void CheckRepaired(bool headWasIncomplete) {
    const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) __builtin_trap();
    struct stat st;
    fstat(fd, &st);
    EduImage img(fd, st.st_size);
    EduFileHead head;
    if (headWasIncomplete && img.ReadAt(0, &head, sizeof(head))) {
        int64_t pos = sizeof(head);
        uint32_t n = 0;
        AVPackHead rec;
        int rc;
        while ((rc = ReadRecordAt(img, pos, &rec)) == 1) {
            pos += static_cast<int64_t>(sizeof(rec)) + rec.unLength;
            ++n;
        }
        if (rc != 0 || n != head.PackCnt) __builtin_trap();
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Init();
    if (!WriteFile(data, size)) return 0;
    const uint32_t pct = size ? data[size - 1] % 101 : 0;
    uint32_t table[256];
    InitCrc32Table(table);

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

    const bool incomplete =
        size >= sizeof(EduFileHead) && (head.Time == 0 || head.PackCnt == 0 || head.CRC == 0);
    RepairEduFileHead(g_path.c_str());
    CheckRepaired(incomplete);
    PrintEduFileHeader(g_path.c_str());
    return 0;
}
