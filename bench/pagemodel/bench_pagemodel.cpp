// The page model's compositions for a 10-page document of 990 x 1400 pages
// seen through a 1170 x 827 teacher view (a band of 699 page rows): the fit
// with the band inside one page, across a page boundary and over a drag
// sweep of seeks, and a chalk segment across a boundary. Each beside its
// anchor in the same run: a bare QPainter drawing the same picture from the
// same decoded pages. And the student's switch to a page that is on disk
// but not in memory: from the event with the new seek to the view rendered
// into an image, beside a plain QImageReader load of the same JPEG drawn
// into an image of the view's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "NoteImageToShow.h"
#include "NoteOfficeStudent.h"

namespace {

constexpr int kPageW = 990, kPageH = 1400, kPages = 10;
constexpr int kViewW = 1170, kViewH = 827;
constexpr int kBand = kPageW * kViewH / kViewW;

std::string g_folder;
std::vector<QImage> g_pages;  // decoded, for the anchors

std::unique_ptr<CNoteImageToShow> MakeModel() {
    auto m = std::make_unique<CNoteImageToShow>();
    OFFICE_SYNC_PARAM rec;
    rec.nPageCount = kPages;
    rec.uTeacherViewWidth = kViewW;
    rec.uTeacherViewHeight = kViewH;
    m->InitPageImageCountAndPath(&rec, g_folder);
    m->SetLocalViewSize(kViewW, kViewH);
    // Every page in memory, as after a first pass over the document.
    for (int p = 0; p < kPages; ++p) m->PagePicture(p);
    return m;
}

// The model: the fit, then the band at one of two neighbouring seeks (the
// band is kept per seek, so the same seek twice would cost nothing).
void ModelBand(benchmark::State& state, uint32_t seek) {
    auto m = MakeModel();
    const QRect client(0, 0, kViewW, kViewH);
    uint32_t flip = 0;
    for (auto _ : state) {
        QRect fit;
        m->GetWholePageDisplaySeek(&client, &fit);
        m->SetSeek(seek + (flip ^= 1));
        benchmark::DoNotOptimize(m->GetPaintBitmap()->constBits());
    }
}

// The anchor: the page rows of the band at seek `s` into a new image.
QImage PlainBand(int s) {
    QImage band(kPageW, kBand, QImage::Format_ARGB32_Premultiplied);
    band.fill(Qt::white);
    QPainter p(&band);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (int page = s / kPageH; page <= (s + kBand - 1) / kPageH; ++page) {
        const int top = page * kPageH;
        const int from = std::max(s, top), to = std::min(s + kBand, top + kPageH);
        p.drawImage(QPoint(0, from - s), g_pages[page], QRect(0, from - top, kPageW, to - from));
    }
    p.end();
    return band;
}

void AnchorBand(benchmark::State& state, uint32_t seek) {
    uint32_t flip = 0;
    for (auto _ : state) {
        const QImage band = PlainBand(static_cast<int>(seek + (flip ^= 1)));
        benchmark::DoNotOptimize(band.constBits());
    }
}

void BM_ModelBandInsidePage(benchmark::State& state) { ModelBand(state, 200); }
void BM_AnchorBandInsidePage(benchmark::State& state) { AnchorBand(state, 200); }
void BM_ModelBandAcrossBoundary(benchmark::State& state) { ModelBand(state, kPageH - 300); }
void BM_AnchorBandAcrossBoundary(benchmark::State& state) { AnchorBand(state, kPageH - 300); }

// A drag: seeks 30 rows apart over the whole column, one per iteration.
constexpr uint32_t kSweepEnd = kPageH * kPages - kBand;
void BM_ModelBandDragSweep(benchmark::State& state) {
    auto m = MakeModel();
    uint32_t seek = 0;
    for (auto _ : state) {
        seek = (seek + 30) % kSweepEnd;
        m->SetSeek(seek);
        benchmark::DoNotOptimize(m->GetPaintBitmap()->constBits());
    }
}
void BM_AnchorBandDragSweep(benchmark::State& state) {
    uint32_t seek = 0;
    for (auto _ : state) {
        seek = (seek + 30) % kSweepEnd;
        const QImage band = PlainBand(static_cast<int>(seek));
        benchmark::DoNotOptimize(band.constBits());
    }
}

// A chalk segment of 40 view pixels across the boundary of pages 0 and 1.
void BM_ModelChalkAcrossBoundary(benchmark::State& state) {
    auto m = MakeModel();
    m->SetSeek(kPageH - 300);
    m->GetPaintBitmap();
    for (auto _ : state) m->DrawChalkLine(400, 340, 430, 370);
}
void BM_AnchorChalkAcrossBoundary(benchmark::State& state) {
    QImage upper = g_pages[0].copy(), lower = g_pages[1].copy();
    const QPen pen(QColor(0, 0, 0), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The same segment in page pixels (view to page: 990 / 1170).
    const double k = double(kPageW) / kViewW;
    const QPointF a(400 * k, kPageH - 300 + 340 * k), b(430 * k, kPageH - 300 + 370 * k);
    const double xc = a.x() + (b.x() - a.x()) * (kPageH - a.y()) / (b.y() - a.y());
    for (auto _ : state) {
        QPainter p(&upper);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(pen);
        p.drawLine(QPointF(a.x(), a.y()), QPointF(xc, kPageH - 1));
        p.end();
        QPainter q(&lower);
        q.setRenderHint(QPainter::Antialiasing);
        q.setPen(pen);
        q.drawLine(QPointF(xc, 0), QPointF(b.x(), b.y() - kPageH));
        q.end();
        benchmark::DoNotOptimize(lower.constBits());
    }
}

void BM_StudentPageSwitch(benchmark::State& state) {
    CNoteOfficeStudent view;
    view.KillTimer(CNoteOfficeStudent::kPointerTimer);
    // The document's pages are its folder below the cache root.
    view.SetCacheRoot(std::filesystem::path(g_folder).parent_path().string());
    view.resize(kViewW, kViewH);
    OFFICE_SYNC_PARAM rec;
    const GSID id = GSID::FromValue(std::stoull(std::filesystem::path(g_folder).filename().string()));
    rec.uGSIDLow = id.Low;
    rec.uGSIDHigh = id.High;
    rec.nPageCount = kPages;
    rec.uTeacherViewWidth = kViewW;
    rec.uTeacherViewHeight = kViewH;
    view.SetOfficeViewParam(&rec);
    QImage target(kViewW, kViewH, QImage::Format_ARGB32_Premultiplied);
    int page = 0;
    for (auto _ : state) {
        page = (page + 1) % kPages;
        view.OnOfficeViewEvent(1, page * kPageH);
        view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
        state.PauseTiming();
        view.CurrentModel()->ScrollByWheel(0);  // drops every page but the shown one
        state.ResumeTiming();
    }
}
void BM_AnchorReadAndDraw(benchmark::State& state) {
    QImage target(kViewW, kViewH, QImage::Format_ARGB32_Premultiplied);
    int page = 0;
    for (auto _ : state) {
        page = (page + 1) % kPages;
        char name[16];
        snprintf(name, sizeof name, "/%04d.jpg", page);
        QImageReader reader(QString::fromStdString(g_folder + name));
        const QImage img = reader.read();
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target.rect(), img, QRect(0, 0, kPageW, kBand));
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(BM_ModelBandInsidePage);
BENCHMARK(BM_AnchorBandInsidePage);
BENCHMARK(BM_ModelBandAcrossBoundary);
BENCHMARK(BM_AnchorBandAcrossBoundary);
BENCHMARK(BM_ModelBandDragSweep);
BENCHMARK(BM_AnchorBandDragSweep);
BENCHMARK(BM_ModelChalkAcrossBoundary);
BENCHMARK(BM_AnchorChalkAcrossBoundary);
BENCHMARK(BM_StudentPageSwitch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnchorReadAndDraw)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    // A folder named like a document id, as the student's cache has them.
    char tmpl[] = "/tmp/kr_bench_pages_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_folder = std::string(tmpl) + "/133000000000000001";
    std::filesystem::create_directories(g_folder);
    for (int i = 0; i < kPages; ++i) {
        QImage page(kPageW, kPageH, QImage::Format_RGB32);
        page.fill(QColor(40 + 20 * i, 200 - 15 * i, 90));
        char name[16];
        snprintf(name, sizeof name, "/%04d.jpg", i);
        if (!page.save(QString::fromStdString(g_folder + name), "JPEG", 85)) return 1;
        QImage decoded;
        if (!ReadPagePicture(g_folder + name, &decoded)) return 1;
        g_pages.push_back(decoded);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(tmpl);
    return 0;
}
