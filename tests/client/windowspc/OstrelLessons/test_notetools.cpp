// The board toolbar and the tool strip on the offscreen platform (its screen
// 800 pixels wide): the messages each button sends to a recording notice
// window, the two layouts, the drop-down panels, leaving, the strip's
// collapse and expand, its background, grip and history panel.
#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KRFileDialog.h"
#include "KRSkin.h"
#include "KRTestGui.h"
#include "KRTestLogCapture.h"
#include "KRWndMessages.h"
#include "NoteBlackTools.h"
#include "NoteRect.h"
#include "NoteStaticButton.h"
#include "NoteTestWnd.h"
#include "NoteToolsContorl.h"
#include "TestRoomLesson.h"

// Both operators stand outside the unnamed namespace because the standard vector comparison and
// the test library look them up through the namespace of NoteMsg. Inside the unnamed one they
// would not be found.
static bool operator==(const NoteMsg& a, const NoteMsg& b) {
    return a.message == b.message && a.wParam == b.wParam && a.lParam == b.lParam;
}
// Lets a failed comparison print the messages in readable form, with the message number in
// hexadecimal.
static std::ostream& operator<<(std::ostream& os, const NoteMsg& m) {
    return os << "{0x" << std::hex << m.message << std::dec << ", " << m.wParam << ", " << m.lParam << "}";
}

namespace {

// Short names that keep the tables readable. In these tests CL carries 1 when the strip should
// collapse, 2 when it should expand or a tool is used, and 3 when a drop-down panel opens. ST
// carries the tool in wParam and, for chalk and pressure, the pressure state in lParam.
constexpr UINT CL = WM_NOTE_CHANGE_LAYOUT, ST = WM_NOTE_SELECT_TOOL;

// The assertion returns from this helper alone; a caller goes on after a null widget, with the
// failure recorded.
void Click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The skin pixel at the centre of a cut.
QColor SkinAt(int x, int y, int w, int h) { return g_pBitmapWidget->pixelColor(x + w / 2, y + h / 2); }

// Fixture with a toolbar inside a recording parent, the strip, and a separate recording window for
// the notices. Whether a leave counts is decided from the cursor member, not from the real mouse,
// so a test can place the cursor anywhere.
class NoteToolsTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        ASSERT_TRUE(LoadSkinBitmap(krtest::SkinRoot()));
        // Installed before any control is created. The second argument is the user type, which the
        // strip tests vary.
        InstallTestLesson(61, 1, 33);
        strip = std::make_unique<NoteRecordWnd>();
        strip->setGeometry(0, 0, 700, 130);
        strip->show();
        tools = new CNoteToolsContorl;
        // The same rectangle serves as hidden and shown place, so the toolbar has its full size at
        // once and does not slide in most tests.
        const RECT r{2, 73, 549, 120};
        tools->Create("工具选择", 0x5400010F, r, r, RECT{0, 0, 0, 0}, strip.get(), 0);
        // The lambda reads the member at each call, so changing cursor later takes effect without
        // setting the source again.
        tools->SetCursorSource([this] { return cursor; });
        tools->SetNoticeWndHandle(notice.GetSafeHwnd());
    }
    // The strip goes first and takes the toolbar with it, while the lesson and the skin it was
    // created with still exist.
    void TearDown() override {
        strip.reset();
        RemoveTestLesson();
        FreeSkinBitmap();
    }
    CNoteStaticButton* B(int id) { return tools->Button(id); }
    // Hands over the messages received since the last call and leaves the list empty, so each
    // expectation covers just the clicks before it.
    std::vector<NoteMsg> Take() {
        std::vector<NoteMsg> got;
        got.swap(notice.got);
        return got;
    }

    NoteRecordWnd notice;
    std::unique_ptr<NoteRecordWnd> strip;
    CNoteToolsContorl* tools = nullptr;  // a child of the strip
    // Starts off every window of the test.
    QPoint cursor{-100, -100};
};

}  // namespace

