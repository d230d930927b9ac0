// Member frames from a producer thread to painted on the stage's seats: 640
// x 480 BGR24 frames of two members (the teacher on the teacher's panel, a
// student on the student's) pushed into g_pVideoList at 25 frames a second
// each, then as fast as the producer can; the stage's display thread hands
// them to the two seat panels, which draw them offscreen. Reported: frames
// painted a second, push to the paint that shows the frame at p50 and p99,
// and the frames dropped on the way (the list drops its oldest, a panel its
// unhandled frame). Every item must be freed exactly once, or the run fails.
//
// Beside it in the same run: a plain mutex, deque and condition variable
// moving the same items to a consumer thread that frees them, and a plain
// smoothed QPainter::drawImage of the same picture into an image of the
// panel's video size.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KRStageFixture.h"
#include "KRVideoList.h"
#include "VentrelSeat.h"
#include "RoomMember.h"
#include "VideoStatic.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kW = 640, kH = 480;
constexpr uint32_t kBytes = kW * kH * 3;
constexpr uint32_t kMagic = 0x6B724446;       // marks this benchmark's frames (bytes 4..7)
constexpr uint32_t kMaxFrames = 1u << 18;    // frames of one whole run
constexpr int kPacedFrames = 75;             // per member at 25 a second: 3 s
constexpr int kUnpacedFrames = 1500;         // per member, as fast as it goes

CDialogStageEdu* g_stage = nullptr;
uint32_t g_teacher = 0, g_student = 0;  // the fixture's two members

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::vector<uint8_t> Pattern() {
    std::vector<uint8_t> p(kBytes);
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

// Every frame of the run by its number: when it was pushed, when it was
// first painted, and how often it was freed.
struct Ledger {
    std::unique_ptr<int64_t[]> pushedNs{new int64_t[kMaxFrames]()};
    std::unique_ptr<int64_t[]> paintedNs{new int64_t[kMaxFrames]()};  // GUI thread only
    std::unique_ptr<std::atomic<uint8_t>[]> frees{new std::atomic<uint8_t>[kMaxFrames]()};
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> freed{0};
    std::atomic<bool> doubleFree{false};
};
Ledger g_ledger;

// The frame's number when it is one of ours.
bool FrameNumber(const VideoListItem* item, uint32_t* n) {
    if (!item || !item->pData || item->unSize != kBytes) return false;
    uint32_t magic = 0;
    std::memcpy(&magic, item->pData + 4, 4);
    if (magic != kMagic) return false;
    std::memcpy(n, item->pData, 4);
    return *n < kMaxFrames;
}

void CountFree(const VideoListItem* item) {
    uint32_t n = 0;
    if (!FrameNumber(item, &n)) return;
    if (g_ledger.frees[n].fetch_add(1) != 0) g_ledger.doubleFree = true;
    ++g_ledger.freed;
}

VideoListItem* NewFrame(uint16_t canvas, uint32_t uid, uint32_t* number) {
    auto* item = new VideoListItem{};
    item->byKind = VIDEO_ITEM_MEMBER;
    item->shId0 = 1;  // live video
    item->shId1 = canvas;
    item->unUid = uid;
    item->shWidth = kW;
    item->shHeight = kH;
    item->unSize = kBytes;
    item->pData = new uint8_t[kBytes];
    std::memcpy(item->pData, Picture().data(), kBytes);
    item->byOwnsData = 1;
    *number = g_ledger.next++;
    std::memcpy(item->pData, number, 4);
    std::memcpy(item->pData + 4, &kMagic, 4);
    return item;
}

// Notes the first paint of each frame a seat panel shows. The panel has
// composed the frame by the time its paint event comes; the paint puts that
// picture on the window.
class PaintWatch : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            uint32_t n = 0;
            if (FrameNumber(static_cast<CVideoStatic*>(o)->LastFrame(), &n) && !g_ledger.paintedNs[n])
                g_ledger.paintedNs[n] = NowNs();
        }
        return false;
    }
};

struct Stats {
    double fps = 0, p50us = 0, p99us = 0;
    uint32_t painted = 0;
};

Stats Measure(uint32_t first, uint32_t end, int64_t startNs, const int64_t* doneNs) {
    std::vector<double> lat;
    int64_t last = startNs;
    for (uint32_t n = first; n < end; ++n)
        if (doneNs[n]) {
            lat.push_back(static_cast<double>(doneNs[n] - g_ledger.pushedNs[n]) / 1000.0);
            last = std::max(last, doneNs[n]);
        }
    Stats s;
    s.painted = static_cast<uint32_t>(lat.size());
    if (lat.empty()) return s;
    std::sort(lat.begin(), lat.end());
    s.p50us = lat[lat.size() / 2];
    s.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    s.fps = last > startNs ? s.painted * 1e9 / static_cast<double>(last - startNs) : 0;
    return s;
}

