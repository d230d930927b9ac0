// The drag-and-drop manager inside one test dialog: the messages to the
// owners, drops refused by flags and kinds, Esc, and the data object deleted
// exactly once in every case.
#include <QApplication>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <memory>
#include <vector>

#include "DragDropManager.h"
#include "DragDropMember.h"
#include "KRDlgItem.h"
#include "KRTestGui.h"
#include "RoomMember.h"

namespace {

// Sends made-up mouse and key events to a source widget and checks the manager's state, its
// messages, the cursor and the lifetime of the dragged data. A press arms the manager, and a move
// beyond the drag distance makes it send the enter message to the dialog, whose WindowProc
// supplies the data object and logs what arrives. Later moves, a release or Esc then lead to over,
// drop or abort messages in that log. The counter here is shared by the data objects and set to
// zero before each test, so after one drag a value of 1 means neither a leak nor a second delete.
int g_deleted = 0;

// Counts in its destructor, which overrides the base's, so a delete through a base pointer is
// counted too.
class CountedText : public CDragDropText {
public:
    using CDragDropText::CDragDropText;
    ~CountedText() override { ++g_deleted; }
};

struct Seen {
    UINT message;
    // As the tests expect it: the source widget for an enter, the target widget for a drop and 0
    // for an abort.
    WPARAM wParam;
    DRAGDROPINFO info;  // a copy taken in the handler
    bool hadInfo;
};

class Dialog : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        auto* info = reinterpret_cast<DRAGDROPINFO*>(lParam);
        if (message == WM_DD_DRAGENTER_Msg() && info) {
            // The object is handed over through info->data and not deleted by the dialog. The copy
            // logged below keeps the raw pointer after the object is gone, so tests may compare it
            // with null but must not follow it.
            info->data = new CountedText("a long item text that is cut");
            seen.push_back({message, wParam, *info, true});
            return answerEnter;
        }
        // lParam may be 0; the log then holds a default DRAGDROPINFO, and hadInfo is false.
        seen.push_back({message, wParam, info ? *info : DRAGDROPINFO{}, info != nullptr});
        return 1;
    }
    int Count(UINT m) const {
        int n = 0;
        for (const Seen& s : seen) n += s.message == m;
        return n;
    }
    std::vector<Seen> seen;
    // The answer to the enter message: nonzero lets the drag go on, 0 refuses it.
    LRESULT answerEnter = 1;
};

class DragDropTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        g_deleted = 0;
        m_dlg = std::make_unique<Dialog>();
        m_dlg->resize(300, 200);
        m_source = new QWidget(m_dlg.get());
        // The source covers x 10 to 109 and the target x 150 to 249, both y 10 to 109. So (200,
        // 50) lies in the target, and (280, 180) lies in the dialog but in neither child.
        m_source->setGeometry(10, 10, 100, 100);
        krgui::SetDlgCtrlID(m_source, 1001);
        m_target = new QWidget(m_dlg.get());
        m_target->setGeometry(150, 10, 100, 100);
        krgui::SetDlgCtrlID(m_target, 1002);
        m_dlg->show();
    }
    void Register(unsigned sourceFlags, unsigned targetFlags) {
        // The list ends with a zero entry, which is not counted, hence 2. As the cases below use
        // the flags, 0x01 marks a source, 0x02 lets a window take drops, and 0x04 and 0x08 are
        // kinds of which both windows must share one.
        const CDragDropManager::WindowItem items[] = {{1001, sourceFlags}, {1002, targetFlags}, {0, 0}};
        ASSERT_EQ(m_mgr.AddWindows(m_dlg.get(), items), 2);
    }
    // Mouse input as the grabbing source window gets it; `at` in the dialog.
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held, Qt::MouseButton button = Qt::NoButton) {
        // Goes through global coordinates because a grabbing widget also gets positions outside
        // itself: (200, 50) in the dialog becomes (190, 40) in the source, which is only 100 wide.
        const QPointF global = m_dlg->mapToGlobal(QPointF(at));
        QMouseEvent e(type, m_source->mapFromGlobal(global), global, button, held, Qt::NoModifier);
        // sendEvent delivers before it returns, so the caller can check the manager's state at
        // once.
        QApplication::sendEvent(m_source, &e);
    }
    // Presses, moves a little, then far enough to start the drag, and ends over the given point
    // with the button still down; the caller sends the release or cancels. The log must hold no
    // enter message beforehand, so a test that drags twice clears it in between.
    void DragTo(QPoint at) {
        Mouse(QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
        EXPECT_EQ(m_mgr.GetState(), CDragDropManager::kPressed);
        Mouse(QEvent::MouseMove, QPoint(21, 21), Qt::LeftButton);  // within the drag distance
        EXPECT_EQ(m_dlg->Count(WM_DD_DRAGENTER_Msg()), 0);
        Mouse(QEvent::MouseMove, QPoint(60, 60), Qt::LeftButton);
        Mouse(QEvent::MouseMove, at, Qt::LeftButton);
    }

    std::unique_ptr<Dialog> m_dlg;
    QWidget* m_source = nullptr;
    QWidget* m_target = nullptr;
    // Declared after m_dlg and therefore destroyed before it, while the registered windows still
    // exist.
    CDragDropManager m_mgr;
};

}  // namespace

