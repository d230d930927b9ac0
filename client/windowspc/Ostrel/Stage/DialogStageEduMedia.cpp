// The stage's devices from the tools strip and the settings dialog, the
// volumes, and the sound effects and room media files played through the
// stage's media player (slots 0 and 1 sound effects, 2 the room's video).
#include "KRTermCmdIFace.h"
#include "DialogStageEdu.h"

#include <ctime>

#include "AppConfig.h"
#include "HttpJsonReader.h"
#include "KRAudioCtrlLoader.h"
#include "KRLog.h"
#include "KRWindowTermCmdIFace.h"
#include "KRWndMessages.h"
#include "MciPlayer.h"
#include "MSCollectAudio.h"
#include "NoteVideoTape.h"
#include "OstrelApp.h"
#include "StagePageRules.h"
#include "StageTerm.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr uint8_t kWebFuncMemberLookUp = 60;  // the seats' look-up of an unknown member
}  // namespace

void CDialogStageEdu::InitAudioDevices() {
    if (!g_pAudioCtrl) return;
    g_pAudioCtrl->getMicVolumeInfo();
    g_pAudioCtrl->InitSpeakerInfo();
}

// The camera button timer is stopped first, so a pending tick cannot follow this toggle. The shown
// state is not flipped here; ShowLocalVideo gets the opposite of the current one.
void CDialogStageEdu::ToggleLocalVideo() {
    KillTimer(ID_TIMER_CAMERA_BUTTON);
    ShowLocalVideo(!m_bLocalVideoShown);
}

// The tools strip ---------------------------------------------------------------------------------

bool CDialogStageEdu::OnToolsDeviceCommand(const std::vector<std::string>& p, std::string& r) {
    // The reply stays empty for every command. Only the return value tells the caller whether the
    // name was one of the device commands; false leaves it for another handler.
    r.clear();
    const std::string& name = JsParam(p, 0);
    CStagePanel* tools = Panel(kPanelTools);
    if (JsNameIs(name, "TS_Speaker")) {
        // The slider position goes through two conversions: first to a speaker level, then from
        // that level to the playback gain. The warning below tests the level, not the raw
        // position.
        const int level = SpeakerLevelOfSlider(static_cast<int>(JsNumber(p, 1)));
        if (g_pAudioCtrl) g_pAudioCtrl->SetSpeakerVolume(level);
        // The sound server's sink level is not the stage's to change; the
        // level acts through the playback gain.
        const double gain = SpeakerGainOfLevel(level);
        // Level 50 passes silently and 51 asks. The flag is set before the question, so another
        // slider command arriving while it is open does not ask a second time.
        if (level > 50 && !m_bHighVolumeWarned) {
            m_bHighVolumeWarned = true;
            m_ask("长时间聆听高音量可能会损伤听力, 并且会降低音质.", "温馨提示@10", KR_MB_OK);
        }
        // The gain is remembered even when there is no terminal interface to take it yet.
        m_dLastPlayGain = gain;
        if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetPlayGain(gain);
    } else if (JsNameIs(name, "TS_Mic")) {
        m_nMicVolume = MicLevelOfSlider(static_cast<int>(JsNumber(p, 1)));
        if (g_pAudioCtrl) g_pAudioCtrl->SetMicVolume(m_nMicVolume);
    } else if (JsNameIs(name, "TB_Speaker")) {
        // The flag is flipped here and then passed on, so the button follows the stage's own idea
        // of the mute. InitToolsPage reads both mutes afresh from the audio control when the page
        // is set up.
        m_bSpeakerMuted = !m_bSpeakerMuted;
        if (g_pWindowTermCmdIFace) g_pWindowTermCmdIFace->SetPlayMute(m_bSpeakerMuted ? 1 : 0);
        if (tools) tools->Call("doCall", {"speaker", m_bSpeakerMuted ? "clicked" : "normal"});
    } else if (JsNameIs(name, "TB_Mic")) {
        m_bMicMuted = !m_bMicMuted;
        if (g_pAudioCtrl) g_pAudioCtrl->SetMicMute(m_bMicMuted);
        if (tools) tools->Call("doCall", {"mic", m_bMicMuted ? "clicked" : "normal"});
    } else if (JsNameIs(name, "TB_Camera")) {
        ToggleLocalVideo();
    } else if (JsNameIs(name, "TB_Set")) {
        OpenSettings();
    } else {
        return false;
    }
    return true;
}

