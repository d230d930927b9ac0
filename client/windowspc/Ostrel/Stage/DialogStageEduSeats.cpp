// Member video and the own media of the stage: the display thread that
// hands every decoded member frame to its seat panel, the capture callbacks
// that send the own camera frame and microphone block when the lesson and
// the seat allow it, and the seat panels' small buttons.
//
// The lesson object's members and seats belong to the GUI thread. The
// media threads decide on a copy (m_gate, under m_csGate) that the GUI
// thread rebuilds after each message and every 200 ms; what they need
// changed in the lesson is posted to the GUI thread, and the frame that
// showed the need is dropped.
#include "KRTermCmdIFace.h"
#include "DialogStageEdu.h"

#include <QTimer>
#include <cstring>

#include "HttpJsonReader.h"
#include "KRAudioIFace.h"
#include "KRCommon.h"
#include "KRDXCamera.h"
#include "KRLog.h"
#include "KRTiming.h"
#include "KRVideoList.h"
#include "LessonWebText.h"
#include "StageTerm.h"
#include "TiledStatic.h"
#include "VentrelInfoEducation.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"

namespace {

// Function number that OnVideoNeed puts into the look-up request through SetStandard.
constexpr uint8_t kWebFuncMemberLookUp = 60;
// Serves two limits in OnVideoNeed: how long an unanswered look-up blocks a second one for the
// same member, and how long a failed one is not repeated.
constexpr uint32_t kLookUpRetryMs = 10000;
// Interval of m_gateTimer. A lesson change that no one follows with RebuildGate reaches the media
// threads at the next tick, so about this much later at worst.
constexpr int kGateRefreshMs = 200;

// Flattens a seat into plain values, so that the media threads hold no pointer to a seat or member
// that the GUI thread may change under them. A null seat gives the default record, with exists not
// set here. Reads live lesson objects and so belongs on the GUI thread.
StageGateSeat GateSeatOf(const CVentrelSeat* seat, CVideoStatic* const panels[2]) {
    StageGateSeat s;
    if (!seat) return s;
    s.exists = true;
    s.position = seat->byPosition;
    s.flags = seat->byFlags;
    // An empty seat is copied with member uid 0.
    s.memberUid = seat->pMemberInfo ? seat->pMemberInfo->unUid : 0;
    // The canvas is the index of the panel the seat points to: 0 for the teacher's, 1 for the
    // student's. A seat shown on neither keeps the default. Without the null test a seat with no
    // panel would match a panel that does not exist.
    for (int i = 0; i < 2; ++i)
        if (panels[i] && seat->pStatic == panels[i]) s.canvas = i;
    return s;
}

// Puts the need in the upper 32 bits and the uid in the lower ones, so that one member can have
// several different needs open at once. Uid 7 with a need of value 2 gives 0x200000007.
uint64_t NeedKey(uint32_t uid, VideoNeed need) { return static_cast<uint64_t>(need) << 32 | uid; }

}  // namespace

// The threads' copy ---------------------------------------------------------------------------

