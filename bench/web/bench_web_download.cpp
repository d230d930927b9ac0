// Download throughput of 1, 16 and 256 MiB files from the fake web service
// on loopback: our downloader against the curl command-line tool fetching the
// same file from the same server into the same folder, in one run. Both write
// a fresh file each iteration, as a real download does: the previous one is
// removed outside the timed part.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "FakeWeb.h"
#include "HttpFileDownloader.h"

// Passed to posix_spawn so that curl runs with this process's environment.
extern char** environ;

namespace {

constexpr size_t kSizesMiB[] = {1, 16, 256};

// Site writes the files and the benchmarks build their addresses with this one function, so the
// names agree: 16 gives big16.bin.
std::string FileName(int64_t mib) {
    return "big" + std::to_string(mib) + ".bin";
}

struct Site {
    std::string dir;
    std::string base;
    fakeweb::FakeWeb web;

    Site() {
        char tmpl[] = "/tmp/kr_bench_web_XXXXXX";
        // mkdtemp writes the final name over the X's, so the template must be a writable array.
        dir = mkdtemp(tmpl);
        mkdir((dir + "/served").c_str(), 0700);
        // The fixed seed gives the same bytes in each run.
        std::mt19937_64 rng(7);
        std::string block(1 << 20, '\0');
        for (size_t mib : kSizesMiB) {
            std::ofstream f(dir + "/served/" + FileName(static_cast<int64_t>(mib)), std::ios::binary);
            for (size_t done = 0; done < mib; done++) {
                // Each MiB takes 131072 fresh draws of 8 bytes, so the blocks of a file are not
                // repeats of one another.
                for (size_t i = 0; i < block.size(); i += 8) {
                    const uint64_t v = rng();
                    std::memcpy(&block[i], &v, 8);
                }
                f.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        web.ServeFiles("/files", dir + "/served");
        base = "http://127.0.0.1:" + std::to_string(web.AddListener()) + "/files/";
    }
    ~Site() {
        // The server stops first, so that it does not serve from a folder being deleted.
        web.Stop();
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

// Built on first use, which is before a benchmark's timed loop: writing the 273 MiB of test files
// is not measured.
Site& TheSite() {
    static Site site;
    return site;
}

void BM_Downloader(benchmark::State& state) {
    Site& site = TheSite();
    // MiB to bytes: 16 << 20 is 16777216.
    const int64_t size = state.range(0) << 20;
    const std::string out = site.dir + "/ours.bin";
    HttpFileDownloader dl;
    CKREvent finish;
    finish.create();
    for (auto _ : state) {
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
        HttpDownloadInit init;
        init.url = site.base + FileName(state.range(0));
        init.localPath = out;
        init.maxBytes = size;
        dl.Close();
        dl.Init(init);
        dl.SetFinishEvent(&finish);
        // The finish event alone does not mean success, so completion is asked for as well; the
        // wait ends after 600000 ms, ten minutes.
        if (!dl.Download() || finish.waittime(600000) != 1 || !dl.IsCompleted()) {
            state.SkipWithError("download failed");
            // SkipWithError does not leave the loop body by itself.
            break;
        }
        dl.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    unlink(out.c_str());
}

void BM_CurlTool(benchmark::State& state) {
    Site& site = TheSite();
    const int64_t size = state.range(0) << 20;
    const std::string out = site.dir + "/curl.bin";
    const std::string url = site.base + FileName(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        unlink(out.c_str());
        state.ResumeTiming();
        // With -f an HTTP error becomes a non-zero exit code, so an error page cannot pass for a
        // download.
        const char* argv[] = {"/usr/bin/curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
        pid_t pid;
        int st = 0;
        // posix_spawn returns an error number rather than -1, hence the test against 0. The timed
        // part includes starting the process.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
    unlink(out.c_str());
}

}  // namespace

// Each size with ours and the anchor side by side, so that both see the
// same load.
BENCHMARK(BM_Downloader)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_CurlTool)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
// The counts fall as the sizes grow: 10 × 16 is 160 MiB a tool, 3 × 256 is 768 MiB.
BENCHMARK(BM_Downloader)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_CurlTool)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Downloader)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlTool)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
