// The stage's layout pass and its window states: the teaching area filling
// the window, the main panel over the right side, the chat zoomed over the
// board, the seats while the teacher answers a student, and minimising in
// class.
#include <QEvent>
#include <QMoveEvent>
#include <QTimer>
#include <algorithm>

#include "DialogLocalVideo.h"
#include "DialogStageEdu.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "KrWinApp.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

namespace {

// Places and shows the stage's child widgets from one computed set of rectangles. LayoutInput
// collects the window size and the lesson's modes, ComputeStageLayout turns them into m_layout,
// and ApplyLayout carries the result to the widgets. The toggles for the full teaching area, main
// panel, quiz and chat then change single widgets against that stored m_layout, with the lesson's
// display mode and m_rcSavedMain as their shared memory. Minimising is separate: OnSysMinimise and
// changeEvent both act on the verdict of MinimiseAction. Put, SetShown and WidgetOf accept null,
// whereas RectOf needs a real widget.
void Put(QWidget* w, const StageRect& r) {
    if (w) w->setGeometry(r.x, r.y, r.width, r.height);
}

StageRect RectOf(const QWidget* w) {
    const QRect g = w->geometry();
    return {g.x(), g.y(), g.width(), g.height()};
}

QWidget* WidgetOf(CStagePanel* p) { return p ? p->Widget() : nullptr; }

void SetShown(QWidget* w, bool show) {
    if (w) w->setVisible(show);
}

}  // namespace

// Without a lesson the display mode, remote control status and send mode keep the defaults of
// StageLayoutInput.
StageLayoutInput CDialogStageEdu::LayoutInput() const {
    StageLayoutInput in;
    in.width = width();
    in.height = height();
    in.teacher = IsTeacher();
    in.teacherAnswers = m_bInTeacherAnswer;
    in.localFilePlaying = m_bBoardShowsPlayback;
    if (CVentrelInfoEducation* lesson = Lesson()) {
        in.displayMode = lesson->GetDisplayMode();
        in.remoteControlStatus = lesson->GetRemoteContorlStatus();
        in.teacherSendMode = lesson->GetTeacherSendMode();
    }
    return in;
}

void CDialogStageEdu::ApplyLayout() {
    // The chat page keeps its zoom while the tools strip is hidden; the
    // normal arrangement starts unzoomed.
    if (m_pChat && m_bChatPageLoaded && WidgetOf(Panel(kPanelTools)) && !Panel(kPanelTools)->Widget()->isVisible())
        m_pChat->Call("restoreZoom", {});
    // Stays raised while the widgets and the teaching area move. A return added before it is
    // lowered would leave the stage marked as busy.
    g_bLayoutBusy = 1;
    m_layout = ComputeStageLayout(LayoutInput());
    Put(m_videoTeacher, m_layout.teacherVideo);
    Put(m_videoStudent, m_layout.studentVideo);
    SetShown(m_videoTeacher, m_layout.teacherVideoShown);
    SetShown(m_videoStudent, m_layout.studentVideoShown);
    Put(WidgetOf(Panel(kPanelMemberList)), m_layout.memberList);
    SetShown(WidgetOf(Panel(kPanelMemberList)), true);
    Put(WidgetOf(Panel(kPanelTools)), m_layout.tools);
    SetShown(WidgetOf(Panel(kPanelTools)), m_layout.boardsShown);
    // The bulletin and the main panel get only their geometry here. Whether they are visible is
    // decided by ShowStagePanels, ShowMainWebPanel and ZoomChat, so a layout pass does not undo
    // that choice.
    Put(WidgetOf(Panel(kPanelBulletin)), m_layout.bulletin);
    Put(WidgetOf(Panel(kPanelMain)), m_layout.mainPanel);
    if (QWidget* board = StudentBoardWidget()) {
        Put(board, m_layout.board);
        SetShown(board, m_layout.boardsShown && m_layout.studentBoardVisible);
    }
    // With the boards shown the saved rectangle is emptied, which MaximiseQuizPanel reads as
    // nothing saved. With the boards hidden the layout supplies the place the main panel will
    // return to.
    if (m_layout.boardsShown) {
        m_rcSavedMain = {};
    } else {
        m_rcSavedMain = m_layout.savedMain;
    }
    // A floating chat window keeps its place; it docks back here.
    m_rcDockChat = m_layout.chat;
    if (m_pChat && !m_bChatFloating) Put(m_pChat->Widget(), m_layout.chat);
    if (IsTeacher()) {
        // The page receives the height as text, 32 more than lh: an lh of 240 is sent as "272".
        if (CStagePanel* p = Panel(kPanelMemberList)) p->Call("setStudentAreaHeight", {std::to_string(m_layout.lh + 32)});
    }
    PlaceTeachingArea();
    g_bLayoutBusy = 0;
    // Cleared before PlaceAdvertisement, just as ToggleTeachAreaFull sets it before the same call,
    // so the advertisement is placed with the flag already right.
    m_bTeachAreaFull = false;
    PlaceAdvertisement();
    PlaceCutBar(false);
    PlaceLocalVideoWindow(false);
}

