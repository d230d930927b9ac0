// One seat frame from PostFrame on a worker to painted in the panel (640 x
// 480 BGR24 into a 441 x 353 video area, smoothed, with two right-edge
// buttons and the hover strip), beside a plain smoothed QPainter::drawImage
// of the same picture into an image of the target size and an unscaled blit
// of a picture of that size, in the same run; and the same frame redrawn as
// the mouse goes in and out.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KRVideoList.h"
#include "RoomMember.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr int kVideoW = 441, kVideoH = 353;

std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * kW + x) * 3];
            px[0] = static_cast<uint8_t>(x), px[1] = static_cast<uint8_t>(y), px[2] = static_cast<uint8_t>(x + y);
        }
    return p;
}

const std::vector<uint8_t>& Picture() {
    static const std::vector<uint8_t> p = Pattern();
    return p;
}

VideoListItem* NewFrame() {
    auto* item = new VideoListItem{};
    item->shWidth = kW;
    item->shHeight = kH;
    item->unSize = kW * kH * 3;
    item->pData = new uint8_t[item->unSize];
    std::memcpy(item->pData, Picture().data(), item->unSize);
    item->byOwnsData = 1;
    item->byKind = VIDEO_ITEM_MEMBER;
    item->unUid = 1;
    return item;
}

// A worker that posts one frame per request.
class Feeder {
public:
    explicit Feeder(CVideoStatic* panel) : m_panel(panel), m_thread([this] { Run(); }) {}
    ~Feeder() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    void Request() {
        {
            std::lock_guard<std::mutex> lk(m_mu);
            ++m_requests;
        }
        m_cv.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lk(m_mu);
        for (;;) {
            m_cv.wait(lk, [this] { return m_stop || m_requests > 0; });
            if (m_stop) return;
            --m_requests;
            lk.unlock();
            m_panel->PostFrame(NewFrame());
            lk.lock();
        }
    }
    CVideoStatic* m_panel;
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_requests = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// A teacher's seat panel with three buttons, shown and painted once.
struct ShownSeatPanel {
    ShownSeatPanel() : seat(0, CVentrelSeat::SEAT_TEACHER, CVentrelSeat::FLAG_VIDEO_ON | CVentrelSeat::FLAG_AUDIO_ON) {
        SetVideoStaticStageStyle(4, 0xC79254, 0xFFEBD5, 0.8);
        member.unUid = 1;
        member.byStatusFlags |= CRoomMember::STATUS_ACTIVE;
        seat.pMemberInfo = &member;
        icon.fill(Qt::green);
        panel.AddButton(2, CVideoStatic::BTN_RIGHT_EDGE, 1, &icon, &icon);
        panel.AddButton(3, CVideoStatic::BTN_RIGHT_EDGE, 1, &icon, &icon);
        panel.AddButton(5, 0, 0, &icon, &icon);
        panel.BindSeat(&seat);
        panel.resize(kVideoW + 8, kVideoH + 26);
        panel.show();
        while (!panel.IsPainted()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    CRoomMemberEducation member;
    CVentrelSeat seat;
    QImage icon{16, 16, QImage::Format_ARGB32};
    CVideoStatic panel;
};

void BM_SeatFrameFromWorkerToPainted(benchmark::State& state) {
    ShownSeatPanel shown;
    CVideoStatic& panel = shown.panel;
    // The mouse over the video: the hover strip is drawn too.
    QMouseEvent move(QEvent::MouseMove, QPointF(200, 200), QPointF(200, 200), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&panel, &move);
    QCoreApplication::processEvents();
    if (panel.VideoRect().Width() != kVideoW || panel.VideoRect().Height() != kVideoH) {
        state.SkipWithError("unexpected video size");
        return;
    }
    Feeder feeder(&panel);
    for (auto _ : state) {
        const VideoListItem* before = panel.LastFrame();
        feeder.Request();
        while (panel.LastFrame() == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeatFrameFromWorkerToPainted)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same frame drawn again as the mouse goes in and out over the video
// (the hover strip on and off): the panel's redraw of a frame it has, to
// painted.
void BM_SeatSameFrameRedrawn(benchmark::State& state) {
    ShownSeatPanel shown;
    CVideoStatic& panel = shown.panel;
    VideoListItem* frame = NewFrame();
    panel.PostFrame(frame);
    while (panel.LastFrame() != frame) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const QColor hover(0xDF, 0xEC, 0xF6);
    bool in = false;
    for (auto _ : state) {
        in = !in;
        const QPointF at = in ? QPointF(200, 200) : QPointF(200, kVideoH + 15);
        QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&panel, &move);
        while ((panel.VideoImage().pixelColor(60, 9) == hover) != in)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeatSameFrameRedrawn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainSmoothDrawImage(benchmark::State& state) {
    const QImage src(Picture().data(), kW, kH, kW * 3, QImage::Format_BGR888);
    QImage target(kVideoW, kVideoH, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target.rect(), src);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainSmoothDrawImage)->Unit(benchmark::kMicrosecond);

void BM_UnscaledBlit(benchmark::State& state) {
    QImage src(kVideoW, kVideoH, QImage::Format_RGB32);
    src.fill(Qt::gray);
    QImage target(kVideoW, kVideoH, QImage::Format_RGB32);
    for (auto _ : state) {
        QPainter p(&target);
        p.drawImage(0, 0, src);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnscaledBlit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
