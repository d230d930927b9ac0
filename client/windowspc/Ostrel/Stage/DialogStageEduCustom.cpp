// The stage's room events and the peer messages of its members. Every peer
// message passes the sender table first: the message server vouches only
// for who sent it, so a kind that only the teacher sends is acted on only
// when the teacher sent it. Operations that other parts of the stage bring
// (quiz, recording, desktop sharing, the student board, camera) are logged
// where they would be called.
#include "KRTermCmdIFace.h"
#include "KRTermAVControl.h"
#include "KRTermMsgRecord.h"
#include "DialogStageEdu.h"
#include "NoteBlackBroad.h"
#include "NoteParentStatic.h"
#include "NoteRemoteMessage.h"
#include "NoteVideoTape.h"

#include <cinttypes>
#include <QPointer>
#include <cstring>

#include "AutoUpdate.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "RoomMember.h"
#include "StageTerm.h"
#include "UserStore.h"
#include "VentrelInfoEducation.h"
#include "VentrelSeat.h"
#include "VideoStatic.h"
#include "WinUtility.h"

namespace {

// Destination kinds for SendCustom: with kToUser the dst argument is a uid, with kToRoom it is the
// room id.
constexpr uint8_t kToUser = 1, kToRoom = 2;
// Last argument of AddChatLine for notice lines, which carry no sender: uid 0 and a null name.
constexpr uint8_t kLineNotice = 8;

// The attribute lets the compiler check arguments against the format, which is why uids are cast
// to int for %d. It sits on a separate declaration because GCC does not take it in this place on a
// definition.
std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf writes at most 511 bytes and a terminator, so an overlong nickname shortens the line
// instead of overrunning the buffer.
std::string Fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Gives an empty string when there is no room object or the uid is unknown, so callers can build
// their sentence without a null check.
std::string RoleNameOf(uint32_t uid) {
    CRoomMember* m = g_pVentrel ? g_pVentrel->GetMemberInfoByUid(uid, false) : nullptr;
    return m ? m->GetRoleName() : std::string();
}

}  // namespace

// Fills in our own uid as the sender, or 0 while there is no room object. Data and len pass
// through unchanged, which lets a handler forward the payload it has just received.
void CDialogStageEdu::SendCustom(uint8_t kind, uint32_t dst, uint16_t type, uint32_t p1, uint32_t p2,
                                 uint32_t len, const uint8_t* data) {
    const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    StageTermSendCustom(self, kind, dst, type, p1, p2, len, data);
}

// Room events ------------------------------------------------------------------------------------------

