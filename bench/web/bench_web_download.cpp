// Download throughput of a 256 MiB file from the fake web service on
// loopback: our downloader against the curl command-line tool fetching the
// same file from the same server into the same folder, in one run.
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

extern char** environ;

namespace {

constexpr size_t kFileSize = 256u << 20;

struct Site {
    std::string dir;
    std::string url;
    fakeweb::FakeWeb web;

    Site() {
        char tmpl[] = "/tmp/kr_bench_web_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/served").c_str(), 0700);
        std::ofstream f(dir + "/served/big.bin", std::ios::binary);
        std::mt19937_64 rng(7);
        std::string block(1 << 20, '\0');
        for (size_t done = 0; done < kFileSize; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 8) {
                const uint64_t v = rng();
                std::memcpy(&block[i], &v, 8);
            }
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        f.close();
        web.ServeFiles("/files", dir + "/served");
        url = "http://127.0.0.1:" + std::to_string(web.AddListener()) + "/files/big.bin";
    }
    ~Site() {
        web.Stop();
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

Site& TheSite() {
    static Site site;
    return site;
}

void BM_Downloader(benchmark::State& state) {
    Site& site = TheSite();
    HttpFileDownloader dl;
    CKREvent finish;
    finish.create();
    for (auto _ : state) {
        HttpDownloadInit init;
        init.url = site.url;
        init.localPath = site.dir + "/ours.bin";
        init.maxBytes = static_cast<int64_t>(kFileSize);
        dl.Close();
        dl.Init(init);
        dl.SetFinishEvent(&finish);
        if (!dl.Download() || finish.waittime(600000) != 1 || !dl.IsCompleted()) {
            state.SkipWithError("download failed");
            break;
        }
        dl.Close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    unlink((site.dir + "/ours.bin").c_str());
}

void BM_CurlTool(benchmark::State& state) {
    Site& site = TheSite();
    const std::string out = site.dir + "/curl.bin";
    for (auto _ : state) {
        const char* argv[] = {"/usr/bin/curl", "-s", "-f", "-o", out.c_str(), site.url.c_str(), nullptr};
        pid_t pid;
        int st = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
    unlink(out.c_str());
}

}  // namespace

BENCHMARK(BM_Downloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Downloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
