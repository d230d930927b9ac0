// The stage's settings and About boxes, the guest window, and the notice
// the settings box posts.
#include "DialogStageEdu.h"

#include <QApplication>
#include <QScreen>

#include "DialogAbout.h"
#include "DialogGuestInfo.h"
#include "DialogSettings.h"
#include "KRLog.h"
#include "KRWndMessages.h"
#include "VentrelInfoBase.h"

void CDialogStageEdu::RunSettingsDialog(const std::string& url) {
    // The box lives only for this call: exec() returns once it is closed. The notify window must
    // be set before that, and without a room object the user id is 0.
    CDialogSettings dlg(this);
    dlg.SetPasswordUrl(url);
    dlg.SetNotifyWnd(GetSafeHwnd());
    dlg.SetUserId(g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0);
    dlg.exec();
}

void CDialogStageEdu::RunAboutDialog() {
    CDialogAbout dlg(kProductName, this);
    dlg.exec();
}

// One window serves all guests. An open one is refilled and stays where the user moved it; only a
// new one is centred.
void CDialogStageEdu::ShowGuestInfo(const CLessonGuest* guest) {
    if (m_pGuestInfo) {
        m_pGuestInfo->SetGuest(guest);
        m_pGuestInfo->Refresh();
    } else {
        m_pGuestInfo = new CDialogGuestInfo(this);
        m_pGuestInfo->SetGuest(guest);
        m_pGuestInfo->Refresh();
        // Comes after Refresh, so the frame is measured with the guest's data already set.
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen) {
            QRect box = m_pGuestInfo->frameGeometry();
            box.moveCenter(screen->availableGeometry().center());
            m_pGuestInfo->move(box.topLeft());
        }
    }
    m_pGuestInfo->show();
}

// Null until ShowGuestInfo has made the window.
CDialogGuestInfo* CDialogStageEdu::GuestInfo() const {
    return m_pGuestInfo.data();
}
