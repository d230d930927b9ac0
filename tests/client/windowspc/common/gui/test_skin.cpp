// The placeholder skin holds every table picture where the table puts it, and
// pictures are cut from the skin bitmap as ARGB copies.
#include <QImage>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"

namespace {

// rect is in pixels of the named file. The order of the rows counts: a later picture is drawn over
// an earlier one.
struct TableRow {
    std::string file, name;
    QRect rect;
    QColor colour;
};

// Blank lines, # lines and lines lacking one of the seven fields are passed over silently, and a
// table that cannot be opened gives an empty list. The caller therefore checks the number of rows.
std::vector<TableRow> ReadTable() {
    std::vector<TableRow> rows;
    std::ifstream in(krtest::SkinTable());
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        TableRow r;
        int x, y, w, h;
        std::string colour;
        if (!(f >> r.file >> r.name >> x >> y >> w >> h >> colour)) continue;
        r.rect = QRect(x, y, w, h);
        r.colour = QColor(QString::fromStdString(colour));
        rows.push_back(r);
    }
    return rows;
}

std::string SkinFile(const std::string& name) {
    return krtest::SkinRoot() + "/skin/default/" + name;
}

}  // namespace

using Skin = KRGuiTest;

TEST_F(Skin, EveryTablePictureHasItsColourInsideItsRectangle) {
    const std::vector<TableRow> rows = ReadTable();
    ASSERT_GE(rows.size(), 40u);
    std::map<std::string, QImage> files;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TableRow& r = rows[i];
        // Many rows share a file, so each picture file is decoded once and kept.
        if (!files.count(r.file)) files[r.file] = QImage(QString::fromStdString(SkinFile(r.file)));
        const QImage& img = files[r.file];
        ASSERT_FALSE(img.isNull()) << r.file;
        const bool jpeg = r.file.size() > 4 && r.file.substr(r.file.size() - 4) == ".jpg";
        // JPEG compression smears colours across edges, so its points lie 4 pixels inside and may
        // differ a little. Other files must match exactly, one pixel in: a picture at x 340, 32
        // wide, is tested from 341 to 370.
        const int inset = jpeg ? 4 : 1, tol = jpeg ? 12 : 0;
        const QRect inner = r.rect.adjusted(inset, inset, -inset, -inset);
        const QPoint points[] = {inner.center(), inner.topLeft(), inner.topRight(), inner.bottomLeft(),
                                 inner.bottomRight()};
        int checked = 0;
        for (const QPoint& p : points) {
            bool covered = false;  // a later row of the same file is drawn over it
            // The later rectangle is grown by the inset, so a point next to it, where a JPEG's
            // colours may mix, also counts as covered.
            for (size_t j = i + 1; j < rows.size() && !covered; ++j)
                covered =
                    rows[j].file == r.file && rows[j].rect.adjusted(-inset, -inset, inset, inset).contains(p);
            if (covered) continue;
            EXPECT_TRUE(krtest::PixelIs(img, p.x(), p.y(), r.colour, tol)) << r.file << " " << r.name;
            ++checked;
        }
        // Without this, a row whose five points are all covered would pass with nothing compared.
        EXPECT_GT(checked, 0) << r.name << " is hidden by later rows";
        // The border is not the fill: a picture cut one pixel off shows it.
        if (!jpeg) {
            EXPECT_FALSE(krtest::PixelIs(img, r.rect.x(), r.rect.y(), r.colour)) << r.name;
        }
    }
}

TEST_F(Skin, ACutIsAnArgbCopyOfThePicture) {
    ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
    ASSERT_NE(g_pBitmapWidget, nullptr);
    EXPECT_EQ(g_pBitmapWidget->format(), QImage::Format_ARGB32);
    QImage* cut = CutSkinPicture(g_pBitmapWidget, 340, 53, 32, 32);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->format(), QImage::Format_ARGB32);
    EXPECT_EQ(cut->size(), QSize(32, 32));
    // The outermost pixel on each side is the picture's border, so only the inner 30 x 30 has the
    // fill colour.
    EXPECT_TRUE(krtest::AreaIs(*cut, QRect(1, 1, 30, 30), QColor(0xc0, 0x30, 0x30), 0));
    // The copy is the caller's: changing it leaves the skin as it was.
    cut->fill(Qt::black);
    // This point is at (10, 7) within the cut, so a copy sharing its pixels with the skin would
    // now be black here.
    EXPECT_TRUE(krtest::PixelIs(*g_pBitmapWidget, 350, 60, QColor(0xc0, 0x30, 0x30), 0));
    delete cut;

    KRStdoutLogCapture log(0x7Fu);
    // Only 10 of the 32 columns would lie inside the bitmap: such a cut is refused, not shortened.
    // A width of 0 is refused as well, and each refusal logs one line.
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, g_pBitmapWidget->width() - 10, 0, 32, 32), nullptr);
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, 0, 0, 0, 5), nullptr);
    EXPECT_EQ(log.Count("cannot cut"), 2);
    FreeSkinBitmap();
    // Freeing also resets the global pointer, which is what later cuts test to see whether a skin
    // is loaded.
    EXPECT_EQ(g_pBitmapWidget, nullptr);
}

TEST_F(Skin, AMissingSkinGivesNoCutAndALogLine) {
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_FALSE(LoadSkinBitmap("/nonexistent/program"));
    EXPECT_EQ(g_pBitmapWidget, nullptr);
    EXPECT_TRUE(log.Has("Skin", "/nonexistent/program/skin/default/widget.png"));
    // A failed load leaves the pointer null, and cutting from null logs a line and returns null
    // instead of reading it.
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, 340, 53, 32, 32), nullptr);
    EXPECT_TRUE(log.Has("Skin", "g_pBitmapWidget is NULL"));
}