void CDialogStageEdu::RebuildGate() {
    // The new state is gathered in a local without the lock, and m_csGate is held only for the
    // move at the end. The media threads therefore wait very briefly and see either the whole old
    // state or the whole new one, never a mixture.
    StageGate g;
    CVentrelInfoEducation* lesson = Lesson();
    g.seatGuardMs = static_cast<uint32_t>(KRGetTiming().lessonSeatGuardMs);
    CVideoStatic* const panels[2] = {m_videoTeacher, m_videoStudent};
    g.closing = m_bClosing || g_bQuit != 0;
    g.termPresent = StageTermExists();
    g.inTeacherAnswer = m_bInTeacherAnswer;
    g.readySend = g_bStudentReadySendVideo != 0;
    // Without the room object the room, member and seat values keep their defaults, and the media
    // rules decide on those.
    if (g_pVentrel) {
        g.inClass = g_pVentrel->IsRoomInClass();
        g.ownUid = g_pVentrel->GetLoginUserUid();
        g.roomId = g_pVentrel->GetRoomId();
        g.loginType = g_pVentrel->GetLoginUserType();
        g.posClass = g_pVentrel->GetLoginUserPosiType();
        g.testArea = g_pVentrel->IsInTestArea();
        g.sendMode = g_pVentrel->GetTeacherSendMode();
        for (int i = 0; i < 2; ++i) g.canvasSeat[i] = GateSeatOf(panels[i] ? panels[i]->GetSeat() : nullptr, panels);
        for (const auto& m : g_pVentrel->Members()) {
            if (!m) continue;
            StageGateMember gm;
            // Needs both the present bit and IsActive(); the MarkPresent case of OnVideoNeed sets
            // whichever of the two is lacking.
            gm.presentActive = (m->byStatusFlags & CRoomMember::STATUS_PRESENT) && m->IsActive();
            gm.seat = GateSeatOf(m->pSeat, panels);
            g.members[m->unUid] = gm;
            // The own member's flags and seat are also kept apart from the map, so the capture
            // side has them without a search.
            if (m->unUid == g.ownUid) {
                g.ownFound = true;
                g.ownAVFlags = m->byAVFlags;
                g.ownSeat = gm.seat;
            }
        }
    }
    if (lesson) {
        g.allowStart = lesson->GetTeacherAllowStart();
        g.loginInAsking = lesson->IsLoginUserInAsking();
        g.lastLeftStudentUid = lesson->GetLastLeftStudentUid();
        g.lastLeftStudentTick = lesson->GetLastLeftStudentTick();
        // The logo is loaded here, on the GUI thread, before any frame needs it.
        if (!m_pLogo) m_pLogo = lesson->GetBitmapLogoData(&m_nLogoWidth, &m_nLogoHeight);
    }
    std::lock_guard<std::mutex> lk(m_csGate);
    m_gate = std::move(g);
}

// Hands out a whole copy made under the lock, so that a caller can compare several values of one
// moment without holding m_csGate.
StageGate CDialogStageEdu::GateCopy() const {
    std::lock_guard<std::mutex> lk(m_csGate);
    return m_gate;
}

// The display thread ------------------------------------------------------------------------------

void CDialogStageEdu::StartDisplayThread() {
    // A second start is ignored. Assigning a new thread over one that is still joinable would end
    // the program.
    if (m_displayThread.joinable()) return;
    // A new display starts with no student seat pause.
    if (CVentrelInfoEducation* lesson = Lesson()) lesson->SetLastLeftStudentUid(0);
    // Done before the thread starts, so that its first frame is judged by the current lesson and
    // not by the closing mark an earlier StopDisplayThread left in the gate.
    RebuildGate();
    if (!m_gateTimer) {
        // Made once and kept; later starts only run it again, so the timeout is not connected
        // twice.
        m_gateTimer = new QTimer(this);
        connect(m_gateTimer, &QTimer::timeout, this, [this] { RebuildGate(); });
    }
    m_gateTimer->start(kGateRefreshMs);
    // An earlier stop may have ended the wait, and the loop tests m_bDisplayRunning before
    // anything else. Both must be set before the thread exists, or it would return at once.
    m_displayWait.Reset();
    m_bDisplayRunning = true;
    m_displayThread = std::thread(&CDialogStageEdu::DisplayThread, this);
    Event("display thread started");
}

// The flag is cleared before the wait is stopped, so that the thread, when it comes out of a wait,
// finds it false and leaves the loop.
void CDialogStageEdu::StopDisplayThread() {
    m_bDisplayRunning = false;
    m_displayWait.Stop();
    // The thread takes m_csGate only for a moment and never waits on this
    // thread; no lock is held here.
    if (m_displayThread.joinable()) m_displayThread.join();
    // Stopped before closing is set below, because a later tick would rebuild the gate and could
    // take the mark away again.
    if (m_gateTimer) m_gateTimer->stop();
    // Nothing of the own media goes out once the seats stopped.
    std::lock_guard<std::mutex> lk(m_csGate);
    m_gate.closing = true;
}

