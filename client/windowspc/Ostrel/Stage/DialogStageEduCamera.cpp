// The user's own camera and microphone in the stage: the open with its
// retries and the fallback from the depth camera to a plain one, the
// depth-camera helper's message thread with its gestures, and reopening
// the camera when one is unplugged or plugged in.
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <cstring>

#include "DepthCamHostMessagePack.h"
#include "DepthCamLink.h"
#include "DialogLocalVideo.h"
#include "DialogStageEdu.h"
#include "KRCameraView.h"
#include "KRDXCamera.h"
#include "KRLog.h"
#include "KrWinApp.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "AppConfig.h"
#include "CaptureDevices.h"
#include "MSCollectAudio.h"
#include "StageDevices.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"

namespace {

// Opens run on the GUI thread only; an open asked for from inside the
// pauses of another (a device notice) is refused.
bool s_bOpeningCamera = false;

// The guard clears the flag on each way out of OpenCamera, so an early return or a failed attempt
// can't leave later opens refused.
struct OpenGuard {
    OpenGuard() { s_bOpeningCamera = true; }
    ~OpenGuard() { s_bOpeningCamera = false; }
};

// Attempt 0 may use the depth mode; attempts 1 to 4 are plain captures. Each failed attempt is
// followed by a pause, the last one too.
constexpr int kOpenAttempts = 5;
constexpr double kSeatAspect = 0.8;  // the seat pictures' height to width

// A pause that keeps the window painting.
void Pause(int ms) {
    // The nested event loop still handles timers, paints and posted messages, so the stage's
    // members may have changed when Pause returns. A device notice handled in here can call
    // OpenCamera again, which is what s_bOpeningCamera guards against.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// Reads the chosen devices, opens the camera, then lets the user's settings decide about the own
// picture. The result says only whether the camera opened: a negative period leaves the picture as
// it is and still returns true.
bool CDialogStageEdu::InitCamera(bool showLocalVideo) {
    UserCfg cfg;
    const uint32_t uid = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // Without a login uid nothing is read; cfgRead tells LocalVideoPeriodMs whether the values in
    // cfg came from the settings.
    const bool cfgRead = uid && ReadUserCfg(uid, &cfg);
    GetAvInputDevices(&m_nAudioInputDevice, &m_nVideoInputDevice);
    KRLOG("CDialogStageEdu", 0, "InitCamera Begin, m_nVideoInputDevice = %d\n", m_nVideoInputDevice);
    // OpenCamera may set m_nVideoInputDevice to 0, so the error line below can show another index
    // than the one passed here.
    const bool ok = OpenCamera(m_nVideoInputDevice);
    if (!ok) {
        KRLOG("CDialogStageEdu", 6, "OpenCamera Error nVideoInputDevice = %d\n", m_nVideoInputDevice);
        // No own picture to show: the tools strip's camera button says so,
        // and the end of a desktop share brings up no empty window.
        if (showLocalVideo) ShowLocalVideo(false);
    } else {
        const int period = LocalVideoPeriodMs(cfgRead, cfg.wVideoCloseMinutes, cfg.byFlags);
        if (period >= 0 && showLocalVideo) {
            ShowLocalVideo(true);
            // The running timer is killed first, so that the new period counts from this showing
            // and not from an earlier one.
            KillTimer(ID_TIMER_CAMERA_BUTTON);
            StartTimer(ID_TIMER_CAMERA_BUTTON, period);
        }
    }
    KRLOG("CDialogStageEdu", 0, "InitCamera End bSuccess =%d\n", ok ? 1 : 0);
    return ok;
}

// Replaces the current camera. The returns before the Close below leave the old camera as it was;
// past that point m_pCamera is either the newly opened camera or empty. When all attempts fail,
// the open-failed timer is started for a later reaction. GUI thread only, since it pauses in an
// event loop and joins the link thread.
bool CDialogStageEdu::OpenCamera(int deviceIndex) {
    if (s_bOpeningCamera) {
        KRLOG("CDialogStageEdu", 1, "OpenCamera is reentrant, drop this called\n");
        return false;
    }
    OpenGuard guard;
    const std::vector<CameraDeviceInfo> devices = CKRDXCamera::ListDeviceInfo();
    if (devices.empty()) {
        KRLOG("CDialogStageEdu", 6, "OpenCamera no Camera device for open\n");
        return false;
    }
    // With two devices, index 2 fails the second test (2 >= 2) and -1 the first; both become 0.
    // The sign is tested first because a negative value cast to size_t would be huge.
    if (deviceIndex < 0 || static_cast<size_t>(deviceIndex) >= devices.size()) {
        KRLOG("CDialogStageEdu", 6,
              "OpenCamera defualt m_nVideoInputDevice = %d device is not exist, use defualt index : 0\n",
              deviceIndex);
        deviceIndex = 0;
        // The member is corrected along with the local copy, so that a later ReStartCamera asks
        // for the device that was really opened.
        m_nVideoInputDevice = 0;
    }
    CameraParam param;
    // The preview label is made once and kept for later opens; the video panel is its parent and
    // owns it. Without a local video window param.view stays null and the camera is opened without
    // a preview.
    if (!m_pCameraView && m_pDlgLocalVideo) {
        auto* preview = new QLabel(m_pDlgLocalVideo->GetVideoPanel());
        preview->setObjectName(QStringLiteral("localVideoPreview"));
        preview->setScaledContents(true);
        preview->resize(m_pDlgLocalVideo->GetVideoPanel()->size());
        preview->show();
        m_pCameraView = std::make_unique<CKRCameraView>(nullptr, preview);
    }
    param.view = m_pCameraView.get();
    param.deviceIndex = deviceIndex;
    param.width = 640;
    param.height = 480;
    param.user = this;
    KRLOG("CDialogStageEdu", 0, "CDialogStageEdu::OpenCamera called\n");
    // One depth camera anywhere in the list selects the depth mode, whatever device deviceIndex
    // names. ReStartCamera repeats this scan and compares its result with the flag kept here.
    m_bDepthCamera = false;
    for (const CameraDeviceInfo& d : devices) {
        KRLOG("InitCameraAudio", 0, "csDevicesName:%s\n", d.description.c_str());
        if (d.depth && !m_bDepthCamera) {
            m_bDepthCamera = true;
            KRLOG("InitCameraAudio", 0, "use intel 3d Camera\n");
        }
    }
    // The old camera lets go of its device before a new one is tried; otherwise the two could
    // compete for the same device.
    if (m_pCamera) m_pCamera->Close();
    m_pCamera.reset();
    m_nCameraFrames = 0;
    // The center is made once and reused. The link thread and the camera hold plain pointers to
    // it, so it must outlive both.
    if (!m_pMessageCenter) m_pMessageCenter = std::make_unique<CMessageCenter>();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // The depth camera is tried once; then the device is a plain camera.
        if (attempt > 0) m_bDepthCamera = false;
        // The previous link thread has to be joined before m_intelThread is assigned again:
        // assigning to a std::thread that is still joinable ends the program.
        StopIntelLink();
        // A failing Initialize leaves at once, with no plain-camera attempt and without the
        // open-failed timer.
        if (m_bDepthCamera && !m_pMessageCenter->Initialize()) {
            KRLOG("CDialogStageEdu", 6, "CDialogStageEdu::OpenCamera m_MessageCenter.Init() failed\n");
            return false;
        }
        auto camera = std::make_unique<CKRDXCamera>();
        // Only the helper this camera starts is ever ended (by its pid).
        camera->SetMessageCenter(m_pMessageCenter.get());
        camera->SetCropAspectRatio(kSeatAspect);
        if (!camera->InitCap(&CDialogStageEdu::CallBack_VideoCollect, param,
                             m_bDepthCamera ? CKRDXCamera::MODE_DEPTH : CKRDXCamera::MODE_CAPTURE)) {
            // The failed camera is destroyed before the pause, so that it holds no device while
            // the next attempt waits.
            camera.reset();
            KRLOG("CDialogStageEdu", 6, "打开摄像头出错!\n");
            Event("camera attempt failed");
            // m_pCamera is empty during this wait, so a device arrival handled here does reach
            // OpenCamera(0); the flag set by OpenGuard makes that call return false.
            Pause(KRGetTiming().stageCameraRetryMs);
            continue;
        }
        // The member is set only after InitCap succeeded, so code that tests m_pCamera takes no
        // half-opened camera for a working one.
        m_pCamera = std::move(camera);
        if (m_bDepthCamera) m_intelThread = std::thread(&CDialogStageEdu::IntelMessageThread, this);
        Event(m_bDepthCamera ? "camera open depth" : "camera open");
        return true;
    }
    StopIntelLink();
    KillTimer(ID_TIMER_CAMERA_OPEN_FAILED);
    StartTimer(ID_TIMER_CAMERA_OPEN_FAILED, KRGetTiming().stageCameraOpenFailedMs);
    return false;
}

// Builds the sound collector anew with the device chosen now. m_pAudio stays set even when
// InitDevice fails, so a set pointer alone doesn't prove that sound is captured; the return value
// does.
bool CDialogStageEdu::InitAudio() {
    GetAvInputDevices(&m_nAudioInputDevice, &m_nVideoInputDevice);
    KRLOG("CDialogStageEdu", 0, "InitAudio called, m_nVideoInputDevice = %d\n", m_nVideoInputDevice);
    // The old collector is closed before the new one is made, so that the device is free again and
    // the block count starts with the new one.
    if (m_pAudio) m_pAudio->CloseDevice();
    m_pAudio.reset();
    m_nAudioBlocks = 0;
    m_pAudio = std::make_unique<CMSCollectAudio>();
    const bool ok = m_pAudio->InitDevice(&CDialogStageEdu::CallBack_AudioCollect, this, 2, 16, 44100,
                                         m_nAudioInputDevice) != 0;
    KRLOG("CDialogStageEdu", 0, "InitAudio End bSuccess = %d\n", ok ? 1 : 0);
    return ok;
}

// The flags, the window and the page's camera button change together here. The flags and the
// button follow show even when there is no local video window.
void CDialogStageEdu::ShowLocalVideo(bool show) {
    m_bLocalVideoShown = show;
    m_bPreviewShown = show;
    if (m_pDlgLocalVideo) {
        if (show) {
            // Placed before it is shown, so that the window doesn't appear at its old position
            // first.
            PlaceLocalVideoWindow(true);
            m_pDlgLocalVideo->show();
        } else {
            m_pDlgLocalVideo->hide();
        }
    }
    if (CStagePanel* p = Panel(kPanelTools)) p->Call("doCall", {"camera", show ? "normal" : "clicked"});
    Event(show ? "local video shown" : "local video hidden");
}

// Stops capturing but keeps the m_pCamera object: ReStartCamera restarts that same object, and
// OnDeviceChange sees from it that a restart is due rather than a fresh open.
int CDialogStageEdu::StopCamera() {
    const bool depth = m_bDepthCamera;
    // The link thread ends before the helper does, so it isn't left reading from a helper that is
    // gone.
    StopIntelLink();
    if (m_pCamera) {
        if (depth) {
            // Only the helper this camera started ends, by its pid.
            m_pCamera->StopDepth();
            KRLOG("CDialogStageEdu", 0, "CDialogStageEdu::StopCamera KillProcess DepthCamHost.exe\n");
        } else {
            m_pCamera->Close();
        }
    }
    Event("camera stopped");
    return 1;
}

// Restarts the kept camera object in the mode it was opened with; if there is none, it does a full
// open with retries. Unlike OpenCamera it makes one attempt only and never falls back from depth
// to plain.
bool CDialogStageEdu::ReStartCamera() {
    if (!m_pCamera) {
        const bool ok = OpenCamera(m_nVideoInputDevice);
        if (!ok) KRLOG("CDialogStageEdu", 6, "OpenCamera Error nVideoInputDevice = %d\n", m_nVideoInputDevice);
        return ok;
    }
    const std::vector<CameraDeviceInfo> devices = CKRDXCamera::ListDeviceInfo();
    if (devices.empty()) {
        KRLOG("CDialogStageEdu", 6, "ReStartCamera no Camera device for open\n");
        return false;
    }
    if (m_nVideoInputDevice < 0 || static_cast<size_t>(m_nVideoInputDevice) >= devices.size()) {
        KRLOG("CDialogStageEdu", 0,
              "ReStartCamera defualt m_nVideoInputDevice = %d device is not exist, use defualt index : 0\n",
              m_nVideoInputDevice);
        m_nVideoInputDevice = 0;
    }
    bool depth = false;
    for (const CameraDeviceInfo& d : devices) {
        KRLOG("CDialogStageEdu", 0, "ReStartCamera csDevicesName:%s\n", d.description.c_str());
        if (d.depth && !depth) {
            depth = true;
            KRLOG("CDialogStageEdu", 0, "ReStartCamera use intel 3d Camera\n");
        }
    }
    // If the depth camera was the one unplugged, the list now gives depth = false while
    // m_bDepthCamera is still true, and the restart is refused instead of switching the kept
    // object to another mode.
    if (depth != m_bDepthCamera) {
        KRLOG("CDialogStageEdu", 6, "ReStartCamera can't restart not same type camera\n");
        return false;
    }
    // The link must be down and initialized again before the camera restarts, as in OpenCamera.
    // OpenCamera makes m_pMessageCenter before it sets m_pCamera, so the pointer is set on this
    // path.
    if (m_bDepthCamera) {
        StopIntelLink();
        if (!m_pMessageCenter->Initialize()) {
            KRLOG("CDialogStageEdu", 6, "CDialogStageEdu::OpenCamera m_MessageCenter.Init() failed\n");
            return false;
        }
    }
    m_nCameraFrames = 0;
    const bool ok = m_pCamera->ReStartCap(m_nVideoInputDevice,
                                          m_bDepthCamera ? CKRDXCamera::MODE_DEPTH : CKRDXCamera::MODE_CAPTURE) != 0;
    Event(ok ? "camera restarted" : "camera restart failed");
    if (ok && m_bDepthCamera) {
        m_intelThread = std::thread(&CDialogStageEdu::IntelMessageThread, this);
        return true;
    }
    return m_bDepthCamera ? false : true;
}

// The helper link and its thread --------------------------------------------------------

void CDialogStageEdu::StopIntelLink() {
    // Stop comes first because it is what makes the thread leave its loop; joining a thread whose
    // link still runs would block the GUI. Must not be called on the link thread, which can't join
    // itself.
    if (m_pMessageCenter) m_pMessageCenter->Stop();
    JoinIntelThread();
}

// A thread that never started or was already joined isn't joinable, so repeated calls do nothing.
void CDialogStageEdu::JoinIntelThread() {
    // The thread ends within one receive slice once the link stopped or
    // g_bQuit is set; it never waits on this thread.
    if (m_intelThread.joinable()) m_intelThread.join();
}

// Body of the link thread: reads messages until the link stops, GetMessage fails or the program
// quits. The text belongs to this loop until IntelDispatchMessage takes it over; on the other
// paths it is freed here, and delete[] accepts null.
void CDialogStageEdu::IntelMessageThread(CDialogStageEdu* self) {
    if (g_bQuit) return;
    CMessageCenter* center = self->m_pMessageCenter.get();
    for (;;) {
        int type = 0, param = 0;
        char* text = nullptr;
        const int r = center->GetMessage(&type, &param, &text);
        // A message that arrives just as the link stops is dropped here, with its text freed,
        // rather than dispatched to a stage that is stopping.
        if (r < 0 || !center->IsRunning()) {
            delete[] text;
            break;
        }
        // Only the result 1 carries a message to dispatch; other results that aren't negative go
        // round again.
        if (r == 1) self->IntelDispatchMessage(type, static_cast<WPARAM>(param), reinterpret_cast<LPARAM>(text));
        else delete[] text;
        if (g_bQuit) break;
    }
}

// Runs on the link thread and owns the text in lParam. Either the text travels on with a posted
// message, or the free at the end releases it; the early return after a successful post is what
// prevents a double free.
void CDialogStageEdu::IntelDispatchMessage(int type, WPARAM wParam, LPARAM lParam) {
    switch (type) {
        case TYPE_CMD_CLOSE:
            // Only Stop, not StopIntelLink: this is the link thread itself, and the join is left
            // to the GUI thread.
            m_pMessageCenter->Stop();
            break;
        case TYPE_POSE_GESTURE: {
            KRLOG("CDialogStageEdu", 0, "IntelDispatchMessage TYPE_POSE_GESTURE Capture, wParam=%d\n",
                  static_cast<int>(wParam));
            // Posted, never sent: the GUI thread joins this thread when it
            // stops the link. The teaching area frees the text.
            const HWND area = m_hTeachArea.load();
            // With no teaching area, or when the post fails, the text is still ours and is freed
            // below.
            if (area && krgui::PostMessage(area, WM_NOTE_GESTURE, wParam, lParam, krgui::FreeHeapText)) return;
            break;
        }
        default:
            break;
    }
    krgui::FreeHeapText(lParam);
}

// The capture callbacks are with the seats' video (DialogStageEduSeats.cpp).

// Device changes ----------------------------------------------------------------------------

void CDialogStageEdu::RegisterDeviceNotify() {
    // The old monitor goes before a new one starts, so that one change isn't reported by two
    // monitors.
    m_pDeviceMonitor.reset();
    auto monitor = std::make_unique<CStageDeviceMonitor>();
    const HWND self = GetSafeHwnd();
    // The callback captures the window handle by value and not the stage, so it touches no member
    // if it runs on another thread.
    auto notify = [self](uintptr_t event, const DeviceBroadcast& b) {
        // The message is handled after this call has returned, so it needs its own copy. A
        // successful post passes the copy on to the message; only a failed one deletes it here.
        auto* copy = new DeviceBroadcast(b);
        if (!krgui::PostMessage(self, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(copy),
                                krgui::FreeDelete<DeviceBroadcast>))
            delete copy;
    };
    // m_deviceMonitorStart, when set, takes the place of the monitor's own start. The monitor
    // becomes a member only once it runs; on failure the local pointer destroys it.
    const bool ok = m_deviceMonitorStart ? m_deviceMonitorStart(*monitor, notify) : monitor->Start(notify);
    if (!ok) {
        m_ask("register device error!", "register", KR_MB_OK);
        return;
    }
    m_pDeviceMonitor = std::move(monitor);
}

// Returns true when the message was a device change and its payload was used up. The payload is
// freed only after OnDeviceChange, which may pause in OpenCamera, so nothing may keep the pointer
// beyond that call.
bool CDialogStageEdu::HandleDeviceMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DEVICECHANGE) return false;
    OnDeviceChange(wParam, reinterpret_cast<const DeviceBroadcast*>(lParam));
    FreePayload(message, wParam, lParam);
    return true;
}

// An arrival opens a camera only if the stage has none; a removal stops the current one and
// restarts it after a delay. The device name is only logged, not compared with the open camera.
void CDialogStageEdu::OnDeviceChange(WPARAM event, const DeviceBroadcast* b) {
    if (!b || (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)) return;
    KRLOG("CDialogStageEdu", 0, "pBroadCase.Type:%d, Name Is:%s\n", b->type, b->name.c_str());
    if (b->type != DBT_DEVTYP_DEVICEINTERFACE) return;
    if (event == DBT_DEVICEARRIVAL && !m_pCamera) {
        OpenCamera(0);
    } else if (event == DBT_DEVICEREMOVECOMPLETE && m_pCamera) {
        StopCamera();
        // Each further removal starts the delay afresh, so several notices in a row lead to one
        // restart after the last of them.
        KillTimer(ID_TIMER_RESTART_CAMERA);
        StartTimer(ID_TIMER_RESTART_CAMERA, KRGetTiming().stageRestartCameraMs);
    }
}
