// Floating pictures: fitted and placed inside the board, dropped from the
// file manager, moved, resized, closed, and released into the page.
#include <QCursor>
#include <QFile>
#include <QTest>

#include "KRTestLogCapture.h"
#include "NoteBoardItems.h"
#include "NoteIllustrationStatic.h"
#include "NoteStaticButton.h"
#include "TestRoomLesson.h"

// The wide picture is scaled by 900/2000 to 900 by 450, the tall one by 600/1500 to 200 by 600.
// One that fits keeps its size, and nothing gets smaller than 30 by 30. Placing then keeps a
// margin of 10: the edges 0 and 900 become 10 and 890, so the last column is 889.
TEST(NotePictureGeometry, FitAndPlacement) {
    const struct {
        QSize picture, board, fitted;
        QRect placed;
    } rows[] = {
        {{2000, 1000}, {900, 600}, {900, 450}, QRect(QPoint(10, 10), QPoint(889, 449))},
        {{10, 10}, {900, 600}, {30, 30}, QRect(QPoint(10, 10), QPoint(29, 29))},
        {{500, 1500},
         {900, 600},
         {200, 600},
         QRect(QPoint(10, 10), QPoint(199, 589))},  // tall: fits the height
        {{300, 200}, {900, 600}, {300, 200}, QRect(QPoint(10, 10), QPoint(299, 199))},
        {{0, 0}, {900, 600}, {30, 30}, QRect(QPoint(10, 10), QPoint(29, 29))},  // unreadable
    };
    for (const auto& r : rows) {
        const QSize fit = CNoteIllustrationStatic::FitToParent(r.picture.width(), r.picture.height(),
                                                               r.board.width(), r.board.height());
        EXPECT_EQ(fit, r.fitted) << r.picture.width();
        // The arguments are the four edges, not a position and a size, and right and bottom lie
        // one past the last pixel. The expected rectangles name their last pixels instead: bottom
        // 450 gives 449.
        EXPECT_EQ(CNoteIllustrationStatic::ClampedRect(0, 0, fit.width(), fit.height(), r.board.width(),
                                                       r.board.height()),
                  r.placed)
            << r.picture.width();
    }
    // Past the right and bottom edges.
    EXPECT_EQ(CNoteIllustrationStatic::ClampedRect(850, 550, 1000, 700, 900, 600),
              QRect(QPoint(850, 550), QPoint(889, 589)));
    // A left edge at 895 would leave no room before the limit of 890, so it is pulled back to 870.
    // A picture thus keeps at least 20 by 20 pixels inside the margin.
    EXPECT_EQ(CNoteIllustrationStatic::ClampedRect(895, 595, 1000, 700, 900, 600),
              QRect(QPoint(870, 570), QPoint(889, 589)));
}

TEST_F(NoteItemsTest, DroppedPicturesArriveAtTheDropPoint) {
    const std::string a = PictureFile("a.png", {200, 100}, Qt::red, "PNG");
    const std::string b = PictureFile("b.jpg", {120, 80}, Qt::blue, "JPEG");
    const std::string c = PictureFile("C.PNG", {60, 60}, Qt::green, "PNG");
    const std::string txt = dir + "/t.txt";
    // The temporary QFile creates an empty file and closes it at the end of the statement.
    QFile(QString::fromStdString(txt)).open(QIODevice::WriteOnly);
    const std::string cut = PictureFile("cut.jpg", {300, 300}, Qt::yellow, "JPEG");
    QFile f(QString::fromStdString(cut));
    // Only the first 200 bytes stay: the name still says JPEG, but the picture can no longer be
    // decoded.
    ASSERT_TRUE(f.resize(200));

    auto local = [](const std::string& p) { return QUrl::fromLocalFile(QString::fromStdString(p)); };
    // Five addresses give three pictures. The text file and the web address are passed over, while
    // the upper-case ending of C.PNG is accepted.
    Drop({local(a), local(txt), local(b), QUrl(QStringLiteral("http://127.0.0.1/x.png")), local(c)},
         {300, 200});
    ASSERT_EQ(board->GetIllustrations().size(), 3u);
    // Pictures dropped together all get the same position; they are not spread out.
    for (CNoteIllustrationStatic* p : board->GetIllustrations()) {
        EXPECT_EQ(p->pos(), QPoint(300, 200));
        EXPECT_FALSE(p->Picture().isNull());
    }
    // Placed 10 pixels inside before the drop moved it: its left and top
    // edges moved in.
    EXPECT_EQ(board->GetIllustrations()[0]->size(), QSize(190, 90));

    Drop({local(cut)}, {100, 100});
    // The damaged file still adds a visible picture, one whose image is null, so code going
    // through the list must expect null images.
    ASSERT_EQ(board->GetIllustrations().size(), 4u);
    EXPECT_TRUE(board->GetIllustrations()[3]->Picture().isNull());
    EXPECT_TRUE(board->GetIllustrations()[3]->isVisible());
}