// The settings dialog's changes -------------------------------------------------------------------------

int CDialogStageEdu::OnSettingsChanged(int kind, int value) {
    // Kinds 2 to 4 act only on a device or tape that already exists; none of them starts one. The
    // result is 1 for every kind, unknown ones included.
    switch (kind) {
        case 1:
            m_ask("改变图像质量的配置会在您下次启动程序时生效.", "温馨提示@10", KR_MB_OK);
            break;
        case 2:
            if (m_pTape && g_pVentrel && g_pVentrel->GetRoomStatus() == 2) m_pTape->ResetFrameRate();
            break;
        case 3:
            if (m_pAudio) {
                m_nAudioInputDevice = value;
                // The old device is closed and its object destroyed before the new one is made.
                // Assigning the new object directly would construct it while the old one was still
                // alive.
                m_pAudio->CloseDevice();
                m_pAudio.reset();
                m_pAudio = std::make_unique<CMSCollectAudio>();
                // A zero result means failure. The object is kept even then, so choosing another
                // microphone later still passes the test above and tries again.
                const bool ok = m_pAudio->InitDevice(&CDialogStageEdu::MicBlockArrived, this, 2, 16, 44100,
                                                     m_nAudioInputDevice) != 0;
                KRLOG("CDialogStageEdu", ok ? 0 : 6, "microphone reopened on %d: %d\n", value, ok ? 1 : 0);
                Event("microphone reopened");
            }
            break;
        case 4:
            if (m_pCamera) {
                m_nVideoInputDevice = value;
                OpenCamera(value);
            }
            break;
        default:
            break;
    }
    return 1;
}

// Sounds and room media ------------------------------------------------------------------------------

void CDialogStageEdu::PlaySound(int id, int slot, bool stop, bool repeat, int startMs) {
    // A stop is handled before the id is looked at, so callers may pass 0 for it, and it never
    // creates a player.
    if (stop) {
        if (m_pPlayer) m_pPlayer->CloseSlot(slot);
        return;
    }
    CVentrelInfoEducation* lesson = Lesson();
    // An item can only come from a lesson, which is why the test below does not check the lesson
    // pointer again.
    const CRoomResItem* item = lesson ? lesson->FindSoundItem(1, id) : nullptr;
    std::string path;
    // Not downloaded yet: nothing plays and nothing is shown.
    if (!item || !lesson->GetItemLocalPath(item, &path) || path.empty()) {
        KRLOG("CDialogStageEdu", 0, "sound %d not here yet\n", id);
        return;
    }
    PlayFile(slot, path, std::string(), repeat, startMs);
}

void CDialogStageEdu::PlayMediaFile(int slot, const std::string& file, const std::string& title, int startMs) {
    PlayFile(slot, file, title, false, startMs);
}

void CDialogStageEdu::PlayFile(int slot, const std::string& file, const std::string& title, bool repeat, int startMs) {
    // The player is made at the first play, with the stage's window handle. Until then m_pPlayer
    // is null, so every stop and volume path has to test it.
    if (!m_pPlayer) m_pPlayer = std::make_unique<CMciPlayer>(GetSafeHwnd());
    // Cache paths may be kept relative to the data root.
    const std::string path = !file.empty() && file[0] != '/' ? CVentrelInfoBase::CacheRoot() + "/" + file : file;
    m_pPlayer->Play(slot, path.c_str(), title.empty() ? nullptr : title.c_str(), repeat, startMs);
    // A volume that arrived before the player existed was only stored by ApplyMediaVolume; this is
    // where it takes effect.
    if (m_nMediaVolume != kMediaVolumeUnset) m_pPlayer->SetVolume(m_nMediaVolume);
    Event("playing " + std::to_string(slot));
}

