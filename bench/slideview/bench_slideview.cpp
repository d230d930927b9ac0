// One turn step of the slide view at a 1170 x 827 client with slides of
// 990 x 1400: the turn picture composed from the two slides and the view
// painted (offscreen render), beside its anchor in the same run: two bare
// QPainter::drawImage calls of the same source rectangles into an image of
// the client's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <filesystem>
#include <memory>
#include <string>

#include "NotePPTViewStatic.h"

namespace {

// Builds three solid-colour slides in a temporary folder, then times two ways of doing one turn
// step. The first benchmark loads those slides into a real view and drives its turn timer by hand;
// the second needs no files and repeats the drawing on images in memory. The folder path is shared
// through a global that main must fill before the benchmarks run.
constexpr int kPageW = 990, kPageH = 1400, kClientW = 1170, kClientH = 827;
std::string g_folder;

void BM_SlideTurnStep(benchmark::State& state) {
    CNotePPTViewStatic view(nullptr, g_folder);
    view.KillTimer(CNoteOfficeViewStatic::kStrokeTimer);
    view.KillTimer(CNoteOfficeViewStatic::kSendTimer);
    // Accepts and discards each message, so nothing leaves the benchmark.
    view.SetSink([](const OfficeWireMessage&) { return true; });
    view.resize(kClientW, kClientH);
    if (!view.InitOfficeView(1, 0, g_folder, 3, 1, 1)) {
        state.SkipWithError("init");
        return;
    }
    // Resizing a widget to its current size changes nothing, so the height goes to 828 and back to
    // 827.
    view.resize(kClientW, kClientH + 1);
    view.resize(kClientW, kClientH);
    QImage target(kClientW, kClientH, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        // A finished turn is restarted with the clock stopped, from slide 0 so that a next slide
        // exists.
        if (!view.Turning()) {
            if (view.GetSeek() != 0) view.Model().SetSeek(0);
            view.PageToNext();
        }
        state.ResumeTiming();
        // Called directly, so no timer interval is waited for or measured.
        view.OnTimer(CNotePPTViewStatic::kTurnTimer);
        view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_AnchorTwoDrawImages(benchmark::State& state) {
    QImage from(kPageW, kPageH, QImage::Format_ARGB32_Premultiplied), to = from;
    from.fill(QColor(200, 40, 40));
    to.fill(QColor(40, 200, 40));
    QImage turn = from.copy();
    QImage target(kClientW, kClientH, QImage::Format_ARGB32_Premultiplied);
    const QRect display((kClientW - 578) / 2, 0, 578, kClientH);  // the slide fitted to the height
    int step = 0;
    for (auto _ : state) {
        // Steps cycle 1 to 10: step 1 gives d = 891 and copies a 99-pixel strip, step 10 gives d =
        // 0 and copies the whole slide.
        step = step % 10 + 1;
        const int d = kPageW / 10 * (10 - step);
        QPainter t(&turn);
        t.setCompositionMode(QPainter::CompositionMode_Source);
        t.drawImage(QPoint(d, 0), to, QRect(0, 0, kPageW - d, kPageH));
        t.end();
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(display, turn);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(BM_SlideTurnStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorTwoDrawImages)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The final 0 keeps a platform already set; QApplication reads it when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kr_bench_slides_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_folder = tmpl;
    for (int i = 0; i < 3; ++i) {
        QImage page(kPageW, kPageH, QImage::Format_RGB32);
        page.fill(QColor(60 * i, 200 - 60 * i, 90));
        if (!page.save(QString::fromStdString(g_folder + "/000" + std::to_string(i) + ".jpg"), "JPEG", 85)) return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_folder);
    return 0;
}
