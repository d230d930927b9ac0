// The student board's display path for one frame: a BGR item taken from
// g_pVideoListAddition by the board's display thread, wrapped, scaled into
// the 1170 x 827 display image and painted by the display area; beside a
// bare smooth QImage::scaled of the same wrapped frame and a
// QPainter::drawImage of the result, in the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "KRVideoList.h"
#include "NoteBlackBroad.h"
#include "NoteBoardDisplay.h"

namespace {

constexpr int kAreaW = 1170, kAreaH = 827;

// Rows of three bytes per pixel in blue, green, red order, without padding. The casts keep the low
// 8 bits, so the pattern repeats: pixel (300, 10) becomes 44, 10, 54.
std::vector<uint8_t> Pattern(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
            px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(y), px[2] = static_cast<uint8_t>(x + y);
        }
    return p;
}

// The item gets its own heap copy of the pixels, so the source vector serves for the next frame
// too. Width and height are narrowed to 16 bits and must stay below 65536.
VideoListItem* NewFrame(int w, int h, const std::vector<uint8_t>& pixels) {
    auto* item = new VideoListItem{};
    item->shWidth = static_cast<uint16_t>(w);
    item->shHeight = static_cast<uint16_t>(h);
    item->unSize = static_cast<uint32_t>(pixels.size());
    item->pData = new uint8_t[item->unSize];
    std::memcpy(item->pData, pixels.data(), item->unSize);
    item->byOwnsData = 1;
    item->byKind = VIDEO_ITEM_VICE;
    return item;
}

// No documents in this run: the board's document view does nothing.
class NoDocuments : public INoteBoardOfficeView {
public:
    QWidget* Widget() override { return &m_widget; }
    int StartImageSynchron() override { return 0; }
    bool IsDocumentReady(uint32_t, uint32_t) const override { return false; }
    void SetOfficeViewParam(const OFFICE_SYNC_PARAM*) override {}
    void ForwardViewParam(const OFFICE_SYNC_PARAM*) override {}
    void OnOfficeTools(uint32_t, uint32_t) override {}
    void OnOfficeDraw(int32_t, int32_t) override {}
    void OnOfficeViewChange(uint32_t, uint32_t) override {}
    void OnOfficeViewEvent(uint32_t, int32_t) override {}
    void OnOfficeDelete(uint32_t, uint32_t) override {}
    void OnRecvPageOut(uint32_t, uint32_t, int) override {}
    void ShowFirstHistoryPage() override {}
    void ShowPrevHistoryPage() override {}
    void ShowNextHistoryPage() override {}
    void ShowCurrentPage(const char*, int) override {}

private:
    // A plain member, destroyed with the view; a Qt parent that still held it would delete it as
    // well.
    QWidget m_widget;
};

void BM_BoardDisplayPath(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> pixels = Pattern(w, h);
    CVideoList list(KR_VIDEO_LIST_ADDITION_MAX);
    // Set before the board exists and cleared after the inner block has destroyed it, because the
    // board's display thread takes frames through this pointer. The list, declared earlier,
    // outlives the board.
    g_pVideoListAddition = &list;
    {
        auto* view = new NoDocuments;
        QWidget* viewWidget = view->Widget();
        CNoteBlackBroad board(nullptr, std::unique_ptr<INoteBoardOfficeView>(view));
        board.resize(kAreaW + 19, kAreaH + 43);
        board.show();
        board.SetDisplayStaticShow(1);
        QImage target(kAreaW, kAreaH, QImage::Format_ARGB32);
        // Baseline for the wait in the loop: each pass pushes one frame and goes on once the count
        // has risen by one.
        uint32_t taken = board.FramesTaken();
        for (auto _ : state) {
            // The timed pass includes NewFrame's allocation and copy, 1704960 bytes at 960 x 592,
            // which the plain benchmark does not have.
            list.Push(NewFrame(w, h, pixels));
            ++taken;
            while (board.FramesTaken() < taken) std::this_thread::yield();
            board.Display()->render(&target);
            benchmark::DoNotOptimize(target.constBits());
        }
        // The view's widget belongs to the view, not to the board.
        viewWidget->setParent(nullptr);
    }
    g_pVideoListAddition = nullptr;
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because part of the path runs on the display thread, whose CPU time the
// library's default measure leaves out.
BENCHMARK(BM_BoardDisplayPath)->Args({960, 592})->Args({1920, 1072})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainScaledAndDrawn(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const std::vector<uint8_t> pixels = Pattern(w, h);
    QImage target(kAreaW, kAreaH, QImage::Format_ARGB32);
    for (auto _ : state) {
        // Wraps the pixels without a copy, so the vector must outlive the image. The stride is
        // given because QImage otherwise expects rows aligned to 4 bytes.
        const QImage frame(pixels.data(), w, h, w * 3, QImage::Format_BGR888);
        const QImage scaled = frame.scaled(kAreaW, kAreaH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        QPainter p(&target);
        p.drawImage(0, 0, scaled);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainScaledAndDrawn)->Args({960, 592})->Args({1920, 1072})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plugin while being constructed; a
    // value already in the environment wins.
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
