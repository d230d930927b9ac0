// The board's cursor files and drawing tools: the placeholder cursors and
// damaged files, chalk and eraser strokes in the page, and the window to
// page conversions.
#include <QFile>
#include <QWidget>
#include <cmath>
#include <memory>

#include "KRByteOrder.h"
#include "KREvent.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "NoteCursorFile.h"
#include "NoteDrawObject.h"

namespace {

// Joins the skin root and the default skin's folder as plain text; whether the file exists is left
// to the caller, which the missing-file check below relies on.
std::string SkinFile(const char* name) {
    return krtest::SkinRoot() + "/skin/default/" + name;
}

// A file that cannot be opened reads as an empty array, so callers check the size before they use
// offsets into the bytes.
QByteArray ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

NoteCursorFile DecodeBytes(const QByteArray& b) {
    NoteCursorFile c;
    // Passes a view of the bytes and drops the call's result. The tests judge a decode by Loaded()
    // and Cursor() on the returned object alone.
    DecodeCursorBytes({reinterpret_cast<const uint8_t*>(b.constData()), static_cast<size_t>(b.size())}, &c);
    return c;
}

// The arguments come as pressure, then pressed, while the initialiser takes pressed first. The
// defaults describe a pen that is down with the lightest contact, pressure 1.
TABLET_POINT Pt(int x, int y, int pressure = 1, int pressed = 1) {
    return TABLET_POINT{0, x, y, 0, pressed, pressure, 1};
}

}  // namespace

TEST(NoteCursorFile, PlaceholderCursorsGiveTheirColourAndHotSpot) {
    krtest::GuiApp();
    const struct {
        const char* file;
        QColor colour;
        QPoint hot;
    } rows[] = {
        {"chalk.ani", QColor(0xf0, 0xf0, 0xf0), {3, 28}},
        {"Eraser.ani", QColor(0xf0, 0x80, 0x20), {16, 16}},
        {"openhand.cur", QColor(0x20, 0xa0, 0xf0), {15, 15}},
        {"closedhand.cur", QColor(0x80, 0x20, 0xf0), {15, 16}},
    };
    for (const auto& r : rows) {
        const NoteCursorFile c = LoadCursorFile(SkinFile(r.file));
        ASSERT_TRUE(c.Loaded()) << r.file;
        EXPECT_EQ(c.picture.size(), QSize(32, 32)) << r.file;
        // (16, 16) is the middle of the 32 x 32 picture, and the tolerance of 0 asks for the exact
        // colour.
        EXPECT_TRUE(krtest::PixelIs(c.picture, 16, 16, r.colour, 0)) << r.file;
        EXPECT_EQ(c.hotSpot, r.hot) << r.file;
        EXPECT_EQ(c.Cursor().hotSpot(), r.hot) << r.file;
    }
}

