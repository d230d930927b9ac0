/*
 * Keeps the state of one lesson room and derives status, texts and countdowns from it. Countdowns
 * compare the lesson's times with the local clock plus m_nServerTimeOffset, so they are only as
 * right as that offset. ClearData resets the lesson fields, while ClearAll also clears the base.
 * Server actions go straight on to lessonroom, and several room events are only logged or ignored
 * because a lesson has nothing to do for them.
 */
#include "VentrelInfoEducation.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "CommandLine.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "LessonRoomServer.h"
#include "KRTiming.h"
#include "KrWinApp.h"
#include "LessonWebText.h"
#include "UserStore.h"
#include "VideoStatic.h"
#include "WinUtility.h"

using namespace lessonweb;

namespace {

int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

}  // namespace

// Creation and clearing ------------------------------------------------------------

CVentrelInfoEducation::CVentrelInfoEducation(uint32_t roomId, int32_t roomParam)
    : CVentrelInfoBase(roomId, roomParam) {
    m_byStudentSeatCount = 1;
    // srand acts on the whole process, so each new object restarts the rand sequence for other
    // code too.
    srand(static_cast<unsigned>(time(nullptr)));
}

CVentrelInfoEducation::~CVentrelInfoEducation() {
    // The FTP jobs point at the server entries this object owns.
    StopFtpThreads(true);
    // Must follow StopFtpThreads, since it takes the server entries out of use.
    ClearData();
    m_bRecordVideo = 0;
    m_VodLessonInfo = VodLessonInfo();
}

// Resets the lesson's own data but does not empty the member list. The pointer to the own member
// is dropped without deleting the member.
void CVentrelInfoEducation::ClearData() {
    KRLOG("ClearData", 0, "ClearData called.\n");
    StopTranscoding();
    m_pszTitle.clear();
    m_pszCourseName.clear();
    m_pszOrgName.clear();
    m_pstrDomainServerIP.clear();
    // The entries are set aside instead of freed, because FTP jobs may still point at them while
    // the object lives on.
    if (m_pFtpServerInfo) m_retiredFtpServerInfo.push_back(std::move(m_pFtpServerInfo));
    m_pszOfficeCacheIp.clear();
    m_byLessonState = 0;
    m_unTeacherId = 0;
    m_bTeacherAllowStart = 0;
    m_byDisplayMode = 0;
    m_pMemberMyself = nullptr;
    m_unStartTime = m_unEndTime = m_unRealStartTime = m_unRealEndTime = 0;
    m_unAskRecordId = 0;
    // This and m_byAllowAsk below go back to values other than 0, so a test against 0 does not
    // detect the cleared state.
    m_unAskUid = 0xFFFFFFFFu;
    m_bAskActive = 0;
    m_byAllowAsk = 255;
    FreeExamState();
}

void CVentrelInfoEducation::ClearAll() {
    // The base is cleared first, then the lesson's fields, so ClearData must not count on base
    // data still being there.
    CVentrelInfoBase::ClearAll();
    ClearData();
}

// Simple slots ------------------------------------------------------------------------