// The video window is positioned in screen coordinates, so the board's corner is mapped first: a
// board at 10,20 in a stage whose origin is at 100,50 gives 110,70. A size is chosen only on the
// first call and only if none is set; a board 800 wide gives 200, and one 200 wide gives the
// minimum of 80 instead of 50.
void CDialogStageEdu::PlaceLocalVideoWindow(bool first) {
    if (!m_pDlgLocalVideo) return;
    // Our own choice of size: a quarter of the board's width.
    if (first && !m_pDlgLocalVideo->IsSized()) m_pDlgLocalVideo->SetVideoSize(std::max(80, m_layout.board.width / 4));
    const QPoint origin = mapToGlobal(QPoint(m_layout.board.x, m_layout.board.y));
    const StageRect board{origin.x(), origin.y(), m_layout.board.width, m_layout.board.height};
    // The frame's size is used because move() places a top-level window by its frame, title bar
    // included.
    const QRect frame = m_pDlgLocalVideo->frameGeometry();
    int x = 0, y = 0;
    LocalVideoTopLeft(board, frame.width(), frame.height(), &x, &y);
    m_pDlgLocalVideo->move(x, y);
}

void CDialogStageEdu::moveEvent(QMoveEvent* e) {
    QDialog::moveEvent(e);
    // The video window follows the stage as it is dragged, but only once layout is enabled, as
    // m_layout may hold no board position before that.
    if (m_bLayoutEnabled) PlaceLocalVideoWindow(false);
}

// The teacher's client has one video seat on show, picked by m_bInTeacherAnswer, while the other
// clients show both.
void CDialogStageEdu::ShowStagePanels(bool show) {
    if (IsTeacher()) {
        SetShown(m_videoTeacher, show && !m_bInTeacherAnswer);
        SetShown(m_videoStudent, show && m_bInTeacherAnswer);
    } else {
        SetShown(m_videoTeacher, show);
        SetShown(m_videoStudent, show);
    }
    SetShown(WidgetOf(Panel(kPanelMemberList)), show);
    SetShown(WidgetOf(Panel(kPanelTools)), show);
    // Mode 0 has the chat and bulletin on show, the other modes the main panel, so only the pair
    // in use is touched. A missing lesson counts as mode 0.
    const int mode = Lesson() ? Lesson()->GetDisplayMode() : 0;
    if (mode == 0) {
        if (m_pChat) SetShown(m_pChat->Widget(), show);
        SetShown(WidgetOf(Panel(kPanelBulletin)), show);
        if (!show && m_floatTools) m_floatTools(true, false);
    } else {
        SetShown(WidgetOf(Panel(kPanelMain)), show);
    }
}

// On the way back ShowStagePanels(true) is needed as well as the layout, because ApplyLayout sets
// no visibility for the chat, bulletin and main panel.
void CDialogStageEdu::ToggleTeachAreaFull() {
    if (!m_bTeachAreaFull) {
        ShowStagePanels(false);
        SetTeachingAreaFull(true);
        m_bTeachAreaFull = true;
        PlaceAdvertisement();
    } else {
        // The layout brings the panels back and clears the flag.
        ShowStagePanels(true);
        ApplyLayout();
        SetTeachingAreaFull(false);
    }
}