// The rows are one session on one toolbar, not separate cases, so their order matters. Pressure
// switched on in the second row turns the later chalk messages from {1, 0} into {1, 1}. Text
// disables the pressure button, so its next click sends nothing, but the state survives: chalk
// enables the button again and still carries 1, and the last click switches it off.
TEST_F(NoteToolsTest, EachClickSendsItsMessagesInOrder) {
    using T = CNoteToolsContorl;
    enum Panel { kNone, kColour, kShape, kPicture };
    const struct {
        const char* what;
        int id;  // a toolbar button, or a panel's (8224 and up)
        std::vector<NoteMsg> want;
        // The panel left open after the click. Choosing a colour or shape keeps its panel open,
        // the menu button leaves the picture panel as it is, and choosing a tool closes whatever
        // is open.
        Panel shown;
    } rows[] = {
        {"chalk", T::kChalk, {{CL, 2, 0}, {ST, 1, 0}}, kNone},
        {"pressure on", T::kPressure, {{CL, 2, 0}, {ST, 5, 1}}, kNone},
        {"chalk with pressure", T::kChalk, {{CL, 2, 0}, {ST, 1, 1}}, kNone},
        {"eraser", T::kEraser, {{CL, 2, 0}, {ST, 2, 0}}, kNone},
        {"keyboard text", T::kText, {{CL, 2, 0}, {ST, 4, 0}}, kNone},
        {"pressure is disabled", T::kPressure, {}, kNone},
        {"clear", T::kClear, {{CL, 2, 0}, {ST, 3, 0}}, kNone},
        {"shape", T::kShape, {{CL, 2, 0}, {CL, 3, 0}, {ST, 6, 0}}, kShape},
        {"ellipse", 8275, {{WM_NOTE_GRAPH_TYPE, 4, 0}}, kShape},
        {"callout", 8277, {{WM_NOTE_GRAPH_TYPE, 6, 0}}, kShape},
        {"colour", T::kColor, {{CL, 3, 0}}, kColour},
        {"orange", 8225, {{WM_NOTE_PEN_COLOR, 0xFF6600, 0}}, kColour},
        {"picture", T::kPicture, {{CL, 2, 0}, {CL, 3, 0}}, kPicture},
        {"menu", T::kMenu, {}, kPicture},
        {"chalk again", T::kChalk, {{CL, 2, 0}, {ST, 1, 1}}, kNone},
        {"pressure off", T::kPressure, {{CL, 2, 0}, {ST, 5, 0}}, kNone},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The id alone tells the owner: below 8224 is the toolbar, 8224 to 8271 the colour panel,
        // 8272 and up the shape panel. So 8225 is looked up among the colours and 8275 among the
        // shapes.
        CNoteStaticButton* b = r.id >= 8224 ? (r.id < 8272 ? tools->ColorPanel()->Button(r.id)
                                                           : tools->ShapePanel()->Button(r.id))
                                            : B(r.id);
        Click(b);
        EXPECT_EQ(Take(), r.want);
        // Checking all three after each click also proves that opening one panel closes the one
        // before it.
        EXPECT_EQ(tools->ColorPanel()->isVisible(), r.shown == kColour);
        EXPECT_EQ(tools->ShapePanel()->isVisible(), r.shown == kShape);
        EXPECT_EQ(tools->PicturePanel()->isVisible(), r.shown == kPicture);
        if (r.id == T::kText) {
            EXPECT_FALSE(B(T::kPressure)->isEnabled());
        }
        if (r.id == T::kChalk) {
            EXPECT_TRUE(B(T::kPressure)->isEnabled());
            EXPECT_EQ(B(T::kChalk)->GetCheck(), 1);
            EXPECT_EQ(B(T::kEraser)->GetCheck(), 0);
        }
        // An empty list is the row where the button is disabled and its check must not be read
        // from a message. In the others, the second message carries the new state in lParam.
        if (r.id == T::kPressure && !r.want.empty()) {
            EXPECT_EQ(B(T::kPressure)->GetCheck(), static_cast<int>(r.want[1].lParam));
        }
    }
    // The pressure button's look follows its state.
    const QColor off = SkinAt(465, 127, 94, 22), on = SkinAt(465, 105, 94, 22);
    // The table ended with pressure off and chalk selected, so the button is enabled and a single
    // click must change its picture.
    CNoteStaticButton* pressure = B(T::kPressure);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(pressure), 50, 12, off));
    Click(pressure);
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(pressure), 50, 12, on));
}

// Each colour is checked three ways against the same table: the tooltip, the swatch as painted and
// the value sent. A mixed-up entry in any of them would show.
TEST_F(NoteToolsTest, PanelButtonsSendTheirValuesUnderTitlesThatNameThem) {
    const char* const titles[10] = {"白", "橙", "紫", "红", "黄", "浅绿", "绿", "浅蓝", "蓝", "灰"};
    // Red is in the high byte, as QColor::fromRgb reads it: 0xFF6600 is full red, 0x66 green and
    // no blue.
    const uint32_t values[10] = {0xFFFFFF, 0xFF6600, 0xFF00FF, 0xFF0000, 0xFFFF00,
                                 0x99FF00, 0x00FF00, 0x00FFFF, 0x0000FF, 0x999999};
    Click(B(CNoteToolsContorl::kColor));
    // Drops the message from opening the panel, so the loop sees nothing but colours.
    Take();
    CNoteColorPanel* colours = tools->ColorPanel();
    for (int i = 0; i < 10; ++i) {
        CNoteStaticButton* b = colours->Button(8224 + i);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->toolTip(), QString::fromUtf8(titles[i]));
        // Swatches are 36 wide at a pitch of 40, from 20 for the first to 380 for the tenth.
        EXPECT_EQ(b->geometry(), QRect(20 + 40 * i, 5, 36, 36));
        // The unchecked swatch shows the colour the button sends.
        EXPECT_TRUE(krtest::PixelIs(krtest::Render(b), 18, 18, QColor::fromRgb(values[i])));
        Click(b);
        EXPECT_EQ(Take(), (std::vector<NoteMsg>{{WM_NOTE_PEN_COLOR, values[i], 0}})) << titles[i];
        // The swatches exclude each other: a click checks its own and clears the one chosen
        // before.
        for (int j = 0; j < 10; ++j) EXPECT_EQ(colours->Button(8224 + j)->GetCheck(), j == i ? 1 : 0);
    }
    Click(B(CNoteToolsContorl::kShape));
    Take();
    for (int i = 0; i < 6; ++i) {
        // Ids count from 8272 and types from 1, so 8275 sends 4.
        Click(tools->ShapePanel()->Button(8272 + i));
        EXPECT_EQ(Take(), (std::vector<NoteMsg>{{WM_NOTE_GRAPH_TYPE, WPARAM(i + 1), 0}}));
    }
}

