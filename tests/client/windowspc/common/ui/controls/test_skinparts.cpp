// The small controls: skin-part static and number badge, skin slider, tiled
// static, message log and sortable list.
#include <QApplication>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTest>
#include <QTextCursor>
#include <memory>

#include "KRTestGui.h"
#include "MessageLogRichEdit.h"
#include "SkinPartStatic.h"
#include "SkinSliderCtrl.h"
#include "SortListCtrl.h"
#include "TiledStatic.h"

namespace {

// A source picture of coloured columns: red [0,4), green [4,10), blue
// [10,13), yellow [13,20), all 8 high.
QImage Source() {
    // Each column range is one solid colour, so a pixel of a result tells which part it was cut
    // from. The end x is exclusive, and the tests below cut their rectangles along the same
    // borders.
    QImage img(20, 8, QImage::Format_ARGB32);
    const struct {
        int x0, x1;
        QColor c;
    } cols[] = {{0, 4, Qt::red}, {4, 10, Qt::green}, {10, 13, Qt::blue}, {13, 20, Qt::yellow}};
    for (const auto& col : cols)
        for (int x = col.x0; x < col.x1; ++x)
            for (int y = 0; y < 8; ++y) img.setPixelColor(x, y, col.c);
    return img;
}

}  // namespace

using SkinPartsTest = KRGuiTest;

TEST_F(SkinPartsTest, PartStaticDrawsLeftTiledMiddleAndRight) {
    const QImage src = Source();
    const QRect left(0, 0, 4, 8), middle(4, 0, 6, 8), right(10, 0, 3, 8);
    CSkinPartStatic s;
    s.resize(30, 20);
    s.SetParts(&src, &left, &middle, &right, true);
    // The width stays 30 and the height falls to the parts' 8. The middle has 30 - 4 - 3 = 23
    // pixels to fill: three green tiles of 6 and 5 pixels of a fourth.
    EXPECT_EQ(s.size(), QSize(30, 8));
    const QImage img = s.PaintImage();
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 0, 4, 8), Qt::red, 0));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(4, 0, 23, 8), Qt::green, 0));  // tiled and cut at 27
    EXPECT_TRUE(krtest::AreaIs(img, QRect(27, 0, 3, 8), Qt::blue, 0));
}

TEST_F(SkinPartsTest, BadgeRightAlignsTheNumberInRed) {
    const QImage src = Source();
    const QRect middle(4, 0, 6, 8);
    const QRect badge[2] = {QRect(13, 0, 7, 8), QRect(10, 0, 3, 8)};
    // The badge reads the number through a pointer, so it must outlive the control; declared
    // first, it is destroyed last.
    int number = 42;
    CNumberBadgeStatic b;
    b.resize(120, 8);
    b.SetParts(&src, nullptr, &middle, nullptr, false);
    b.SetBackColor(0x00102030);  // COLORREF: blue 0x10, green 0x20, red 0x30
    b.SetFont("Liberation Sans", 9, 0);
    b.SetBadge(2, badge, &number);
    b.SetMargin(-3);
    EXPECT_EQ(b.GetHeight(), 8);
    const QImage img = b.PaintImage();
    const QRect text = b.LastTextRect();
    // QRect::right() is the last pixel inside, hence the + 1. For a text 14 wide the box covers
    // 103 to 116, the right part 117 to 119, and the badge measures 7 + 14 + 3 = 24.
    EXPECT_EQ(text.right() + 1 + 3, 120);  // the number, then the right part at the end
    EXPECT_EQ(b.LastBadgeWidth(), 7 + text.width() + 3);
    EXPECT_TRUE(krtest::AreaIs(img, QRect(117, 0, 3, 8), Qt::blue, 0));
    // Red text pixels only inside the text box.
    int red = 0, strayRed = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (krtest::ColorNear(img.pixel(x, y), qRgb(250, 0, 0), 40)) (text.contains(x, y) ? red : strayRed)++;
    EXPECT_GT(red, 0);
    EXPECT_EQ(strayRed, 0);
    // Left of the badge: the middle part tiled over the background.
    EXPECT_TRUE(krtest::PixelIs(img, 1, 4, Qt::green, 0));
    // The control cannot notice a plain int changing, so Redraw has to follow; painting again then
    // lays out the narrower single digit.
    number = 7;
    b.Redraw();
    b.PaintImage();
    EXPECT_LT(b.LastBadgeWidth(), 7 + text.width() + 3);

    CNumberBadgeStatic empty;
    EXPECT_EQ(empty.GetHeight(), 0);
    empty.SetMargin(5);
    EXPECT_EQ(empty.GetHeight(), 5);
}