// Owns each popped item until it is either freed here or given to PostFrameToPanel, which passes
// it on or frees it. A new way out of the loop body must do one of the two, or the frame leaks,
// and never both.
void CDialogStageEdu::DisplayThread() {
    while (m_bDisplayRunning) {
        // The list may not be there yet; the wait keeps the thread from spinning until it is.
        if (!g_pVideoList) {
            m_displayWait.WaitFor(50);
            continue;
        }
        VideoListItem* item = g_pVideoList->Pop(50);
        // Nothing popped: back to the loop condition, so that a stop is noticed even when no video
        // comes in.
        if (!item) continue;
        // The routing rule gets the header values and only the fact that there is data, so the
        // item itself stays in this function's hands.
        VideoItemView v;
        v.kind = item->byKind;
        v.source = item->shId0;
        v.canvas = item->shId1;
        v.uid = item->unUid;
        v.size = item->unSize;
        v.width = item->shWidth;
        v.height = item->shHeight;
        v.hasData = item->pData != nullptr && item->unSize > 0;
        if (v.kind == VIDEO_ITEM_MEMBER) {
            // A frame early for the playback's time waits for it.
            const uint32_t base = v.source == 1 ? m_nVideoBaseMain.load() : m_nVideoBaseOther.load();
            const uint32_t wait = VideoWaitMs(base, item->unUserValue);
            // A false return means the wait was broken off by a stop. The item is still owned here
            // and has to be freed before leaving.
            if (wait && !m_displayWait.WaitFor(wait)) {
                FreeVideoListItem(item);
                break;
            }
        }
        // Route and note are settled under the lock, but acted on after it is released, so
        // m_csGate is not held during calls into Qt or a panel.
        VideoRoute route;
        bool post = false;
        {
            std::lock_guard<std::mutex> lk(m_csGate);
            // The student who just left the student seat is not put back
            // on it by his own frames while the lesson's seat guard runs.
            const uint32_t left = m_gate.lastLeftStudentTick ? m_gate.lastLeftStudentUid : 0;
            // Unsigned subtraction stays right when the tick counter wraps: left at 0xFFFFFF00 and
            // now at 0x100 gives 512 ms. With no leaving recorded both values are 0.
            const uint32_t since = left ? GetMsTick() - m_gate.lastLeftStudentTick : 0;
            route = RouteVideoItem(m_gate, v, left, since, m_bDisplayRunning, m_gate.seatGuardMs);
            // One note of each need until the GUI thread took it.
            if (route.need != VideoNeed::None) post = m_postedNeeds.emplace(NeedKey(v.uid, route.need), true).second;
        }
        // True only if the key was new in m_postedNeeds. A member's stream of frames with the same
        // need thus queues one call instead of one for each frame.
        if (post) PostVideoNeed(v.uid, route.need, route.needCanvas);
        // The running flag is read again because a stop may have come since the loop condition was
        // tested; the frame is then freed and not shown.
        if (route.panel >= 0 && m_bDisplayRunning)
            PostFrameToPanel(route.panel, item);
        else
            FreeVideoListItem(item);
    }
}

// Takes over the item in every case. An index other than 0 or 1, or a panel that is missing, ends
// with the item freed.
void CDialogStageEdu::PostFrameToPanel(int panel, VideoListItem* item) {
    CVideoStatic* p = panel == 0 ? m_videoTeacher : panel == 1 ? m_videoStudent : nullptr;
    if (p)
        p->PostFrame(item);
    else
        FreeVideoListItem(item);
}

// Queued, so the display thread goes on without waiting for the GUI thread. A blocking call could
// deadlock with StopDisplayThread, where the GUI thread waits in join().
void CDialogStageEdu::PostVideoNeed(uint32_t uid, VideoNeed need, int canvas) {
    QMetaObject::invokeMethod(this, [this, uid, need, canvas] { OnVideoNeed(uid, need, canvas); },
                              Qt::QueuedConnection);
}