// Runs the real file dialog twice, once accepted and once cancelled. It checks which files are
// offered, that the chosen ones are inserted in the order of choosing and not of their names, and
// that the current folder is the same afterwards.
TEST_F(NoteToolsTest, PicturesFromFilesInTheOrderChosen) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage pic(8, 8, QImage::Format_ARGB32);
    pic.fill(Qt::red);
    ASSERT_TRUE(pic.save(dir.filePath("A.PNG"), "PNG"));
    ASSERT_TRUE(pic.save(dir.filePath("b.gif"), "PNG"));  // the filter goes by name
    ASSERT_TRUE(pic.save(dir.filePath("c.bmp"), "BMP"));
    ASSERT_TRUE(pic.save(dir.filePath("d.png"), "PNG"));
    // Has to be missing from the offered files.
    std::ofstream(dir.filePath("e.txt").toStdString()) << "no picture";
    const std::string cwd = QDir::currentPath().toStdString();

    std::vector<std::string> inserted;
    // wParam points at the path text. It is copied into a string while the message is being
    // handled, so the test does not depend on how long the sender keeps the text.
    notice.onMessage = [&](UINT m, WPARAM w, LPARAM) {
        if (m == WM_NOTE_INSERT_FILE) inserted.push_back(reinterpret_cast<const char*>(w));
    };
    std::vector<std::string> offered;
    QString title;
    // Chooses c.bmp, then A.PNG (or cancels) in the running dialog.
    auto answer = [&](bool accept) {
        // The click that opens the dialog does not return until the dialog is closed, so the
        // answer is queued beforehand and runs inside the dialog's own event loop. The flag is
        // captured by value because the parameter is gone by then.
        QTimer::singleShot(0, [&, accept] {
            auto* dlg = qobject_cast<CKRFileDialog*>(QApplication::activeModalWidget());
            // The timer may fire before the dialog is the active modal window, in which case the
            // code waits for it and asks again.
            if (!dlg) {
                krtest::WaitFor([&] { return qobject_cast<CKRFileDialog*>(QApplication::activeModalWidget()); });
                dlg = qobject_cast<CKRFileDialog*>(QApplication::activeModalWidget());
            }
            ASSERT_TRUE(dlg);
            title = dlg->windowTitle();
            dlg->setDirectory(dir.path());
            QAbstractItemView* view = dlg->FileListView();
            // Persistent indexes, because the model may still insert or sort rows while the folder
            // loads, which would make plain ones stale.
            std::map<std::string, QPersistentModelIndex> index;
            // The file list fills in the background, so the map is rebuilt at each check until all
            // four pictures are there.
            krtest::WaitFor([&] {
                index.clear();
                const QModelIndex root = view->rootIndex();
                for (int r = 0; r < view->model()->rowCount(root); ++r) {
                    const QModelIndex i = view->model()->index(r, 0, root);
                    index[i.data().toString().toStdString()] = i;
                }
                return index.size() >= 4;
            });
            offered.clear();
            for (const auto& [name, i] : index) offered.push_back(name);
            // A missing file also ends in a cancel. Without it the dialog would stay open and the
            // waiting click would not return.
            if (!accept || !index.count("c.bmp") || !index.count("A.PNG")) {
                dlg->reject();
                return;
            }
            QItemSelectionModel* sel = view->selectionModel();
            // The first selection clears whatever the dialog had chosen and the second adds to it.
            // Taking c.bmp before A.PNG makes the order differ from the sorted one.
            sel->select(index.at("c.bmp"), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            sel->select(index.at("A.PNG"), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // Called by name as a slot, because accept is not public in Qt's file dialog. If the
            // dialog refuses and stays open, the next line closes it so that the test can go on.
            QMetaObject::invokeMethod(dlg, "accept");
            if (dlg->isVisible()) dlg->reject();
        });
    };
    Click(B(CNoteToolsContorl::kPicture));
    Take();
    answer(true);
    // Returns once the queued answer has closed the dialog, so everything below sees the finished
    // result.
    Click(tools->PicturePanel()->Button(CNotePicturePanel::kFileButton));
    EXPECT_EQ(title, QString::fromUtf8("图片文件可以直接拖放到黑板区域！"));
    // The map sorts by character code, which puts the capital A first.
    EXPECT_EQ(offered, (std::vector<std::string>{"A.PNG", "b.gif", "c.bmp", "d.png"}));
    const std::string d = dir.path().toStdString();
    EXPECT_EQ(inserted, (std::vector<std::string>{d + "/c.bmp", d + "/A.PNG"}));
    std::vector<NoteMsg> got = Take();
    // Two inserted files and then the request to collapse. The first two carry pointers in wParam,
    // so their text is compared through inserted and not here.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], (NoteMsg{CL, 1, 0}));

    inserted.clear();
    answer(false);
    Click(tools->PicturePanel()->Button(CNotePicturePanel::kFileButton));
    EXPECT_TRUE(inserted.empty());
    // Cancelling inserts nothing but still asks the strip to collapse.
    EXPECT_EQ(Take(), (std::vector<NoteMsg>{{CL, 1, 0}}));
    EXPECT_EQ(QDir::currentPath().toStdString(), cwd);
}

// SelectTool takes its own numbers, which differ from those it sends: 8 becomes 6 and 16 becomes
// 8, while 4 and 0 send nothing. Unlike a click on the button, it sends no layout change first.
TEST_F(NoteToolsTest, SelectToolFromOutside) {
    const struct {
        int tool;
        std::vector<NoteMsg> want;
    } rows[] = {
        {1, {{ST, 1, 0}}}, {2, {{ST, 2, 0}}}, {8, {{ST, 6, 0}}}, {16, {{ST, 8, 0}}}, {4, {}}, {0, {}},
    };
    for (const auto& r : rows) {
        tools->SelectTool(r.tool);
        EXPECT_EQ(Take(), r.want) << r.tool;
    }
    // Chalk carries the pressure state and enables its button again.
    Click(B(CNoteToolsContorl::kPressure));
    // Text disables the pressure button that was just switched on, which sets up both checks
    // below: the state is kept and the button comes back.
    Click(B(CNoteToolsContorl::kText));
    Take();
    tools->SelectTool(1);
    EXPECT_EQ(Take(), (std::vector<NoteMsg>{{ST, 1, 1}}));
    EXPECT_TRUE(B(CNoteToolsContorl::kPressure)->isEnabled());

    KRStdoutLogCapture log(0x7F);
    // With no notice window, tools and colours can still be chosen. The message is dropped and a
    // log line takes its place.
    tools->SetNoticeWndHandle(0);
    tools->SelectTool(1);
    Click(B(CNoteToolsContorl::kChalk));
    Click(tools->ColorPanel()->Button(8227));
    EXPECT_TRUE(notice.got.empty());
    EXPECT_TRUE(log.Has("CNoteToolsContorl", "SelectTool 1"));
    EXPECT_TRUE(log.Has("CNoteToolsContorl", "no notice window"));
}

// The toolbar has two arrangements of the same buttons. Each table lists every button, so one left
// over from the other layout is caught as well.
TEST_F(NoteToolsTest, BoardAndDocumentLayouts) {
    using T = CNoteToolsContorl;
    struct Place {
        int id;
        QRect at;  // empty: hidden and disabled
    };
    // The tools stand 52 apart, from 76 to 388; pressure and menu have sizes and places of their
    // own.
    const std::vector<Place> board = {
        {T::kColor, {76, 3, 44, 44}},    {T::kPicture, {128, 3, 44, 44}}, {T::kShape, {180, 3, 44, 44}},
        {T::kChalk, {232, 3, 44, 44}},   {T::kEraser, {284, 3, 44, 44}},  {T::kText, {336, 3, 44, 44}},
        {T::kClear, {388, 3, 44, 44}},   {T::kPressure, {442, 10, 100, 25}}, {T::kMenu, {6, 4, 47, 36}},
        {T::kMove, {}},
    };
    // Move takes the first place and the four tools that remain close up behind it, so chalk goes
    // from 232 to 128.
    const std::vector<Place> document = {
        {T::kMove, {76, 3, 44, 44}},   {T::kChalk, {128, 3, 44, 44}}, {T::kEraser, {180, 3, 44, 44}},
        {T::kClear, {232, 3, 44, 44}}, {T::kColor, {284, 3, 44, 44}}, {T::kPicture, {}},
        {T::kShape, {}},               {T::kText, {}},                {T::kPressure, {}},
        {T::kMenu, {}},
    };
    auto check = [&](const std::vector<Place>& places, const char* what) {
        for (const Place& p : places) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(p.id));
            CNoteStaticButton* b = B(p.id);
            ASSERT_TRUE(b);
            // isVisible also depends on the parents, which is why the strip is shown in SetUp. For
            // a hidden button the old geometry doesn't matter and is not compared.
            EXPECT_EQ(b->isVisible(), !p.at.isEmpty());
            if (p.at.isEmpty()) continue;
            EXPECT_EQ(b->geometry(), p.at);
            EXPECT_TRUE(b->isEnabled());
        }
    };
    check(board, "board");
    Click(B(T::kChalk));
    // Either argument being other than 0 selects the document layout, so (0, 7) and (3, 0) give
    // the same result and (0, 0) returns to the board.
    tools->SetToolsMode(0, 7);
    check(document, "document");
    // Entering the document layout selects the move tool in place of the chalk clicked just
    // before.
    EXPECT_EQ(B(T::kMove)->GetCheck(), 1);
    EXPECT_EQ(B(T::kChalk)->GetCheck(), 0);
    // Hidden tools are disabled too, so they can't act while out of sight.
    for (int id : {T::kText, T::kPressure, T::kShape, T::kPicture, T::kMenu}) EXPECT_FALSE(B(id)->isEnabled()) << id;
    Take();
    Click(B(T::kMove));
    EXPECT_EQ(Take(), (std::vector<NoteMsg>{{CL, 2, 0}, {ST, 8, 0}}));
    tools->SetToolsMode(3, 0);
    check(document, "document by the high half");
    tools->SetToolsMode(0, 0);
    check(board, "board again");

    // A missing tool: logged, and no layout changes.
    KRStdoutLogCapture log(0x7F);
    tools->ForgetButton(T::kShape);
    // The buttons are checked before any of them is touched. One that is missing stops the whole
    // change, so colour keeps its board place and move stays hidden instead of the toolbar ending
    // up half switched.
    tools->SetToolsMode(0, 7);
    EXPECT_TRUE(log.Has("CNoteToolsContorl", "m_pGraphButton"));
    EXPECT_EQ(B(T::kColor)->geometry(), QRect(76, 3, 44, 44));
    EXPECT_FALSE(B(T::kMove)->isVisible());
}