TEST_F(NoteItemsTest, HandlesResizeAndTheBodyMovesInsideTheBoard) {
    QImage img(300, 200, QImage::Format_RGB32);
    img.fill(Qt::red);
    ASSERT_EQ(board->InsertIllustrationBitmap(&img), 0);
    CNoteIllustrationStatic* p = board->GetIllustrations()[0];
    // Set directly, so that the numbers below do not depend on where the insertion placed the
    // picture.
    p->setGeometry(100, 100, 300, 200);

    // The grip at x 298 is within the last two of 300 columns. Only the right edge follows, and
    // the width grows to 350.
    DragChild(p, {298, 100}, {50, 0});  // the right band
    EXPECT_EQ(p->geometry(), QRect(100, 100, 350, 200));
    // The left edge goes from 100 to 80 and the top from 100 to 70, while the opposite corner
    // stays at (449, 299).
    DragChild(p, {2, 2}, {-20, -30});  // the top-left corner
    EXPECT_EQ(p->geometry(), QRect(QPoint(80, 70), QPoint(449, 299)));
    // A drag inside moves the whole picture: each edge shifts by (30, 20) and the size stays 370
    // by 230.
    DragChild(p, {100, 100}, {30, 20});  // the body
    EXPECT_EQ(p->geometry(), QRect(QPoint(110, 90), QPoint(479, 319)));
    // The move stops at the margin of 10 instead of being refused.
    DragChild(p, {100, 100}, {-1000, -1000});
    EXPECT_EQ(p->pos(), QPoint(10, 10));
    DragChild(p, {p->width() - 2, 100}, {2000, 0});
    // Resizing obeys the same margin: on the 960 wide board the last column allowed is 949.
    EXPECT_EQ(p->geometry().right(), 960 - 10 - 1);

    // A drag that leaves the picture with the cursor well inside the board
    // centres the picture on it.
    p->setGeometry(100, 100, 201, 101);
    Mouse(p, QEvent::MouseButtonPress, {50, 50}, Qt::LeftButton, Qt::LeftButton);
    // A leave event carries no position, so the cursor has to be in place before it is sent. Half
    // of 201 by 101 is 100 and 50, which puts the corner at (500, 350) for a cursor at (600, 400).
    QCursor::setPos(board->mapToGlobal(QPoint(600, 400)));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(p, &leave);
    EXPECT_EQ(p->geometry(), QRect(500, 350, 200, 100));
}

