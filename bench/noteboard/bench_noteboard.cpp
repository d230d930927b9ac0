// The teacher's board against a bare QPainter doing the same work, in the
// same run.
// - Drawing: 500 strokes of 40 pen points through the board's pen path (the
//   tablet manager's queue, the chalk, the page lock, the repaint requests),
//   beside the same segments drawn with the same pen into a 960 x 592 image.
// - Composition: one full repaint of the page with 50 texts into a
//   1920 x 1184 board, beside drawImage of the page scaled to that size plus
//   the same texts drawn once; then the same with two floating pictures
//   from 2000 x 1500 sources and a shape overlay shown, beside the bare
//   painter drawing the page, texts and the two pictures scaled.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <cstdlib>
#include <memory>
#include <string>

#include "KRSkin.h"
#include "KRWindow.h"
#include "KRWndMessages.h"
#include "NoteIllustrationStatic.h"
#include "NoteStatic.h"

namespace {

constexpr int kStrokes = 500, kPoints = 40, kTexts = 50;

// Stands for the teaching area: the board's parent and the tablet's notice
// window. The pen-point notices it gets are dropped; the bench hands the
// points on itself.
class Host : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT, WPARAM, LPARAM) override { return 1; }
};

QImage g_background;

struct Board {
    Host host;
    CNoteStatic* board = new CNoteStatic();

    explicit Board(QSize client) {
        host.setGeometry(0, 0, client.width() + 40, client.height() + 40);
        host.show();
        board->Create(&host, QRect(QPoint(0, 0), client));
        board->SetBackgroundImage(&g_background);
        board->BindWritingPad();
        krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
        board->SetLayoutState(1);
        QCoreApplication::processEvents();
    }
};

// Point i of stroke s: strokes zig-zag over the page.
QPoint StrokePoint(int s, int i, QSize client) {
    const int row = s % 50, col = s / 50;
    const int x = 20 + col * (client.width() - 40) / 10 + i * 2;
    const int y = 20 + row * (client.height() - 40) / 50 + ((i & 1) ? 6 : 0);
    return {x, y};
}

void AddTexts(CNoteStatic* board) {
    for (int i = 0; i < kTexts; ++i) {
        const int x = 20 + (i % 5) * 180, y = 20 + (i / 5) * 55;
        board->GetTextTool()->PutText(u"黑板上的字 text", x, y, x + 170, y + 40);
    }
}

void BM_BoardStrokes(benchmark::State& state) {
    const QSize client(960, 592);
    Board b(client);
    CNoteTabletManager* tablet = b.board->GetTabletManager();
    for (auto _ : state) {
        for (int s = 0; s < kStrokes; ++s) {
            for (int i = 0; i < kPoints; ++i)
                tablet->OnMouseInput(1, b.board->mapToGlobal(StrokePoint(s, i, client)));
            krgui::SendMessage(b.board->GetSafeHwnd(), WM_NOTE_PEN_POINTS, 0, 0);
            b.board->GetTool()->PenUp();
        }
        state.PauseTiming();
        QCoreApplication::processEvents();  // the dropped notices and the repaints
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kStrokes * kPoints);
}

