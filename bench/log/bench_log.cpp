// Cost of a log call: filtered out, formatted, and under contention, beside
// snprintf into a stack buffer. Each benchmark reports the heap
// allocations its loop made per iteration (counted by the malloc below):
// the logging path makes none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KRLog.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
thread_local unsigned long t_allocs = 0;
}

extern "C" {
void* malloc(size_t n) {
    ++t_allocs;
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    ++t_allocs;
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    ++t_allocs;
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t al, size_t n) {
    ++t_allocs;
    return __libc_memalign(al, n);
}
void* memalign(size_t al, size_t n) {
    ++t_allocs;
    return __libc_memalign(al, n);
}
int posix_memalign(void** out, size_t al, size_t n) {
    ++t_allocs;
    void* p = __libc_memalign(al, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace {

int Discard(const char* line, void*) {
    benchmark::DoNotOptimize(line);
    return 0;
}

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TAVREN_INI", "/nonexistent/bench_log.ini", 1);
    setenv("TAVREN_DATA_ROOT", "/tmp", 1);
    g_KRLog.Start(&Discard, nullptr);
    g_KRLog.SetSettings((30000u << 8) | (3u << 5));  // level 0 and up, output function
    KRLOG("Bench", 6, "warm-up %d\n", 1);            // first use: settings, time zone
}

const unsigned char kIp[4] = {127, 0, 0, 1};

void Report(benchmark::State& st, unsigned long before) {
    st.counters["allocs_per_iter"] =
        benchmark::Counter(static_cast<double>(t_allocs - before) / static_cast<double>(st.iterations()));
}

void BM_LogFilteredOut(benchmark::State& st) {
    Setup();
    g_KRLog.SetSettings((30000u << 8) | (3u << 5) | 7);
    const unsigned long before = t_allocs;
    for (auto _ : st) benchmark::DoNotOptimize(KRLOG("Bench", 1, "filtered %d %s\n", 42, "text"));
    Report(st, before);
    g_KRLog.SetSettings((30000u << 8) | (3u << 5));
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogFormattedLine(benchmark::State& st) {
    Setup();
    const unsigned long before = t_allocs;
    for (auto _ : st)
        benchmark::DoNotOptimize(
            KRLOG("Bench", 6, "send failed:%d to %a port %u (%s) %.3f\n", -51, kIp, 6000u, "channel", 1.25));
    Report(st, before);
}
BENCHMARK(BM_LogFormattedLine);
BENCHMARK(BM_LogFormattedLine)->Threads(4)->Name("BM_LogFormattedLine_4threads");

// The same line through the C library into a stack buffer, without the
// prefix's time text or any output.
void BM_SnprintfStackBuffer(benchmark::State& st) {
    const unsigned long before = t_allocs;
    for (auto _ : st) {
        char line[1048];
        const int n = snprintf(
            line, 1024, "[%-12s] [%s] [%s] [%s] [%d]: send failed:%d to %u.%u.%u.%u port %u (%s) %.3f\n",
            "2026-12-16 08:00:00:000", "ERROR", "Bench", "bench_log.cpp", 90, -51, kIp[0], kIp[1], kIp[2],
            kIp[3], 6000u, "channel", 1.25);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
    Report(st, before);
}
BENCHMARK(BM_SnprintfStackBuffer);

// Control row: shows that the counter sees a heap allocation.
void BM_CounterControlHeapString(benchmark::State& st) {
    const unsigned long before = t_allocs;
    for (auto _ : st) {
        std::string s(100, 'x');
        benchmark::DoNotOptimize(s.data());
    }
    Report(st, before);
}
BENCHMARK(BM_CounterControlHeapString);

}  // namespace

BENCHMARK_MAIN();