// The need was seen in a copy that may be out of date by now. Each case therefore checks the live
// member or seat again and changes nothing if the need has gone.
void CDialogStageEdu::OnVideoNeed(uint32_t uid, VideoNeed need, int canvas) {
    {
        std::lock_guard<std::mutex> lk(m_csGate);
        // Erased before the early return below, so that a need which is not met now can be posted
        // again by a later frame.
        m_postedNeeds.erase(NeedKey(uid, need));
    }
    CVentrelInfoEducation* lesson = Lesson();
    if (!g_pVentrel || !lesson || m_bClosing) return;
    CRoomMember* m = g_pVentrel->GetMemberInfoByUid(uid, false);
    switch (need) {
        case VideoNeed::LookUp: {
            if (m) break;
            LookUp& l = m_lookUps[uid];
            const uint32_t now = GetMsTick();
            // A lost answer must not block the member for good. Sent at tick 5000, a look-up holds
            // off others up to 14999, and at 15000 the member may be asked for again.
            if (l.pending && now - l.sentTick < kLookUpRetryMs) break;
            // A failedTick of 0 means no failure so far, which is why OnMemberLookUpResult stores
            // 1 when the tick itself is 0.
            if (l.failedTick && now - l.failedTick < kLookUpRetryMs) break;
            auto r = std::make_unique<JsonReaderParam>();
            r->pReader = lesson->GetHttpJsonReader();
            r->strUrl = lessonweb::UserInfoQuery(lesson->GetWebApiPath(), uid);
            r->SetStandard(kWebFuncMemberLookUp);
            r->byTries = 1;
            // The uid travels with the request, since OnMemberLookUpResult must know whom it asked
            // about even when the reply is empty or an error.
            r->dwSpare1 = uid;
            l.pending = true;
            l.sentTick = now;
            ++m_nLookUps;
            KRLOG("CDialogStageEdu", 0, "video of unknown member %u: asking the web service\n", uid);
            g_pVentrel->AddWebAccessItem(std::move(r));
            break;
        }
        case VideoNeed::MarkPresent:
            if (!m) break;
            if (!(m->byStatusFlags & CRoomMember::STATUS_PRESENT)) m->SetPresent(true);
            if (!m->IsActive()) m->SetActive(true);
            break;
        case VideoNeed::BindCanvasSeat: {
            CVideoStatic* panel = canvas == 0 ? m_videoTeacher : canvas == 1 ? m_videoStudent : nullptr;
            CVentrelSeat* seat = panel ? panel->GetSeat() : nullptr;
            // If the member already sits there, binding again would only repeat the event and the
            // log line.
            if (!m || !seat || seat->pMemberInfo == m) break;
            Event("seat bind:" + std::to_string(uid));
            KRLOG("CDialogStageEdu", 0, "BindSeatMember pSeat = %s, pSeat->pMemberInfo->unUid = %d, pMI->unUid = %d\n",
                  canvas == 0 ? "teacher" : "student", seat->pMemberInfo ? static_cast<int>(seat->pMemberInfo->unUid) : 0,
                  static_cast<int>(uid));
            g_pVentrel->BindSeatMember(seat, m, false);
            break;
        }
        // A member on position 6 or 7 stays where he is; so does one who has lost his seat in the
        // meantime.
        case VideoNeed::LeaveSeat:
            if (m && m->pSeat && m->pSeat->byPosition != 6 && m->pSeat->byPosition != 7)
                g_pVentrel->LeaveSeat(m, 1, false);
            break;
        case VideoNeed::BindWaitSeat:
            if (m && !m->pSeat) g_pVentrel->BindWaitSeatMember(m);
            break;
        case VideoNeed::None:
            break;
    }
    // Not left to the next timer tick: frames keep coming, and with the old copy they would raise
    // the need that was just dealt with.
    RebuildGate();
}