TEST_F(NoteToolsTest, ButtonsAndPanelsShowTheirPictures) {
    using T = CNoteToolsContorl;
    // The row is the top of the button's pictures in the skin. The normal one is cut at x = 0 and
    // the pressed one at x = 89, both 44 x 44.
    const struct {
        int id, row;
    } rows[] = {{T::kColor, 83}, {T::kShape, 128}, {T::kChalk, 172}, {T::kEraser, 216},
                {T::kText, 260}, {T::kClear, 304}, {T::kPicture, 347}};
    for (const auto& r : rows)
        EXPECT_TRUE(krtest::PixelIs(krtest::Render(B(r.id)), 22, 22, SkinAt(0, r.row, 44, 44))) << r.id;
    // A selected tool looks pressed.
    Click(B(T::kEraser));
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(B(T::kEraser)), 22, 22, SkinAt(89, 216, 44, 44)));

    Click(B(T::kShape));
    QWidget* panel = tools->ShapePanel();
    EXPECT_EQ(panel->parentWidget(), strip.get());
    // The drop-down is a child of the strip, not of the toolbar, so it can stand above it: 47
    // pixels higher, at y = 26.
    EXPECT_EQ(panel->geometry(), QRect(2, 73 - 47, 435, 43));
    const QImage shown = krtest::Render(panel);
    // The samples sit on both sides of the frame's edge: column 3 is still frame and column 4
    // already fill, and 431 is the first column of the right frame, 435 - 4.
    EXPECT_TRUE(krtest::PixelIs(shown, 1, 1, QColor::fromRgba(0xFF5492C7)));
    EXPECT_TRUE(krtest::PixelIs(shown, 3, 20, QColor::fromRgba(0xFF5492C7)));
    EXPECT_TRUE(krtest::PixelIs(shown, 4, 20, QColor::fromRgba(0xFF569AEE)));
    EXPECT_TRUE(krtest::PixelIs(shown, 431, 20, QColor::fromRgba(0xFF5492C7)));
    // The shape pictures: normal, and the checked one once chosen.
    CNoteStaticButton* line = tools->ShapePanel()->Button(8272);
    // The checked picture lies directly below the normal one in the skin, 306 + 43 = 349.
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(line), 21, 21, SkinAt(213, 306, 43, 43)));
    Click(line);
    // The click leaves the cursor over the button. It has to leave first, or the hover picture
    // would be drawn instead of the checked one.
    QTest::mouseMove(strip.get(), QPoint(690, 5));
    line->OnMouseLeave();
    EXPECT_TRUE(krtest::PixelIs(krtest::Render(line), 21, 21, SkinAt(213, 349, 43, 43)));
}