bool CDialogStageEdu::HandleRoomEvent(UINT message, WPARAM wParam, LPARAM lParam) {
    // Taken from wParam once for all cases. In some messages wParam is something else, such as a
    // room id or a play result, and those cases read wParam directly.
    const uint32_t uid = static_cast<uint32_t>(wParam);
    const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    // Yields null both without a room object and for an unknown uid, so each case needs a path for
    // a member that is not there.
    auto member = [](uint32_t id) { return g_pVentrel ? g_pVentrel->GetMemberInfoByUid(id, false) : nullptr; };
    switch (message) {
        case IOM_ROOM_LOCK:
            AddSystemLine(Fmt("课堂(RoomID:%d)已%s.", static_cast<int>(wParam), lParam ? "锁定" : "解锁"));
            return true;
        case IOM_TEXT_MESSAGE: {
            const auto* r = reinterpret_cast<const TextMessageRecord*>(lParam);
            if (!r) return true;
            // Private when addressed to us: the record's kind does not say.
            const bool toMe = r->unKind == 1 && self != 0 && r->unId == self;
            // toMe also requires self to be nonzero; otherwise a record with unId 0 would count as
            // private while our own uid is still unknown. A public line passes 0 as the private
            // target.
            AddChatLine(r->pText ? r->pText : "", r->unUid, r->pName, toMe ? "[私聊]" : nullptr,
                        toMe ? self : 0, 0);
            return true;
        }
        case IOM_ROOM_NOTICE:
            if (g_pVentrel) g_pVentrel->OnRoomNotice(static_cast<uint8_t>(lParam));
            return true;
        case IOM_MEMBER_CANVAS: {
            const auto* r = reinterpret_cast<const MemberCanvasRecord*>(lParam);
            CRoomMember* m = r ? member(r->unUid) : nullptr;
            // The controlled flag lives on the seat, so a member without a seat has nothing to
            // update.
            if (!m || !m->pSeat) return true;
            CVentrelSeat* seat = m->pSeat;
            const bool want = r->unCanvas == 1;
            // A repeated state ends here, which avoids a needless repaint and a second
            // WM_MEMBER_CHANGED. A canvas value other than 1 counts as not controlled.
            if (((seat->byFlags & CVentrelSeat::FLAG_CONTROLLED) != 0) == want) return true;
            // Changes the one bit and leaves the seat's other flags as they are.
            seat->byFlags = want ? (seat->byFlags | CVentrelSeat::FLAG_CONTROLLED)
                                 : (seat->byFlags & ~CVentrelSeat::FLAG_CONTROLLED);
            if (seat->pStatic) {
                seat->pStatic->update();
                krgui::PostMessage(GetSafeHwnd(), WM_MEMBER_CHANGED, m->unUid, 0, nullptr);
            }
            return true;
        }
        case IOM_GUEST_SPEAK_STATUS:
            AddSystemLine(Fmt("嘉宾说话状态改变,UID=%d, Status=%d.", static_cast<int>(uid),
                              static_cast<int>(static_cast<uint8_t>(lParam))));
            return true;
        // lParam is packed: the low byte is the control code and bit 8 a separate flag. For
        // example 0x103 gives code 3 with the flag true.
        case IOM_CONTROL_AV:
            if (g_pVentrel)
                g_pVentrel->AudioVideoControl(member(uid), static_cast<uint8_t>(lParam), true, (lParam & 0x100) != 0);
            return true;
        case IOM_CUSTOM_MESSAGE:
            DisposalCustomMessage(reinterpret_cast<const CustomMsgRecord*>(lParam));
            return true;
        case IOM_SWITCH_MEMBER_POSI:
        case IOM_MEMBER_REPLACE: {
            const uint32_t other = static_cast<uint32_t>(lParam);
            CRoomMember* a = member(uid);
            CRoomMember* b = member(other);
            const bool sw = message == IOM_SWITCH_MEMBER_POSI;
            // Nicknames are used only when both members are known. If either is missing, both are
            // shown by uid so the line stays uniform.
            if (a && b)
                AddSystemLine(Fmt(sw ? "%s 与 %s 交换了座席位置." : "%s 被 %s 替换.", a->strNickName.c_str(),
                                  b->strNickName.c_str()));
            else
                AddSystemLine(Fmt(sw ? "(UID=%d)与(UID=%d)交换了座席位置." : "(UID=%d)被(UID=%d)替换.",
                                  static_cast<int>(uid), static_cast<int>(other)));
            return true;
        }
        // The role number sits in bits 8 to 15 of lParam, so 0x0200 selects role 2.
        case IOM_ROOM_ROLE_SET:
            AddSystemLine(Fmt("课堂的%s已设置为(UID=%d).", RoomRoleName(static_cast<int>((lParam >> 8) & 0xFF)),
                              static_cast<int>(uid)));
            return true;
        case IOM_GUEST_STATUS: {
            const char* state = GetOnlineStateName(static_cast<uint8_t>(lParam));
            if (CRoomMember* m = member(uid))
                AddSystemLine(m->GetRoleName() + " " + m->strNickName + " 状态变为 " + state + ".");
            else
                AddSystemLine(Fmt("嘉宾(UID=%d)状态变为 %s.", static_cast<int>(uid), state));
            return true;
        }
        case IOM_USER_TYPE_CHANGE:
            KRLOG("CDialogStageEdu", 0, "user type change: uid %u, value 0x%" PRIxPTR "\n", uid,
                  static_cast<uintptr_t>(lParam));
            return true;
        // The line has three forms: for ourselves, for a known member and for a bare uid. Only the
        // first changes state, through SetInTestArea, and there lParam is the uid of whoever moved
        // us.
        case IOM_ENTER_TEST_AREA:
        case IOM_LEAVE_TEST_AREA: {
            const bool enter = message == IOM_ENTER_TEST_AREA;
            if (uid == self && self != 0) {
                if (g_pVentrel) g_pVentrel->SetInTestArea(enter);
                AddSystemLine("我被" + RoleNameOf(static_cast<uint32_t>(lParam)) +
                              (enter ? "加入到测试等候区." : "移出测试等候区."));
            } else if (CRoomMember* m = member(uid)) {
                AddSystemLine(m->GetRoleName() + " " + m->strNickName + (enter ? " 进入测试等候区." : " 移出测试等候区."));
            } else {
                AddSystemLine(Fmt(enter ? "[UID=%d] 进入测试等候区." : "[UID=%d] 移出测试等候区.", static_cast<int>(uid)));
            }
            return true;
        }
        case IOM_ASSISTANT_SET:
        case IOM_ASSISTANT_CANCEL:
            // No line appears when the acting uid in lParam is our own, since the wording says
            // that somebody else made the change.
            if (uid == self && self != 0 && uid != static_cast<uint32_t>(lParam))
                AddSystemLine("我被" + RoleNameOf(static_cast<uint32_t>(lParam)) +
                              (message == IOM_ASSISTANT_SET ? "指定为课堂助手." : "取消了课堂助手."));
            return true;
        case IOM_ALL_SEAT_STATUS:
            if (g_pVentrel && lParam) g_pVentrel->InitAllVentrelSeatStatus(reinterpret_cast<const uint8_t*>(lParam));
            return true;
        case IOM_MEDIA_CONTROL: {
            // The record is freed by the caller.
            if (const auto* r = reinterpret_cast<const MediaControlRecord*>(lParam)) OnMediaControl(*r);
            return true;
        }
        case WM_VOD_PLAY_RESULT: {
            // Result 0 is a read failure, 1 a finished play, 2 to 4 a play failure. A higher value
            // leaves text null: no dialog is shown and failed stays false, yet the mode and the
            // panels are still reset below.
            const char* text = wParam == 0 ? "文件读取失败" : wParam == 1 ? "点播播放完成" : wParam <= 4 ? "点播失败" : nullptr;
            const bool failed = text && wParam != 1;
            CVentrelInfoEducation* lesson = Lesson();
            // Read before the mode is cleared: it says what kind of room this is.
            const bool onDemandRoom = lesson && lesson->IsOnDemandMode();
            if (lesson) lesson->SetOnDemandMode(false);
            m_bOnDemandPlaying = false;
            CStagePanel* tools = Panel(kPanelTools);
            // The play control stays visible while a local file is still playing, because only the
            // on-demand play has ended.
            if (tools) tools->Call("doCall", {"play_control", m_bLocalPlaying ? "play_control_show" : "none"});
            ShowMainWebPanel(false);
            if (text && m_ask) {
                m_ask(text, "温馨提示@15", 0);
                // The tool strips are enabled again after the dialog call returns, and only when
                // there was a text to show.
                if (m_pTeachingArea) m_pTeachingArea->EnableToolsStrip(1);
                if (m_stShowScreenShot) m_stShowScreenShot->EnableToolsStrip(1);
            }
            if (onDemandRoom) {
                if (tools) tools->Call("doCall", {"local_file_play", "normal"});
                // An on-demand room has no use without its file, so a failure closes the window. A
                // finished play (result 1) leaves it open.
                if (failed) krgui::PostMessage(GetSafeHwnd(), WM_CLOSE, 0, 0, nullptr);
                InitToolsShow(0x30030);
            }
            return true;
        }
        case WM_MEDIA_PLAY_STATE:
            OnMediaPlayState(wParam, lParam);
            return true;
        case MM_MCINOTIFY:
            OnPlayerNotice(wParam, lParam);
            return true;
        case IOM_PLAY_RECORD_FILE:
            // A lesson file plays on the board: the teaching area again.
            ShowMainWebPanel(false);
            return true;
        // False tells the caller that the message is not one of the room events handled here.
        default:
            return false;
    }
}