void CDialogStageEdu::ShowMainWebPanel(bool show) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    QWidget* main = WidgetOf(Panel(kPanelMain));
    if (!show) {
        // Mode 2 means the quiz was maximised; the panel gets its normal place back before it is
        // hidden, so that the next show does not open it enlarged.
        if (lesson->GetDisplayMode() == 2 && !StageRectEmpty(m_rcSavedMain)) Put(main, m_rcSavedMain);
        SetShown(main, false);
        if (m_pChat) SetShown(m_pChat->Widget(), true);
        lesson->SetDisplayMode(0);
        // Applies the remembered zoom again, which also settles whether the tools, bulletin and
        // teaching area are visible.
        ZoomChat(m_bChatZoomed);
        return;
    }
    if (m_bTeachAreaFull) ToggleTeachAreaFull();
    // ZoomChat(true) hides the bulletin and the tools together, so a hidden bulletin is the cue to
    // bring the tools back.
    if (QWidget* b = WidgetOf(Panel(kPanelBulletin)); b && b->isHidden()) SetShown(WidgetOf(Panel(kPanelTools)), true);
    SetShown(main, true);
    if (m_pChat) SetShown(m_pChat->Widget(), false);
    SetShown(WidgetOf(Panel(kPanelBulletin)), false);
    lesson->SetDisplayMode(1);
}

void CDialogStageEdu::MaximiseQuizPanel(bool max) {
    CVentrelInfoEducation* lesson = Lesson();
    QWidget* main = WidgetOf(Panel(kPanelMain));
    if (!lesson || !main) return;
    // A repeated request is skipped only while a saved rectangle exists. ApplyLayout may have
    // emptied it and moved the panel, and then the same request has to be carried out again.
    if (max == m_bQuizMaximised && !StageRectEmpty(m_rcSavedMain)) return;
    if (max) {
        lesson->SetDisplayMode(2);
        // Saved only when not yet maximised or when the old value is gone; otherwise the enlarged
        // rectangle would replace the normal one.
        if (!m_bQuizMaximised || StageRectEmpty(m_rcSavedMain)) m_rcSavedMain = RectOf(main);
        Put(main, StageUnion(m_layout.board, m_rcSavedMain));
        SetShown(WidgetOf(Panel(kPanelTools)), false);
        ShowTeachingArea(false);
    } else {
        lesson->SetDisplayMode(1);
        SetShown(WidgetOf(Panel(kPanelTools)), true);
        ShowTeachingArea(true);
        Put(main, m_rcSavedMain);
    }
    // Written last, since the tests above need the previous state.
    m_bQuizMaximised = max;
}

void CDialogStageEdu::ZoomChat(bool zoom) {
    m_bChatZoomed = zoom;
    SetShown(WidgetOf(Panel(kPanelTools)), !zoom);
    SetShown(WidgetOf(Panel(kPanelBulletin)), !zoom);
    ShowTeachingArea(!zoom);
    if (!m_pChat) return;
    QWidget* bulletin = WidgetOf(Panel(kPanelBulletin));
    // If the bulletin has no widget, the rectangle from the last layout takes its place.
    const StageRect bulletinRect = bulletin ? RectOf(bulletin) : m_layout.bulletin;
    Put(m_pChat->Widget(), ZoomedChatRect(zoom, m_layout.board, RectOf(m_pChat->Widget()), bulletinRect));
}

// Hands the visible seat's geometry to the other one, so both share one place and only one is
// seen. The result tells whether the teacher's seat was visible before the call, not whether
// anything changed.
bool CDialogStageEdu::SwapSeatPanels(bool teacher) {
    if (!m_videoTeacher || !m_videoStudent) return false;
    const bool teacherWasVisible = m_videoTeacher->isVisible();
    if (teacher && !teacherWasVisible) {
        const QRect r = m_videoStudent->geometry();
        m_videoStudent->hide();
        m_videoTeacher->setGeometry(r);
        m_videoTeacher->show();
    } else if (!teacher && teacherWasVisible) {
        m_videoStudent->setGeometry(m_videoTeacher->geometry());
        m_videoTeacher->hide();
        m_videoStudent->show();
    }
    return teacherWasVisible;
}

