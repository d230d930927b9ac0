// Spool PDFs to page pictures: sizes, paper, JPEG quality, numbering,
// stopping, files that cannot be read and pages that cannot be rendered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "KRTestFiles.h"
#include "NoteSpoolFileOp.h"
#include "TestPdf.h"

namespace fs = std::filesystem;
using krtest::PdfPage;

namespace {

// Gives each test its own temporary directory. The store's path is only put together, not created,
// so the tests can see whether a split made it.
class SpoolPages : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/krpages-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_store = m_dir + "/DOCV";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Pdf(const std::string& name, const std::vector<PdfPage>& pages, const std::string& title = "") {
        const std::string path = m_dir + "/" + name;
        krtest::WritePdf(path, pages, title);
        return path;
    }
    // The sorted names in the only page folder below the store.
    std::vector<std::string> PageNames(std::string* folder = nullptr) {
        // Returns no names unless the store holds exactly one folder, so a missing store or a
        // second page folder makes the caller's comparison fail. The error code keeps a missing
        // store from throwing.
        std::vector<std::string> names;
        std::vector<fs::path> folders;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_store, ec)) folders.push_back(e.path());
        if (folders.size() != 1) return names;
        if (folder) *folder = folders[0].string();
        for (const auto& e : fs::directory_iterator(folders[0])) names.push_back(e.path().filename().string());
        // Directory order is unspecified. The names are padded to four digits, so sorting them as
        // text also puts them in page order.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string m_dir, m_store;
};

struct Calls {
    std::vector<std::pair<int, int>> seen;  // kind, index
    std::atomic<int>* running = nullptr;
    int stopAfter = -1;
};

// The callback handed to SplitSpoolFile; object is the Calls passed beside it. When the index
// equals stopAfter it clears the caller's running flag from inside the split, so the stop falls at
// a known page.
int Record(void* object, int kind, int low, int high) {
    auto* c = static_cast<Calls*>(object);
    EXPECT_EQ(high, 0);
    c->seen.emplace_back(kind, low);
    if (c->running && low == c->stopAfter) c->running->store(0);
    return 1;
}

// The first luminance quantisation value of a JPEG: 8 for quality 75 with
// the standard tables (16 at 50, 1 at 100).
int FirstQuantValue(const std::string& jpeg) {
    // In a JPEG the marker FF DB is followed by two length bytes and one byte for precision and
    // table number, so the first value sits at i + 5. The casts matter where char is signed, as
    // 0xFF would then compare as -1. Without a table the result is -1.
    for (size_t i = 0; i + 5 < jpeg.size(); ++i)
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && static_cast<unsigned char>(jpeg[i + 1]) == 0xDB)
            return static_cast<unsigned char>(jpeg[i + 5]);
    return -1;
}

// JPEG is lossy, so white may come back slightly off; each channel has to be at least 246.
bool NearWhite(QRgb c) {
    return qRed(c) > 245 && qGreen(c) > 245 && qBlue(c) > 245;
}

}  // namespace

TEST_F(SpoolPages, PageSizesFitTheLongerSideOnWhitePaperAtQuality75) {
    // The longer side becomes 1400 and the other follows in proportion: 595 * 1400 / 842 = 989.3
    // gives 989, and for the strip 10 * 1400 / 2000 = 7. A turn of 90 degrees swaps the sides
    // before fitting.
    const struct {
        const char* what;
        PdfPage page;
        int width, height;
    } cases[] = {
        {"portrait A4", {595, 842}, 989, 1400},
        {"landscape A4", {842, 595}, 1400, 989},
        {"square", {500, 500}, 1400, 1400},
        {"A4 turned by /Rotate", {595, 842, 90}, 1400, 989},
        {"tiny strip", {2000, 10}, 1400, 7},
    };
    std::vector<PdfPage> pages;
    for (const auto& c : cases) pages.push_back(c.page);
    CNoteSpoolFileOp op(Pdf("sizes.pdf", pages), 1, 2);
    // The buffer goes both ways: it enters with the store's path and, after a successful split,
    // holds the path of the new page folder, from which the pictures are read below.
    char folder[260];
    snprintf(folder, sizeof(folder), "%s", m_store.c_str());
    ASSERT_EQ(op.SplitSpoolFile(folder, sizeof(folder), nullptr, nullptr, nullptr), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        char name[32];
        snprintf(name, sizeof(name), "/%04d.jpg", static_cast<int>(i));
        const std::string bytes = krtest::ReadFile(folder + std::string(name));
        EXPECT_EQ(FirstQuantValue(bytes), 8);
        QImage img;
        ASSERT_TRUE(img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size())));
        EXPECT_EQ(img.width(), cases[i].width);
        EXPECT_EQ(img.height(), cases[i].height);
        // Paper is white; the frame is drawn 20 points in.
        if (img.height() > 100) {
            // Pixel (3, 3) is outside the frame, since 20 points on A4 are about 33 pixels. The 7
            // pixel high strip is left out because its middle row plus 40 would be row 43, beyond
            // the picture.
            EXPECT_TRUE(NearWhite(img.pixel(3, 3)));
            EXPECT_TRUE(NearWhite(img.pixel(img.width() / 2, img.height() / 2 + 40)));
        }
    }
}