TEST(SkinSlider, ThumbCentreAndClickPosition) {
    struct Case {
        int pos, min, max, width, thumb, want;
    };
    // The centre travels width - thumb pixels and starts half a thumb in: 15 in 10..20 gives 5 *
    // (60 - 20) / 10 + 10 = 30. An empty range (7..7) or a reversed one (9..1) leaves the thumb at
    // the left end.
    const Case cases[] = {
        {0, 0, 100, 110, 10, 5},      {100, 0, 100, 110, 10, 105}, {50, 0, 100, 110, 10, 55},
        {15, 10, 20, 60, 20, 30},     {7, 7, 7, 60, 20, 10},       {3, 9, 1, 60, 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << " in " << c.min << ".." << c.max);
        EXPECT_EQ(SkinSliderThumbCentre(c.pos, c.min, c.max, c.width, c.thumb), c.want);
    }
    int pos = -1;
    // The arguments are x, the channel's left, its width, the range and the output. A channel of
    // no width answers false and leaves pos alone. Otherwise 54 is halfway along 4..104, which
    // gives 100 in 0..200 and 15 in 10..20, and x 500 is held at the maximum.
    EXPECT_FALSE(SkinSliderClickPos(10, 4, 0, 0, 100, &pos));
    EXPECT_EQ(pos, -1);
    ASSERT_TRUE(SkinSliderClickPos(54, 4, 100, 0, 200, &pos));
    EXPECT_EQ(pos, 100);
    ASSERT_TRUE(SkinSliderClickPos(54, 4, 100, 10, 20, &pos));
    EXPECT_EQ(pos, 15);
    ASSERT_TRUE(SkinSliderClickPos(500, 4, 100, 0, 200, &pos));
    EXPECT_EQ(pos, 200);
}

TEST_F(SkinPartsTest, SliderPaintsAndJumpsToTheClick) {
    const QImage src = Source();
    const SKINSLIDER skin{QRect(0, 0, 4, 8), QRect(4, 0, 6, 8), QRect(13, 0, 7, 8), QRect(10, 0, 3, 8),
                          QRect(0, 0, 4, 8), 8};
    CSkinSliderCtrl s;
    s.resize(104, 30);
    s.SetSkin(&src, &skin, nullptr);
    EXPECT_EQ(s.height(), 8);
    s.setRange(0, 100);
    s.setValue(50);
    const int centre = s.ThumbCentre();
    EXPECT_EQ(centre, 50 * (104 - 3) / 100 + 1);
    const QImage img = s.PaintImage();
    EXPECT_TRUE(krtest::PixelIs(img, 20, 4, Qt::green, 0));   // filled left of the thumb
    EXPECT_TRUE(krtest::PixelIs(img, 80, 4, Qt::yellow, 0));  // empty right of it
    EXPECT_TRUE(krtest::PixelIs(img, centre, 4, Qt::blue, 0));

    s.SetMarking(true);
    s.AddMark(50);
    // The 96 pixels are the width of 104 less the two end parts of 4; 25 * 100 / 96 gives 26.
    QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(29, 4));  // (29 - 4) / 96 of 100
    EXPECT_EQ(s.value(), 26);
    ASSERT_EQ(s.Marks().size(), 1u);
    EXPECT_EQ(s.Marks()[0], std::make_pair(26, 50));  // swapped to stay ordered
    s.SetPosMarked(70);
    EXPECT_EQ(s.Marks()[0].second, 70);

    // No channel: a click changes nothing.
    s.resize(8, 8);
    // The two end parts of 4 use up the whole width of 8, so the value stays at the 70 set above.
    QTest::mouseClick(&s, Qt::LeftButton, {}, QPoint(5, 4));
    EXPECT_EQ(s.value(), 70);
}

TEST_F(SkinPartsTest, TiledStaticDrawsHeadAndTilesFromResourceFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage head(6, 5, QImage::Format_RGB32), tile(4, 5, QImage::Format_RGB32);
    head.fill(Qt::red);
    tile.fill(Qt::green);
    ASSERT_TRUE(head.save(dir.filePath("201.png")));
    ASSERT_TRUE(tile.save(dir.filePath("202.bmp")));
    // The numbers given to SetBitmaps are file names in this folder, as .png or .bmp, so the
    // folder must be set first. It is shared by the class and therefore taken back at the end,
    // before the temporary directory goes.
    CTiledStatic::SetResourceFolder(dir.path().toStdString());
    CTiledStatic t;
    t.resize(17, 12);
    t.Attach();
    t.SetBitmaps(0x00FF0000, 201, 202);  // blue background
    t.SetOffset(3);
    t.SetOffset(-1);  // ignored
    // The offset of 3 rows and the picture's 5 make 8. Across, the head takes 6 of the 17 pixels
    // and the other 11 hold tiles of 4, 4 and 3; the rows above and below show the background.
    EXPECT_EQ(t.GetHeight(), 8);
    const QImage img = krtest::Render(&t);
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 0, 17, 3), Qt::blue, 0));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 3, 6, 5), Qt::red, 0));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(6, 3, 11, 5), Qt::green, 0));
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 8, 17, 4), Qt::blue, 0));
    CTiledStatic::SetResourceFolder(std::string());
}

