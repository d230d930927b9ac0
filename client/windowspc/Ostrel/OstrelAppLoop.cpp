// The lesson loop: each chosen lesson is read and run in the stage window,
// then the room choice comes back, until the user closes the room window or
// quits from a lesson. GUI thread.
#include <cstdint>

#include "AppConfig.h"
#include "AppLogFile.h"
#include "DialogSimplWeb2.h"
#include "HttpJsonReader.h"
#include "KRAudioCtrlLoader.h"
#include "KRLog.h"
#include "KRSkin.h"
#include "KRVideoList.h"
#include "KRWindowTermCmdIFace.h"
#include "OstrelApp.h"
#include "RoomMember.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

MemberRecord* g_pLoginMember = nullptr;
CKRWindowTermCmdIFace* g_pWindowTermCmdIFace = nullptr;
// Starts at 0 and is set to 1 by InitInstance after the log-in; RunLesson reads it once the stage
// has closed.
uint8_t g_bReturnToRoomChoice = 0;
uint8_t g_bVcrPlayMode = 1;

bool COstrelApp::ReadWebData() {
    if (!g_pHttpJsonReader) {
        KRLOG("ReadWebData", 6, "ReadWebData g_pHttpJsonReader == NULL\n");
        return false;
    }
    if (!g_pVentrel || !g_pVentrel->ReadVentrelInfoFromWeb()) {
        KRLOG("ReadWebData", 6, "ReadWebData ReadVentrelInfoFromWeb return false\n");
        return false;
    }
    return true;
}

// Expects a room to be chosen already: InitInstance calls ChooseRoom first, so a pass starts with
// the lesson and ends with the next choice.
int COstrelApp::RunLessonLoop() {
    for (bool first = true;; first = false) {
        // Only the first room choice after a web launch enters its lesson.
        if (auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel)) lesson->ClearWebLaunchRequest();
        if (!ReadWebData()) {
            SetProgressInfo("close");
            KRLOG("InitInstance", 6, "InitInstance ReadWebData fail\n");
        } else if (!RunLesson(first)) {
            return 0;
        }
        if (!ChooseRoom()) {
            KRLOG("InitInstance", 0, "InitInstance return FALSE\n");
            return 0;
        }
    }
}

bool COstrelApp::RunLesson(bool firstPass) {
    if (g_pVentrel) g_pVentrel->SetTeacherSendMode(GetTeacherSendMode() == 1 ? 1 : 0);
    // The library is tried once at most; a failed load is logged and the lesson still runs.
    if (firstPass && !m_bAudioCtrlTried) {
        m_bAudioCtrlTried = true;
        if (!g_pAudioCtrl) g_pAudioCtrl = new CKRAudioCtrl;
        const int loaded = m_strAudioCtrlFolder.empty() ? g_pAudioCtrl->InitAudioDLL()
                                                        : g_pAudioCtrl->InitAudioDLLFrom(m_strAudioCtrlFolder);
        if (!loaded && g_pLogFile)
            AppLogFilePrintf("%s", "加载音频管理动态库失败! 需要手动禁用麦克风加强与立体声混音。");
    }
    if (g_pAudioCtrl) g_pAudioCtrl->DisableMicaddAndStereo();

    char scale[256] = {};
    GetVcrScale(scale, sizeof scale);
    if (m_pStageMaker) m_pStageMaker->ParsePlaybackScale(scale);
    CVideoStatic::LoadSharedImages(m_strSkinFolder);

    UserCfg cfg;
    const uint32_t uid = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // A failed read falls back to a fresh UserCfg, so the stage gets no microphone gain from a
    // half-filled one.
    if (!ReadUserCfg(uid, &cfg)) cfg = UserCfg{};
    if (g_pVideoList) g_pVideoList->Clear();
    if (g_pVideoListAddition) g_pVideoListAddition->Clear();

    // Zeroed before the stage runs, so a nonzero value after DoModal means OnHtmlMsg took a new
    // choice during the lesson.
    m_unSelectedCoursesId = 0;
    // The stage is destroyed at the end of this block, before the checks below. Without a maker
    // the pass goes on as if the lesson had closed.
    if (std::unique_ptr<CLessonStageIFace> stage = m_pStageMaker ? m_pStageMaker->NewStage() : nullptr) {
        stage->SetLoginMember(g_pLoginMember);
        stage->SetHttpJsonReader(g_pHttpJsonReader);
        stage->SetMicGain(cfg.byMicGainStep);
        stage->SetSkin(g_pBitmapWidget);
        stage->DoModal();
    }

    if (!g_bReturnToRoomChoice) {
        // The user closed the whole program from the lesson.
        if (CDialogSimplWeb2* room = m_pDlgSelectRoom.data()) {
            // The finished signal already leads to ForgetRoomDlg for a result other than 2.
            // Calling it again does no harm: it only hides the window and notes it as ended, so
            // the pointer stays valid until the delete below.
            room->done(0);
            ForgetRoomDlg(room);
            KRLOG("InitInstance", 0, "InitInstance m_pDlgSelectRoom->EndModalLoop break\n");
        }
        delete m_pDlgRoomEnded.data();
        return false;
    }
    if (g_pVentrel) g_pVentrel->ClearAll();
    // With a choice waiting, the page keeps its entering text and ChooseRoom takes that choice
    // without showing the window again.
    if (!m_unSelectedCoursesId) SetProgressInfo("close");
    return true;
}