TEST_F(SpoolPages, PagesAreNumberedWithoutGapsAndReported) {
    CNoteSpoolFileOp op(Pdf("three.pdf", {{}, {}, {}}), 7, 9);
    Calls calls;
    char folder[260];
    snprintf(folder, sizeof(folder), "%s", m_store.c_str());
    ASSERT_EQ(op.SplitSpoolFile(folder, sizeof(folder), nullptr, Record, &calls), 1);
    std::string pageFolder;
    EXPECT_EQ(PageNames(&pageFolder), (std::vector<std::string>{"0000.jpg", "0001.jpg", "0002.jpg"}));
    EXPECT_EQ(std::string(folder), pageFolder);
    // Each page is reported once and in order, with kind 6 and its index counted from 0.
    EXPECT_EQ(calls.seen, (std::vector<std::pair<int, int>>{{6, 0}, {6, 1}, {6, 2}}));
    EXPECT_EQ(op.GetPageCount(), 3);
}

TEST_F(SpoolPages, ClearingTheRunningFlagStopsBetweenPagesAndKeepsThem) {
    CNoteSpoolFileOp op(Pdf("four.pdf", {{}, {}, {}, {}}), 1, 1);
    std::atomic<int> running{1};
    Calls calls;
    calls.running = &running;
    // The call for index 1 clears the flag, so pages 0 and 1 are written and reported and page 2
    // is not begun. The split then returns 0, although the finished pages stay on disk.
    calls.stopAfter = 1;
    char folder[260];
    snprintf(folder, sizeof(folder), "%s", m_store.c_str());
    EXPECT_EQ(op.SplitSpoolFile(folder, sizeof(folder), &running, Record, &calls), 0);
    EXPECT_EQ(PageNames(), (std::vector<std::string>{"0000.jpg", "0001.jpg"}));
    EXPECT_EQ(calls.seen.size(), 2u);
    // Only a complete split replaces the path in the buffer; after a stop it still names the
    // store.
    EXPECT_EQ(std::string(folder), m_store);
}

TEST_F(SpoolPages, UnreadableFilesFailWithoutAPageFolder) {
    const std::string notPdf = m_dir + "/notes.pdf";
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before a split opens the file.
    std::ofstream(notPdf) << "these are not the pages you are looking for\n";
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"no page", Pdf("empty.pdf", {})},
        {"not a PDF", notPdf},
        {"missing", m_dir + "/gone.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CNoteSpoolFileOp op(c.path, 0, 0);
        char folder[260];
        snprintf(folder, sizeof(folder), "%s", m_store.c_str());
        Calls calls;
        EXPECT_EQ(op.SplitSpoolFile(folder, sizeof(folder), nullptr, Record, &calls), 0);
        EXPECT_EQ(op.GetPageCount(), 0);
        EXPECT_TRUE(calls.seen.empty());
        // The store may be absent or empty, but must not hold anything. exists() is asked first
        // because is_empty() throws on a missing path.
        EXPECT_FALSE(fs::exists(m_store) && !fs::is_empty(m_store));
    }
}

