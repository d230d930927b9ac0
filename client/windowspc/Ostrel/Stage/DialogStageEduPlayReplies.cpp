// The lesson-file service's answers in the stage: the playback position,
// the end of local playback, and the results of cutting and merging. The
// courseware conversion's results (kind 1 of WM_TRANSCODE_RESULT) are not
// taken here.
#include "DialogStageEdu.h"

#include <string>

#include "KRLog.h"
#include "KRWndMessages.h"
#include "LessonFileServiceControl.h"
#include "NoteBlackBroad.h"
#include "NoteParentStatic.h"
#include "NoteVideoTape.h"
#include "PlaybackBar.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

// Returns true once a message is used up and false to leave it to other handlers. The two
// WM_LESSONFILE replies carry text in lParam that must go back through FreePayload after its last
// use; the other two carry plain numbers, so they free nothing.
bool CDialogStageEdu::HandlePlaybackMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SLIDER_RECORD_FILE:
            SliderRecordFile(static_cast<int>(wParam));
            return true;
        case WM_TRANSCODE_RESULT: {
            // wParam packs three bytes: 0x010102 is kind 2, result 1, flag 1, a running position
            // with the seconds in lParam. The other kind 2 values mean playback is over: 0x000102
            // finished, 0x000002 ended, 0x010002 failed.
            const unsigned kind = wParam & 0xFF, result = (wParam >> 8) & 0xFF, flag = (wParam >> 16) & 0xFF;
            if (kind != 2) return false;
            if (flag == 1 && result == 1) {
                // Narrowed to 32 bits first so that 0xFFFFFFFF arrives as -1, which
                // SetPlayPosition takes as the end of a seek.
                SetPlayPosition(static_cast<int>(static_cast<int32_t>(lParam)));
                return true;
            }
            CVentrelInfoEducation* lesson = Lesson();
            const int total = lesson ? lesson->GetVodLessonInfo().nSeconds : 0;
            if (CStagePanel* tools = Panel(kPanelTools))
                tools->Call("doCall", {"playSlider", "0", std::to_string(total)});
            m_ask(result ? "录制文件播放完毕！" : flag != 1 ? "录制文件播放结束。" : "录制文件播放失败。", "提示@10", 0);
            EndLocalPlayback(true);
            return true;
        }
        case WM_LESSONFILE_PLAY_REPLY: {
            const std::string text = lParam ? reinterpret_cast<const char*>(lParam) : "";
            if (wParam)
                m_ask("录制文件播放结束.", "录像播放@3", 0);
            else
                m_ask("录像播放失败." + text, "录像播放@3", 0);
            ShowMainWebPanel(false);
            EndLocalPlayback(false);
            FreePayload(message, wParam, lParam);
            return true;
        }
        case WM_LESSONFILE_EDIT_REPLY: {
            const char* path = reinterpret_cast<const char*>(lParam);
            if (path && *path) {
                // Low word command, high word outcome: 0x00010004 is command 4 with value 1, a cut
                // that succeeded.
                const unsigned command = wParam & 0xFFFF;
                const unsigned value = static_cast<unsigned>(wParam >> 16);
                CVentrelInfoEducation* lesson = Lesson();
                // The end-of-lesson upload's merge comes with the recording's upload.
                if (lesson && lesson->GetRecordVideoOption() && !m_bAllowExit) {
                    const char* what = command == 3 ? "文件合并 " : command == 4 ? "文件切割 " : "";
                    const char* title = command == 3 ? "文件合并@3" : command == 4 ? "文件切割@3" : "提示@3";
                    m_ask(std::string(what) + path + (value ? " 成功." : " 失败."), title, 0);
                } else {
                    KRLOG("CDialogStageEdu", 0, "edit reply %u (%u) for %s\n", command, value, path);
                }
            }
            FreePayload(message, wParam, lParam);
            return true;
        }
        default:
            return false;
    }
}

// Puts the stage back after local playback, for both kinds of reply; fromTranscode only picks the
// student's tool set.
void CDialogStageEdu::EndLocalPlayback(bool fromTranscode) {
    if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(1);
    if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(1);
    // Only the service this program started ends.
    CLessonFileServiceControl::GetInstance().StopService();
    StageTermRemoteEduControl(0, 0, 0, nullptr);
    CVentrelInfoEducation* lesson = Lesson();
    if (IsTeacher()) {
        // Runs before the playing flag and the file name are cleared below, because the offer to
        // cut the marked ranges needs m_strPlayingFile. With the flag still up PlaceCutBar may
        // also show the bar, hence the hide after it.
        PlaceCutBar(true);
        InitToolsShow(lesson && lesson->GetRecordVideoOption() ? 0xF30030 : 0x30030);
        if (m_pPlayBar) m_pPlayBar->hide();
        m_bBoardShowsPlayback = false;
        ApplyLayout();
        ShowTeachingArea(true);
        // The tape is released only when the room is in class; otherwise it stays paused.
        if (m_pTape && g_pVentrel) m_pTape->SetPauseTape(g_pVentrel->IsRoomInClass() ? 0 : 1);
    } else {
        InitToolsShow(fromTranscode ? 0x3000C : 0x30030);
    }
    m_bLocalPlaying = false;
    if (lesson) lesson->SetPlaybackActive(false);
    m_strPlayingFile.clear();
}
