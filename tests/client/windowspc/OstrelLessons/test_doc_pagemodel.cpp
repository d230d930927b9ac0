// The page model of a converted document, headless: page pictures made
// here (each one flat colour with a black marker square), checked at pixels
// of the band and the pages, and the page notices it reports.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DocTestKit.h"
#include "KRTestGui.h"
#include "KRTestTempIni.h"
#include "NoteImageToShow.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 100, kH = 140;
const QColor kPage[] = {QColor(220, 30, 30), QColor(30, 200, 30), QColor(30, 30, 220),
                        QColor(200, 200, 30), QColor(30, 200, 200), QColor(200, 30, 200)};
const QColor kWhite(255, 255, 255), kBlack(0, 0, 0);
constexpr int kTol = 14;

std::string PageName(const std::string& dir, int i) { return dir + doctest::PageName(i); }

void WritePage(const std::string& file, int w, int h, QColor c) { doctest::WriteFlatPage(file, w, h, c, true); }

struct Notice {
    UINT message;
    int page;
    bool operator==(const Notice&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Notice& n) {
    return o << (n.message == WM_NOTE_PAGE_OUT ? "OUT" : "IN") << n.page;
}
Notice Out(int p) { return {WM_NOTE_PAGE_OUT, p}; }
Notice In(int p) { return {WM_NOTE_PAGE_IN, p}; }

class PageModel : public KRTempDirTest {
protected:
    PageModel() : KRTempDirTest("kr_pagemodel_") {}
    void SetUp() override {
        KRTempDirTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        pages = dir + "/pages";
        fs::create_directories(pages);
        for (int i = 0; i < 6; ++i) WritePage(PageName(pages, i), kW, kH, kPage[i]);
    }
    // Count pages of `folder`, teacher view tw x th.
    bool Init(int count, int tw, int th, const std::string& folder = "") {
        OFFICE_SYNC_PARAM rec;
        rec.uGSIDLow = 7;
        rec.uGSIDHigh = 3;
        rec.nPageCount = count;
        rec.uTeacherViewWidth = tw;
        rec.uTeacherViewHeight = th;
        model.SetPageListener([this](UINT m, int p, PageImageEntry*) { notices.push_back({m, p}); });
        return model.InitPageImageCountAndPath(&rec, folder.empty() ? pages : folder) == 1;
    }
    std::string pages;
    CNoteImageToShow model;
    std::vector<Notice> notices;
};

TEST_F(PageModel, FitInsideARectangle) {
    ASSERT_TRUE(Init(3, 100, 50));
    const struct {
        int W, H, w, h;
    } rows[] = {
        {50, 500, 50, 70},    // narrower than the page: fitted to the width
        {500, 70, 50, 70},    // lower than the page: fitted to the height
        {50, 60, 42, 60},     // width fit too high for the rectangle: fitted to the height
        {200, 300, 200, 300}, // larger than the page: the whole rectangle
    };
    for (const auto& r : rows) {
        QRect in(0, 0, r.W, r.H), out;
        ASSERT_EQ(model.GetWholePageDisplaySeek(&in, &out), 1);
        EXPECT_EQ(out, QRect(0, 0, r.w, r.h)) << r.W << "x" << r.H;
    }
    QRect out;
    EXPECT_EQ(model.GetWholePageDisplaySeek(nullptr, &out), 0);

    // No page size (an empty folder): the whole rectangle.
    CNoteImageToShow empty;
    QRect in(0, 0, 30, 40);
    ASSERT_EQ(empty.GetWholePageDisplaySeek(&in, &out), 1);
    EXPECT_EQ(out, QRect(0, 0, 30, 40));
}

TEST_F(PageModel, BandIsComposedFromThePageRowsItCovers) {
    const struct {
        const char* what;
        int count, tw, th;
        uint32_t seek, seekAfter;
        int bandHeight;
        // (row, colour) pairs at x = 30
        std::vector<std::pair<int, QColor>> rows;
    } cases[] = {
        {"inside one page", 3, 200, 100, 20, 20, 50, {{0, kPage[0]}, {49, kPage[0]}}},
        {"across two pages", 3, 200, 100, 120, 120, 50, {{0, kPage[0]}, {19, kPage[0]}, {20, kPage[1]}, {49, kPage[1]}}},
        {"past the end", 3, 200, 100, 400, 370, 50, {{0, kPage[2]}, {49, kPage[2]}}},
        {"column shorter than the band", 2, 100, 400, 50, 0, 400,
         {{0, kPage[0]}, {139, kPage[0]}, {140, kPage[1]}, {279, kPage[1]}, {280, kWhite}, {399, kWhite}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNoteImageToShow m;
        OFFICE_SYNC_PARAM rec;
        rec.nPageCount = c.count;
        rec.uTeacherViewWidth = c.tw;
        rec.uTeacherViewHeight = c.th;
        ASSERT_EQ(m.InitPageImageCountAndPath(&rec, pages), 1);
        m.SetSeek(c.seek);
        const QImage* band = m.GetPaintBitmap();
        ASSERT_NE(band, nullptr);
        EXPECT_EQ(band->size(), QSize(kW, c.bandHeight));
        EXPECT_EQ(m.GetSeek(), c.seekAfter);
        for (const auto& [row, colour] : c.rows) EXPECT_TRUE(krtest::PixelIs(*band, 30, row, colour, kTol)) << row;
    }
    // The marker square keeps its place: page 0 from its top.
    ASSERT_TRUE(Init(3, 200, 100));
    const QImage* band = model.GetPaintBitmap();
    ASSERT_NE(band, nullptr);
    EXPECT_TRUE(krtest::PixelIs(*band, 80, 20, kBlack, 40));
    EXPECT_TRUE(krtest::PixelIs(*band, 80, 40, kPage[0], kTol));
    // No teacher view size: no band.
    CNoteImageToShow none;
    OFFICE_SYNC_PARAM rec;
    rec.nPageCount = 3;
    ASSERT_EQ(none.InitPageImageCountAndPath(&rec, pages), 1);
    EXPECT_EQ(none.GetPaintBitmap(), nullptr);
}

TEST_F(PageModel, ChalkAcrossABoundaryMarksBothPagesEraserAcrossItDoesNothing) {
    // Teacher view 100 x 50 over pages 100 wide: view and page pixels agree.
    ASSERT_TRUE(Init(3, 100, 50));
    model.SetLocalViewSize(100, 50);
    model.SetSeek(120);
    ASSERT_NE(model.GetPaintBitmap(), nullptr);
    const QColor pen(255, 0, 255);
    model.SetPenColor(pen.rgba());
    // Rows 130 (page 0) to 150 (page 1): the crossing at row 140 is x = 40.
    model.DrawChalkLine(20, 10, 60, 30);
    const QImage top = *model.PagePicture(0), bottom = *model.PagePicture(1);
    EXPECT_TRUE(krtest::PixelIs(top, 40, kH - 1, pen, 60));
    EXPECT_TRUE(krtest::PixelIs(top, 30, 134, pen, 60));
    EXPECT_TRUE(krtest::PixelIs(bottom, 40, 0, pen, 60));
    EXPECT_TRUE(krtest::PixelIs(bottom, 50, 5, pen, 60));
    EXPECT_TRUE(krtest::PixelIs(top, 60, 134, kPage[0], kTol));
    EXPECT_TRUE(krtest::PixelIs(bottom, 20, 5, kPage[1], kTol));
    // The band shows it at once.
    EXPECT_TRUE(krtest::PixelIs(*model.GetPaintBitmap(), 40, 20, pen, 60));
    for (int p : {0, 1}) {
        ASSERT_NE(model.FindEntry(p), nullptr);
        EXPECT_EQ(model.FindEntry(p)->bAnnotated, 1);
        EXPECT_EQ(model.FindEntry(p)->bUploadPending, 1);
    }
    EXPECT_EQ(model.FindEntry(2) ? model.FindEntry(2)->bAnnotated : 0, 0);

    // An eraser stroke across the boundary changes nothing.
    model.DrawEraserBitmapLine(20, 10, 60, 30);
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(0), 30, 134, pen, 60));
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(1), 50, 5, pen, 60));

    // Within page 1 it restores the unmarked page, and keeps both flags.
    model.DrawEraserBitmapLine(35, 20, 65, 32);
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(1), 50, 5, kPage[1], kTol));
    EXPECT_TRUE(krtest::PixelIs(*model.GetPaintBitmap(), 50, 25, kPage[1], kTol));
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(0), 30, 134, pen, 60));
    EXPECT_EQ(model.FindEntry(1)->bAnnotated, 1);
    EXPECT_EQ(model.FindEntry(1)->bUploadPending, 1);

    // Clearing reloads the visible pages and clears their flags.
    model.ClearMarks();
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(0), 30, 134, kPage[0], kTol));
    EXPECT_TRUE(krtest::PixelIs(*model.GetPaintBitmap(), 30, 14, kPage[0], kTol));
    for (int p : {0, 1}) {
        EXPECT_EQ(model.FindEntry(p)->bAnnotated, 0);
        EXPECT_EQ(model.FindEntry(p)->bUploadPending, 0);
    }
    // (0, 0) is an end mark: nothing is drawn.
    model.DrawChalkLine(0, 0, 50, 30);
    EXPECT_EQ(model.FindEntry(1)->bAnnotated, 0);
}

