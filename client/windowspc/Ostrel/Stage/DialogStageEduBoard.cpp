// The stage's student board and the remote-input gate: board and document
// messages go to the board's intake, which checks their sender and lengths;
// remote input goes through the gate, granted while this user lets the
// teacher control the desktop.
#include "KRTermCmdIFace.h"
#include "KRTermMsgRecord.h"
#include "DialogStageEdu.h"

#include "KRLog.h"
#include "NoteBlackBroad.h"
#include "NoteRemoteMessage.h"
#include "RoomMember.h"
#include "VentrelInfoEducation.h"

void CDialogStageEdu::CreateStudentBoard() {
    if (!m_pRemoteGate) m_pRemoteGate = std::make_shared<CNoteRemoteInputGate>();
    // Every role: the teacher's shows recorded lessons and a student's desktop.
    if (m_stShowScreenShot) return;
    m_stShowScreenShot = new CNoteBlackBroad(this);
    m_stShowScreenShot->LoadBackImage("skin/default/bg_blackboard.jpg");
    m_stShowScreenShot->SetDisplayStaticShow(1);
    // The layout places and shows it.
    m_stShowScreenShot->hide();
    KRLOG("CDialogStageEdu", 0, "student board created\n");
}

void CDialogStageEdu::DestroyStudentBoard() {
    // Its display thread and its document view's downloads end with it,
    // before the page exchange goes.
    delete m_stShowScreenShot;
    m_stShowScreenShot = nullptr;
    if (m_pRemoteGate) m_pRemoteGate->Revoke();
}

QWidget* CDialogStageEdu::StudentBoardWidget() const {
    return m_stShowScreenShot;
}

void CDialogStageEdu::ToStudentBoard(const CustomMsgRecord& r) {
    if (!m_stShowScreenShot) {
        KRLOG("CDialogStageEdu", 0, "custom 0x%x from %u: no student board\n", r.shCustomType, r.unSrcUid);
        return;
    }
    if (m_stShowScreenShot->TakeRoomMessage(r) == CNoteBlackBroad::Intake::NotBoard)
        KRLOG("CDialogStageEdu", 0, "custom 0x%x from %u: nothing here takes it\n", r.shCustomType, r.unSrcUid);
}

void CDialogStageEdu::OnRemoteMessage(const CustomMsgRecord& r) {
    if (!m_pRemoteGate) m_pRemoteGate = std::make_shared<CNoteRemoteInputGate>();
    m_pRemoteGate->Receive(r.unSrcUid, r.pData ? r.unDataLen : 0, r.pData);
}