void Report(benchmark::State& state, const Stats& s, uint32_t pushed) {
    state.counters["fps"] = s.fps;
    state.counters["p50_us"] = s.p50us;
    state.counters["p99_us"] = s.p99us;
    state.counters["dropped"] = pushed - s.painted;
    state.counters["pushed"] = pushed;
}

// Pushes `perMember` frames of each member, alternating, `fps` a second
// each (0: as fast as it can), through `push`.
template <typename Push>
void Produce(int fps, int perMember, const Push& push) {
    const auto start = Clock::now();
    for (int i = 0; i < perMember; ++i) {
        if (fps > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / fps));
        for (auto [canvas, uid] : {std::pair<uint16_t, uint32_t>{0, g_teacher}, {1, g_student}}) {
            uint32_t n = 0;
            VideoListItem* item = NewFrame(canvas, uid, &n);
            g_ledger.pushedNs[n] = NowNs();
            push(item);
        }
    }
}

// The frames still held by the panels (the last one each shows).
uint32_t HeldByPanels() {
    uint32_t held = 0, n = 0;
    for (CVideoStatic* p : {g_stage->TeacherPanel(), g_stage->StudentPanel()}) held += FrameNumber(p->LastFrame(), &n);
    return held;
}

bool Settled() { return g_pVideoList->Count() == 0 && g_ledger.freed + HeldByPanels() == g_ledger.next; }

// Runs the stage's loop until `cond` holds, at most `ms`.
bool Spin(const std::function<bool()>& cond, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void BM_StageDisplayToSeats(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const int perMember = fps ? kPacedFrames : kUnpacedFrames;
    if (g_ledger.next + 2u * perMember >= kMaxFrames) {
        state.SkipWithError("too many frames for the ledger");
        return;
    }
    for (auto _ : state) {
        const uint32_t first = g_ledger.next;
        const int64_t startNs = NowNs();
        std::atomic<bool> done{false};
        std::thread producer([&] {
            Produce(fps, perMember, [](VideoListItem* item) { g_pVideoList->Push(item); });
            done = true;
        });
        const bool settled = Spin([&] { return done && Settled(); }, 120000);
        producer.join();
        // The paint of the last frame each panel shows.
        Spin(
            [] {
                uint32_t n = 0;
                for (CVideoStatic* p : {g_stage->TeacherPanel(), g_stage->StudentPanel()})
                    if (FrameNumber(p->LastFrame(), &n) && !g_ledger.paintedNs[n]) return false;
                return true;
            },
            5000);
        if (!settled) state.SkipWithError("the frames were not all handled and freed in time");
        const uint32_t end = g_ledger.next;
        Report(state, Measure(first, end, startNs, g_ledger.paintedNs.get()), end - first);
    }
    if (g_ledger.doubleFree) state.SkipWithError("a frame was freed twice");
}
BENCHMARK(BM_StageDisplayToSeats)->Arg(25)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same items through a plain mutex, deque and condition variable to a
// consumer thread that takes and frees them.
void BM_PlainListHandOff(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const int perMember = fps ? kPacedFrames : kUnpacedFrames;
    if (g_ledger.next + 2u * perMember >= kMaxFrames) {
        state.SkipWithError("too many frames for the ledger");
        return;
    }
    std::unique_ptr<int64_t[]> takenNs(new int64_t[kMaxFrames]());
    for (auto _ : state) {
        const uint32_t first = g_ledger.next;
        const uint32_t total = 2u * perMember;
        const int64_t startNs = NowNs();
        std::mutex mu;
        std::condition_variable cv;
        std::deque<VideoListItem*> items;
        std::thread consumer([&] {
            for (uint32_t got = 0; got < total; ++got) {
                VideoListItem* item = nullptr;
                {
                    std::unique_lock<std::mutex> lk(mu);
                    cv.wait(lk, [&] { return !items.empty(); });
                    item = items.front();
                    items.pop_front();
                }
                uint32_t n = 0;
                if (FrameNumber(item, &n)) takenNs[n] = NowNs();
                FreeVideoListItem(item);
            }
        });
        Produce(fps, perMember, [&](VideoListItem* item) {
            {
                std::lock_guard<std::mutex> lk(mu);
                items.push_back(item);
            }
            cv.notify_one();
        });
        consumer.join();
        const uint32_t end = g_ledger.next;
        Report(state, Measure(first, end, startNs, takenNs.get()), end - first);
    }
    if (g_ledger.doubleFree) state.SkipWithError("a frame was freed twice");
}
BENCHMARK(BM_PlainListHandOff)->Arg(25)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same picture drawn smoothed into an image of the student panel's
// video size, timed one draw at a time.
void BM_PlainDrawImage(benchmark::State& state) {
    const VSRect& r = g_stage->StudentPanel()->VideoRect();
    if (r.Width() <= 0 || r.Height() <= 0) {
        state.SkipWithError("the panel has no video area");
        return;
    }
    const QImage picture(Picture().data(), kW, kH, kW * 3, QImage::Format_BGR888);
    QImage target(r.Width(), r.Height(), QImage::Format_RGB32);
    std::vector<double> lat;
    const int64_t startNs = NowNs();
    for (auto _ : state) {
        const int64_t t0 = NowNs();
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(0, 0, r.Width(), r.Height()), picture);
        p.end();
        lat.push_back(static_cast<double>(NowNs() - t0) / 1000.0);
    }
    const int64_t spent = NowNs() - startNs;
    std::sort(lat.begin(), lat.end());
    state.counters["fps"] = spent > 0 ? lat.size() * 1e9 / static_cast<double>(spent) : 0;
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    state.counters["dropped"] = 0;
}
BENCHMARK(BM_PlainDrawImage)->UseRealTime()->Unit(benchmark::kMicrosecond);