TEST_F(NoteToolsTest, LeavingSlidesBackOnlyWhenTheCursorIsOutside) {
    // Narrow: the toolbar slides between its tab and its full rectangle.
    const RECT tab{2, 73, 62, 120}, full{2, 73, 549, 120};
    // Replaces the equal rectangles from SetUp, with which there would be no way to slide.
    krgui::SendMessage(tools->GetSafeHwnd(), WM_NOTE_SLIDE_RECTS, reinterpret_cast<WPARAM>(&tab),
                       reinterpret_cast<LPARAM>(&full));
    // Nothing has slid yet; the state alone is enough to tell whether a leave below has any
    // effect.
    tools->OnMouseMove();
    ASSERT_EQ(tools->GetSlideState(), CNoteSlideMachine::kShowing);
    Click(B(CNoteToolsContorl::kColor));
    ASSERT_TRUE(tools->ColorPanel()->isVisible());
    const QPoint overPanel = tools->ColorPanel()->mapToGlobal(QPoint(10, 10));
    // This point is on the strip but right of the toolbar, which ends at 549. Both it and the open
    // panel count as inside.
    const QPoint overStrip = strip->mapToGlobal(QPoint(690, 5));
    for (QPoint at : {overPanel, overStrip}) {
        cursor = at;
        // Sent as the real message, so the toolbar has to ask the cursor source where the cursor
        // went.
        krgui::SendMessage(tools->GetSafeHwnd(), WM_MOUSELEAVE, 0, 0);
        EXPECT_EQ(tools->GetSlideState(), CNoteSlideMachine::kShowing);
    }
    // Off the strip, over no panel: it slides back.
    cursor = strip->mapToGlobal(QPoint(10, 200));
    // Hiding the panels also checks the cursor again. The panel no longer holds the toolbar open
    // and y = 200 is below the 130 high strip, so it starts to slide back without another leave.
    tools->HidePopupPanels();
    EXPECT_FALSE(tools->ColorPanel()->isVisible());
    EXPECT_FALSE(tools->ShapePanel()->isVisible());
    EXPECT_FALSE(tools->PicturePanel()->isVisible());
    EXPECT_EQ(tools->GetSlideState(), CNoteSlideMachine::kHiding);
    EXPECT_TRUE(krtest::WaitFor([&] { return tools->GetSlideState() == CNoteSlideMachine::kHidden; }));
    EXPECT_EQ(tools->geometry(), QRect(2, 73, 60, 47));
}

