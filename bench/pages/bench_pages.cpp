// Page pictures of a generated 20-page PDF at 1400 pixels on the longer
// side, JPEG quality 75: our renderer in the process beside pdftoppm on the
// same file into the same folder (same library underneath, plus its process
// start). "items_per_second" is pages a second. Also, for
// reference, the office suite's conversion of a generated text document to
// PDF, with a new profile (cold) and with one it made before (warm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KRPrintHelper.h"
#include "NoteSpoolFileOp.h"
#include "TestPdf.h"

// Times page rendering and document conversion, with all working files under one temporary folder
// that Folder() makes on first use and main() removes at the end. Both page benchmarks read the
// file from Pdf(), write into a subfolder of their own and delete it with the clock paused.
// External programs go through Run(), which waits for them to end, so their start and exit count
// as measured time. The office benchmark builds its input once and keeps the path in a static for
// its later row.
extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kPages = 20;

// The lambda runs only on the first call, so the benchmarks and main() share one path; mkdtemp
// writes the final name into tmpl.
const std::string& Folder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/krbenchpages-XXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    return dir;
}

const std::string& Pdf() {
    static const std::string path = [] {
        std::vector<krtest::PdfPage> pages;
        // Every fourth page is landscape: i = 3, 7, 11, 15 and 19, so 5 of the 20 have the width,
        // 842, as their longer side.
        for (int i = 0; i < kPages; ++i) pages.push_back(i % 4 == 3 ? krtest::PdfPage{842, 595} : krtest::PdfPage{});
        const std::string p = Folder() + "/twenty.pdf";
        krtest::WritePdf(p, pages);
        return p;
    }();
    return path;
}

// Returns the child's exit code, or -1 if it could not be spawned or was ended by a signal.
// args[0] must be a path, because posix_spawn does not search PATH.
int Run(const std::vector<std::string>& args) {
    // argv points into these copies, so they must stay alive and unchanged until the spawn.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PerPage(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(kPages) * state.iterations());
}

void BM_OurPages(benchmark::State& state) {
    const std::string store = Folder() + "/ours";
    for (auto _ : state) {
        CNoteSpoolFileOp op(Pdf(), 0, 0);
        char folder[260];
        snprintf(folder, sizeof(folder), "%s", store.c_str());
        if (op.SplitSpoolFile(folder, sizeof(folder), nullptr, nullptr, nullptr) != 1) state.SkipWithError("split");
        state.PauseTiming();
        fs::remove_all(store);
        state.ResumeTiming();
    }
    PerPage(state);
}
BENCHMARK(BM_OurPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_Pdftoppm(benchmark::State& state) {
    const std::string out = Folder() + "/ppm";
    for (auto _ : state) {
        // Needed in each pass, since the cleanup below removes the folder along with its pictures.
        fs::create_directories(out);
        if (Run({"/usr/bin/pdftoppm", "-jpeg", "-jpegopt", "quality=75", "-scale-to", "1400", Pdf(),
                 out + "/p"}) != 0)
            state.SkipWithError("pdftoppm");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    PerPage(state);
}
// Real time is used because the work runs in a child process, whose CPU time is not counted as the
// benchmark's own.
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The office suite turning a generated text document (.docx, made by the
// suite itself) into PDF. cold: a new profile every time; warm: one kept.
void BM_OfficeConvert(benchmark::State& state) {
    const std::string suite = krprint::FindOfficeSuite();
    if (suite.empty()) {
        state.SkipWithError("no office suite");
        return;
    }
    const std::string dir = Folder() + "/office";
    static std::string docx;
    if (docx.empty()) {
        fs::create_directories(dir);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the suite opens it.
        std::ofstream(dir + "/lesson.fodt")
            << R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:automatic-styles><style:style style:name="PB" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style></office:automatic-styles>
<office:body><office:text><text:p>Page one</text:p><text:p text:style-name="PB">Page two</text:p><text:p text:style-name="PB">Page three</text:p></office:text></office:body></office:document>
)";
        // The separate "maker" profile leaves the cold and warm ones untouched.
        Run({suite, "-env:UserInstallation=file://" + dir + "/maker", "--headless", "--convert-to", "docx",
             "--outdir", dir, dir + "/lesson.fodt"});
        docx = dir + "/lesson.docx";
    }
    const bool warm = state.range(0) == 1;
    const std::string kept = dir + "/warm-profile";
    // This run is outside the timed loop and creates the kept profile, so the first timed pass
    // already finds it.
    if (warm)
        Run({suite, "-env:UserInstallation=file://" + kept, "--headless", "--convert-to", "pdf", "--outdir",
             dir + "/out", docx});
    int n = 0;
    for (auto _ : state) {
        const std::string profile = warm ? kept : dir + "/cold-" + std::to_string(n++);
        if (Run({suite, "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", "pdf", "--outdir",
                 dir + "/out", docx}) != 0)
            state.SkipWithError("office suite");
    }
    state.SetLabel(warm ? "warm" : "cold");
}
// The fixed count gives cold-0, cold-1 and cold-2 in one call. Letting the library search for a
// count would call the function again with n back at 0, meeting used profiles.
BENCHMARK(BM_OfficeConvert)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(Folder(), ec);
    return 0;
}