// Peer messages ----------------------------------------------------------------------------------------

void CDialogStageEdu::DisposalCustomMessage(const CustomMsgRecord* record) {
    if (!record) return;
    const CustomMsgRecord& r = *record;
    const bool teacher = IsTeacher();
    CVentrelInfoEducation* lesson = Lesson();
    // The rule depends on the type, on the first parameter and on whether we are the teacher, so
    // the same type can be accepted on one side and dropped on the other.
    const CustomRule* rule = FindCustomRule(r.shCustomType, r.unParam1, teacher);
    if (!rule) {
        KRLOG("CDialogStageEdu", 1, "custom 0x%x (p1 %u) from %u: not for this stage, dropped\n", r.shCustomType,
              r.unParam1, r.unSrcUid);
        return;
    }
    // Collects the uids that the sender rule is compared with. Without a lesson or a known teacher
    // the matching fields keep their initial values.
    CustomSenders known;
    if (lesson) {
        if (const CRoomMember* t = lesson->GetTeacherMember()) known.teacher = t->unUid;
        // The cached id: the web service is not asked on this thread.
        known.answered = lesson->KnownStudentUidInAsking();
    }
    known.invited = m_unInvitedUid;
    // The check uses the sender uid of the record, not a uid carried in its parameters. The switch
    // below relies on it, so a new case also needs an entry in the rule table.
    if (!CustomSenderAllowed(rule->sender, r.unSrcUid, known)) {
        KRLOG("CDialogStageEdu", 1, "custom 0x%x (p1 %u) from %u: that sender may not send it, dropped\n",
              r.shCustomType, r.unParam1, r.unSrcUid);
        return;
    }
    const uint32_t self = g_pVentrel ? g_pVentrel->GetLoginUserUid() : 0;
    CStagePanel* tools = Panel(kPanelTools);
    CStagePanel* bulletin = Panel(kPanelBulletin);
    const std::string title = g_pVentrel ? g_pVentrel->GetLessonTitle() : std::string();
    switch (r.shCustomType) {
        case CUSTOM_MSG_LESSON_BEGIN: {
            // The second parameter is the lesson state: 2 is worded as a regular class, any other
            // value as a trial. The end message uses 3 for the regular class in the same way.
            const uint8_t state = static_cast<uint8_t>(r.unParam2);
            OnLessonBegun(r.unParam1, state);
            krgui::PostMessage(GetSafeHwnd(), WM_LESSON_INFO_CHANGED, 0, 0, nullptr);
            // Students lose local file play while the lesson runs. CUSTOM_MSG_LESSON_END sets it
            // back to normal, so the two cases must stay paired.
            if (!teacher && tools) tools->Call("doCall", {"local_file_play", "disable"});
            AddSystemLine("课时【" + title + "】已开始" + (state == 2 ? "上课." : "试讲."));
            break;
        }
        case CUSTOM_MSG_LESSON_END: {
            const uint8_t state = static_cast<uint8_t>(r.unParam2);
            OnLessonEnded(r.unParam1, state);
            if (!teacher && tools) tools->Call("doCall", {"local_file_play", "normal"});
            AddSystemLine("课时【" + title + "】已" + (state == 3 ? "下课." : "结束试讲."));
            break;
        }
        case CUSTOM_MSG_PLAY_SOUND:
            // Only the low 16 bits are the volume; 0x10050 is applied as 0x50, that is 80.
            ApplyMediaVolume(static_cast<int>(r.unParam1 & 0xFFFF));
            break;
        case CUSTOM_MSG_SET_MIC_GAIN: {
            // A peer's value is held to the range the stage itself allows.
            const uint8_t step = ClampMicGainStep(r.unParam1);
            g_nMicGain = step;
            // The stored settings are read, changed in one field and written back, so the others
            // survive. If the uid is 0 or the read fails, the new gain still holds for this run
            // but is not stored.
            UserCfg cfg;
            if (self && ReadUserCfg(self, &cfg)) {
                cfg.byMicGainStep = step;
                if (!WriteUserCfg(self, cfg)) KRLOG("CDialogStageEdu", 1, "mic gain %u not stored\n", step);
            }
            break;
        }
        case CUSTOM_MSG_VERSION_CONTROL:
            OnVersionControl(r);
            break;
        case CUSTOM_MSG_ALLOW_ASK: {
            const uint8_t allow = static_cast<uint8_t>(r.unParam2);
            // An on-demand play has no live teacher to ask, so the line is left out there, while
            // the cached permission is still updated for a student.
            if (!(lesson && lesson->IsOnDemandMode()))
                AddSystemLine(allow ? "现在允许提问啦." : "现在禁止提问,请专心听讲.");
            if (!teacher && lesson) {
                lesson->SetAllowAskCache(allow);
                SetAskButton(255);
            }
            break;
        }
        case CUSTOM_MSG_STUDENT_ASK:
            OnStudentAsk(r);
            break;
        case CUSTOM_MSG_AV_LINK_INVITE:
            // First parameter 1 is the invitation itself; the other values are a student's reply
            // to it, as numbered in OnAvLinkInvite.
            if (r.unParam1 == 1)
                OnAvLinkInvite(r);
            else
                OnAvLinkAnswer(r);
            break;
        case CUSTOM_MSG_TEACHER_ANSWER_BEGIN:
            OnTeacherAnswerBegin(r);
            break;
        case CUSTOM_MSG_TEACHER_ANSWER_END:
            OnTeacherAnswerEnd(r);
            break;
        case CUSTOM_MSG_IGNORE_ASK:
            // The message names the student in its first parameter, and only that student sees the
            // line. The nonzero test keeps uid 0 from matching before login.
            if (r.unParam1 == self && self != 0) AddChatLine("老师放弃了您之前的提问。", 0, nullptr, nullptr, 0, kLineNotice);
            break;
        case CUSTOM_MSG_STUDENT_LIST:
            m_dwLastStudentListTick = GetMsTick();
            ShowStudentList(PayloadText(r.pData, r.unDataLen));
            break;
        case CUSTOM_MSG_EXAM:
            OnExamMessage(r);
            break;
        case CUSTOM_MSG_SWTICH_SERVER_OK:
            PutMemberOnStudentSeat(r.unParam1);
            StageTermControlAV(r.unParam1, AV_CTRL_OPEN_A);
            StageTermControlAV(r.unParam1, AV_CTRL_OPEN_V);
            // The wait started in OnAvLinkAnswer ends only when the reported member is the student
            // being answered. The nonzero test matters because answered is 0 when nobody is.
            if (lesson && r.unParam1 == known.answered && r.unParam1 != 0) {
                KillTimer(ID_TIMER_AV_LINK_TIMEOUT);
                m_unInvitedUid = 0;
                lesson->SetAskActive(true);
            }
            break;
        case CUSTOM_MSG_SHARE_DOC_CHANGED:
        case CUSTOM_MSG_BULLETIN_CHANGED:
            if (bulletin)
                bulletin->Call(r.shCustomType == CUSTOM_MSG_SHARE_DOC_CHANGED ? "modiShareDoc" : "modiBulletin",
                               {PayloadText(r.pData, r.unDataLen)});
            break;
        case CUSTOM_MSG_SCREEN_CONTORL:
            OnScreenControl(r);
            break;
        case CUSTOM_MSG_OFFICEVIEW_DRAW:
            // The second parameter is the annotation's key. It is remembered before the record is
            // handed on, so a repeat of the same annotation is not drawn twice.
            if (IsRememberedKey(r.unParam2)) {
                KRLOG("CDialogStageEdu", 0, "annotation %u seen already, dropped\n", r.unParam2);
                break;
            }
            RememberKey(r.unParam2);
            ToStudentBoard(r);
            break;
        case CUSTOM_MSG_REMOTE_MESSAGE:
            OnRemoteMessage(r);
            break;
        default:
            // Board and document kinds go to the student board's intake.
            ToStudentBoard(r);
            break;
    }
}

