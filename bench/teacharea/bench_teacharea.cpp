// The teaching area's board entry after a stroke segment: the board's
// 960 x 592 page taken through WM_NOTE_GET_TAPE_IMAGE and drawn into the
// entry's picture, which runs after every repaint of a changed board, beside
// its anchor in the same run: a bare QPainter::drawImage of a page of that
// size scaled to the entry's size.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <string>

#include "KRSkin.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "NoteParentStatic.h"
#include "NoteStatic.h"
#include "NoteTabletManager.h"

namespace {

// The board is the area less 9 + 10 pixels across and 10 + 33 down.
constexpr int kBoardW = 960, kBoardH = 592;

class Area : public CNoteParentStatic {
public:
    Area() {
        SetExchange(nullptr);
        SetSink([](const OfficeWireMessage&) { return true; });
        KillTimer(kShownDocTimer);
        KillTimer(kSyncTimer);
    }
    void Refresh() { RefreshBoardThumbnail(); }
};

void BM_BoardEntryRefresh(benchmark::State& state) {
    Area area;
    area.resize(kBoardW + 19, kBoardH + 43);
    area.show();
    area.SetBlackBroadBackImage(QString::fromStdString(SkinFilePath("bg_blackboard.jpg")));
    area.BindWritingPad();
    CNoteStatic* board = area.Board();
    krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    board->SetLayoutState(1);
    QCoreApplication::processEvents();
    if (board->size() != QSize(kBoardW, kBoardH)) {
        state.SkipWithError("board size");
        return;
    }
    CNoteTabletManager* tablet = board->GetTabletManager();
    int segment = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A short segment at a new place, so that the picture changed.
        const int x = 20 + (segment * 37) % (kBoardW - 60), y = 20 + (segment * 53) % (kBoardH - 40);
        for (int i = 0; i < 8; ++i) tablet->OnMouseInput(1, board->mapToGlobal(QPoint(x + 4 * i, y + (i & 1) * 3)));
        krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_PEN_POINTS, 0, 0);
        tablet->OnMouseInput(0, board->mapToGlobal(QPoint(x + 32, y)));
        krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_PEN_POINTS, 0, 0);
        ++segment;
        state.ResumeTiming();
        area.Refresh();
    }
}

void BM_AnchorScaledDrawImage(benchmark::State& state) {
    QImage page(kBoardW, kBoardH, QImage::Format_ARGB32);
    page.fill(QColor(40, 92, 64));
    QImage entry(CNoteParentStatic::kThumbW, CNoteParentStatic::kThumbH, QImage::Format_ARGB32);
    for (auto _ : state) {
        QPainter p(&entry);
        p.drawImage(entry.rect(), page);
        p.end();
        benchmark::DoNotOptimize(entry.constBits());
    }
}

BENCHMARK(BM_BoardEntryRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorScaledDrawImage)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const std::string root = KR_BENCH_SKIN_ROOT;
    if (!LoadSkinBitmap(root)) return 1;
    SetSkinFileRoot(root);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