TEST_F(NoteItemsTest, ReleaseQuestionBurnsOrKeepsThePictures) {
    QImage red(200, 100, QImage::Format_RGB32), blue(200, 100, QImage::Format_RGB32);
    red.fill(Qt::red);
    blue.fill(Qt::blue);
    board->InsertIllustrationBitmap(&red);
    board->InsertIllustrationBitmap(&blue);
    // Closing only hides a picture. It stays in the list, so this pointer is still good after the
    // click and the count below is still 2.
    CNoteIllustrationStatic* closed = board->GetIllustrations()[1];
    closed->move(400, 300);
    QTest::mouseClick(closed->CloseButton(), Qt::LeftButton, {}, QPoint(9, 9));
    EXPECT_TRUE(closed->isHidden());
    board->GetIllustrations()[0]->move(100, 100);

    // Clearing leaves them where they are.
    host->Send(WM_NOTE_SELECT_TOOL, CNoteStatic::kToolClear);
    ASSERT_EQ(board->GetIllustrations().size(), 2u);
    EXPECT_EQ(board->GetIllustrations()[0]->pos(), QPoint(100, 100));

    const size_t asked = TestBoxesShown().size();
    SetTestBoxAnswer(7);
    // The point lies outside both pictures, so the click reaches the board itself and raises the
    // question.
    Click({700, 500});
    ASSERT_EQ(TestBoxesShown().size(), asked + 1);
    EXPECT_NE(TestBoxesShown().back().find("释放插图"), std::string::npos);
    EXPECT_EQ(board->GetIllustrations().size(), 2u);
    // The point is under the red picture: after a No the page below has taken nothing over.
    EXPECT_TRUE(IsBoard(200, 150));

    SetTestBoxAnswer(6);
    Click({700, 500});
    EXPECT_TRUE(board->GetIllustrations().empty());
    // The area leaves out ten pixels along the picture's left and top edges.
    EXPECT_TRUE(krtest::AreaIs(board->GetPage(), QRect(110, 110, 180, 80), Qt::red, 12));
    EXPECT_TRUE(IsBoard(500, 350));  // the closed one never

    // Only closed pictures left: no question.
    board->InsertIllustrationBitmap(&blue);
    QTest::mouseClick(board->GetIllustrations()[0]->CloseButton(), Qt::LeftButton, {}, QPoint(9, 9));
    Click({700, 500});
    // Two questions in all since the count was taken, one answered No and one Yes. The last click
    // added none.
    EXPECT_EQ(TestBoxesShown().size(), asked + 2);
}

// No tool is chosen on this new board. The pictures still leave the list after a Yes, but the page
// where the red one lay stays plain.
TEST_F(NoteItemsTest, WithoutAToolReleasedPicturesAreDropped) {
    MakeBoard(QRect(0, 0, 960, 592));
    ASSERT_EQ(board->SetBackgroundImage(&background), 1);
    board->BindWritingPad();
    QImage red(200, 100, QImage::Format_RGB32);
    red.fill(Qt::red);
    board->InsertIllustrationBitmap(&red);
    SetTestBoxAnswer(6);
    Click({700, 500});
    EXPECT_TRUE(board->GetIllustrations().empty());
    EXPECT_TRUE(IsBoard(100, 60));
}