// Takes ownership of the request and frees it on return. The member list is asked first, as the
// member may have come in by another way since the request went out. The reply is used only if he
// is still unknown and it is a JSON object without an error code.
void CDialogStageEdu::OnMemberLookUpResult(JsonReaderParam* request) {
    std::unique_ptr<JsonReaderParam> r(request);
    const uint32_t uid = r->dwSpare1;
    LookUp& l = m_lookUps[uid];
    l.pending = false;
    CVentrelInfoEducation* lesson = Lesson();
    CRoomMember* m = nullptr;
    if (lesson && g_pVentrel) {
        m = g_pVentrel->GetMemberInfoByUid(uid, false);
        if (!m && r->jsonValue.isObject() && lesson->GetReplyError(r->jsonValue) == 0)
            m = lesson->MakeMemberFromUserJson(r->jsonValue);
    }
    // The uid is compared because the member may have been made from the reply; a record of
    // somebody else counts as not found.
    if (m && m->unUid == uid) {
        // This ends the life of the entry that l refers to, so l must not be used after it.
        m_lookUps.erase(uid);
        Event("member found:" + std::to_string(uid));
    } else {
        // Not asked again for a while; his frames are dropped meanwhile.
        l.failedTick = GetMsTick() ? GetMsTick() : 1;
        KRLOG("CDialogStageEdu", 1, "member %u not found at the web service\n", uid);
    }
    RebuildGate();
}

// A member missing from the list is read from the web right here, unlike the queued look-up of
// OnVideoNeed. False means he could not be found. The kind is set before the binding, so
// BindSeatMember already sees a student-seat member.
bool CDialogStageEdu::PutMemberOnStudentSeat(uint32_t uid) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!g_pVentrel || !lesson) return false;
    CRoomMember* m = g_pVentrel->GetMemberInfoByUid(uid, false);
    if (!m) m = lesson->ReadUserInfoFromWeb(uid);
    if (!m) return false;
    if (m->byKind != MEMBER_KIND_STUDENT_SEAT) m->byKind = MEMBER_KIND_STUDENT_SEAT;
    if (CVentrelSeat* seat = m_videoStudent ? m_videoStudent->GetSeat() : nullptr)
        g_pVentrel->BindSeatMember(seat, m, false);
    Event("student-seat:" + std::to_string(uid));
    RebuildGate();
    return true;
}

// Capture callbacks ------------------------------------------------------------------------------

void CDialogStageEdu::CallBack_VideoCollect(const CameraFrame* frame, const CameraParam* param) {
    // A static callback has no this; the stage comes along in the user field of the parameters.
    auto* self = param ? static_cast<CDialogStageEdu*>(param->user) : nullptr;
    if (!self || !frame) return;
    ++self->m_nCameraFrames;
    // Width in the upper 16 bits and height in the lower: 640 by 480 gives 0x028001E0.
    self->m_nLastFrameSize = frame->width << 16 | (frame->height & 0xFFFF);
    uint32_t first = 0;
    // Writes only while the stored value is still 0, so the size of the first frame stays and
    // later frames leave it alone.
    self->m_szCaptureFirst.compare_exchange_strong(first, self->m_nLastFrameSize.load());
    // The local video window previews the picture the seats get.
    if (self->m_bPreviewShown && param->view && frame->data)
        param->view->ShowPreview(frame->data, static_cast<int>(frame->width), static_cast<int>(frame->height));
    if (self->m_bFrameLog)
        KRLOG("CDialogStageEdu", 0, "camera frame %ux%u, %u bytes\n", frame->width, frame->height, frame->size);
    // Counters, preview and frame log come before this test, so they work even when the lesson
    // does not let the picture out.
    if (!frame->data || frame->size == 0 || g_bQuit) return;
    CameraSend send;
    uint32_t uid, room;
    {
        std::lock_guard<std::mutex> lk(self->m_csGate);
        const StageGate& g = self->m_gate;
        // The uid and room are taken under the same lock as the decision, so that all three belong
        // to one state. The sending itself waits until the lock is released.
        send = DecideCameraSend(g);
        uid = g.ownUid;
        room = g.roomId;
        // Each change of the decision, or of what it rests on, is logged.
        const int basis = static_cast<int>(send) | (g.inClass ? 4 : 0) | (g.ownFound ? 8 : 0) | g.ownAVFlags << 8 |
                          g.ownSeat.flags << 16 | (g.allowStart ? 1 << 24 : 0) | (g.ownSeat.exists ? 1 << 25 : 0);
        // The exchange returns the previous basis, so a steady state logs once and not for each
        // frame. In class (4) with the own member found (8) and AV flags 3 gives 0x30C, plus the
        // decision in the low bits.
        if (self->m_nCameraDecision.exchange(basis) != basis)
            KRLOG("CDialogStageEdu", 0,
                  "own camera: %d (class %d, own %d, bits 0x%02X, seat %d flags 0x%02X, allow %d, type %d, class %d)\n",
                  static_cast<int>(send), g.inClass ? 1 : 0, g.ownFound ? 1 : 0, g.ownAVFlags,
                  g.ownSeat.exists ? g.ownSeat.position : -1, g.ownSeat.flags,
                  g.allowStart ? 1 : 0, g.loginType, g.posClass);
    }
    if (send == CameraSend::None) return;
    // The logo goes out in place of the picture, while the real frame is kept for
    // CopyLastCameraFrame.
    if (send == CameraSend::LogoKeepFrame) {
        {
            std::lock_guard<std::mutex> lk(self->m_csLastCameraFrame);
            // A failed allocation must not escape into the capture code that called. The kept
            // frame is emptied instead, and CopyLastCameraFrame then reports that there is none.
            try {
                self->m_lastCameraFrame.assign(frame->data, frame->data + frame->size);
                self->m_nLastCameraWidth = frame->width;
                self->m_nLastCameraHeight = frame->height;
            } catch (const std::bad_alloc&) {
                self->m_lastCameraFrame.clear();
            }
        }
        // The logo stays as loaded before the lesson ran.
        if (!self->m_pLogo || !self->m_nLogoWidth || !self->m_nLogoHeight) return;
        // The logo has three bytes to a pixel, so one of 320 by 240 is sent as 230400 bytes.
        StageTermSendVideo(uid, 2, room, self->m_nLogoWidth, self->m_nLogoHeight,
                           self->m_nLogoWidth * self->m_nLogoHeight * 3, self->m_pLogo);
        ++self->m_nSentLogos;
        return;
    }
    StageTermSendVideo(uid, 2, room, frame->width, frame->height, frame->size, frame->data);
    ++self->m_nSentFrames;
}