TEST_F(PageModel, MotionStaysInsideTheColumn) {
    ASSERT_TRUE(Init(3, 100, 50));  // L = 50, column 420
    EXPECT_FALSE(model.PrevPage());
    EXPECT_FALSE(model.ScrollByWheel(120));  // at the top
    EXPECT_FALSE(model.DragBy(0, 10));
    EXPECT_EQ(model.GetSeek(), 0u);
    EXPECT_TRUE(model.NextPage());
    EXPECT_TRUE(model.NextPage());
    EXPECT_EQ(model.GetSeek(), 280u);
    EXPECT_FALSE(model.NextPage());  // the last page
    EXPECT_TRUE(model.DragBy(0, 10));
    EXPECT_EQ(model.GetSeek(), 270u);
    // A move is taken while the band ends above the column's end.
    model.SetSeek(368);
    EXPECT_TRUE(model.DragBy(5, 4));
    EXPECT_EQ(model.GetSeek(), 369u);
    EXPECT_FALSE(model.DragBy(1, 0));
    EXPECT_FALSE(model.ScrollByWheel(-1));
    EXPECT_EQ(model.GetSeek(), 369u);

    // A wheel scroll drops the unmarked entries outside the visible pages.
    model.SetSeek(0);
    model.SetPenColor(0xFF000000);
    model.DrawChalkLine(10, 10, 20, 20);  // page 0 annotated
    for (int p : {1, 2}) ASSERT_NE(model.PagePicture(p), nullptr);
    ASSERT_EQ(model.EntryCount(), 3u);
    EXPECT_TRUE(model.ScrollByWheel(-290));
    EXPECT_EQ(model.GetSeek(), 290u);
    EXPECT_NE(model.FindEntry(0), nullptr);
    EXPECT_EQ(model.FindEntry(1), nullptr);
    EXPECT_NE(model.FindEntry(2), nullptr);
}