// Stopping ignores id and owner, since the room's media has the single slot 2. Starting needs both
// to find the item, and always begins at 0 ms.
void CDialogStageEdu::PlayRoomMedia(int32_t id, int32_t owner, bool stop) {
    if (stop) {
        if (g_bVcrPlayMode)
            StopAudioFilePlay();
        else if (m_pPlayer)
            m_pPlayer->CloseSlot(2);
        return;
    }
    // The room's recorder plays room media itself in this mode.
    if (g_bVcrPlayMode) return;
    CVentrelInfoEducation* lesson = Lesson();
    const CRoomResItem* item = lesson ? lesson->FindVcrItem(id, owner) : nullptr;
    std::string path;
    if (!item || !lesson->GetItemLocalPath(item, &path) || path.empty()) {
        KRLOG("CDialogStageEdu", 0, "room media %d/%d not here yet\n", id, owner);
        return;
    }
    PlayMediaFile(2, path, item->name, 0);
}

// Only a play that ran to its end is handled; aborted, superseded and failed notices are ignored
// and close nothing here.
void CDialogStageEdu::OnPlayerNotice(WPARAM code, LPARAM device) {
    if (code != MCI_NOTIFY_SUCCESSFUL || !m_pPlayer) return;
    // Only the low 16 bits name the device: 0x10003 gives device 3.
    const unsigned id = static_cast<unsigned>(device) & 0xFFFF;
    // The slot is looked up while the device is still open, because CloseDevice at the end takes
    // the device id. A sound in slot 0 matches neither branch: it is closed without telling the
    // room or posting a note.
    const int slot = m_pPlayer->FindSlot(id);
    // The teacher tells the room the play is over; students only close.
    if (slot == 2) {
        // The first argument matches the actions in OnMediaControl: 2 stops the room's media, and
        // 0 below stops the sound effect.
        if (IsTeacher()) StageTermMediaControl(2, 0, 1);
        krgui::PostMessage(GetSafeHwnd(), WM_MEDIA_FILE_NOTE, 0, 0, nullptr);
    } else if (slot == 1) {
        if (IsTeacher()) StageTermMediaControl(0, 0, 1);
        krgui::PostMessage(GetSafeHwnd(), WM_SOUND_EFFECT_NOTE, 0, 0, nullptr);
    }
    m_pPlayer->CloseDevice(id);
    Event("player end " + std::to_string(slot));
}

void CDialogStageEdu::StopAudioFilePlay() {
    // No audio-file player exists in this program: the playing value is
    // all there is to clear.
    KRLOG("CDialogStageEdu", 0, "StopAudioFilePlay\n");
}

// Id 0 stands for stop. This only sends the control; PlaySound is reached through OnMediaControl.
void CDialogStageEdu::RoomSoundEffect(uint32_t id) {
    if (id != 0)
        StageTermMediaControl(1, id, 0);
    else
        StageTermMediaControl(0, 0, 1);
}

void CDialogStageEdu::SendMediaVolume(uint32_t volume) {
    // Only the low 16 bits count as the volume, so 0x10032 is sent and applied as 50.
    const uint32_t low = volume & 0xFFFF;
    const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    const uint32_t room = g_pVentrel ? g_pVentrel->GetRoomId() : 0;
    StageTermSendCustom(self, 2, room, CUSTOM_MSG_PLAY_SOUND, low, 0, 0, nullptr);
    // The sender applies the volume at once instead of waiting for its own message to come back.
    ApplyMediaVolume(static_cast<int>(low));
}

void CDialogStageEdu::SendMicGain(uint32_t step, uint32_t uid) {
    const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // Unlike the media volume, which goes to the whole room, this is addressed to the one member
    // uid.
    StageTermSendCustom(self, 1, uid, CUSTOM_MSG_SET_MIC_GAIN, step, 0, 0, nullptr);
}

void CDialogStageEdu::ApplyMediaVolume(int volume) {
    // The clamped value is stored even without a player, for PlayFile to use later. The unset mark
    // leaves the player's volume as it is.
    m_nMediaVolume = ClampMediaVolume(volume);
    if (m_pPlayer && m_nMediaVolume != kMediaVolumeUnset) m_pPlayer->SetVolume(m_nMediaVolume);
}