TEST_F(SpoolPages, APageThatCannotBeRenderedBecomesAWhitePage) {
    // The page tree names three pages, the last of which is not there: its
    // size is unknown, so it takes the size of the page before.
    CNoteSpoolFileOp op(Pdf("broken.pdf", {{595, 842}, {842, 595}, {842, 595, 0, true}}), 0, 0);
    char folder[260];
    snprintf(folder, sizeof(folder), "%s", m_store.c_str());
    ASSERT_EQ(op.SplitSpoolFile(folder, sizeof(folder), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(PageNames(), (std::vector<std::string>{"0000.jpg", "0001.jpg", "0002.jpg"}));
    EXPECT_EQ(op.GetPageCount(), 3);
    QImage blank(QString::fromStdString(folder + std::string("/0002.jpg")));
    ASSERT_FALSE(blank.isNull());
    // Landscape like the second page. The first page is portrait, 989 by 1400, so this tells the
    // page just before from the first one.
    EXPECT_EQ(blank.size(), QSize(1400, 989));
    // Samples every 37th pixel both ways, 38 columns by 27 rows, instead of reading all 1.4
    // million. ASSERT ends the test at the first bad one.
    for (int y = 0; y < blank.height(); y += 37)
        for (int x = 0; x < blank.width(); x += 37) ASSERT_TRUE(NearWhite(blank.pixel(x, y))) << x << "," << y;
}

TEST_F(SpoolPages, PageFoldersAreNamedByTimeWithLeadingZerosAndNeverShared) {
    using namespace std::chrono;
    // 5 March 2021 09:07:04.062 UTC, and two times that ran together without
    // leading zeros (1 Nov 2:.. and 11 Jan ...).
    const auto at = [](int y, int mo, int d, int h, int mi, int s, int ms) {
        // sys_days turns the calendar date into days since the epoch in UTC, so the time point
        // does not depend on the machine's time zone.
        const sys_days date = year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
        return system_clock::time_point(date) + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    };
    // The name is 17 digits: 2021 03 05 09 07 04 062, with three for the milliseconds.
    EXPECT_EQ(MakeNotePageFolder(m_store, at(2021, 3, 5, 9, 7, 4, 62)), "20210305090704062");
    // Without leading zeros this time and the next would both read 20211121111.
    EXPECT_EQ(MakeNotePageFolder(m_store, at(2021, 1, 12, 1, 1, 1, 1)), "20210112010101001");
    EXPECT_EQ(MakeNotePageFolder(m_store, at(2021, 11, 2, 1, 1, 1, 1)), "20211102010101001");
    // Two splits in one millisecond.
    const auto now = system_clock::now();
    // Both calls get the same time point, so the second finds the first name taken and has to
    // choose another. The function returns the bare name; the store's path is put in front below.
    const std::string a = MakeNotePageFolder(m_store, now), b = MakeNotePageFolder(m_store, now);
    EXPECT_FALSE(a.empty());
    EXPECT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_directory(m_store + "/" + a));
    EXPECT_TRUE(fs::is_directory(m_store + "/" + b));
}

TEST_F(SpoolPages, HeaderNameIsTheTitleElseTheFileName) {
    char name[64];
    CNoteSpoolFileOp titled(Pdf("12.pdf", {{}}, "Lesson plan"), 0, 0);
    ASSERT_EQ(titled.ReadSpoolHeader(name, sizeof(name)), 1);
    EXPECT_STREQ(name, "Lesson plan");
    // A size of 7 leaves room for six characters and the terminator, so the title is cut to
    // "Lesson" and the call still succeeds.
    ASSERT_EQ(titled.ReadSpoolHeader(name, 7), 1);
    EXPECT_STREQ(name, "Lesson");
    CNoteSpoolFileOp untitled(Pdf("13.pdf", {{}}), 0, 0);
    ASSERT_EQ(untitled.ReadSpoolHeader(name, sizeof(name)), 1);
    EXPECT_STREQ(name, "13.pdf");
    CNoteSpoolFileOp missing(m_dir + "/none.pdf", 0, 0);
    EXPECT_EQ(missing.ReadSpoolHeader(name, sizeof(name)), 0);
}
