// The LessonFileService program run as a user runs it: "-cef", "-o2n" and
// invalid command lines, and the repair of a recording killed mid-write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../EduTestGen.h"
#include "../ServiceExe.h"

using namespace edutest;

namespace {

// The code stays -1 when the program could not be started. An end by signal is 1000 plus its
// number, so SIGKILL gives 1009 and cannot be mistaken for an exit code.
struct Result {
    int code = -1;
    std::string out;
};

// Runs the service with its stdout captured; killed after the time limit.
Result RunService(const std::vector<std::string>& args, int limitMs = 30000) {
    Result r;
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the service. The copy made as descriptor 1
    // does not inherit the flag, so the service holds just that one.
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    const std::string exe = ServicePath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The program saves its log settings when it ends.
    static const TempDir settings;
    // The static folder serves all runs in this process and is removed when the process ends.
    ServiceEnv env(settings.path);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.Get());
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or the pipe would never report its end
    // after the service exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        ADD_FAILURE() << "cannot start " << exe;
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    char buf[65536];
    for (;;) {
        // The time left is worked out anew on each pass, so output that trickles in cannot extend
        // the limit.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            ADD_FAILURE() << "LessonFileService did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to kill the service.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Needed on both ways out of the loop: it reaps the child and supplies the status for the code
    // below.
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return r;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the tail. Comparing only the end lets the tests ignore whatever was printed before it.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(LessonFileServiceCli, CheckRepairsAndPrints) {
    TempDir dir;
    File f;
    // Time, PackCnt and CRC start at 0, so the values checked later must come from the repair.
    f.head = Head{11, 22, 0, 0, 0, 0x01335256};
    f.recs = {Audio(1200, 1000), ViceKey(1000), Audio(900, 500)};
    Bytes b = f.Build();
    b.resize(b.size() - 100);  // the last record is torn
    WriteAll(dir / "c.edu", b);
    const Result r = RunService({"-cef", dir / "c.edu"});
    EXPECT_EQ(r.code, 0);
    // 2 whole records, 2336 bytes after the cut: the checksum is made.
    const Bytes repaired = ReadAll(dir / "c.edu");
    // The first two records take 1056 bytes each, so the third starts at 152 + 2 * 1056 = 2264.
    // The file must end there, with the torn record cut off.
    ASSERT_EQ(repaired.size(), f.offsets[2]);
    // Time is 1 because only the 1200 ms audio record counts: the key record is no audio and the
    // torn one is gone. The dwLen values 1208 and 2264 are the offsets where the two records end.
    const std::string expected =
        "ExtID:11  RoomID:22   Time:1   PackCnt:2   CRC:" + std::to_string(Get32(repaired, 16)) +
        "   Version:20140630  56\n"
        "\r1 type:2 len:1000  dwLen:1208      .."
        "\r2 type:3 len:1000  dwLen:2264      .."
        "\nread pack cnt:2  total_cnt:2\n"
        "check file success...\n"
        "program exit!\n";
    EXPECT_TRUE(EndsWith(r.out, expected)) << r.out;
    EXPECT_EQ(Get32(repaired, 16), ExpectedCrc(repaired));

    const Result missing = RunService({"-cef", dir / "none.edu"});
    // The exit code is 0 for a failed check too, so only the printed text tells the two outcomes
    // apart.
    EXPECT_EQ(missing.code, 0);
    EXPECT_TRUE(EndsWith(missing.out, "fread file_head failed...\ncheck file failed...\nprogram exit!\n"))
        << missing.out;
}

TEST(LessonFileServiceCli, ConvertsOldFiles) {
    TempDir dir;
    // Version 1000 marks the old format. Its records, built below, have an 8-byte head instead of
    // 56 bytes.
    Bytes old = HeadBytes(Head{5, 8002, 0, 0, 0, 1000});
    for (int i = 0; i < 6; ++i) {
        Bytes rec(8, 0);
        Put16(rec, 0, 256);
        // The length field covers all 452 bytes after the record head. The size check below
        // expects 400 of them in the new file.
        Put16(rec, 2, 52 + 400);
        Put16(rec, 4, 500);
        Bytes data = Payload(52 + 400, static_cast<uint8_t>(i));
        data[41] = 0xC2;
        rec.insert(rec.end(), data.begin(), data.end());
        old.insert(old.end(), rec.begin(), rec.end());
    }
    WriteAll(dir / "old.edu", old);
    const Result ok = RunService({"-o2n", dir / "old.edu", dir / "new.edu"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_TRUE(EndsWith(ok.out, "read file end! 2017\nprogram exit!\n")) << ok.out;
    const Bytes converted = ReadAll(dir / "new.edu");
    // Each new record is a 56-byte head and 400 payload bytes, so the file has 152 + 6 * 456 =
    // 2888 bytes.
    ASSERT_EQ(converted.size(), 152u + 6 * (56 + 400));
    // Six records of 500 ms make 3000 ms, stored as 3 seconds.
    EXPECT_EQ(Get32(converted, 8), 3u);   // Time
    EXPECT_EQ(Get32(converted, 12), 6u);  // PackCnt
    EXPECT_EQ(Get32(converted, 20), 0x01335256u);
    EXPECT_EQ(Get32(converted, 16), ExpectedCrc(converted));

    // A current-format file is refused and leaves no destination.
    const Result refused = RunService({"-o2n", dir / "new.edu", dir / "again.edu"});
    EXPECT_EQ(refused.code, 0);
    EXPECT_TRUE(EndsWith(refused.out, "Edu file system version != 1000! 1895\nprogram exit!\n"))
        << refused.out;
    EXPECT_FALSE(Exists(dir / "again.edu"));
}

TEST(LessonFileServiceCli, InvalidCommandLines) {
    // `line` is the number expected in the printed message. It also labels a failed exit code
    // check, though several cases share a number.
    struct Case {
        std::vector<std::string> args;
        int line;
    } cases[] = {
        {{}, 212},
        {{"-cef"}, 212},
        {{"-x", "file"}, 199},
        {{"-CEF", "file"}, 199},
        {{"-o2n", "a"}, 199},
        {{"-cef", "a", "b"}, 185},
        {{"-o2n", "a", "b", "c"}, 212},
    };
    // The "-CEF" case shows that options are case-sensitive. Each case expects exit code 255 and
    // the closing line printed twice.
    for (const Case& c : cases) {
        const Result r = RunService(c.args);
        EXPECT_EQ(r.code, 255) << c.line;
        EXPECT_TRUE(EndsWith(
            r.out, "input param invalid! " + std::to_string(c.line) + "\nprogram exit!\nprogram exit!\n"))
            << r.out;
    }
}

// The recorder's order: a head with Time, PackCnt and CRC 0, then records,
// each written as its head and its payload in pieces.
namespace {

Rec CrashRecord(uint32_t i) {
    // A record depends only on its index, so Expect can rebuild in the parent what the child
    // wrote. Lengths run from 100 to 999: index 0 is a key record of 100 bytes, index 1 is audio
    // of 21 ms and 137 bytes.
    const size_t len = 100 + (i * 37) % 900;
    if (i % 3 == 0)
        return i % 30 == 0 ? ViceKey(len, static_cast<uint8_t>(i)) : Vice(len, static_cast<uint8_t>(i));
    return Audio(static_cast<int16_t>(20 + i % 50), len, static_cast<uint8_t>(i));
}

[[noreturn]] void WriteRecording(const std::string& path, int readyFd, uint32_t stopAfter) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs in a forked child, so it leaves with _exit: a plain exit would run the test program's
    // exit handlers and flush its copied buffers a second time.
    if (fd < 0) _exit(2);
    const Bytes head = HeadBytes(Head{1, 2, 0, 0, 0, 0x01335256});
    if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) _exit(3);
    for (uint32_t i = 0; i < 200000; ++i) {
        const Bytes rec = RecBytes(CrashRecord(i));
        // The record at `stopAfter` gets its whole head and half its payload. Record 777 has 949
        // payload bytes, so 56 + 474 = 530 bytes are written.
        const size_t cut = i == stopAfter ? 56 + (rec.size() - 56) / 2 : rec.size();
        for (size_t at = 0; at < cut;) {
            // The first piece is the 56-byte head alone, then the payload follows in pieces of up
            // to 256 bytes: for record 777 these are 56, 256 and 218. A kill can therefore fall
            // between a head and its payload.
            const size_t piece = std::min<size_t>(at < 56 ? 56 - at : 256, cut - at);
            if (write(fd, rec.data() + at, piece) != static_cast<ssize_t>(piece)) _exit(4);
            at += piece;
        }
        if (i == stopAfter) {
            // Half a payload is on disk: tell the parent and wait for the kill.
            char c = 1;
            (void)!write(readyFd, &c, 1);
            // In a loop because pause returns after a handled signal. The child must stay here
            // until SIGKILL, or the parent's check for an end by signal would fail.
            for (;;) pause();
        }
    }
    _exit(0);
}

// Whole records in `size` bytes, and their audio seconds, by the generator.
void Expect(uint64_t size, uint32_t* count, uint64_t* end, uint32_t* seconds) {
    // Starts behind the 152-byte head. Milliseconds are summed first and divided once at the end,
    // so the fractions of single records are not lost.
    uint64_t pos = 152, ms = 0;
    uint32_t n = 0;
    for (;; ++n) {
        const Rec r = CrashRecord(n);
        // Stops at the first record that does not fit completely; one that ends exactly at `size`
        // still counts.
        if (pos + 56 + r.payload.size() > size) break;
        pos += 56 + r.payload.size();
        if (r.kind == 2) ms += static_cast<uint64_t>(r.duration);
    }
    *count = n;
    *end = pos;
    *seconds = static_cast<uint32_t>(ms / 1000);
}

}  // namespace

TEST(LessonFileServiceCrash, KilledRecordingIsRepairedToItsLastWholeRecord) {
    TempDir dir;
    // First a kill known to land inside a payload, then kills at whatever
    // point the writer has reached.
    for (int round = 0; round < 4; ++round) {
        const std::string path = dir / ("rec" + std::to_string(round) + ".edu");
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // UINT32_MAX lies beyond the writer's last index, so in later rounds it does not stop by
        // itself inside a record.
        if (pid == 0) WriteRecording(path, ready[1], round == 0 ? 777 : UINT32_MAX);
        // With the parent's write end closed, a child that dies early ends the poll with a hang-up
        // instead of using up the 20 seconds. The signal check further down then reports it.
        close(ready[1]);
        if (round == 0) {
            pollfd p{ready[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 20000), 1) << "writer did not reach the torn record";
        } else {
            // Let the writer get some way, then kill it wherever it is.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            struct stat st {};
            // Waits for at least 200000, 400000 and 600000 bytes in rounds 1 to 3, so each kill
            // comes later in the recording. A file not yet created counts as too small.
            while (std::chrono::steady_clock::now() < deadline &&
                   (stat(path.c_str(), &st) != 0 || st.st_size < 200000 * round))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(pid, SIGKILL);
        int status = 0;
        // The child must be reaped before the file size is read, as only then can no more bytes
        // arrive.
        waitpid(pid, &status, 0);
        close(ready[0]);
        // Fails if the writer ended by itself, on a write error or after its last record, since
        // the round would then not have tested a kill.
        ASSERT_TRUE(WIFSIGNALED(status));

        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        uint32_t count = 0, seconds = 0;
        uint64_t end = 0;
        // Worked out from the size before the repair, because the service changes the file.
        Expect(static_cast<uint64_t>(st.st_size), &count, &end, &seconds);
        if (round == 0) {
            // Indexes 0 to 776 are whole, which makes 777 records. The size beyond `end` shows
            // that part of the torn record really reached the file.
            EXPECT_EQ(count, 777u);
            EXPECT_GT(static_cast<uint64_t>(st.st_size), end);
        }

        const Result r = RunService({"-cef", path});
        EXPECT_EQ(r.code, 0);
        const std::string tail = "\nread pack cnt:" + std::to_string(count) +
                                 "  total_cnt:" + std::to_string(count) +
                                 "\ncheck file success...\nprogram exit!\n";
        EXPECT_TRUE(EndsWith(r.out, tail)) << "round " << round;
        const Bytes repaired = ReadAll(path);
        // The repaired file must stop exactly after the last whole record: nothing of a torn one
        // remains and no whole one is lost.
        ASSERT_EQ(repaired.size(), end) << "round " << round;
        EXPECT_EQ(Get32(repaired, 12), count);
        EXPECT_EQ(Get32(repaired, 8), seconds);
        EXPECT_EQ(Get32(repaired, 16), ExpectedCrc(repaired));
    }
}