class StageDisplay : public StageTest {};

TEST_F(StageDisplay, Run) {
    member.sceneGuest.byPosiType = 9;
    OpenAs(kTeacher, 2);
    info->answers.push_back({"确定要离开本课时", 6});
    info->answers.push_back({"您想怎样退出呢", 7});
    g_teacher = kTeacher;
    g_student = kStudent;
    CVideoList list(KR_VIDEO_LIST_MAX);
    g_pVideoList = &list;
    SetVideoListItemFreeHook(&CountFree);
    PaintWatch watch;
    RunStarted(
        [&](CDialogStageEdu& s) {
            g_stage = &s;
            s.WindowProc(IOM_ROOM_STATUS, 0, 2);
            ASSERT_NE(info->AddMember(kStudent, "Bob", 0), nullptr);
            // The teacher's stage shows the student seat while a student is answered.
            s.StudentPanel()->show();
            // Shown that way it lies over the teacher's panel, which then
            // gets no paint: the two side by side (or one below the other).
            const QRect t = s.TeacherPanel()->geometry();
            const QWidget* area = s.StudentPanel()->parentWidget();
            if (area && area->width() >= t.right() + 1 + t.width())
                s.StudentPanel()->move(t.right() + 1, t.top());
            else
                s.StudentPanel()->move(t.left(), t.bottom() + 1);
            s.TeacherPanel()->raise();
            s.StudentPanel()->raise();
            ASSERT_TRUE(Spin([&] { return s.TeacherPanel()->IsPainted() && s.StudentPanel()->IsPainted(); }, 20000));
            // Frames of both until each panel shows its member: the student
            // is bound to the student seat on the way.
            auto shows = [](CVideoStatic* p, uint32_t uid) { return p->LastFrame() && p->LastFrame()->unUid == uid; };
            ASSERT_TRUE(Spin(
                [&] {
                    Produce(0, 1, [](VideoListItem* item) { g_pVideoList->Push(item); });
                    return shows(s.TeacherPanel(), kTeacher) && shows(s.StudentPanel(), kStudent);
                },
                20000));
            ASSERT_TRUE(Spin(&Settled, 20000));
            s.TeacherPanel()->installEventFilter(&watch);
            s.StudentPanel()->installEventFilter(&watch);
            benchmark::RunSpecifiedBenchmarks();
            s.TeacherPanel()->removeEventFilter(&watch);
            s.StudentPanel()->removeEventFilter(&watch);
        },
        600000);
    g_stage = nullptr;
    stage.reset();
    list.Clear();
    g_pVideoList = nullptr;
    SetVideoListItemFreeHook(nullptr);
    // Every frame freed exactly once, also those the panels held to the end.
    EXPECT_FALSE(g_ledger.doubleFree.load());
    EXPECT_EQ(g_ledger.freed.load(), g_ledger.next.load());
    for (uint32_t n = 0; n < g_ledger.next; ++n) ASSERT_EQ(g_ledger.frees[n].load(), 1) << "frame " << n;
}

}  // namespace