// A missing lesson counts as not in class, with no confirmation wanted and a remote control status
// of 0. The open-question flag is an input too, so the verdict can change while the box is up.
StageMinimise CDialogStageEdu::MinimiseAction() const {
    CVentrelInfoEducation* lesson = Lesson();
    return StageMinimiseAction(lesson && lesson->IsRoomInClass(), IsTeacher(), lesson && lesson->GetMinimizeNeedsConfirm(),
                               m_bMinimiseConfirming, lesson ? lesson->GetRemoteContorlStatus() : 0);
}

// Returns true if the minimise was carried out or the window was already down, false if it was
// refused or swallowed.
bool CDialogStageEdu::OnSysMinimise() {
    const StageMinimise action = MinimiseAction();
    const auto minimise = [this] {
        if (isMinimized()) return;
        // showMinimized() leads to changeEvent, and this flag tells it that the minimise is
        // already decided and needs no second question.
        m_bSelfMinimise = true;
        showMinimized();
        m_bSelfMinimise = false;
    };
    switch (action) {
        case StageMinimise::Default:
        case StageMinimise::Minimise:
            minimise();
            return true;
        case StageMinimise::FloatToolsAndMinimise:
            if (m_floatTools) m_floatTools(true, true);
            minimise();
            return true;
        case StageMinimise::Swallow:
            return false;
        case StageMinimise::RefuseRemoteControl:
        case StageMinimise::Ask:
            break;
    }
    // Raised while the box is open, because further minimise requests can arrive during that time
    // and MinimiseAction must know of the pending answer.
    m_bMinimiseConfirming = true;
    bool yes = false;
    if (action == StageMinimise::RefuseRemoteControl) {
        m_ask("正在远程控制学生客户端，不能最小化窗口", "温馨提示", KR_MB_OK);
    } else {
        yes = m_ask("上课过程中最小化程序，学员端将无法观看授课内容，确定要最小化？(若要展示桌面请使用屏幕共享功能)",
                    "温馨提示", KR_MB_YESNO) == 6;
    }
    m_bMinimiseConfirming = false;
    if (yes) minimise();
    return yes;
}

// The window manager minimises before the stage hears of it: a refused
// minimise is undone at once, and a restore lays the stage out once.
void CDialogStageEdu::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange) return;
    const bool minimised = isMinimized();
    g_bMinimized = minimised ? 1 : 0;
    if (minimised && !m_bWasMinimised && !m_bSelfMinimise) {
        const StageMinimise action = MinimiseAction();
        if (action == StageMinimise::FloatToolsAndMinimise && m_floatTools) m_floatTools(true, true);
        if (action != StageMinimise::Default && action != StageMinimise::Minimise &&
            action != StageMinimise::FloatToolsAndMinimise) {
            // Up again and ask once the platform has settled; its echoes of
            // the same minimise meet the pending question.
            if (m_bMinimisePending) return;
            // Set until the delayed call has run, so that only one restore and one question are
            // queued however often the event repeats.
            m_bMinimisePending = true;
            QTimer::singleShot(0, this, [this] {
                // The window may have come up by itself in the meantime; then only the pending
                // mark is cleared and nothing is asked.
                if (isMinimized()) {
                    m_bSelfMinimise = true;
                    showNormal();
                    m_bSelfMinimise = false;
                    g_bMinimized = 0;
                    m_bWasMinimised = false;
                    OnSysMinimise();
                }
                m_bMinimisePending = false;
            });
            // Leaves before m_bWasMinimised is updated, so the tablet and the layout are untouched
            // until the question is answered.
            return;
        }
    }
    // The pen tablet lets go while the stage is minimised.
    if (minimised != m_bWasMinimised) ResetTeachingAreaTablet(minimised);
    if (!minimised && m_bWasMinimised && m_bLayoutEnabled) {
        Event("layout-after-restore");
        ApplyLayout();
    }
    // Updated last, because the two comparisons above need the state from before this event.
    m_bWasMinimised = minimised;
}