// With first parameter 1, the second is the uid to reply to and the payload the version text to
// compare with ours; a private text goes back only when the two differ. With 2, the update is
// started.
void CDialogStageEdu::OnVersionControl(const CustomMsgRecord& r) {
    if (r.unParam1 == 1) {
        if (!r.pData || r.unParam2 == 0) return;
        char version[64] = "";
        // The buffer starts as an empty string, so the text built below is well formed even if no
        // version is filled in.
        GetFileVersionString(version, sizeof version);
        const std::string mine = std::string(GetAppTitle()) + " " + version;
        if (!SameVersionText(mine, PayloadText(r.pData, r.unDataLen)))
            SendTextMessage(mine, static_cast<long>(r.unParam2), 1);
    } else if (r.unParam1 == 2) {
        AddChatLine("系统控制全部自动升级更新。", 0, nullptr, nullptr, 0, kLineNotice);
        if (!g_pVentrel) return;
        std::string root;
        g_pVentrel->GetMainWebRootUrl(&root);
        // The update addresses come from our own room object. The message contributes only one
        // flag, true when its second parameter is 1.
        StartupAutoUpdate(kMainProgramName, g_pVentrel->GetWebUpdateUrlPrefix().c_str(),
                          g_pVentrel->GetWebDownloadNewUrl().c_str(), false, r.unParam2 == 1, root.c_str(), nullptr);
    } else {
        KRLOG("CDialogStageEdu", 1, "version control %u unknown\n", r.unParam1);
    }
}