int CDialogStageEdu::CallBack_AudioCollect(KRWaveHdr* hdr, void* user) {
    auto* self = static_cast<CDialogStageEdu*>(user);
    if (!self || !hdr) return 0;
    ++self->m_nAudioBlocks;
    // Falls back on the full buffer length when the header gives no recorded count.
    const uint32_t len = hdr->dwBytesRecorded ? hdr->dwBytesRecorded : hdr->dwBufferLength;
    if (!hdr->lpData || len == 0 || g_bQuit) return 0;
    MicSend send;
    uint32_t uid, room;
    {
        std::lock_guard<std::mutex> lk(self->m_csGate);
        send = DecideMicSend(self->m_gate);
        uid = self->m_gate.ownUid;
        room = self->m_gate.roomId;
    }
    if (send.type == 0) return 0;
    // The block is changed in place, by zeros or by the gain. A silent block keeps its length and
    // is still sent, whereas type 0 above sends nothing.
    auto* pcm = reinterpret_cast<unsigned char*>(hdr->lpData);
    if (send.silence)
        std::memset(pcm, 0, len);
    else
        AdjustAudioVolume(pcm, static_cast<int>(len), MicGainFactor(g_nMicGain), 16);
    StageTermSendAudio(uid, send.type, room, len, pcm);
    ++self->m_nSentBlocks;
    return 0;
}

// Copies under the lock because the camera callback replaces the buffer from its own side. Each
// out pointer may be null. On false nothing has been written to them.
bool CDialogStageEdu::CopyLastCameraFrame(std::vector<uint8_t>* data, uint32_t* width, uint32_t* height) {
    std::lock_guard<std::mutex> lk(m_csLastCameraFrame);
    if (m_lastCameraFrame.empty()) return false;
    if (data) *data = m_lastCameraFrame;
    if (width) *width = m_nLastCameraWidth;
    if (height) *height = m_nLastCameraHeight;
    return true;
}

// Seat buttons ----------------------------------------------------------------------------------------

