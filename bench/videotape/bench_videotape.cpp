// The video tape's two ticks, each beside its anchor in the same run, on a
// private Xvfb of 1920 × 1080:
//   teaching area: the board page with 500 strokes and 50 texts composed
//     through WM_NOTE_GET_TAPE_IMAGE and packed into the 960 × 592 BGR frame
//     (the tape's own tick), beside QImage::convertToFormat(Format_BGR888)
//     of the same composed page;
//   desktop: the tape's tick (grab, cursor, scale to 1920 × 1072, pack),
//     beside a bare shared-memory grab of the screen and beside the same
//     steps cropping to 1920 × 1072 instead of scaling.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <cstring>
#include <memory>

#include "KRDXCamera.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRWndMessages.h"
#include "KRX11Screen.h"
#include "NoteCursorFile.h"
#include "NoteStatic.h"
#include "NoteUtility.h"
#include "NoteVideoTape.h"
#include "TestRoomLesson.h"

namespace {

// Set in main once the host window exists; the board benchmarks reach the widget through it, so
// they may run only after DrawBoard has filled the board.
CNoteStatic* g_board = nullptr;
// Handed to the board by address, so it has to be loaded before DrawBoard runs and must outlive
// the board.
QImage g_background;

xcb_connection_t* Conn() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Strokes are made by sending mouse moves straight to the widget with the button state inside each
// event, so the X server's own pointer plays no part.
void DrawBoard() {
    g_board->SetBackgroundImage(&g_background);
    g_board->BindWritingPad();
    krgui::SendMessage(g_board->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    g_board->SetLayoutState(1);
    auto move = [](QPoint p, Qt::MouseButtons b) {
        QMouseEvent e(QEvent::MouseMove, QPointF(p), QPointF(g_board->mapToGlobal(p)), Qt::NoButton, b,
                      Qt::NoModifier);
        QApplication::sendEvent(g_board, &e);
    };
    for (int i = 0; i < 500; ++i) {
        // Starts run over x 20 to 899 and y 20 to 559, and a stroke reaches 30 right and 20 down,
        // which stays inside 960 × 592. For i = 30: 1110 % 880 = 230 gives x 250, and 1590 % 540 =
        // 510 gives y 530.
        const int x = 20 + (i * 37) % 880, y = 20 + (i * 53) % 540;
        // A move without a button before and after the four pressed ones keeps neighbouring
        // strokes apart.
        move(QPoint(x, y), Qt::NoButton);
        for (int k = 0; k < 4; ++k) move(QPoint(x + 8 * k, y + 5 * k), Qt::LeftButton);
        move(QPoint(x + 30, y + 20), Qt::NoButton);
        QCoreApplication::processEvents();
    }
    const QRect client = g_board->rect();
    for (int i = 0; i < 50; ++i) {
        auto item = std::make_unique<CNoteTextItem>();
        // Five columns 180 apart and ten rows 55 apart: item 49 lies at 750, 525 and ends at 920,
        // 565, still on the page.
        item->SetRects(QRect(30 + (i % 5) * 180, 30 + (i / 5) * 55, 170, 40), client);
        item->SetText(u"板书文字 board text");
        item->SetColor(0xFFFFFFFFu);
        item->SetTextAVisable(true);
        g_board->GetTextList().push_back(std::move(item));
    }
}

// The timer handler is called by hand, so the loop measures the work of a tick and not the wait
// between ticks; the sink only adds up lengths.
void BM_AreaTick(benchmark::State& state) {
    CNoteVideoTape tape;
    size_t sent = 0;
    tape.SetSink([&](const TapeFrame& f) { sent += f.length; });
    tape.StartShare(g_board->GetSafeHwnd());
    for (auto _ : state) tape.OnTapeTimer(VIDEO_TAPE_TIMER);
    // Without this check a tape that sends nothing would show up as a very fast one.
    if (sent == 0) state.SkipWithError("no frame");
    state.SetItemsProcessed(state.iterations());
}

void BM_AreaConvertOnly(benchmark::State& state) {
    QImage page(960, 592, QImage::Format_ARGB32);
    int flag = 1;
    // A new QImage has undefined pixels, so it is cleared before the board composes into it.
    page.fill(Qt::transparent);
    krgui::SendMessage(g_board->GetSafeHwnd(), WM_NOTE_GET_TAPE_IMAGE, reinterpret_cast<WPARAM>(&page),
                       reinterpret_cast<LPARAM>(&flag));
    for (auto _ : state) {
        QImage out = page.convertToFormat(QImage::Format_BGR888);
        benchmark::DoNotOptimize(out.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DesktopTick(benchmark::State& state) {
    CNoteVideoTape tape;
    size_t sent = 0;
    int width = 0, height = 0;
    tape.SetSink([&](const TapeFrame& f) {
        sent += f.length;
        width = f.width;
        height = f.height;
    });
    tape.StartShare(kTapeDesktopWnd);
    tape.OnTapeTimer(VIDEO_TAPE_TIMER);  // makes the region frame
    for (auto _ : state) tape.OnTapeTimer(VIDEO_TAPE_TIMER);
    if (sent == 0 || width != 1920 || height != 1072) state.SkipWithError("no 1920 x 1072 frame");
    state.SetItemsProcessed(state.iterations());
}

void BM_DesktopBareShmGrab(benchmark::State& state) {
    krx11::ScreenGrabber grabber(Conn());
    // An error set before the loop makes the loop end without a pass, so no return is needed.
    if (!grabber.UsesSharedMemory()) state.SkipWithError("no shared memory");
    for (auto _ : state) {
        grabber.Grab(krx11::Box{0, 0, 1920, 1080});
        benchmark::DoNotOptimize(grabber.Pixels());
    }
    state.SetItemsProcessed(state.iterations());
}

// The desktop tick's steps with the frame cropped to 1920 × 1072 instead of
// scaled.
void BM_DesktopTickCropped(benchmark::State& state) {
    krx11::ScreenGrabber grabber(Conn());
    QImage desk(1920, 1080, QImage::Format_RGB32);
    std::vector<uint8_t> bgr;
    QImage scratch;
    for (auto _ : state) {
        desk.fill(Qt::black);
        grabber.Grab(krx11::Box{0, 0, 1920, 1080});
        // Copied row by row, 1920 × 4 = 7680 bytes each, because the image's scan lines are
        // addressed by its own stride while the grabbed rows lie end to end.
        for (int y = 0; y < 1080; ++y)
            std::memcpy(desk.scanLine(y), grabber.Pixels() + static_cast<size_t>(y) * 1920 * 4, 1920 * 4);
        krx11::CursorPicture cur;
        // If the cursor cannot be read or has no width, the frame goes on without one.
        if (krx11::ReadCursor(Conn(), &cur) && cur.width > 0) {
            // The image wraps the cursor's pixels without copying them, so cur has to live until
            // the drawing is done.
            const QImage img(reinterpret_cast<const uchar*>(cur.argb.data()), cur.width, cur.height, cur.width * 4,
                             QImage::Format_ARGB32_Premultiplied);
            QPainter p(&desk);
            p.drawImage(QPoint(cur.x, cur.y), img);
        }
        // The top 1072 rows as they lie, packed as the tape packs.
        const QImage top(desk.constBits(), 1920, 1072, static_cast<qsizetype>(desk.bytesPerLine()),
                         QImage::Format_RGB32);
        // Source and target sizes are equal here, which leaves the packing without a change of
        // size.
        TapePackFrame(top, QSize(1920, 1072), &scratch, &bgr);
        benchmark::DoNotOptimize(bgr.data());
    }
    state.SetItemsProcessed(state.iterations());
}

// Registration happens before main, but nothing runs until RunSpecifiedBenchmarks, by which time
// the board is drawn.
BENCHMARK(BM_AreaTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AreaConvertOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopBareShmGrab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopTickCropped)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The screen has to be at least as large as the 1920 × 1080 box the desktop benchmarks grab.
    krtest::RequestXServer("1920x1080x24");
    krtest::GuiApp();
    if (!LoadSkinBitmap(KR_BENCH_SKIN_ROOT)) return 1;
    SetSkinFileRoot(KR_BENCH_SKIN_ROOT);
    g_background = QImage(QStringLiteral(KR_BENCH_SKIN_ROOT "/skin/default/bg_blackboard.jpg"));
    CCameraIFace::m_byFrameRate = 12;
    InstallTestLesson(61, 1, 33);
    SetTestLessonState(true, 0);
    int rc = 0;
    {
        // The inner block destroys the host window before the lesson, the skin and the GUI are
        // taken down below.
        QWidget host;
        host.resize(960, 592);
        host.show();
        g_board = new CNoteStatic();
        g_board->Create(&host, QRect(0, 0, 960, 592));
        DrawBoard();
        benchmark::Initialize(&argc, argv);
        // Unknown arguments set the exit code instead of returning, so the teardown still runs.
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            rc = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    RemoveTestLesson();
    FreeSkinBitmap();
    krtest::CloseGui();
    return rc;
}