TEST_F(DragDropTest, MessagesHaveTheirRegisteredNumbers) {
    EXPECT_EQ(WM_DD_DRAGENTER_Msg(), krgui::RegisterWindowMessage("WM_DD_DRAGENTER"));
    // Registered window messages lie in the range from 0xC000 to 0xFFFF.
    EXPECT_GE(WM_DD_DRAGABORT_Msg(), 0xC000u);
    EXPECT_NE(WM_DD_DRAGDROP_Msg(), WM_DD_DRAGOVER_Msg());
}

TEST_F(DragDropTest, DropOnAnAcceptingTargetTellsTheOwner) {
    Register(0x01 | 0x04, 0x02 | 0x04);
    EXPECT_EQ(m_mgr.GetOwner(m_source), m_dlg->GetSafeHwnd());
    DragTo(QPoint(200, 50));
    ASSERT_EQ(m_mgr.GetState(), CDragDropManager::kDragging);
    ASSERT_NE(m_mgr.DragImageWindow(), nullptr);
    EXPECT_LE(m_mgr.DragImageWindow()->width(), CDragDropText::kMaxWidth);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ArrowCursor);
    // As Qt reports a release, the button that went up is named as the cause but is no longer
    // among the held ones.
    Mouse(QEvent::MouseButtonRelease, QPoint(200, 50), Qt::NoButton, Qt::LeftButton);

    ASSERT_EQ(m_dlg->Count(WM_DD_DRAGENTER_Msg()), 1);
    EXPECT_EQ(m_dlg->seen[0].wParam, reinterpret_cast<WPARAM>(m_source));
    EXPECT_GE(m_dlg->Count(WM_DD_DRAGOVER_Msg()), 1);
    ASSERT_EQ(m_dlg->Count(WM_DD_DRAGDROP_Msg()), 1);
    // The drop has to be the last message, so no over or abort may follow it.
    const Seen& drop = m_dlg->seen.back();
    EXPECT_EQ(drop.message, WM_DD_DRAGDROP_Msg());
    EXPECT_EQ(drop.wParam, reinterpret_cast<WPARAM>(m_target));
    EXPECT_EQ(drop.info.hwndSource, m_source);
    EXPECT_EQ(drop.info.hwndTarget, m_target);
    EXPECT_NE(drop.info.data, nullptr);
    // The release at (200, 50) less the target's corner at (150, 10) gives (50, 40).
    EXPECT_EQ(drop.info.pt.x, 50);  // in the target's coordinates
    EXPECT_EQ(drop.info.pt.y, 40);
    EXPECT_EQ(m_dlg->Count(WM_DD_DRAGABORT_Msg()), 0);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(m_mgr.GetState(), CDragDropManager::kIdle);
    EXPECT_EQ(m_mgr.DragImageWindow(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DragDropTest, RefusedDropsAbortAndDeleteTheData) {
    struct Case {
        const char* what;
        unsigned sourceFlags, targetFlags;
        QPoint releaseAt;
    };
    const Case cases[] = {
        {"target without the drop flag", 0x01 | 0x04, 0x04, {200, 50}},
        {"no shared kind", 0x01 | 0x04, 0x02 | 0x08, {200, 50}},
        {"dropped outside any window", 0x01 | 0x04, 0x02 | 0x04, {280, 180}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dlg->seen.clear();
        g_deleted = 0;
        // Both windows are taken out so that the case's own flags apply and AddWindows again
        // counts two. On the first pass neither is registered yet, so RemoveWindow has to accept
        // an unknown window.
        m_mgr.RemoveWindow(m_source);
        m_mgr.RemoveWindow(m_target);
        Register(c.sourceFlags, c.targetFlags);
        DragTo(c.releaseAt);
        // Checked before the release: the refusal already shows while the mouse is over the spot.
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ForbiddenCursor);
        Mouse(QEvent::MouseButtonRelease, c.releaseAt, Qt::NoButton, Qt::LeftButton);
        EXPECT_EQ(m_dlg->Count(WM_DD_DRAGDROP_Msg()), 0);
        ASSERT_EQ(m_dlg->Count(WM_DD_DRAGABORT_Msg()), 1);
        EXPECT_EQ(m_dlg->seen.back().wParam, 0u);
        EXPECT_EQ(g_deleted, 1);
        EXPECT_EQ(m_mgr.GetState(), CDragDropManager::kIdle);
    }
}

TEST_F(DragDropTest, EscAbortsAndARefusingOwnerEndsTheDrag) {
    Register(0x01 | 0x04, 0x02 | 0x04);
    DragTo(QPoint(200, 50));
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(m_source, &esc);
    EXPECT_EQ(m_dlg->Count(WM_DD_DRAGABORT_Msg()), 1);
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(m_mgr.GetState(), CDragDropManager::kIdle);
    // The release after Esc does nothing more.
    Mouse(QEvent::MouseButtonRelease, QPoint(200, 50), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_dlg->Count(WM_DD_DRAGDROP_Msg()), 0);
    EXPECT_EQ(g_deleted, 1);

    // The owner answers 0 to the enter (after making a data object).
    m_dlg->seen.clear();
    g_deleted = 0;
    m_dlg->answerEnter = 0;
    DragTo(QPoint(200, 50));
    EXPECT_EQ(m_mgr.GetState(), CDragDropManager::kIdle);
    EXPECT_EQ(m_dlg->Count(WM_DD_DRAGOVER_Msg()), 0);
    // DragTo sends one more move after the refusal. If that move asked the owner again, a second
    // object would be made and the count could reach 2.
    EXPECT_EQ(g_deleted, 1);
    Mouse(QEvent::MouseButtonRelease, QPoint(200, 50), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_dlg->Count(WM_DD_DRAGDROP_Msg()) + m_dlg->Count(WM_DD_DRAGABORT_Msg()), 0);
}

// Uses a manager of its own so that it can be destroyed in the middle of a drag; the fixture's
// manager has no windows here and takes no part.
TEST_F(DragDropTest, AManagerGoneMidDragDeletesTheData) {
    auto mgr = std::make_unique<CDragDropManager>();
    mgr->AddWindow(m_source, 0x01u | 0x04u, m_dlg->GetSafeHwnd());
    mgr->AddWindow(m_target, 0x02u | 0x04u, m_dlg->GetSafeHwnd());
    Mouse(QEvent::MouseButtonPress, QPoint(20, 20), Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseMove, QPoint(60, 60), Qt::LeftButton);
    ASSERT_EQ(mgr->GetState(), CDragDropManager::kDragging);
    mgr.reset();
    EXPECT_EQ(g_deleted, 1);
    // The override cursor belongs to the whole application, so one left set would carry over into
    // later tests.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DragDropTest, ItemsFitTheirDragPicture) {
    const QFont font = m_source->font();
    CDragDropText shortText("ab");
    CDragDropText longText(QString(200, QChar('w')));
    EXPECT_LT(shortText.GetDragImageSize(font).width(), CDragDropText::kMaxWidth);
    EXPECT_EQ(longText.GetDragImageSize(font).width(), CDragDropText::kMaxWidth);

    MemberRecord guest;
    guest.sceneGuest.unUid = 4711;
    guest.pszPassword = "secret";
    CDragDropMember byUid(guest);
    // With no nickname set, the text falls back to the uid; this is checked before the name is
    // filled in below.
    EXPECT_EQ(byUid.Text(), "4711");
    guest.pszNickName = "Lin";
    CDragDropMember named(guest);
    EXPECT_EQ(named.Text(), "Lin");
    EXPECT_EQ(named.Uid(), 4711u);
    // Drawn three pixels lower: the first rows stay the background.
    const QSize size = named.GetDragImageSize(font);
    EXPECT_EQ(size.height(), QFontMetrics(font).height() + 3);
    QImage img(size, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        // The inner scope ends the painter before the image is read.
        QPainter p(&img);
        named.DrawDragImage(p, img.rect(), font, Qt::red);
    }
    EXPECT_TRUE(krtest::AreaIs(img, QRect(0, 0, size.width(), 3), Qt::white, 0));
    // Some pixel below the gap must differ from white, which proves that the text was drawn at
    // all.
    EXPECT_FALSE(krtest::AreaIs(img, QRect(0, 3, size.width(), size.height() - 3), Qt::white, 0));
}