TEST_F(PageModel, PageNoticesInTheirOrder) {
    // Scroll form: teacher view height 50 over pages of 140 rows.
    ASSERT_TRUE(Init(3, 100, 50));
    model.SetSeek(300);
    model.ReportVisiblePages();
    EXPECT_EQ(notices, (std::vector<Notice>{Out(0), Out(1), In(2)}));
    notices.clear();
    model.SetSeek(0);
    model.ReportVisiblePages();
    EXPECT_EQ(notices, (std::vector<Notice>{Out(2), Out(1), In(0), In(1)}));

    // Jump form, teacher view height 300: from the range at `from` to `to`.
    const struct {
        uint32_t from, to;
        std::vector<Notice> want;
    } jumps[] = {
        {0, 140, {Out(0), In(2)}},                            // forward, overlapping
        {0, 420, {Out(0), Out(1), Out(2), In(3), In(4)}},     // forward, apart
        {280, 140, {Out(3), In(1)}},                          // back, overlapping
        {560, 0, {Out(4), Out(5), Out(6), In(0), In(1)}},     // back, apart
    };
    for (const auto& j : jumps) {
        CNoteImageToShow m;
        OFFICE_SYNC_PARAM rec;
        rec.nPageCount = 6;
        rec.uTeacherViewWidth = 100;
        rec.uTeacherViewHeight = 300;
        ASSERT_EQ(m.InitPageImageCountAndPath(&rec, pages), 1);
        m.SetSeek(j.from);
        m.ReportVisiblePages();
        std::vector<Notice> got;
        std::vector<bool> withEntry;
        m.SetPageListener([&](UINT msg, int p, PageImageEntry* e) {
            got.push_back({msg, p});
            withEntry.push_back(e != nullptr && e->nPage == p);
        });
        m.SetSeek(j.to);
        m.ReportVisiblePagesAfterJump();
        EXPECT_EQ(got, j.want) << j.from << " to " << j.to;
        if (j.from == 0) {
            EXPECT_TRUE(withEntry[0]);  // page 0 is in memory since the start
        }
    }
}

