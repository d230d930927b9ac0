// A LessonFileService killed in the middle of a large merge or cut leaves
// its sources whole and nothing under the destination's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LessonServiceProcess.h"

using namespace edutest;
using namespace linkkit;

namespace {

// A finished lesson of about `mb` MiB: the same stretch of 100 records (a
// key, then audio and 64 KiB video blocks) over and over. Its head is
// complete, so a merge has nothing to repair in it.
void WriteLarge(const std::string& path, size_t mb, uint8_t seed) {
    File stretch;
    stretch.recs.push_back(ViceKey(64 << 10, seed));
    while (stretch.recs.size() < 100) {
        stretch.recs.push_back(Audio(40, 400, seed));
        stretch.recs.push_back(Vice(64 << 10, seed));
    }
    const Bytes built = stretch.Build();
    const Bytes records(built.begin() + 152, built.end());
    const size_t times = ((mb << 20) + records.size() - 1) / records.size();
    Head h;
    h.packCnt = static_cast<uint32_t>(times * stretch.recs.size());
    h.time = static_cast<uint32_t>(times * stretch.AudioMs(0, stretch.recs.size()) / 1000);
    h.crc = 1;
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    const Bytes head = HeadBytes(h);
    fwrite(head.data(), 1, head.size(), fp);
    for (size_t i = 0; i < times; ++i) fwrite(records.data(), 1, records.size(), fp);
    ASSERT_EQ(fclose(fp), 0);
}

// Size and CRC-32 of a file, read in pieces.
std::pair<uint64_t, uLong> Fingerprint(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return {0, 0};
    std::vector<uint8_t> buf(1 << 20);
    uint64_t size = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), fp)) > 0) {
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        size += n;
    }
    fclose(fp);
    return {size, crc};
}

// Some file other than `sources` in the folder holds more than 1 MiB: the
// edit is writing.
bool EditWriting(const std::string& dir, const std::vector<std::string>& sources) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        const std::string name = e.path().filename().string();
        if (std::find(sources.begin(), sources.end(), name) != sources.end()) continue;
        if (e.is_regular_file(ec) && e.file_size(ec) > (1u << 20)) return true;
    }
    return false;
}

// The edits' temporary files in a folder.
std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(LessonFileServiceKill, KilledEditLeavesSourcesWholeAndNoDestination) {
    TempDir dir;
    WriteLarge(dir / "a.edu", 160, 1);
    WriteLarge(dir / "b.edu", 160, 2);
    const auto a = Fingerprint(dir / "a.edu"), b = Fingerprint(dir / "b.edu");

    struct Case {
        const char* what;
        LessonFileCommand cmd;
        std::string destination;
    } cases[] = {
        {"merge", MakeCommand(LESSONFILE_CMD_MERGE, dir.path, dir / "merged.edu", "a.edu|b.edu"),
         "merged.edu"},
        {"cut", MakeCommand(LESSONFILE_CMD_CUT, dir / "a.edu", dir / "cut.edu", "0|95"), "cut.edu"},
    };
    for (const Case& c : cases) {
        Service svc(dir);
        ControlClient client;
        ASSERT_TRUE(client.ConnectTcp(svc.port)) << c.what;
        ASSERT_TRUE(client.Send(c.cmd)) << c.what;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        bool writing = false;
        while (!(writing = EditWriting(dir.path, {"a.edu", "b.edu"})) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        svc.Kill();
        ASSERT_TRUE(writing) << c.what;
        ASSERT_EQ(svc.WaitExit(10000), 1000 + SIGKILL) << c.what;

        EXPECT_FALSE(Exists(dir / c.destination)) << c.what;
        EXPECT_EQ(Fingerprint(dir / "a.edu"), a) << c.what;
        EXPECT_EQ(Fingerprint(dir / "b.edu"), b) << c.what;
        // What the kill left is a temporary file, which no reader takes for a
        // lesson, and which the next service removes when it starts.
        std::vector<std::string> left = TempFiles(dir.path);
        ASSERT_EQ(left.size(), 1u) << c.what;
        EXPECT_EQ(left[0].rfind("." + c.destination + ".", 0), 0u) << left[0];
        Service next(dir);
        ControlClient again;
        ASSERT_TRUE(again.ConnectTcp(next.port)) << c.what;
        EXPECT_TRUE(TempFiles(dir.path).empty()) << c.what;
        EXPECT_EQ(Fingerprint(dir / "a.edu"), a) << c.what;
    }
}