// Student side of the link: ask the user, then send the outcome to the teacher in the same message
// type, where OnAvLinkAnswer picks it up.
void CDialogStageEdu::OnAvLinkInvite(const CustomMsgRecord& r) {
    LinkPayload link;
    const bool parsed = ParseLinkPayload(r.pData, r.unDataLen, &link);
    // An empty payload is accepted and leaves the question empty. Only a payload that is present
    // but cannot be parsed drops the invitation.
    if (r.unDataLen && !parsed) {
        KRLOG("CDialogStageEdu", 1, "invitation with a broken payload (%u bytes), dropped\n", r.unDataLen);
        return;
    }
    std::string text;
    // A nonzero second parameter means the link is for a question the student asked, and zero
    // means a plain talk. The same value travels through the answer messages and ends as the ask
    // record id.
    if (r.unParam2) {
        const bool q = !link.question.empty();
        text = std::string("老师发出音视频连线邀请，\n来回答您的提问") + (q ? "：" : "") + (q ? link.question : "");
    } else {
        text = "老师发出音视频连线邀请，来与您对话。";
    }
    AddSystemLine(text);
    const int answer = m_ask ? m_ask(text + "\n是否允许音视频连线？", "允许音视频连线@16", 516) : 0;
    // Dialog result 6 is yes and becomes 2, 7 is no and becomes 3, and anything else becomes 4, no
    // response. Without a dialog callback the result is 0, so the teacher gets 4.
    const uint32_t reply = answer == 6 ? 2 : answer == 7 ? 3 : 4;
    // The teacher is looked up after the dialog, which may have stayed open for a while. If none
    // is known by then, no reply is sent.
    const CRoomMember* t = Lesson() ? Lesson()->GetTeacherMember() : nullptr;
    if (!t) return;
    // The second parameter and the payload are sent back unchanged, because the teacher's side
    // reads the student's name from them.
    SendCustom(kToUser, t->unUid, CUSTOM_MSG_AV_LINK_INVITE, reply, r.unParam2, r.unDataLen, r.pData);
}