TEST(NoteCursorFile, DamagedFilesGiveTheArrowAndOneLogLine) {
    krtest::GuiApp();
    const QByteArray good = ReadAll(SkinFile("chalk.ani"));
    // The offsets patched below reach 0x3F, so a shorter or unreadable file has to stop the test
    // here.
    ASSERT_GT(good.size(), 100);
    // The "LIST" chunk's length sits at 0x3C (after RIFF, ACON and anih).
    ASSERT_EQ(good.mid(0x38, 4), QByteArray("LIST"));
    // Byte arrays share their data until one is written to; the non-const data() detaches this
    // copy, so `good` stays intact for the later rows. With the whole file's size as its length, a
    // chunk whose data starts at 0x40 ends 64 bytes past the end.
    QByteArray pastEnd = good;
    krbo::PutLe32(reinterpret_cast<uint8_t*>(pastEnd.data()) + 0x3C, static_cast<uint32_t>(good.size()));
    QByteArray riffPastEnd = good;
    krbo::PutLe32(reinterpret_cast<uint8_t*>(riffPastEnd.data()) + 4, 0x7FFFFFF0u);
    QByteArray noHeader = good;
    // Four bytes replace four, so the chunks keep their places and lengths and only the name
    // differs.
    noHeader.replace(12, 4, "xxxx");  // the "anih" chunk renamed
    const struct {
        const char* what;
        QByteArray bytes;
    } rows[] = {
        {"cut in half", good.left(good.size() / 2)},
        {"cut inside the header", good.left(10)},
        {"a chunk past the file's end", pastEnd},
        {"a RIFF length past the file's end", riffPastEnd},
        {"no header chunk", noHeader},
        {"not a cursor", QByteArray("GIF89a not a cursor at all")},
    };
    for (const auto& r : rows) {
        const NoteCursorFile c = DecodeBytes(r.bytes);
        EXPECT_FALSE(c.Loaded()) << r.what;
        EXPECT_EQ(c.Cursor().shape(), Qt::ArrowCursor) << r.what;
    }
    // Capturing starts after the damaged rows, so the count covers only the load of the missing
    // file.
    KRStdoutLogCapture cap(0x7F);
    const NoteCursorFile missing = LoadCursorFile(SkinFile("no-such.ani"));
    EXPECT_FALSE(missing.Loaded());
    EXPECT_EQ(missing.Cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(cap.Count("cannot be read"), 1);
}

// Gives each test a transparent page and a window of the same size, so window and page coordinates
// agree until a test resizes the window. The tools are locals of the test bodies and are gone
// before TearDown frees the lock they were given. The pen colour is a global that SetToolColor
// writes, so it goes back to white on both sides of a test.
class NoteToolTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        m_page = QImage(960, 592, QImage::Format_ARGB32_Premultiplied);
        m_page.fill(Qt::transparent);
        m_wnd.resize(960, 592);
        g_CurrentPenColor = 0xFFFFFFFFu;
    }
    void TearDown() override {
        FreeCriticalSection(m_lock);
        g_CurrentPenColor = 0xFFFFFFFFu;
    }
    // A horizontal stroke at y from x0 to x1 through a middle point.
    void Stroke(CNoteDrawObject& tool, int y, int x0, int x1, int pressure = 1) {
        // Three contacts make two segments: 100 to 300 meets at 200, the x most checks sample. No
        // release is sent, so the last point stays set until PenUp or a released point.
        tool.DrawPoint(Pt(x0, y, pressure));
        tool.DrawPoint(Pt((x0 + x1) / 2, y, pressure));
        tool.DrawPoint(Pt(x1, y, pressure));
    }
    // Drawn and Clear leave a gap between them: a half-covered edge pixel, with alpha 128 say,
    // satisfies neither, so checks must sample well inside or well outside a line.
    bool Drawn(int x, int y) const { return m_page.pixelColor(x, y).alpha() > 200; }
    bool Clear(int x, int y) const { return m_page.pixelColor(x, y).alpha() == 0; }

    QImage m_page;
    QWidget m_wnd;
    KRCriticalSection* m_lock = NewCriticalSection();
};

TEST_F(NoteToolTest, ChalkWidthFollowsPressureOnlyWithTheFlag) {
    // The expected widths fit 3 + 12 * pressure / 2047: 1024 gives 9.003 and 2047 gives 15. With
    // the flag at 0 the width stays at the value for pressure 1, 3.006.
    EXPECT_NEAR(CNoteDrawObject::ChalkWidth(2047, 0), 3.006, 0.001);
    EXPECT_NEAR(CNoteDrawObject::ChalkWidth(1, 0), 3.006, 0.001);
    EXPECT_NEAR(CNoteDrawObject::ChalkWidth(2047, 1), 15.0, 0.001);
    EXPECT_NEAR(CNoteDrawObject::ChalkWidth(1024, 1), 9.0, 0.01);

    CNoteChalkObject chalk(&m_page, m_lock, &m_wnd, 1920, 1080);
    EXPECT_EQ(chalk.GetToolType(), CNoteDrawObject::kChalk);
    Stroke(chalk, 100, 100, 300, 2047);  // flag 0: 3 pixels whatever the pressure
    EXPECT_TRUE(krtest::PixelIs(m_page, 200, 100, Qt::white));
    EXPECT_TRUE(Clear(200, 104));
    EXPECT_TRUE(Clear(200, 96));
    EXPECT_TRUE(Clear(400, 100));  // nothing far from the line
    // Ends the first stroke at (300, 100); otherwise the next one would start with a segment from
    // there to (100, 300).
    EXPECT_EQ(chalk.PenUp(), -1);
    chalk.SetPressureFlag(1);
    Stroke(chalk, 300, 100, 300, 2047);  // 15 wide
    // A width of 15 reaches 7.5 to each side of y 300, so 6 away is covered and 10 away is not.
    EXPECT_TRUE(Drawn(200, 306));
    EXPECT_TRUE(Drawn(200, 294));
    EXPECT_TRUE(Clear(200, 310));
    EXPECT_TRUE(Clear(200, 290));
}