// ---- the strip --------------------------------------------------------------

namespace {

// Adds the strip itself, as a child of the recording window. Its background is 39 pixels wide, red
// in columns 0 to 19 and blue from 20, so a pixel shows which part of a tile it came from.
class NoteStripTest : public NoteToolsTest {
protected:
    void SetUp() override {
        NoteToolsTest::SetUp();
        back = QImage(39, 60, QImage::Format_ARGB32);
        for (int x = 0; x < 39; ++x)
            for (int y = 0; y < 60; ++y) back.setPixelColor(x, y, x < 20 ? QColor(200, 40, 40) : QColor(40, 40, 200));
    }
    // A strip of `w` x `h` in the stand-in teaching area.
    CNoteBlackTools* Make(int w, int h, uint8_t userType = 1) {
        // The lesson is installed again before the strip is created, because the user type decides
        // which children it gets: type 2 has no toolbar.
        InstallTestLesson(61, userType, 33);
        auto* s = new CNoteBlackTools;
        s->SetCursorSource([this] { return cursor; });
        s->Create("工具", 0x5400010F, QRect(), strip.get(), 0);
        EXPECT_EQ(s->SetBackGroudImage(&back), 1);
        s->SetNoticeWndHandle(notice.GetSafeHwnd());
        // Sized after everything else is set, so the children are laid out for the final width and
        // height.
        s->setGeometry(0, 0, w, h);
        return s;
    }
    QImage back;
};

}  // namespace

TEST_F(NoteStripTest, StudentStripHoldsOnlyTheHistoryPanel) {
    CNoteBlackTools* s = Make(700, 72, 2);
    EXPECT_EQ(s->Toolbar(), nullptr);
    // State 1 is the collapsed layout and hides the panel; state 2 is the expanded one.
    s->SetLayoutState(1);
    EXPECT_FALSE(s->HistoryPanel()->isVisible());
    s->SetLayoutState(2);
    EXPECT_TRUE(s->HistoryPanel()->isVisible());
    // The panel keeps 25 pixels from the right edge and 4 from the bottom, which puts it at (473,
    // 6) here.
    EXPECT_EQ(s->HistoryPanel()->geometry(), QRect(700 - 25 - 202, 72 - 4 - 62, 202, 62));
}