// Teacher side of the link. Acceptance (2) is announced to the room and starts the answer; refusal
// (3) and no response (others) call StartAnswerOrTalk with false and tell the teacher.
void CDialogStageEdu::OnAvLinkAnswer(const CustomMsgRecord& r) {
    LinkPayload link;
    if (!ParseLinkPayload(r.pData, r.unDataLen, &link)) {
        KRLOG("CDialogStageEdu", 1, "link answer with a broken payload (%u bytes), dropped\n", r.unDataLen);
        return;
    }
    CVentrelInfoEducation* lesson = Lesson();
    const uint32_t student = r.unSrcUid;
    // Whatever the reply is, the wait for it is over. The accepting branch starts the same timer
    // again for the next step.
    KillTimer(ID_TIMER_AV_LINK_TIMEOUT);
    if (r.unParam1 == 2) {
        // The user type is left alone when this student is already the one being answered.
        if (!lesson || lesson->KnownStudentUidInAsking() != student) StageTermSetUserType(student, 2, 255);
        SendCustom(kToRoom, g_pVentrel ? g_pVentrel->GetRoomId() : 0, CUSTOM_MSG_TEACHER_ANSWER_BEGIN, student,
                   r.unParam2, r.unDataLen, r.pData);
        StartAnswerOrTalk(r.unParam2, student, true);
        // Remembered for the time-out.
        SetInvitedUid(student);
        m_nLinkValue = r.unParam2;
        // Gives the student 20000 ms, or 20 seconds, to report CUSTOM_MSG_SWTICH_SERVER_OK, whose
        // case stops this timer.
        StartTimer(ID_TIMER_AV_LINK_TIMEOUT, 20000);
        AddSystemLine("学员 " + link.nickName + " 应邀音视频连线。");
        return;
    }
    StartAnswerOrTalk(r.unParam2, student, false);
    const std::string text = "学员 " + link.nickName + (r.unParam1 == 3 ? " 拒绝了音视频连线邀请。" : " 没有回应音视频连线邀请。");
    AddSystemLine(text);
    if (m_ask) m_ask(text, r.unParam1 == 3 ? "邀请被拒绝@10" : "邀请无回应@10", 0);
}