TEST_F(NoteToolTest, ChalkSegmentsEndOnPressureZeroAndTakeTheColourOfTheirEnd) {
    CNoteChalkObject chalk(&m_page, m_lock, &m_wnd, 1920, 1080);
    // Hovering (pressure 0) ends the segment like a release.
    chalk.DrawPoint(Pt(100, 100, 500));
    // The hovering point neither closes the segment from 100 nor opens the one to 300, so both
    // midpoints stay clear. The contact at 300 only sets a new last point.
    chalk.DrawPoint(Pt(200, 100, 0));
    chalk.DrawPoint(Pt(300, 100, 500));
    EXPECT_TRUE(Clear(150, 100));
    EXPECT_TRUE(Clear(250, 100));
    EXPECT_EQ(chalk.GetLastPoint(), QPoint(300, 100));
    chalk.DrawPoint(Pt(300, 100, 0, 0));  // released
    EXPECT_EQ(chalk.GetLastPoint(), QPoint(-1, -1));

    // A colour change between two points colours the next segment only.
    chalk.DrawPoint(Pt(100, 200));
    chalk.DrawPoint(Pt(200, 200));
    chalk.SetToolColor(0xFFFF0000u);
    EXPECT_EQ(g_CurrentPenColor, 0xFFFF0000u);
    chalk.DrawPoint(Pt(300, 200));
    EXPECT_TRUE(krtest::PixelIs(m_page, 150, 200, Qt::white));
    EXPECT_TRUE(krtest::PixelIs(m_page, 250, 200, Qt::red));
}

TEST_F(NoteToolTest, EraserPaintsTheBackgroundSampleTiledFifteenWide) {
    // A blue background whose 20 x 12 sample at (10, 10) is green.
    QImage bg(100, 60, QImage::Format_RGB32);
    bg.fill(Qt::blue);
    // Covers x 10 to 29 and y 10 to 21 exactly, so a sample cut from a wrong place or at a wrong
    // size would bring in blue.
    for (int y = 10; y < 22; ++y)
        for (int x = 10; x < 30; ++x) bg.setPixelColor(x, y, Qt::green);
    CNoteEraserObject eraser(&m_page, m_lock, &m_wnd, 1920, 1080);
    EXPECT_EQ(eraser.GetToolType(), CNoteDrawObject::kEraser);
    Stroke(eraser, 100, 100, 300);
    EXPECT_TRUE(Clear(200, 100));  // no background: nothing
    // Takes the whole background; the getter returns only the 20 x 12 piece cut from it.
    eraser.SetEraserTexture(&bg);
    ASSERT_NE(eraser.GetEraserTexture(), nullptr);
    EXPECT_EQ(eraser.GetEraserTexture()->size(), QSize(20, 12));
    Stroke(eraser, 100, 100, 300, 2047);
    EXPECT_TRUE(krtest::PixelIs(m_page, 200, 100, Qt::green));
    EXPECT_TRUE(krtest::PixelIs(m_page, 150, 105, Qt::green));  // whatever the pressure
    EXPECT_TRUE(Clear(200, 110));
}

TEST_F(NoteToolTest, WindowToPageScalesByTheClientArea) {
    // 960 / 1920 and 592 / 1184 are both one half. (101, 51) becomes (50.5, 25.5) and loses its
    // fractions, while the width of 15 keeps its own as 7.5. The constructor's 1920 x 1080 plays
    // no part in these results.
    m_wnd.resize(1920, 1184);  // twice the page each way
    CNoteChalkObject chalk(&m_page, m_lock, &m_wnd, 1920, 1080);
    QPoint p(101, 51);
    ASSERT_TRUE(chalk.WindowToPage(&p));
    EXPECT_EQ(p, QPoint(50, 25));
    EXPECT_DOUBLE_EQ(chalk.WidthToPage(15), 7.5);
    QRect r(100, 50, 200, 100);
    ASSERT_TRUE(chalk.WindowToPage(&r));
    EXPECT_EQ(r, QRect(50, 25, 100, 50));
    // An empty client area converts nothing.
    m_wnd.resize(0, 0);
    // A failed conversion has to leave the caller's point as it was, not zeroed or half converted.
    CNoteChalkObject none(&m_page, m_lock, &m_wnd, 1920, 1080);
    QPoint q(10, 10);
    EXPECT_FALSE(none.WindowToPage(&q));
    EXPECT_EQ(q, QPoint(10, 10));
}