TEST_F(NoteStripTest, CurrentDocumentSwitchesTheToolbarAndTheHistoryButtons) {
    CNoteBlackTools* s = Make(700, 80);
    ASSERT_TRUE(s->Toolbar());
    // QRect takes inclusive corners, hence the - 1 on right and bottom. The toolbar's top is 57
    // above the strip's lower edge and its bottom 10 above it.
    EXPECT_EQ(s->ToolbarFullRect(), QRect(QPoint(2, 80 - 57), QPoint(549 - 1, 80 - 10 - 1)));
    // The two halves of the document id travel in wParam and lParam, and a value in either means
    // that a document is shown. The strip passes this on to the toolbar's layout and disables the
    // history buttons.
    krgui::SendMessage(s->GetSafeHwnd(), WM_NOTE_CURRENT_DOCUMENT, 0, 7);
    EXPECT_EQ(s->DocumentFlag(), 1);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(s->HistoryPanel()->Button(i)->isEnabled());
    EXPECT_TRUE(s->Toolbar()->Button(CNoteToolsContorl::kMove)->isVisible());
    EXPECT_EQ(s->Toolbar()->Button(CNoteToolsContorl::kMove)->GetCheck(), 1);
    // One pixel more is enough to cause a new layout, which takes the shorter toolbar width used
    // for documents. right() is inclusive, hence the + 1.
    s->resize(700, 81);
    EXPECT_EQ(s->ToolbarFullRect().right() + 1, 352);
    krgui::SendMessage(s->GetSafeHwnd(), WM_NOTE_CURRENT_DOCUMENT, 0, 0);
    EXPECT_EQ(s->DocumentFlag(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(s->HistoryPanel()->Button(i)->isEnabled());
    EXPECT_FALSE(s->Toolbar()->Button(CNoteToolsContorl::kMove)->isVisible());
    s->resize(700, 80);
    EXPECT_EQ(s->ToolbarFullRect().right() + 1, 549);
}

// Hovering and leaving do not change the layout themselves. Each starts a timer, and when it runs
// out the strip asks its parent for the change, with 2 to expand and 1 to collapse.
TEST_F(NoteStripTest, HoverExpandsAndLeavingCollapsesAfterTheTimers) {
    CNoteBlackTools* s = Make(700, 72);
    // The cursor source and the event must agree, since the strip looks at both the event and the
    // cursor's place.
    auto move = [&](QPoint at) {
        cursor = s->mapToGlobal(at);
        QMouseEvent e(QEvent::MouseMove, QPointF(at), QPointF(cursor), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(s, &e);
    };
    auto leave = [&](QPoint to) {
        cursor = s->mapToGlobal(to);
        QEvent e(QEvent::Leave);
        QApplication::sendEvent(s, &e);
    };
    s->SetLayoutState(1);
    EXPECT_FALSE(s->Toolbar()->isVisible());
    EXPECT_FALSE(s->HistoryPanel()->isVisible());
    strip->got.clear();
    move({300, 10});
    EXPECT_TRUE(s->ExpandTimerRunning());
    EXPECT_EQ(strip->Count(CL), 0);  // not at once
    ASSERT_TRUE(krtest::WaitFor([&] { return strip->Count(CL) == 1; }));
    EXPECT_EQ(strip->got.back().wParam, 2u);

    // The parent here just records the request, so the test applies the new state itself.
    s->SetLayoutState(2);
    EXPECT_TRUE(s->Toolbar()->isVisible());
    EXPECT_TRUE(s->HistoryPanel()->isVisible());
    strip->got.clear();
    // Out and back in within the delay: no collapse.
    leave({300, -40});
    EXPECT_TRUE(s->CollapseTimerRunning());
    move({300, 10});
    // Coming back stops the collapse timer, or the strip would close under the cursor.
    EXPECT_FALSE(s->CollapseTimerRunning());
    // Into a child of the strip: the cursor is still inside, no timer.
    leave({300, 30});
    EXPECT_FALSE(s->CollapseTimerRunning());
    leave({300, -40});
    ASSERT_TRUE(krtest::WaitFor([&] { return strip->Count(CL) == 1; }));
    // Other messages may have reached the parent too, so the loop checks the layout requests
    // alone.
    for (const NoteMsg& m : strip->got) {
        if (m.message == CL) {
            EXPECT_EQ(m.wParam, 1u);
        }
    }
}

// A wide screen gives the toolbar its full 547 pixels at any height. On the 800 wide one it can
// slide: at height 74 it starts as a 60 pixel tab, while at 75 it starts in full although its
// hidden rectangle is still the tab.
TEST_F(NoteStripTest, ToolbarRectanglesByScreenWidthAndStripHeight) {
    // The offscreen screen is 800 wide: a low strip shows the toolbar's tab.
    const struct {
        int screen, h;
        int width;  // of the toolbar's place
        bool slides;
    } rows[] = {{0, 74, 60, true}, {0, 75, 547, true}, {1280, 74, 547, false}, {1280, 75, 547, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.screen) + " " + std::to_string(r.h));
        auto* s = new CNoteBlackTools;
        // Set before Create, so the very first layout uses it. 0 in the table keeps the platform's
        // own width.
        if (r.screen) s->SetScreenWidthSource([w = r.screen] { return w; });
        s->Create("工具", 0x5400010F, QRect(), strip.get(), 0);
        s->SetBackGroudImage(&back);
        s->setGeometry(0, 0, 700, r.h);
        const CNoteToolsContorl* t = s->Toolbar();
        EXPECT_EQ(t->geometry(), QRect(2, r.h - 57, r.width, 47));
        EXPECT_EQ(t->ShownRect(), (RECT{2, r.h - 57, 549, r.h - 10}));
        EXPECT_EQ(t->HiddenRect().right - t->HiddenRect().left, r.slides ? 60 : 547);
        // Removed at once, so the strips of different rows do not pile up in the same parent.
        delete s;
    }
}

TEST_F(NoteStripTest, HistoryPanelSendsItsPagesAndDrawsItself) {
    CNoteBlackTools* s = Make(700, 72);
    CNotePanelContorl* h = s->HistoryPanel();
    EXPECT_EQ(h->geometry(), QRect(700 - 25 - 202, 72 - 4 - 62, 202, 62));
    const char* const titles[4] = {"首页", "前一页", "后一页", "继续听课"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(h->Button(i)->toolTip(), QString::fromUtf8(titles[i]));
        Click(h->Button(i));
    }
    std::vector<NoteMsg> pages;
    // Clicks may send other notices as well; this test is about the page messages and their order.
    for (const NoteMsg& m : Take())
        if (m.message == WM_NOTE_HISTORY_PAGE) pages.push_back(m);
    EXPECT_EQ(pages, (std::vector<NoteMsg>{{WM_NOTE_HISTORY_PAGE, 0, 0},
                                           {WM_NOTE_HISTORY_PAGE, 1, 0},
                                           {WM_NOTE_HISTORY_PAGE, 2, 0},
                                           {WM_NOTE_HISTORY_PAGE, 3, 0}}));
    // The clicks leave a button in its hover look, and the pictures compared below are the normal
    // ones.
    for (int i = 0; i < 4; ++i) h->Button(i)->OnMouseLeave();
    QImage target(202, 62, QImage::Format_ARGB32);
    // Green occurs in neither the background nor the expected pictures here, so a spot that was
    // not painted is noticed.
    target.fill(Qt::green);
    // The panel paints into the caller's picture, passed as a pointer in wParam, and answers 1.
    EXPECT_EQ(krgui::SendMessage(h->GetSafeHwnd(), WM_NOTE_DRAW_PANEL, reinterpret_cast<WPARAM>(&target), 0), 1);
    // The strip's background under the panel, and each button's picture.
    const QPoint panelAt = h->geometry().topLeft();
    // The panel has no background of its own, so its colour depends on where it stands over the
    // strip's tiles. At 473, column 1 is strip column 474, and 474 % 39 = 6 falls into the red
    // part.
    const QColor under = ((panelAt.x() + 1) % 39) < 20 ? QColor(200, 40, 40) : QColor(40, 40, 200);
    EXPECT_TRUE(krtest::PixelIs(target, 1, 1, under, 20));
    EXPECT_TRUE(krtest::PixelIs(target, 21, 28, SkinAt(180, 88, 35, 35)));
    EXPECT_TRUE(krtest::PixelIs(target, 70, 30, SkinAt(223, 80, 52, 52)));
    EXPECT_TRUE(krtest::PixelIs(target, 129, 30, SkinAt(281, 80, 52, 52)));
    EXPECT_TRUE(krtest::PixelIs(target, 180, 28, SkinAt(341, 88, 35, 35)));
}

TEST_F(NoteStripTest, BackgroundTilesAndTheGripShowsWhenCollapsed) {
    // Width 100 is no multiple of 39, so the third tile is cut after 22 columns: 83 is its column
    // 5 and red, 99 its column 21 and blue.
    CNoteBlackTools* s = Make(100, 40, 2);
    s->SetLayoutState(1);
    const QColor red(200, 40, 40), blue(40, 40, 200);
    QImage img = krtest::Render(s);
    // Tiles at 0, 39 and 78, the last one cut at 100.
    for (int x : {5, 44, 83}) EXPECT_TRUE(krtest::PixelIs(img, x, 30, red)) << x;
    for (int x : {25, 64, 99}) EXPECT_TRUE(krtest::PixelIs(img, x, 30, blue)) << x;
    // The 26 pixel wide grip is centred, (100 - 26) / 2 = 37, and sits 3 pixels below the top.
    const QColor grip = SkinAt(310, 60, 26, 7);
    EXPECT_TRUE(krtest::PixelIs(img, 37 + 13, 3 + 5, grip));
    s->SetLayoutState(2);
    img = krtest::Render(s);
    EXPECT_FALSE(krtest::PixelIs(img, 37 + 13, 3 + 5, grip));

    KRStdoutLogCapture log(0x7F);
    // A null background is refused with 0 and leaves a line in the log.
    EXPECT_EQ(s->SetBackGroudImage(nullptr), 0);
    EXPECT_TRUE(log.Has("CNoteBlackTools", "SetBackGroudImage"));
}

// Without a skin the buttons have no pictures, and without X there is no hot key. Neither may keep
// the toolbar from being created or its clicks from sending the usual messages.
TEST_F(NoteToolsTest, WithoutSkinOrX11TheButtonsStillSend) {
    // Freed before the second toolbar is created, so it finds no picture from the start; the
    // fixture's own toolbar was built with the skin.
    FreeSkinBitmap();
    KRStdoutLogCapture log(0x7F);
    auto* bare = new CNoteToolsContorl;
    const RECT r{2, 73, 549, 120};
    bare->Create("工具选择", 0x5400010F, r, r, RECT{0, 0, 0, 0}, strip.get(), 0);
    bare->SetNoticeWndHandle(notice.GetSafeHwnd());
    // It has the same rectangle as the fixture's toolbar and goes on top of it.
    bare->raise();
    EXPECT_TRUE(log.Has("Skin", "g_pBitmapWidget is NULL"));
    EXPECT_EQ(bare->Button(CNoteToolsContorl::kChalk)->GetImage(0), nullptr);
    // The offscreen platform has no X connection: no hot key, one line.
    EXPECT_FALSE(bare->PicturePanel()->HasHotKey());
    EXPECT_EQ(log.Count("Win+Q is not available"), 1);
    Click(bare->Button(CNoteToolsContorl::kChalk));
    EXPECT_EQ(Take(), (std::vector<NoteMsg>{{CL, 2, 0}, {ST, 1, 0}}));
    Click(bare->Button(CNoteToolsContorl::kPicture));
    Click(bare->PicturePanel()->Button(CNotePicturePanel::kShotButton));
    std::vector<NoteMsg> got = Take();
    ASSERT_FALSE(got.empty());
    // Just the last message is fixed: after the shot button, as after choosing a file, the strip
    // is asked to collapse.
    EXPECT_EQ(got.back(), (NoteMsg{CL, 1, 0}));
    delete bare;
}
