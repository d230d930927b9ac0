// The advertisement over a student's board: made at the opening with the
// ads of position 33, shown until the teacher's board arrives.
#include "AdImageStatic.h"
#include "DialogStageEdu.h"
#include "KRLog.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr int kAdPosition = 33;
constexpr int kAdCountdownSeconds = 17;
}  // namespace

void CDialogStageEdu::CreateAdvertisement() {
    if (m_pstBlackBroadAd || IsTeacher() || !g_pVentrel) return;
    m_pstBlackBroadAd = new CAdImageStatic(this);
    if (!m_pstBlackBroadAd->SetAdItems(g_pVentrel->GetAdList(kAdPosition), g_pVentrel))
        KRLOG("CDialogStageEdu", 0, "no advertisement for the board\n");
    m_pstBlackBroadAd->SetCountdown(kAdCountdownSeconds);
    m_pstBlackBroadAd->StartAd();
    m_bAdShown = true;
}

void CDialogStageEdu::PlaceAdvertisement() {
    if (!m_pstBlackBroadAd) return;
    const StageRect r = m_bTeachAreaFull ? StageRect{40, 30, width() - 80, height() - 60} : m_layout.ad;
    m_pstBlackBroadAd->setGeometry(r.x, r.y, r.width, r.height);
    m_pstBlackBroadAd->setVisible(m_bAdShown && (m_bTeachAreaFull || m_layout.boardsShown));
    if (m_pstBlackBroadAd->isVisible()) m_pstBlackBroadAd->raise();
}
