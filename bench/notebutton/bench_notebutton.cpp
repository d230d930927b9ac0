// Painting a state picture cut from the skin: through the image button's
// paint (stretched, antialiased, smoothed) into an offscreen widget render,
// through RenderStateImage, and as a plain QPainter::drawImage of the same
// cut at the same size into a QImage, in the same run; and a bare widget
// whose paint does only that draw, rendered as the button is: the floor the
// widget's own paint machinery sets (the painter on the widget, its font and
// screen, the paint event), which the plain draw does not pay. The argument
// is the button's side in pixels (the cut is 32 x 32).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "KRSkin.h"
#include "NoteStaticButton.h"

namespace {

std::unique_ptr<QImage> g_cut;

std::unique_ptr<CNoteStaticButton> MakeButton(int side) {
    auto b = std::make_unique<CNoteStaticButton>();
    b->resize(side, side);
    b->SetImages(g_cut.get(), g_cut.get(), g_cut.get(), g_cut.get());
    return b;
}

void BM_ButtonPaint(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    auto b = MakeButton(side);
    QImage target(side, side, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        b->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}

// Draws the cut at its size and nothing else.
class BareWidget : public QWidget {
public:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(QRectF(rect()), *g_cut);
    }
};

void BM_BareWidgetPaint(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    BareWidget w;
    w.setAttribute(Qt::WA_NoSystemBackground);
    w.resize(side, side);
    QImage target(side, side, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        w.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RenderStateImage(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    auto b = MakeButton(side);
    for (auto _ : state) {
        QImage* img = b->RenderStateImage();
        benchmark::DoNotOptimize(img->constBits());
        CNoteStaticButton::FreeStateImage(img);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PlainDrawImage(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    QImage target(side, side, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter p(&target);
        p.drawImage(QRectF(0, 0, side, side), *g_cut);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ButtonPaint)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_BareWidgetPaint)->Arg(32);
BENCHMARK(BM_RenderStateImage)->Arg(32)->Arg(64)->Arg(128);
BENCHMARK(BM_PlainDrawImage)->Arg(32)->Arg(64)->Arg(128);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    if (!LoadSkinBitmap(KR_BENCH_SKIN_ROOT)) return 1;
    // The toggle button's normal picture.
    g_cut.reset(CutSkinPicture(g_pBitmapWidget, 340, 53, 32, 32));
    if (!g_cut) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_cut.reset();
    FreeSkinBitmap();
    return 0;
}
