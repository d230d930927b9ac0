// One mouse move on the screen-draw overlay over a 1366 × 768 region with
// 100, 10 000 and 100 000 stroke points already drawn: the point taken, its
// segment drawn into the cached layer and the changed part repainted (frozen
// picture, layer, frame) into an image, as the overlay's paint does. Beside
// it: one QPainter::drawLine of the same segment into a QImage of the
// region. The cost of a move must not grow with the drawing.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "KRTestGui.h"
#include "ScreenDrawOverlay.h"

namespace {

constexpr int kW = 1366, kH = 768;

// A walk over the region, a new stroke every 50 points.
QPoint WalkPoint(int i) { return QPoint((i * 37) % (kW - 20) + 10, (i * 53 + i / 50) % (kH - 20) + 10); }

QImage Picture() {
    QImage img(kW, kH, QImage::Format_RGB32);
    img.fill(QColor(40, 90, 160));
    return img;
}

void BM_OverlayMove(benchmark::State& state) {
    const int drawn = static_cast<int>(state.range(0));
    const QImage picture = Picture();
    QImage target(kW, kH, QImage::Format_ARGB32_Premultiplied);
    ScreenDrawLayer layer;
    layer.Reset(QSize(kW, kH));
    for (int i = 0; i < drawn; ++i) {
        if (i % 50 == 0) layer.StartStroke();
        layer.AddPoint(WalkPoint(i));
    }
    layer.StartStroke();
    layer.AddPoint(QPoint(600, 400));
    int i = 0;
    for (auto _ : state) {
        // Back and forth over the same 12-pixel segment.
        const QPoint pt = (i++ & 1) ? QPoint(600, 400) : QPoint(610, 407);
        const QRect dirty = layer.AddPoint(pt);
        QPainter p(&target);
        layer.Paint(p, picture, dirty);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.counters["points"] = static_cast<double>(layer.Points().size());
}
BENCHMARK(BM_OverlayMove)->Arg(100)->Arg(10000)->Arg(100000);

void BM_PlainDrawLine(benchmark::State& state) {
    QImage target = Picture().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int i = 0;
    for (auto _ : state) {
        QPainter p(&target);
        p.setPen(ScreenDrawLayer::StrokePen());
        if (i++ & 1)
            p.drawLine(QPoint(610, 407), QPoint(600, 400));
        else
            p.drawLine(QPoint(600, 400), QPoint(610, 407));
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_PlainDrawLine);

}  // namespace

int main(int argc, char** argv) {
    krtest::GuiApp();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    krtest::CloseGui();
    return 0;
}