void BM_PlainStrokes(benchmark::State& state) {
    const QSize client(960, 592);
    QImage page(960, 592, QImage::Format_ARGB32_Premultiplied);
    page.fill(Qt::transparent);
    const float width = CNoteDrawObject::ChalkWidth(1, 0);
    for (auto _ : state) {
        QPainter p(&page);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setPen(QPen(QBrush(Qt::white), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (int s = 0; s < kStrokes; ++s)
            for (int i = 1; i < kPoints; ++i)
                p.drawLine(StrokePoint(s, i - 1, client), StrokePoint(s, i, client));
        p.end();
        benchmark::DoNotOptimize(page.constBits());
    }
    state.SetItemsProcessed(state.iterations() * kStrokes * kPoints);
}

void BM_BoardCompose(benchmark::State& state) {
    const QSize client(1920, 1184);
    Board b(client);
    AddTexts(b.board);
    QImage target(client, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        b.board->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_PlainCompose(benchmark::State& state) {
    const QSize client(1920, 1184);
    Board b(client);
    AddTexts(b.board);
    const QImage page = b.board->GetPage().copy();
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(16);
    QImage target(client, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter p(&target);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(QPoint(0, 0), client), page);
        p.setFont(font);
        p.setPen(Qt::white);
        for (int i = 0; i < kTexts; ++i) {
            const int x = 20 + (i % 5) * 180, y = 20 + (i / 5) * 55;
            p.drawText(QRect(x, y, 170, 40), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                       QStringLiteral("黑板上的字 text"));
        }
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

// Two pictures from 2000 x 1500 sources at their places, and a rectangle
// shape being drawn.
QImage Source(QColor c) {
    QImage img(2000, 1500, QImage::Format_RGB32);
    img.fill(c);
    return img;
}
const QRect kPictureAt[2] = {QRect(100, 100, 800, 600), QRect(600, 400, 900, 675)};

void AddPicturesAndShape(CNoteStatic* board, const QImage sources[2]) {
    for (int i = 0; i < 2; ++i) {
        board->InsertIllustrationBitmap(&sources[i]);
        board->GetIllustrations().back()->setGeometry(kPictureAt[i]);
    }
    krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteStatic::kToolShape, 0);
    krgui::SendMessage(board->GetSafeHwnd(), WM_NOTE_GRAPH_TYPE, 5, 0);
    const auto mouse = [&](QEvent::Type t, QPoint p, Qt::MouseButtons b) {
        QMouseEvent e(t, QPointF(p), QPointF(board->mapToGlobal(p)), Qt::LeftButton, b, Qt::NoModifier);
        QApplication::sendEvent(board, &e);
    };
    mouse(QEvent::MouseButtonPress, {1200, 200}, Qt::LeftButton);
    mouse(QEvent::MouseMove, {1600, 500}, Qt::LeftButton);
    mouse(QEvent::MouseMove, {1600, 500}, Qt::LeftButton);
    QCoreApplication::processEvents();
}

void BM_BoardComposeWithPictures(benchmark::State& state) {
    const QSize client(1920, 1184);
    Board b(client);
    AddTexts(b.board);
    const QImage sources[2] = {Source(Qt::red), Source(Qt::blue)};
    AddPicturesAndShape(b.board, sources);
    if (!b.board->GetGraph()) {
        state.SkipWithError("no shape overlay");
        return;
    }
    QImage target(client, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        b.board->render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_PlainComposeWithPictures(benchmark::State& state) {
    const QSize client(1920, 1184);
    Board b(client);
    AddTexts(b.board);
    const QImage page = b.board->GetPage().copy();
    const QImage sources[2] = {Source(Qt::red), Source(Qt::blue)};
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(16);
    QImage target(client, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter p(&target);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(QPoint(0, 0), client), page);
        p.setFont(font);
        p.setPen(Qt::white);
        for (int i = 0; i < kTexts; ++i) {
            const int x = 20 + (i % 5) * 180, y = 20 + (i / 5) * 55;
            p.drawText(QRect(x, y, 170, 40), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                       QStringLiteral("黑板上的字 text"));
        }
        for (int i = 0; i < 2; ++i) p.drawImage(kPictureAt[i], sources[i]);
        p.setPen(QPen(Qt::white, 3));
        p.drawRect(QRectF(1191, 191, 417, 317));
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(BM_BoardStrokes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainStrokes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardCompose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCompose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoardComposeWithPictures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainComposeWithPictures)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const std::string root = KR_BENCH_SKIN_ROOT;
    if (!LoadSkinBitmap(root)) return 1;
    SetSkinFileRoot(root);
    g_background = QImage(QString::fromStdString(root + "/skin/default/bg_blackboard.jpg"));
    if (g_background.isNull()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