void CVentrelInfoEducation::OnInsertMemberSucceed(CRoomMember* member) {
    KRLOG("OnInsertMemberSucceed", 0, "OnInsertMemberSucceed nothing to do pMember = 0x%x\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(member)));
}

void CVentrelInfoEducation::OnRemoveMemberSucceed(CRoomMember* member) {
    KRLOG("OnRemoveMemberSucceed", 0, "OnRemoveMemberSucceed nothing to do pMember = 0x%x\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(member)));
}

void CVentrelInfoEducation::OnMfiDownloadCompleted(CRoomResItem*, int) {}

void CVentrelInfoEducation::OnRoomNotice(uint8_t) {}

bool CVentrelInfoEducation::ReadActiveActionFromWeb() {
    KRLOG("ReadActiveActionFromWeb", 0, "ReadActiveActionFromWeb nothing to do\n");
    return false;
}

std::unique_ptr<CRoomMember> CVentrelInfoEducation::NewMemberForUid(uint32_t uid) {
    // Members are created as the education type, with only the uid set here. FillNewMember adds
    // nothing and accepts them, and the caller owns the result.
    auto m = std::make_unique<CRoomMemberEducation>();
    m->unUid = uid;
    return m;
}

bool CVentrelInfoEducation::FillNewMember(CRoomMember*) { return true; }

bool CVentrelInfoEducation::CreateAndBindVentrelSeats() {
    KRLOG("CreateAndBindVentrelSeats", 0, " nothing to do\n");
    return false;
}

int CVentrelInfoEducation::GetCloseLampControlId() {
    KRLOG("GetCloseLampControlId", 0, "GetCloseLampControlId nothing to do\n");
    return 0;
}

int CVentrelInfoEducation::RoomStatusNoticeValue() { return -1; }

void CVentrelInfoEducation::ForgetAllMembers() {
    // The list owns its members here, so forgetting them means letting them go.
    ClearMembers();
}

bool CVentrelInfoEducation::InsertMemberInfoIntoDirectorCtrlList(CRoomMember* member, int index) {
    // Only a place that exists may be named; the member still goes last.
    if (!member || index < 0 || m_members.size() <= static_cast<size_t>(index)) {
        // A null member also ends here, although the log line speaks only of the index. With three
        // members, indexes 0 to 2 pass and 3 fails; an empty list refuses every index.
        KRLOG("InsertMemberInfoIntoDirectorCtrlList", 6, "m_members.size() (%d) <= nIndex(%d) \n",
              static_cast<int>(m_members.size()), index);
        return false;
    }
    // The list takes over the raw pointer, so after true the caller must not delete the member;
    // after false it is still the caller's. The index does not choose the place.
    m_members.emplace_back(member);
    return true;
}

const char* CVentrelInfoEducation::GetMediaKindName(uint8_t kind) {
    switch (kind) {
        case 0: return "多媒体";
        case 1: return "录像";
        case 2: return "共享资料";
        default: return "未知";
    }
}

// Accessors and derived values -------------------------------------------------------

const FtpServerInfo* CVentrelInfoEducation::GetFtpServerInfo(int kind) const {
    // Valid kinds are 0 to 3. The result is also null after ClearData until new server entries are
    // set, so callers have to check it.
    if (!m_pFtpServerInfo || kind < 0 || kind > 3) return nullptr;
    return &(*m_pFtpServerInfo)[static_cast<size_t>(kind)];
}

bool CVentrelInfoEducation::IsGuestStudent() const {
    return GetLoginUserType() == MEMBER_KIND_STUDENT && !IsLoginUserLogined();
}

void CVentrelInfoEducation::SetWebLaunchRequest(int32_t kind, const char* text, int32_t n1, int32_t n2) {
    m_nWebLaunchKind = kind;
    // Emptied first, so a request without text does not keep the text of the one before.
    m_szWebLaunchText[0] = 0;
    if (text) {
        strncpy(m_szWebLaunchText, text, sizeof m_szWebLaunchText - 1);
        // strncpy writes no terminator when the text fills the space, so the last byte is set by
        // hand; longer text is cut.
        m_szWebLaunchText[sizeof m_szWebLaunchText - 1] = 0;
    }
    m_nWebLaunchN1 = n1;
    m_nWebLaunchN2 = n2;
    m_bWebLaunchPresent = 1;
}

int32_t CVentrelInfoEducation::GetWebLaunchRequest(int32_t* n1, int32_t* n2) const {
    // Both outputs are required: if either is null, nothing is written and 0 comes back. Reading
    // does not use up the request, so a second call gives the same values.
    if (!n1 || !n2) return 0;
    *n1 = m_nWebLaunchN1;
    *n2 = m_nWebLaunchN2;
    return m_nWebLaunchKind;
}

uint8_t CVentrelInfoEducation::UpdateRoomStatusByLessonState() {
    // Only a teacher's login derives the room status from the lesson state. For other users the
    // call just returns the status already held.
    if (GetLoginUserType() == MEMBER_KIND_TEACHER) SetRoomStatus(RoomStatusForLessonState(m_byLessonState));
    return GetRoomStatus();
}

std::string CVentrelInfoEducation::GetLessonStatusText() const {
    // Whole minutes since the real start: a start of 1000 and a corrected clock of 1190 give 190 /
    // 60 = 3. After ClearData the start is 0, so the figure means nothing until a real start is
    // known.
    const int minutes = static_cast<int>((Now() + m_nServerTimeOffset - static_cast<int64_t>(m_unRealStartTime)) / 60);
    return LessonStatusText(IsOnDemandMode(), m_byLessonState, minutes);
}

int CVentrelInfoEducation::GetSecondsToStart() const {
    if (m_byLessonState >= LESSON_STATE_IN_CLASS) return 0;
    // The 64-bit cast lets a start that has passed go negative instead of wrapping. With a start
    // of 1000, a clock of 900 and an offset of 30, 70 seconds are left; a passed or unset start
    // gives 0.
    const int64_t left = static_cast<int64_t>(m_unStartTime) - (Now() + m_nServerTimeOffset);
    return left > 0 ? static_cast<int>(left) : 0;
}

int CVentrelInfoEducation::GetSecondsToEnd() const {
    if (m_byLessonState != LESSON_STATE_IN_CLASS) return 0;
    // Not held at 0, unlike GetSecondsToStart: a lesson 60 seconds past its planned end gives -60.
    // A 0 can mean either exactly on time or not in class.
    return static_cast<int>(static_cast<int64_t>(m_unEndTime) - (Now() + m_nServerTimeOffset));
}

// The message server --------------------------------------------------------------------

void CVentrelInfoEducation::ServerSetUserType(uint32_t uid, uint8_t type, uint8_t extra) {
    lessonroom::SetUserType(uid, type, extra);
}

void CVentrelInfoEducation::ServerGuestsExitField(uint32_t uid) {
    lessonroom::GuestsExitField(uid);
}

void CVentrelInfoEducation::ServerSwitchMemberPosi(uint32_t uid1, uint32_t uid2) {
    lessonroom::SwitchMemberPosi(uid1, uid2);
}

bool CVentrelInfoEducation::ServerGetMembersControlStatus(const std::vector<uint32_t>& uids,
                                                          std::vector<uint8_t>* status) {
    return lessonroom::GetMembersControlStatus(uids, status);
}

void CVentrelInfoEducation::ServerSendCustomMessage(uint16_t type, uint32_t param1, const std::string& text) {
    // The sender and the room come from this object, so a caller cannot send for another user or
    // room.
    lessonroom::SendCustomMessage(GetLoginUserUid(), m_unRoomId, type, param1, text);
}