TEST_F(SkinPartsTest, MessageLogFormatsByKindAndClearsAbove2000Lines) {
    CMessageLogRichEdit log;
    log.Init(0x00FFFFFF);
    EXPECT_TRUE(log.isReadOnly());
    struct Kind {
        int kind;
        QColor colour;
        bool bold;
    };
    const Kind kinds[] = {{0, QColor(94, 38, 18), true},   {1, QColor(107, 142, 35), true},
                          {3, QColor(107, 142, 35), true}, {2, QColor(0, 0, 203), true},
                          {6, QColor(30, 144, 235), true}, {7, QColor(112, 128, 105), true},
                          {9, QColor(0, 0, 0), false}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.kind);
        log.clear();
        log.AppendText("text", k.kind);
        // charFormat gives the format of the character before the cursor, so position 2 reads the
        // second letter.
        QTextCursor c(log.document());
        c.setPosition(2);
        const QTextCharFormat f = c.charFormat();
        EXPECT_EQ(f.foreground().color(), k.colour);
        EXPECT_EQ(f.fontWeight() == QFont::Bold, k.bold);
        EXPECT_EQ(f.fontPointSize(), 10);
    }
    log.clear();
    // Each newline starts a further block, so 2000 lines make 2001. The count is checked before
    // the text is added, which is why the log can pass the limit and is emptied only by the next
    // call.
    for (int i = 0; i < CMessageLogRichEdit::kMaxLines; ++i) log.AppendText("line\n", 5);
    EXPECT_EQ(log.LineCount(), 2001);
    log.AppendText("one more\n", 5);  // more than 2000: emptied first
    EXPECT_EQ(log.LineCount(), 2);
    EXPECT_EQ(log.document()->firstBlock().text(), "one more");
}

TEST_F(SkinPartsTest, SortListComparesAndGivesTooltips) {
    CSortListCtrl list;
    list.Attach();
    list.setColumnCount(3);
    list.resize(400, 300);
    const char* rows[][3] = {{"beta", "10", "x"}, {"Alpha", "9", "y"}, {"gamma", "100", "z"}};
    for (auto& r : rows) list.addTopLevelItem(new QTreeWidgetItem(QStringList{r[0], r[1], r[2]}));
    auto order = [&] {
        QStringList s;
        for (int i = 0; i < list.topLevelItemCount(); ++i) s << list.topLevelItem(i)->text(0);
        return s.join(",");
    };
    struct Case {
        CSortListCtrl::Compare compare;
        int column;
        bool ascending;
        const char* want;
    };
    // The cases share one list, each starting from the order the one before left. The last leaves
    // gamma, beta, Alpha still set to descending, and the check after the loop relies on it:
    // really comparing x, y, z would give gamma, Alpha, beta.
    const Case cases[] = {
        {&CSortListCtrl::CompareByKind, 1, true, "Alpha,beta,gamma"},   // 9 before 10 before 100
        {&CSortListCtrl::CompareByKind, 1, false, "gamma,beta,Alpha"},
        {&CSortListCtrl::CompareByKind, 0, true, "Alpha,beta,gamma"},   // case ignored
        {&CSortListCtrl::CompareByText, 1, true, "beta,gamma,Alpha"},   // "10" < "100" < "9"
        {&CSortListCtrl::CompareByText, 0, true, "Alpha,beta,gamma"},
        {&CSortListCtrl::CompareByText, 0, false, "gamma,beta,Alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        list.SetSortColumn(c.column);
        list.SetAscending(c.ascending);
        list.SortItems(c.compare);
        EXPECT_EQ(order().toStdString(), c.want);
    }
    // Other columns compare equal: a stable sort keeps the order.
    list.SetSortColumn(2);
    list.SortItems(&CSortListCtrl::CompareByKind);
    EXPECT_EQ(order().toStdString(), "gamma,beta,Alpha");

    list.show();
    // The first callback refuses column 2; the second supplies 100 letters, of which 80 are kept.
    // For row 1, column 1 the letter is 'a' + 2 = 'c' and the answer is row + column * 1000 =
    // 1001. A refused cell answers -1.
    list.SetTooltipCallbacks([](int, int sub) { return sub != 2; },
                             [](int item, int sub, QString* t) { *t = QString(100, QChar('a' + item + sub)); });
    const QRect cell = list.visualRect(list.model()->index(1, 1));
    QString text;
    EXPECT_EQ(list.ToolHitTest(cell.center(), &text), 1 + 1 * 1000);
    EXPECT_EQ(text, QString(80, QChar('c')));
    const QRect refused = list.visualRect(list.model()->index(1, 2));
    EXPECT_EQ(list.ToolHitTest(refused.center(), &text), -1);
}
