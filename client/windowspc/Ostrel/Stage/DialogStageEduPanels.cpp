// The panels' script calls: the tools strip's buttons for the role and the
// lesson, the ask button and volumes, the member list's marks; and the
// panels' link navigations.
#include "DialogStageEdu.h"
#include "KRAudioCtrlLoader.h"
#include "KRMainWndMsg.h"
#include "VentrelInfoEducation.h"

void CDialogStageEdu::InitToolsShow(uint32_t mask) {
    const uint32_t bits = mask | ToolsDeviceBits(m_bSpeakerMuted, m_bMicMuted, m_bLocalVideoShown);
    if (CStagePanel* p = Panel(kPanelTools)) p->Call("initToolsShow", {"4095;" + std::to_string(bits)});
    SetAskButton(255);
}

void CDialogStageEdu::SetAskButton(int state) {
    CVentrelInfoEducation* lesson = Lesson();
    const int s = AskButtonState(IsTeacher(), state, lesson && lesson->IsOnDemandMode(), lesson && lesson->CanStudentAsk());
    if (s == m_nAskButtonState) return;
    const char* word = AskButtonWord(s);
    if (!word) return;
    // Kept only once the page has it: a state sent before the page loaded is sent again.
    CStagePanel* p = Panel(kPanelTools);
    if (p && p->Call("doShowStaus", {"ask", word})) m_nAskButtonState = s;
}

void CDialogStageEdu::InitToolsPage() {
    CVentrelInfoEducation* lesson = Lesson();
    // The device buttons follow the sound card's mutes as they are now.
    if (g_pAudioCtrl) {
        m_bSpeakerMuted = g_pAudioCtrl->IsSpeakerMute();
        m_bMicMuted = g_pAudioCtrl->IsMicMute();
    }
    const bool onDemand = lesson && lesson->IsOnDemandMode();
    const bool teacher = IsTeacher();
    const uint32_t mask = ToolsPageMask(onDemand, teacher, lesson ? lesson->GetLessonState() : 0,
                                        lesson && lesson->GetRecordVideoOption());
    InitToolsShow(mask);
    if (teacher && !onDemand) {
        if (m_bRecording) {
            if (CStagePanel* p = Panel(kPanelTools)) p->Call("doCall", {"record", "clicked"});
        }
        SetSliders();
        return;
    }
    SetPlaySliderStatus(false);
    SetSliders();
}

void CDialogStageEdu::SetToolsStatus(const std::string& name, const std::string& state) {
    if (CStagePanel* p = Panel(kPanelTools)) p->Call("doShowStaus", {name, state});
}

void CDialogStageEdu::SetPlaySliderStatus(bool disabled) {
    if (CStagePanel* p = Panel(kPanelTools)) p->Call("doPlaySliderStatus", {disabled ? "disable" : "normal"});
}

void CDialogStageEdu::SetSliders() {
    // The library's volumes are percentages already; no system here has
    // the old mixer's 0..65535 scale.
    const int speaker = g_pAudioCtrl ? g_pAudioCtrl->GetSpeakerVolume() : 0;
    const int mic = g_pAudioCtrl ? g_pAudioCtrl->GetMicVolume() : 0;
    if (CStagePanel* p = Panel(kPanelTools)) p->Call("SetSlider", {std::to_string(speaker), std::to_string(mic)});
}

void CDialogStageEdu::SetRemoteControlStatus() {
    CVentrelInfoEducation* lesson = Lesson();
    const int status = lesson ? lesson->GetRemoteContorlStatus() : 0;
    if (CStagePanel* p = Panel(kPanelMemberList)) p->Call("modiRmtCtrlStatus", {std::to_string(status)});
}

void CDialogStageEdu::StartAnswerOrTalk(uint32_t value, uint32_t uid, bool talk) {
    if (CStagePanel* p = Panel(kPanelMemberList))
        p->Call("startAnswerOrTalk", {std::to_string(value), std::to_string(uid), talk ? "1" : "0"});
}

void CDialogStageEdu::SetPlayingFid(uint32_t fid) {
    if (!IsTeacher()) return;
    CStagePanel* p = Panel(kPanelMemberList);
    if (p && p->HasDocument()) {
        p->Call("setPlayingFid", {std::to_string(fid)});
        m_nPendingPlayingFid = 0;
    } else {
        m_nPendingPlayingFid = fid;
    }
}

bool CDialogStageEdu::OnBeforeNavigate(const std::string& url, unsigned flags) {
    // Only clicked links; script and frame loads stay in the panel.
    if ((flags & 0xFF) != 0x40) return false;
    return krgui::SendMessage(GetSafeHwnd(), WM_OPEN_URL, 0, reinterpret_cast<LPARAM>(url.c_str())) != 0;
}