void CDialogStageEdu::InitSeatButtons() {
    // Slot i holds bitmap 137 + i, so slot 3 is number 140.
    for (int i = 0; i < 4; ++i) m_seatIcons[i] = CTiledStatic::LoadResourceBitmap(137 + i);
    for (CVideoStatic* p : {m_videoTeacher, m_videoStudent}) {
        if (!p) continue;
        // Camera: on 140, off 139; microphone: on 138, off 137.
        p->AddButton(kSeatButtonCamera, CVideoStatic::BTN_TOGGLE, 0, &m_seatIcons[3], &m_seatIcons[2]);
        p->AddButton(kSeatButtonMic, CVideoStatic::BTN_TOGGLE, 0, &m_seatIcons[1], &m_seatIcons[0]);
        // Both panels share the same four handlers, which learn from their second argument which
        // panel is meant.
        p->SetCallbacks([this](int k, CVideoStatic* v) { return SeatButtonState(k, v); },
                        [this](int k, CVideoStatic* v) { return SeatButtonCanToggle(k, v); },
                        [this](int k, CVideoStatic* v) { SeatButtonToggled(k, v); },
                        [this](int k, CVideoStatic* v) { return SeatButtonText(k, v); });
    }
}

// Gathers what the button rules need from the live seat, member and login user, anew for each
// question, so the answers follow the lesson without a stored button state. No seat returns the
// defaults; an empty seat leaves the member values at theirs.
SeatButtonInput CDialogStageEdu::SeatInputOf(CVideoStatic* panel) const {
    SeatButtonInput in;
    const CVentrelSeat* seat = panel ? panel->GetSeat() : nullptr;
    if (!seat) return in;
    in.hasSeat = true;
    in.seatFlags = seat->byFlags;
    if (const CRoomMember* m = seat->pMemberInfo) {
        in.hasMember = true;
        in.memberAV = m->byAVFlags;
        in.memberActive = m->IsActive();
        in.ownSeat = g_pVentrel && m->unUid == g_pVentrel->GetLoginUserUid();
    }
    if (g_pVentrel) {
        in.posClass = g_pVentrel->GetLoginUserPosiType();
        in.loginType = g_pVentrel->GetLoginUserType();
    }
    return in;
}

int CDialogStageEdu::SeatButtonState(int kind, CVideoStatic* panel) {
    return SeatButtonStateRule(kind, SeatInputOf(panel)) ? 1 : 0;
}

std::string CDialogStageEdu::SeatButtonText(int kind, CVideoStatic* panel) {
    return SeatButtonTextRule(kind, SeatInputOf(panel));
}

// The sound belongs to an accepted press, so a refused one stays silent.
int CDialogStageEdu::SeatButtonCanToggle(int kind, CVideoStatic* panel) {
    if (!SeatButtonCanToggleRule(kind, SeatInputOf(panel))) return 0;
    PlaySound(2, 0, false, false, 0);
    return 1;
}

void CDialogStageEdu::SeatButtonToggled(int kind, CVideoStatic* panel) {
    CVentrelSeat* seat = panel ? panel->GetSeat() : nullptr;
    if (!seat || !g_pVentrel) return;
    // The rule is asked before anything changes, and its answer carries the device or flag that
    // the chosen action needs.
    const SeatToggle t = SeatButtonToggleRule(kind, SeatInputOf(panel));
    switch (t.action) {
        case SeatToggle::ClearHand:
            seat->SetFlag(CVentrelSeat::FLAG_STATUS0, false);
            break;
        case SeatToggle::SwitchSeat:
            g_pVentrel->SwitchAVControl(seat, true, t.device);
            break;
        case SeatToggle::SwitchMember:
            if (seat->pMemberInfo) g_pVentrel->SwitchAVControl(seat->pMemberInfo, false, t.device);
            break;
        case SeatToggle::FlipSeatFlag:
            // Sets the flag to the opposite of its present state: with seat flags 6 and flag 4,
            // the bit is set, so it is cleared and 2 remains.
            seat->SetFlag(t.flag, !(seat->byFlags & t.flag));
            break;
        case SeatToggle::None:
            return;
    }
    Event("seat button " + std::to_string(kind));
    // Lets the capture callbacks follow the new flags with their next block or frame. The None
    // case has returned before this, as nothing changed.
    RebuildGate();
}
