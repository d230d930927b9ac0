// Repair, cut and merge of a lesson file of over 1 GiB beside a plain
// sequential read of the same file (page cache warm). The file is made in
// /tmp and removed at the end; KR_BENCH_EDU_MB sets its size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "EduFileOps.h"
#include "LessonFileEdit.h"

namespace {

// Builds one large synthetic lesson file and measures several whole-file operations on it against
// a plain read. main fills these globals and calls MakeLesson before any benchmark runs, and every
// benchmark then works from g_file and g_size. They run one after another on the same file, so
// each has to leave it as it found it. RateReporter collects the throughputs as they are reported,
// and main prints the ratios from them after the file is gone.
std::string g_dir, g_file;
int64_t g_size = 0;

// A lesson's mix: per 50 records one key frame of 20 KiB, 24 video blocks
// of 2 to 10 KiB and 25 audio packs of 400 bytes every 40 ms.
void MakeLesson(int64_t want) {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror("create");
        exit(1);
    }
    EduFileHead head{};
    head.ExtID = 1;
    head.RoomID = 2;
    head.Version = EDU_FILE_VERSION;
    std::vector<uint8_t> buf;
    // Flushing starts at 8 MiB and a record adds little more than 20 KiB, so the buffer never has
    // to grow past this reservation.
    buf.reserve(9 << 20);
    // Holds the place of the file head, whose count and time are known only after the last record.
    buf.resize(sizeof(head));
    int64_t written = 0;
    uint64_t audioMs = 0;
    // Stops at the first record that reaches the wanted size, so the file may be larger by less
    // than one record.
    for (uint32_t i = 0; written + static_cast<int64_t>(buf.size()) < want; ++i) {
        AVPackHead rec{};
        rec.byMarker = AVPACK_MARKER;
        size_t len;
        if (i % 50 == 0) {
            rec.byKind = EDU_KIND_VICE_VIDEO;
            rec.byMediaType = AVMEDIA_VICE_VIDEO;
            len = 20 << 10;
        } else if (i % 2) {
            rec.byKind = EDU_KIND_AUDIO;
            rec.byMediaType = AVMEDIA_AV;
            rec.shDuration = 40;
            // Only audio advances the time: 25 packs of 40 ms in every 50 records make one second.
            audioMs += 40;
            len = 400;
        } else {
            rec.byKind = EDU_KIND_VICE_VIDEO;
            rec.byMediaType = AVMEDIA_VICE_VIDEO;
            // For even i the remainder equals 3 * i modulo 8192, so record 2 gets 2048 + 6 = 2054
            // bytes. The product may wrap at 32 bits without harm, as 8192 divides 2^32.
            len = 2048 + (i * 4099) % 8192;
        }
        rec.unLength = static_cast<uint32_t>(len);
        const size_t at = buf.size();
        // The high bit keeps every filler byte nonzero, so the 0, 0, 0, 1 opening of a key record
        // cannot turn up in filler by chance.
        buf.resize(at + sizeof(rec) + len, static_cast<uint8_t>(i | 0x80));
        // Copied bytewise because records of varying length leave the heads at unaligned offsets.
        std::memcpy(buf.data() + at, &rec, sizeof(rec));
        if (i % 50 == 0) std::memcpy(buf.data() + at + sizeof(rec), "\0\0\0\1\x67", 5);
        ++head.PackCnt;
        if (buf.size() >= (8 << 20)) {
            if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) exit(1);
            written += static_cast<int64_t>(buf.size());
            buf.clear();
        }
    }
    if (!buf.empty() && write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) exit(1);
    head.Time = static_cast<uint32_t>(audioMs / 1000);
    (void)!pwrite(fd, &head, sizeof(head), 0);
    uint32_t table[256];
    InitCrc32Table(table);
    // The head is in the file before this call, which gets both head and fd, and is written again
    // afterwards so that whatever the call changed in head is stored too.
    CreateEduFileCRC(&head, fd, table);
    (void)!pwrite(fd, &head, sizeof(head), 0);
    close(fd);
    struct stat st;
    stat(g_file.c_str(), &st);
    g_size = st.st_size;
}

int64_t ReadWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(1 << 20);
    int64_t total = 0;
    ssize_t n;
    uint8_t sum = 0;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        total += n;
        // Using one byte of each block gives the reads a result that the compiler must keep.
        sum ^= buf[0];
    }
    close(fd);
    benchmark::DoNotOptimize(sum);
    return total;
}

