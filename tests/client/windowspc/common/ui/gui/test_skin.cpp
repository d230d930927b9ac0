// The placeholder skin holds every table picture where the table puts it (the
// tests' flat copy by its colours, the finished one by where it paints), and
// pictures are cut from the skin bitmap as ARGB copies.
#include <QImage>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"

namespace {

struct TableRow {
    std::string file, name;
    QRect rect;
    QColor colour;
};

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

std::string SkinFile(const std::string& name, const std::string& root = krtest::SkinRoot()) {
    return root + "/skin/default/" + name;
}

// Cursor files are read by the cursor reader, which has tests of its own.
bool IsCursorFile(const std::string& file) {
    const std::string ext = file.size() > 4 ? file.substr(file.size() - 4) : std::string();
    return ext == ".ani" || ext == ".cur";
}

}  // namespace

using Skin = KRGuiTest;

TEST_F(Skin, EveryTablePictureHasItsColourInsideItsRectangle) {
    const std::vector<TableRow> rows = ReadTable();
    ASSERT_GE(rows.size(), 40u);
    std::map<std::string, QImage> files;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TableRow& r = rows[i];
        if (IsCursorFile(r.file)) continue;
        if (!files.count(r.file)) files[r.file] = QImage(QString::fromStdString(SkinFile(r.file)));
        const QImage& img = files[r.file];
        ASSERT_FALSE(img.isNull()) << r.file;
        const bool jpeg = r.file.size() > 4 && r.file.substr(r.file.size() - 4) == ".jpg";
        const int inset = jpeg ? 4 : 1, tol = jpeg ? 12 : 0;
        const QRect inner = r.rect.adjusted(inset, inset, -inset, -inset);
        const QPoint points[] = {inner.center(), inner.topLeft(), inner.topRight(), inner.bottomLeft(),
                                 inner.bottomRight()};
        // A part named inside this picture by a later row is painted over it.
        const auto underAPart = [&](const QPoint& p) {
            for (size_t j = i + 1; j < rows.size(); ++j)
                if (rows[j].file == r.file && rows[j].rect.adjusted(-inset, -inset, inset, inset).contains(p))
                    return true;
            return false;
        };
        for (const QPoint& p : points) {
            if (!underAPart(p)) {
                EXPECT_TRUE(krtest::PixelIs(img, p.x(), p.y(), r.colour, tol)) << r.file << " " << r.name;
            }
        }
        // The border is not the fill: a picture cut one pixel off shows it.
        if (!jpeg) {
            EXPECT_FALSE(krtest::PixelIs(img, r.rect.x(), r.rect.y(), r.colour)) << r.name;
        }
    }
}

TEST_F(Skin, TheFinishedSkinPaintsInsideTheTablesRectanglesOnly) {
    const std::vector<TableRow> rows = ReadTable();
    std::map<std::string, std::vector<QRect>> rects;
    for (const TableRow& r : rows)
        if (!IsCursorFile(r.file)) rects[r.file].push_back(r.rect);
    for (const auto& [file, list] : rects) {
        SCOPED_TRACE(file);
        const QImage img(QString::fromStdString(SkinFile(file, krtest::FinishedSkinRoot())));
        ASSERT_FALSE(img.isNull());
        QRect extent;
        for (const QRect& r : list) extent |= r;
        EXPECT_EQ(img.size(), QSize(extent.right() + 1, extent.bottom() + 1));
        if (!img.hasAlphaChannel()) continue;  // a JPEG is its one picture
        // Every painted pixel belongs to a picture ...
        int stray = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) != 0 &&
                    std::none_of(list.begin(), list.end(), [&](const QRect& r) { return r.contains(x, y); }))
                    ++stray;
        EXPECT_EQ(stray, 0);
        // ... and no picture is empty.
        for (const TableRow& r : rows) {
            if (r.file != file) continue;
            bool painted = false;
            for (int y = r.rect.top(); y <= r.rect.bottom() && !painted; ++y)
                for (int x = r.rect.left(); x <= r.rect.right() && !painted; ++x) painted = qAlpha(img.pixel(x, y)) != 0;
            EXPECT_TRUE(painted) << r.name;
        }
    }
    // The program's finished look, not the tests' flat one.
    EXPECT_NE(QImage(QString::fromStdString(SkinFile("login.png", krtest::FinishedSkinRoot()))),
              QImage(QString::fromStdString(SkinFile("login.png"))));
}

TEST_F(Skin, ACutIsAnArgbCopyOfThePicture) {
    ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
    ASSERT_NE(g_pBitmapWidget, nullptr);
    EXPECT_EQ(g_pBitmapWidget->format(), QImage::Format_ARGB32);
    QImage* cut = CutSkinPicture(g_pBitmapWidget, 340, 53, 32, 32);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->format(), QImage::Format_ARGB32);
    EXPECT_EQ(cut->size(), QSize(32, 32));
    EXPECT_TRUE(krtest::AreaIs(*cut, QRect(1, 1, 30, 30), QColor(0xc0, 0x30, 0x30), 0));
    // The copy is the caller's: changing it leaves the skin as it was.
    cut->fill(Qt::black);
    EXPECT_TRUE(krtest::PixelIs(*g_pBitmapWidget, 350, 60, QColor(0xc0, 0x30, 0x30), 0));
    delete cut;

    KRStdoutLogCapture log(0x7Fu);
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, g_pBitmapWidget->width() - 10, 0, 32, 32), nullptr);
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, 0, 0, 0, 5), nullptr);
    EXPECT_EQ(log.Count("cannot cut"), 2);
    FreeSkinBitmap();
    EXPECT_EQ(g_pBitmapWidget, nullptr);
}

TEST_F(Skin, AMissingSkinGivesNoCutAndALogLine) {
    KRStdoutLogCapture log(0x7Fu);
    EXPECT_FALSE(LoadSkinBitmap("/nonexistent/program"));
    EXPECT_EQ(g_pBitmapWidget, nullptr);
    EXPECT_TRUE(log.Has("Skin", "/nonexistent/program/skin/default/widget.png"));
    EXPECT_EQ(CutSkinPicture(g_pBitmapWidget, 340, 53, 32, 32), nullptr);
    EXPECT_TRUE(log.Has("Skin", "g_pBitmapWidget is NULL"));
}