// Actions 0 and 1 stop and start the sound effect in slot 1, 2 and 3 the room's media in slot 2.
// unValue is the sound or item id, unValue2 the item's owner. Other actions are ignored.
void CDialogStageEdu::OnMediaControl(const MediaControlRecord& r) {
    switch (r.byAction) {
        case 0:
            PlaySound(0, 1, true, false, 0);
            break;
        case 1:
            PlaySound(static_cast<int>(r.unValue), 1, false, false, 0);
            break;
        case 2:
            PlayRoomMedia(0, 0, true);
            break;
        case 3:
            PlayRoomMedia(static_cast<int32_t>(r.unValue), static_cast<int32_t>(r.unValue2), false);
            break;
        default:
            break;
    }
}

void CDialogStageEdu::ResumeRoomMedia() {
    if (!m_pRoomMediaState) return;
    // The stored state and the current time in seconds give the start offsets. A negative offset
    // means there is nothing to resume, while 0 is a valid start.
    const RoomMediaResume r = RoomMediaResumeOf(m_pRoomMediaState->byData, static_cast<uint32_t>(time(nullptr)));
    if (r.soundStartMs >= 0) {
        PlaySound(static_cast<int>(r.soundId), 1, false, false, r.soundStartMs);
        // The note carries the sound's id, where OnPlayerNotice posts 0 for the end. It is posted
        // even if the file is not here yet and PlaySound played nothing.
        krgui::PostMessage(GetSafeHwnd(), WM_SOUND_EFFECT_NOTE, r.soundId, 0, nullptr);
    }
    if (r.mediaStartMs >= 0 && !g_bVcrPlayMode) {
        CVentrelInfoEducation* lesson = Lesson();
        // The item is looked up here rather than through PlayRoomMedia, which would start it from
        // the beginning instead of at mediaStartMs.
        const CRoomResItem* item =
            lesson ? lesson->FindVcrItem(static_cast<int32_t>(r.mediaId), static_cast<int32_t>(r.mediaOwner)) : nullptr;
        std::string path;
        if (item && lesson->GetItemLocalPath(item, &path) && !path.empty())
            PlayMediaFile(2, path, item->name, r.mediaStartMs);
        krgui::PostMessage(GetSafeHwnd(), WM_MEDIA_FILE_NOTE, r.mediaId, 0, nullptr);
    }
}

// The stage's own messages of media -------------------------------------------------------------------

bool CDialogStageEdu::HandleMediaMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // True means the message was consumed; false leaves it to other handlers, also for known
    // messages whose parameters do not fit.
    switch (message) {
        case WM_SHOW_LOCAL_VIDEO:
            ShowLocalVideo(wParam == 1);
            return true;
        case WM_PLAY_SOUND_EFFECT:
            // wParam is the sound id and lParam the slot. This plays on this machine only, while
            // WM_ROOM_SOUND_EFFECT goes out to the room.
            PlaySound(static_cast<int>(wParam), static_cast<int>(lParam), false, false, 0);
            return true;
        case WM_ROOM_SOUND_EFFECT:
            RoomSoundEffect(static_cast<uint32_t>(wParam));
            return true;
        case WM_SET_MEDIA_VOLUME:
            SendMediaVolume(static_cast<uint32_t>(wParam));
            return true;
        case WM_SEND_MIC_GAIN:
            SendMicGain(static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
            return true;
        case WM_SETTINGS_CHANGED:
            OnSettingsChanged(static_cast<int>(wParam), static_cast<int>(lParam));
            return true;
        case WM_MEDIA_PLAY_STATE:
            // Only the values 255 and 256 are taken here, and 256 gives SetVideoBase true.
            if (wParam == 255 || wParam == 256) {
                SetVideoBase(wParam == 256, static_cast<uint32_t>(lParam));
                return true;
            }
            return false;
        case WM_WEB_ACCESS_RESULT: {
            auto* r = reinterpret_cast<JsonReaderParam*>(lParam);
            // A courseware result with another dwExtra is not taken here and goes on to the next
            // test. When false is returned, the result has not been changed.
            if (r && r->byFuncNum == CVentrelInfoEducation::kWebFuncCoursesFile && r->dwExtra == 1) {
                OnCoursewareAdded(r);
                return true;
            }
            if (!r || r->byFuncNum != kWebFuncMemberLookUp) return false;
            OnMemberLookUpResult(r);
            return true;
        }
        default:
            return false;
    }
}