// Runs on each stage that receives the teacher's announcement. The student named in the first
// parameter prepares his own devices; the others seat him and follow the change.
void CDialogStageEdu::OnTeacherAnswerBegin(const CustomMsgRecord& r) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson || !g_pVentrel) return;
    LinkPayload link;
    if (!ParseLinkPayload(r.pData, r.unDataLen, &link)) {
        KRLOG("CDialogStageEdu", 1, "answer begin with a broken payload (%u bytes), dropped\n", r.unDataLen);
        return;
    }
    const uint32_t student = r.unParam1;
    const bool q = !link.question.empty();
    if (r.unParam2)
        AddSystemLine("老师开始回答学员 " + link.nickName + " 的问题" + (q ? "：" + link.question : std::string()));
    else
        AddSystemLine("老师开始与学员 " + link.nickName + " 对话.");
    // Must be read before SetStudentUidInAsking below overwrites it. Comparing the two keeps a
    // repeated announcement for the same student from opening the camera and switching the server
    // again.
    const uint32_t before = lesson->KnownStudentUidInAsking();
    CRoomMember* m = g_pVentrel->GetMemberInfoByUid(student, false);
    // A student not yet in the local member list is added from the name and status in the payload,
    // so that there is a member to seat.
    if (!m) m = lesson->AddMember(student, link.nickName.c_str(), link.status);
    m_bInTeacherAnswer = true;
    const uint32_t self = g_pVentrel->GetLoginUserUid();
    bool switching = false;
    if (student == self && before != student) {
        if (r.unParam2) AddChatLine("老师开始回答您的问题，请耐心等待！", 0, nullptr, nullptr, 0, kLineNotice);
        // The student answered opens his own camera and microphone.
        InitCamera(true);
        InitAudio();
        if (g_pVentrel->GetLoginUserType() == MEMBER_KIND_STUDENT) {
            // A member of the plain student kind has to switch servers first. The flag then skips
            // the seat binding below, which would otherwise run before the switch.
            krgui::PostMessage(GetSafeHwnd(), WM_SWITCH_SERVER, 2, 0, nullptr);
            switching = true;
        } else {
            const CRoomMember* t = lesson->GetTeacherMember();
            // No switch is needed here, so the teacher is told at once that the student is ready,
            // with the message that otherwise follows the switch.
            if (t) SendCustom(kToUser, t->unUid, CUSTOM_MSG_SWTICH_SERVER_OK, self, 0, 0, nullptr);
        }
        SetAskButton(2);
    }
    if (m && !switching) {
        if (m->byKind != MEMBER_KIND_STUDENT_SEAT) m->byKind = MEMBER_KIND_STUDENT_SEAT;
        if (m_videoStudent && m_videoStudent->GetSeat())
            g_pVentrel->BindSeatMember(m_videoStudent->GetSeat(), m, true);
    }
    if (IsTeacher()) SwapSeatPanels(false);
    // The ask is not active yet at this point. SetAskActive(true) comes with
    // CUSTOM_MSG_SWTICH_SERVER_OK, after the student's audio and video have been opened.
    lesson->SetAskActive(false);
    lesson->SetStudentUidInAsking(student);
    lesson->SetAskRecordId(r.unParam2);
    if (IsTeacher()) {
        SetRemoteControlStatus();
    } else if (student != self) {
        if (CStagePanel* p = Panel(kPanelMemberList)) p->Call("selectStudent", {std::to_string(student)});
    }
}

// Undoes OnTeacherAnswerBegin: the seat is vacated, the seat panels are swapped back and the
// asking student, the record id and the active flag are cleared.
void CDialogStageEdu::OnTeacherAnswerEnd(const CustomMsgRecord& r) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!g_pVentrel) return;
    const uint32_t student = r.unParam1;
    const uint32_t self = g_pVentrel->GetLoginUserUid();
    m_bInTeacherAnswer = false;
    if (student == self) {
        // Our own video goes no further once our answer ended.
        g_bStudentReadySendVideo = 0;
        SetAskButton(255);
    }
    CRoomMember* m = g_pVentrel->GetMemberInfoByUid(student, false);
    // The name is taken from the payload first, then from the member list, and failing both the
    // line shows the uid. This covers a student who has already left the room.
    std::string name = AnswerEndName(r.pData, r.unDataLen);
    if (name.empty() && m) name = m->strNickName;
    // The student whose answer ended does not get this line, unless his login user type is 2.
    if (student != self || g_pVentrel->GetLoginUserType() == 2) {
        if (r.unParam2)
            AddSystemLine(name.empty() ? Fmt("老师回答完学员 (uid=%u) 的提问.", student)
                                       : "老师回答完学员 " + name + " 的提问.");
        else
            AddSystemLine(name.empty() ? Fmt("老师结束与学员 (uid=%u) 的对话.", student)
                                       : "老师结束与学员 " + name + " 的对话.");
    }
    if (m) {
        if (IsTeacher()) {
            // Only the teacher's stage closes the student's audio and video, and it does so before
            // the seat is given up. The other stages just vacate the seat locally.
            StageTermControlAV(student, AV_CTRL_CLOSE_A);
            StageTermControlAV(student, AV_CTRL_CLOSE_V);
            g_pVentrel->LeaveSeat(m, 2, true);
        } else {
            g_pVentrel->LeaveSeat(m, 2, false);
        }
    }
    if (IsTeacher()) SwapSeatPanels(true);
    if (lesson) {
        lesson->SetAskActive(false);
        // Uid 0 stands for nobody being answered; the nonzero test in the
        // CUSTOM_MSG_SWTICH_SERVER_OK case depends on that.
        lesson->SetStudentUidInAsking(0);
        lesson->SetAskRecordId(0);
    }
    if (IsTeacher()) SetRemoteControlStatus();
}