TEST_F(NoteItemsTest, FilePicturesNotifyTheirWindowAndTheActiveOneIsDrawnLast) {
    QImage blue(200, 100, QImage::Format_RGB32);
    blue.fill(Qt::blue);
    board->InsertIllustrationBitmap(&blue);
    const std::string path = PictureFile("r.png", {200, 100}, Qt::red, "PNG");
    // The message carries only the address of these bytes, so they need a named owner that lives
    // through the call.
    const QByteArray utf8 = QByteArray::fromStdString(path);
    ASSERT_EQ(host->Send(WM_NOTE_INSERT_FILE, reinterpret_cast<WPARAM>(utf8.constData())), 1);
    ASSERT_EQ(board->GetIllustrations().size(), 2u);
    CNoteIllustrationStatic* fromBitmap = board->GetIllustrations()[0];
    CNoteIllustrationStatic* fromFile = board->GetIllustrations()[1];
    EXPECT_FALSE(fromBitmap->IsActive());
    EXPECT_TRUE(fromFile->IsActive());
    // The two pictures must overlap at (200, 150), since the colour there tells which one was
    // drawn last.
    fromBitmap->move(100, 100);
    fromFile->move(150, 120);

    // The file picture is active: on top in the tape.
    EXPECT_TRUE(krtest::PixelIs(Tape(), 200, 150, Qt::red, 12));

    const auto notices = [&] {
        return host->Count(WM_NOTE_PICTURE_ACTIVATE) + host->Count(WM_NOTE_CHANGE_LAYOUT) +
               host->Count(WM_NOTE_SHOW_LISTS);
    };
    // The insertions may have sent messages of their own, which must not be counted for the
    // presses below.
    host->got.clear();
    // The event goes straight to the picture, whatever lies over it. One inserted from a bitmap
    // becomes active without telling the window.
    Mouse(fromBitmap, QEvent::MouseButtonPress, {60, 60}, Qt::LeftButton, Qt::LeftButton);
    Mouse(fromBitmap, QEvent::MouseButtonRelease, {60, 60}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(notices(), 0);
    EXPECT_TRUE(fromBitmap->IsActive());
    EXPECT_FALSE(fromFile->IsActive());
    EXPECT_TRUE(krtest::PixelIs(Tape(), 200, 150, Qt::blue, 12));
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(board), 200, 150, Qt::blue, 12));

    Mouse(fromFile, QEvent::MouseButtonPress, {100, 60}, Qt::LeftButton, Qt::LeftButton);
    Mouse(fromFile, QEvent::MouseButtonRelease, {100, 60}, Qt::LeftButton, Qt::NoButton);
    // The order counts too: a picture from a file sends these three one after another when
    // pressed.
    std::vector<NoteMsg> want = {
        {WM_NOTE_PICTURE_ACTIVATE, 0, 0}, {WM_NOTE_CHANGE_LAYOUT, 1, 0}, {WM_NOTE_SHOW_LISTS, 0, 0}};
    std::vector<NoteMsg> got;
    // Other messages may come in between. They are left out, and the order of the rest is kept.
    for (const NoteMsg& m : host->got)
        if (m.message == WM_NOTE_PICTURE_ACTIVATE || m.message == WM_NOTE_CHANGE_LAYOUT ||
            m.message == WM_NOTE_SHOW_LISTS)
            got.push_back(m);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message, want[i].message) << i;
        EXPECT_EQ(got[i].wParam, want[i].wParam) << i;
        EXPECT_EQ(got[i].lParam, want[i].lParam) << i;
    }
    EXPECT_TRUE(krtest::PixelIs(Tape(), 200, 150, Qt::red, 12));

    // A closed picture is in no tape.
    QTest::mouseClick(fromFile->CloseButton(), Qt::LeftButton, {}, QPoint(9, 9));
    // The closed picture was the active one, yet the blue one beneath now shows at the point where
    // both lay.
    EXPECT_TRUE(krtest::PixelIs(Tape(), 200, 150, Qt::blue, 12));
    EXPECT_EQ(CountNear(Tape(), QRect(150, 120, 200, 100), qRgb(255, 0, 0), 12), 0);
}

TEST_F(NoteItemsTest, WithoutTheSkinPicturesHaveNoHandlePictures) {
    KRStdoutLogCapture cap(0x7F);
    // The skin must be gone before the picture is inserted, and the capture must already be
    // running to catch the log line about it.
    FreeSkinBitmap();
    QImage red(200, 100, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_EQ(board->InsertIllustrationBitmap(&red), 0);
    CNoteIllustrationStatic* p = board->GetIllustrations()[0];
    EXPECT_EQ(p->CloseButton()->GetImage(0), nullptr);
    const QImage shown = krtest::Render(board);
    // The picture itself is still drawn without the skin; only the images on its handles are
    // absent.
    EXPECT_TRUE(krtest::PixelIs(shown, p->x() + 90, p->y() + 45, Qt::red, 12));
    EXPECT_GE(cap.Count("g_pBitmapWidget is NULL"), 1);
}
