// The notices of desktop sharing and the desktop show: the floating
// toolbar's and the overlay's messages, the view of a controlled desktop, and
// the time-out of a desktop-show request.
#include "DialogStageEdu.h"
#include "FloatShareToolbar.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "NoteBlackBroad.h"
#include "NoteVideoTape.h"
#include "ScreenDrawOverlay.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr const char* kMod = "CDialogStageEdu";
}

// Returns true once a message is dealt with here. Anything but these four messages returns false
// and changes nothing.
bool CDialogStageEdu::HandleShareMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TOGGLE_DESKTOP_SHARE:
            ToggleDesktopShare();
            return true;
        case WM_FLOAT_WINDOWS: {
            // Two bytes are packed into wParam: the low one is the chat mode, the next one the
            // command. With 0x0302 the chat is docked in mode 2 and command 3 calls
            // DisplayFloatTools(true, true); with 0x0201 the mode is 1 and command 2 passes false
            // first. A zero chat mode leaves the chat window as it is, and commands 0 and 1 leave
            // the toolbar.
            const int chatMode = static_cast<int>(wParam & 0xFF);
            const int command = static_cast<int>((wParam >> 8) & 0xFF);
            // Tested before the rest because command 9 only raises a toolbar already visible; the
            // chat mode sent with it is ignored.
            if (command == 9) {
                if (m_pDlgFloatTools && m_pDlgFloatTools->isVisible()) m_pDlgFloatTools->raise();
                return true;
            }
            if (chatMode != 0) DockChatWindow(chatMode);
            if (command >= 2) DisplayFloatTools(command == 3, true);
            return true;
        }
        case WM_TOGGLE_SCREEN_DRAW:
            // A wParam of 1 forces drawing off, even with no overlay open. Any other value
            // toggles, so the same message sent twice opens the overlay and then removes it.
            if (wParam == 1 || m_pDlgScreenDraw) {
                m_pDlgScreenDraw.reset();
                if (m_pDlgFloatTools) m_pDlgFloatTools->SetScreenDrawPicture(1);
                if (m_pTape) m_pTape->ShowRegionFrame(1, 0);
                KRLOG(kMod, 0, "screen drawing off\n");
                Event("draw:off");
                return true;
            }
            m_pDlgScreenDraw = std::make_unique<CDialogScreenDraw>();
            if (m_pDlgFloatTools) m_pDlgFloatTools->SetScreenDrawPicture(0);
            if (m_pTape) m_pTape->ShowRegionFrame(2, 1);
            // The overlay gets the share region as it stands now, before it is shown.
            m_pDlgScreenDraw->SetRegion(m_rcShareRegion.left, m_rcShareRegion.top, m_rcShareRegion.right,
                                        m_rcShareRegion.bottom);
            m_pDlgScreenDraw->Show(5);
            KRLOG(kMod, 0, "screen drawing on (%d, %d)-(%d, %d)\n", m_rcShareRegion.left, m_rcShareRegion.top,
                  m_rcShareRegion.right, m_rcShareRegion.bottom);
            Event("draw:on");
            return true;
        case WM_REMOTE_CONTROL_VIEW:
            if (wParam == 1) {
                CreateStudentBoard();
                // Here lParam is the uid of the user whose desktop is shown. CreateStudentBoard
                // runs first so that there is a board to take the input.
                if (m_stShowScreenShot) m_stShowScreenShot->StartRemoteInput(static_cast<uint32_t>(lParam));
                KRLOG(kMod, 0, "showing the desktop of %u\n", static_cast<uint32_t>(lParam));
            } else {
                if (m_stShowScreenShot) m_stShowScreenShot->StopRemoteInput();
            }
            // The layout shows the board or the teaching area by the remote-control status.
            ApplyLayout();
            Event(wParam == 1 ? "view:on" : "view:off");
            return true;
        default:
            return false;
    }
}

bool CDialogStageEdu::OnShareTimer(unsigned id) {
    if (id == ID_TIMER_ADD_LESSON) {
        ToolboxAddLesson();
        return true;
    }
    // Timers other than the two known here are left to the caller. The time-out tick counts as
    // handled even when the request has already been answered and nothing is ended.
    if (id != ID_TIMER_REMOTE_CONTROL_TIMEOUT) return false;
    CVentrelInfoEducation* lesson = Lesson();
    // The request timed out only while it is still waiting.
    if (lesson && lesson->GetRemoteContorlStatus() == REMOTE_CONTROL_REQUESTED)
        EndOrTimeOutRemoteControl(m_unRemoteControlUid, true, false);
    return true;
}
