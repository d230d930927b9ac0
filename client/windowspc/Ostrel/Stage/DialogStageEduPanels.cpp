// The tools strip's script calls: the buttons for the role and the lesson,
// and the ask button.
#include "DialogStageEdu.h"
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