// The student's whole desktop goes to the room while the teacher controls it.
void CDialogStageEdu::ShowOwnDesktopToRoom() {
    // The stage owns the tape. A new one replaces and destroys a previous one, and the end message
    // in OnScreenControl releases it.
    m_pDesktopTape = std::make_unique<CNoteVideoTape>();
    m_pDesktopTape->ShowRegionFrame(2, 0);
    m_pDesktopTape->StartShare(kTapeDesktopWnd);
}

void CDialogStageEdu::OnScreenControl(const CustomMsgRecord& r) {
    // The low byte is the step: 1 request, 2 accepted, 3 refused, 4 ended. The teacher's stage
    // handles 2 to 4, the student's stage 1 and 4.
    const int sub = static_cast<int>(r.unParam1 & 0xFF);
    CVentrelInfoEducation* lesson = Lesson();
    if (IsTeacher()) {
        // Answers about a request that went to somebody else are dropped there.
        if (sub == 2)
            StartRemoteControl(r.unSrcUid);
        else if (sub == 3)
            EndOrTimeOutRemoteControl(r.unSrcUid, false, true);
        else if (sub == 4)
            EndOrTimeOutRemoteControl(r.unSrcUid, false, false);
        else
            KRLOG("CDialogStageEdu", 0, "desktop request %d from %u: not for the teacher\n", sub, r.unSrcUid);
        if (sub == 4) AddChatLine("桌面展示已断开.", 0, nullptr, nullptr, 0, kLineNotice);
        return;
    }
    const CRoomMember* t = lesson ? lesson->GetTeacherMember() : nullptr;
    if (sub == 1) {
        const int answer = m_ask ? m_ask("老师申请展示并控制您的桌面，是否允许？", "询问@20", 260) : 0;
        // Only an explicit yes (6) starts the sharing. A no, a dialog closed in another way or a
        // missing callback (0) is reported as a refusal.
        if (answer == 6) {
            if (t) SendCustom(kToUser, t->unUid, CUSTOM_MSG_SCREEN_CONTORL, 2, 0, 0, nullptr);
            if (lesson) lesson->SetRemoteContorlStart();
            // The remote gate is opened for the teacher's uid alone, and only when the teacher is
            // known. Refusal and the end message both revoke it.
            if (m_pRemoteGate && t) m_pRemoteGate->Grant(t->unUid);
            showMinimized();
            ShowOwnDesktopToRoom();
        } else {
            if (t) SendCustom(kToUser, t->unUid, CUSTOM_MSG_SCREEN_CONTORL, 3, 0, 0, nullptr);
            if (lesson) lesson->SetRemoteContorlEnd();
            if (m_pRemoteGate) m_pRemoteGate->Revoke();
        }
    } else if (sub == 4) {
        // Releases the tape made by ShowOwnDesktopToRoom before the window is restored, then marks
        // control as ended and revokes the gate.
        m_pDesktopTape.reset();
        showNormal();
        if (lesson) lesson->SetRemoteContorlEnd();
        if (m_pRemoteGate) m_pRemoteGate->Revoke();
        activateWindow();
        AddChatLine("桌面展示已断开.", 0, nullptr, nullptr, 0, kLineNotice);
    }
}

// A student's question: the member-list page words the balloon.
void CDialogStageEdu::OnStudentAsk(const CustomMsgRecord& r) {
    CStagePanel* list = Panel(kPanelMemberList);
    const std::string text = PayloadText(r.pData, r.unDataLen);
    // The page may answer after this dialog is gone. The guarded pointer then reads null and the
    // callback returns without touching it.
    QPointer<CDialogStageEdu> self(this);
    const auto shown = [self](bool ok, const QVariant& result) {
        if (!self || !ok) return;
        std::vector<std::string> parts;
        // Two or more strings are taken as balloon title and text. A single string is shown under
        // a fixed title, and any other result shows nothing.
        if (ScriptArrayToStrings(result, parts) >= 2)
            self->ShowTrayBalloon(parts[0], parts[1]);
        else if (result.typeId() == QMetaType::QString)
            self->ShowTrayBalloon("学员提问", result.toString().toStdString());
    };
    // A missing panel and a call that could not be started end in the same log line; the question
    // then brings up no balloon.
    if (!list || !list->CallForResult("studentAsk", {text}, shown))
        KRLOG("CDialogStageEdu", 1, "student ask from %u: no member-list page\n", r.unSrcUid);
}