void BM_PlainRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ReadWhole(g_file));
    state.SetBytesProcessed(state.iterations() * g_size);
}

// For reference: a whole-file copy in the kernel, flushed to disk as the
// merge's destination is.
void BM_PlainCopy(benchmark::State& state) {
    const std::string out = g_dir + "/copy.edu";
    for (auto _ : state) {
        const int in = open(g_file.c_str(), O_RDONLY);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int64_t left = g_size;
        while (left > 0) {
            // The kernel may copy less than asked. Null offsets make both files' own positions
            // advance, so the next call carries on from there.
            const ssize_t n = copy_file_range(in, nullptr, fd, nullptr, static_cast<size_t>(left), 0);
            if (n <= 0) break;
            left -= n;
        }
        if (fsync(fd) != 0) state.SkipWithError("fsync failed");
        close(fd);
        close(in);
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_Repair(benchmark::State& state) {
    const int fd = open(g_file.c_str(), O_RDWR);
    EduFileHead head;
    (void)!pread(fd, &head, sizeof(head), 0);
    const EduFileHead complete = head;
    // The damage to repair: a zero time with the packet count left intact. It is written again
    // before each round, because the round before has already repaired the file.
    head.Time = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)!pwrite(fd, &head, sizeof(head), 0);
        state.ResumeTiming();
        RepairEduFileHead(g_file.c_str());
    }
    EduFileHead after;
    (void)!pread(fd, &after, sizeof(after), 0);
    // Checked once, after the last round: the time must be back and the count unchanged.
    if (after.PackCnt != complete.PackCnt || after.Time != complete.Time)
        state.SkipWithError("repair differs");
    (void)!pwrite(fd, &complete, sizeof(complete), 0);
    close(fd);
    state.SetBytesProcessed(state.iterations() * g_size);
}

void BM_Cut(benchmark::State& state) {
    const std::string out = g_dir + "/cut.edu";
    for (auto _ : state) {
        if (CutLessonFile(g_file, out, 0, 95) != 1) state.SkipWithError("cut failed");
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    // The rate is based on the size of the source, not of the cut.
    state.SetBytesProcessed(state.iterations() * g_size);
}

// Two sources (links to the lesson: the merge removes them when done).
void BM_Merge(benchmark::State& state) {
    // Hard links give the merge two full-size sources without copying. It removes only those
    // names, so the lesson stays under g_file, and the links are made afresh each round with the
    // timer paused.
    const std::string out = g_dir + "/merged.edu";
    for (auto _ : state) {
        state.PauseTiming();
        (void)!link(g_file.c_str(), (g_dir + "/a.edu").c_str());
        (void)!link(g_file.c_str(), (g_dir + "/b.edu").c_str());
        state.ResumeTiming();
        if (MergeLessonFiles(g_dir, out, "a.edu|b.edu") != 1) state.SkipWithError("merge failed");
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * 2 * g_size);
}

// UseRealTime bases the rates on wall time, so waiting for the disk counts as well.
BENCHMARK(BM_PlainRead)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Repair)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merge)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's throughput for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* mb = getenv("KR_BENCH_EDU_MB");
    // The size is in MiB: 1100 << 20 is 1153433600 bytes. Text that is not a number reads as 0 and
    // gives a file with just the head.
    const int64_t want = (mb ? atoll(mb) : 1100) << 20;
    char tmpl[] = "/tmp/kr_bench_edu_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    g_file = g_dir + "/lesson.edu";
    MakeLesson(want);
    ReadWhole(g_file);  // warm the page cache
    printf("lesson file: %lld bytes\n", static_cast<long long>(g_size));
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::filesystem::remove_all(g_dir);
    // Matches by prefix, because the library appends the run's options to the name, as in
    // BM_Cut/iterations:3/real_time. A benchmark left out by a filter gives 0, which the test of
    // plain below keeps out of the division.
    auto rate = [&](const char* name) {
        for (const auto& [k, v] : reporter.rates)
            if (k.rfind(name, 0) == 0) return v;
        return 0.0;
    };
    const double plain = rate("BM_PlainRead");
    if (plain > 0) {
        for (const char* name : {"BM_Repair", "BM_Cut", "BM_Merge"})
            printf("%s / plain read: %.2f (goal >= 0.5)\n", name, rate(name) / plain);
        printf("BM_PlainCopy / plain read: %.2f (a flushed copy, for reference)\n",
               rate("BM_PlainCopy") / plain);
    }
    benchmark::Shutdown();
    return 0;
}