TEST_F(PageModel, PagePicturesAndSizes) {
    // The first page unreadable: the size comes from the second.
    const std::string broken = dir + "/broken";
    fs::create_directories(broken);
    std::ofstream(PageName(broken, 0)) << "not a picture";
    WritePage(PageName(broken, 1), 120, 90, kPage[1]);
    ASSERT_TRUE(Init(2, 100, 50, broken));
    EXPECT_EQ(model.GetPageWidth(), 120u);
    EXPECT_EQ(model.GetPageHeight(), 90u);
    // One page without a size goes on with size 0; two fail.
    EXPECT_TRUE(Init(1, 100, 50, broken));
    EXPECT_EQ(model.GetPageWidth(), 0u);
    fs::remove(PageName(broken, 1));
    EXPECT_FALSE(Init(2, 100, 50, broken));
    // A page count beyond 2000 is refused.
    EXPECT_FALSE(Init(2001, 100, 50));

    // A landscape page in the portrait slot: fitted and centred on white.
    ASSERT_TRUE(Init(4, 100, 50));
    WritePage(PageName(pages, 3), kH, kW, kPage[3]);
    const QImage* land = model.PagePicture(3);
    ASSERT_NE(land, nullptr);
    EXPECT_EQ(land->size(), QSize(kW, kH));
    EXPECT_TRUE(krtest::PixelIs(*land, 50, 10, kWhite, kTol));
    EXPECT_TRUE(krtest::PixelIs(*land, 5, 70, kPage[3], kTol));
    EXPECT_TRUE(krtest::PixelIs(*land, 50, 130, kWhite, kTol));

    // A picture above the size limit, and one cut short: refused, nothing kept.
    WritePage(PageName(pages, 2), 5000, 10, kPage[2]);
    const size_t entries = model.EntryCount();
    EXPECT_EQ(model.PagePicture(2), nullptr);
    EXPECT_EQ(model.EntryCount(), entries);
    WritePage(PageName(pages, 2), kW, kH, kPage[2]);
    std::string whole;
    {
        std::ifstream f(PageName(pages, 2), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::ofstream(PageName(pages, 2), std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 200);
    EXPECT_EQ(model.PagePicture(2), nullptr);
    EXPECT_EQ(model.EntryCount(), entries);

    // Teacher view sizes.
    const struct {
        int64_t w, h;
        bool ok;
    } sizes[] = {{1, 1, true},      {16384, 16384, true}, {100, 400, true}, {100, 401, false},
                 {1, 60000, false}, {16385, 100, false},  {0, 0, false},    {-5, 10, false}};
    for (const auto& s : sizes) EXPECT_EQ(TeacherViewSizeAccepted(s.w, s.h), s.ok) << s.w << "x" << s.h;
    EXPECT_FALSE(model.SetTeacherViewSize(1, 60000));
    uint32_t tw = 0, th = 0;
    model.GetTeacherViewSize(&tw, &th);
    EXPECT_EQ(tw, 100u);
    EXPECT_EQ(th, 50u);
}

TEST_F(PageModel, AnnotatedPagesFromTheCacheReplaceTheirPages) {
    ASSERT_TRUE(Init(3, 100, 50));
    std::vector<CachePageRecord> recs(2);
    recs[0].id = GSID{7, 3};
    recs[0].nSeq = 2;
    recs[0].picture = std::make_unique<QImage>(kW / 2, kH / 2, QImage::Format_ARGB32);
    recs[0].picture->fill(QColor(10, 10, 10));
    recs[1].id = GSID{8, 3};  // another document
    recs[1].nSeq = 1;
    recs[1].picture = std::make_unique<QImage>(kW, kH, QImage::Format_ARGB32);
    recs[1].picture->fill(QColor(10, 10, 10));
    model.ApplyAnnotatedPages(recs.data(), recs.size());
    ASSERT_NE(model.FindEntry(2), nullptr);
    EXPECT_EQ(model.FindEntry(2)->bAnnotated, 1);
    EXPECT_EQ(model.FindEntry(2)->bUploadPending, 0);
    EXPECT_EQ(model.FindEntry(2)->picture.size(), QSize(kW, kH));
    EXPECT_TRUE(krtest::PixelIs(model.FindEntry(2)->picture, 50, 70, QColor(10, 10, 10), 4));
    EXPECT_TRUE(krtest::PixelIs(*model.PagePicture(1), 50, 70, kPage[1], kTol));
}

}  // namespace
