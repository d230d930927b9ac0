// The teacher's teaching area in the stage: made while the stage opens,
// placed where the layout puts the board, and deleted before the page
// exchange it uses.
#include "DialogStageEdu.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteCursorFile.h"
#include "NoteParentStatic.h"
#include "NoteStatic.h"

void CDialogStageEdu::CreateTeachingArea() {
    if (!IsTeacher() || m_pTeachingArea) return;
    // A child with an empty rectangle: the layout gives it its place.
    m_pTeachingArea = new CNoteParentStatic(this);
    m_pTeachingArea->setGeometry(0, 0, 0, 0);
    m_pTeachingArea->OnCreated();
    m_pTeachingArea->EnableToolsStrip(1);
    m_pTeachingArea->show();
    m_pTeachingArea->BindWritingPad();
    // Chalk with the pen pressure off, as the tool strip's chooser sends it;
    // the strip's own chooser takes this over once it is in the area.
    KRLOG("CDialogStageEdu", 0, "teaching area: chalk selected without the tool strip's chooser\n");
    krgui::SendMessage(m_pTeachingArea->GetSafeHwnd(), WM_NOTE_SELECT_TOOL, CNoteStatic::kToolChalk, 0);
    m_pTeachingArea->SetPenColor(0xFFFFFFFFu);
    const std::string background = SkinFilePath("bg_blackboard.jpg");
    if (!m_pTeachingArea->SetBlackBroadBackImage(QString::fromStdString(background)))
        KRLOG("CDialogStageEdu", 6, "board background %s not loaded\n", background.c_str());
    Event("teaching area");
}

void CDialogStageEdu::DestroyTeachingArea() {
    // Its timers, its shown-document read and its converter end with it, and
    // it still reaches the page exchange while it goes.
    delete m_pTeachingArea;
    m_pTeachingArea = nullptr;
}

bool CDialogStageEdu::IsTeachingAreaIdle() const { return !m_pTeachingArea || m_pTeachingArea->IsConverterIdle(); }

void CDialogStageEdu::PlaceTeachingArea() {
    if (!m_pTeachingArea) return;
    const StageRect& r = m_layout.board;
    m_pTeachingArea->setGeometry(r.x, r.y, r.width, r.height);
    m_pTeachingArea->setVisible(m_layout.boardsShown && !m_layout.studentBoardVisible);
}

void CDialogStageEdu::SetTeachingAreaFull(bool full) {
    if (!m_pTeachingArea) return;
    // Text being typed on the board is kept before the area changes size.
    krgui::SendMessage(m_pTeachingArea->GetSafeHwnd(), WM_NOTE_COMMIT_TEXT, full ? 0 : 1, 0);
    if (full) {
        m_pTeachingArea->setGeometry(rect());
        m_pTeachingArea->raise();
        m_pTeachingArea->SetFullScreenState(1);
    } else {
        m_pTeachingArea->SetFullScreenState(0);
    }
}

void CDialogStageEdu::ShowTeachingArea(bool show) {
    if (!m_pTeachingArea) return;
    m_pTeachingArea->setVisible(show && !m_layout.studentBoardVisible);
}

void CDialogStageEdu::ResetTeachingAreaTablet(bool minimised) {
    if (m_pTeachingArea)
        krgui::SendMessage(m_pTeachingArea->GetSafeHwnd(), WM_NOTE_TABLET_RESET, minimised ? 1 : 0, 0);
}
