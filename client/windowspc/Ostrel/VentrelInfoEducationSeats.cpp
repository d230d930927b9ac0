// Seats and members of the lesson room.
#include <cstring>
#include <ctime>

#include "KRByteOrder.h"
#include "KRCommon.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRTiming.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

namespace {

// LeaveSeat indexes this table with its reason, 0 to 6, after forcing the value into range. A new
// reason needs an entry here and a wider range check there.
const char* const kReasonTexts[] = {"离开提问区", "提前离开提问区", "离开提问区", "完毕离开提问区",
                                    "离开座位", "离开课堂", "下线"};

// The subtraction is unsigned, so it stays right when the millisecond counter wraps: a last tick
// of 0xFFFFFFF0 and a present tick of 0x10 give 32 ms. A uid of 0 is refused first, so it cannot
// match a stored uid of 0.
bool GuardActive(uint32_t uid, uint32_t lastUid, uint32_t lastTick) {
    if (uid == 0 || uid != lastUid) return false;
    return GetMsTick() - lastTick < static_cast<uint32_t>(KRGetTiming().lessonSeatGuardMs);
}

uint32_t TickNow() {
    // 0 marks "never"; a real tick of 0 counts as 1.
    const uint32_t t = GetMsTick();
    return t ? t : 1;
}

// The result starts empty, which lets callers test empty() and fall through to the next field that
// may hold a name.
std::string Text(const Json::Value& v) {
    std::string out;
    JsonGetString(v, out, true);
    return out;
}

// Accepts a null seat and a seat without a picture control, so callers need no check of their own.
void Invalidate(CVentrelSeat* seat) {
    if (seat && seat->pStatic) seat->pStatic->update();
}

}  // namespace

// Positions run on through the three groups, so a seat's byPosition equals its index when the list
// starts empty. With two student seats the teacher gets 0, the students 1 and 2, and the waiting
// seats 3 to 5. The order matters: GetVentrelSeatByRole picks seats by index, and
// BindWaitSeatMember starts its search at 1.
bool CVentrelInfoEducation::CreateVentrelSeats() {
    uint8_t pos = 0;
    m_seats.push_back(std::make_unique<CVentrelSeat>(pos++, CVentrelSeat::SEAT_TEACHER, 0));
    for (int i = 0; i < m_byStudentSeatCount; ++i)
        m_seats.push_back(std::make_unique<CVentrelSeat>(pos++, CVentrelSeat::SEAT_STUDENT, CVentrelSeat::FLAG_VIDEO_ON));
    for (int i = 0; i < 3; ++i)
        m_seats.push_back(std::make_unique<CVentrelSeat>(pos++, CVentrelSeat::SEAT_WAITING,
                                                         CVentrelSeat::FLAG_AUDIO_ON | CVentrelSeat::FLAG_VIDEO_ON));
    return true;
}

// The role is used directly as an index: 0 is the teacher's seat and 1 the seat made right after
// it. The size check covers a call made before the seats exist.
CVentrelSeat* CVentrelInfoEducation::GetVentrelSeatByRole(int role) {
    if (role != 0 && role != 1) return nullptr;
    return static_cast<size_t>(role) < m_seats.size() ? m_seats[static_cast<size_t>(role)].get() : nullptr;
}

// Reads a little-endian word at offset 0, whose low byte counts the canvases, and one status byte
// per canvas from offset 108. The loop stops at offset 200 whatever the count says, so at most 92
// bytes are looked at. Roles above 1 have no seat: a count of 3 applies bytes 108 and 109 and
// skips 110.
void CVentrelInfoEducation::InitAllVentrelSeatStatus(const uint8_t* record) {
    if (!record) return;
    const uint32_t word = krbo::GetLe32(record);
    // Bit 31 of the word replaces bit 0x10 of the room status; the other room bits are kept.
    m_byRoomStatus = static_cast<uint8_t>((m_byRoomStatus & ~0x10) | ((word >> 31) ? 0x10 : 0));
    const unsigned canvases = word & 0xFF;
    for (unsigned i = 0; i < canvases && 108 + i < 200; ++i) {
        CVentrelSeat* seat = GetVentrelSeatByRole(static_cast<int>(i));
        if (!seat) continue;
        const uint8_t* status = record + 108 + i;
        SetSeatControlStatus(seat, status);
        // Set once a status has really reached a seat. SetAllVentrelSeatStatus then returns at
        // once and does not ask the server.
        m_bSeatStatusInitialised = 1;
        // The log shows how the status byte is laid out: bit 0 audio status, bit 1 audio self, bit
        // 2 video status, bit 3 video self. A byte of 0x05 has both status bits set and both self
        // bits clear.
        KRLOG("InitAllVentrelSeatStatus", 0,
              "byCanvasIdx = %d, pGuestStatus->byAudioSelf = %d, \t\t\t\tpGuestStatus->byAudioStatus = %d, "
              "pGuestStatus->byVedioSelf = %d, \t\t\t\tpGuestStatus->byVedioStatus = %d \n",
              static_cast<int>(i), (*status >> 1) & 1, *status & 1, (*status >> 3) & 1, (*status >> 2) & 1);
    }
}

// The fallback for when InitAllVentrelSeatStatus applied nothing: it asks the server about
// everyone seated. It does not set the initialised flag itself.
void CVentrelInfoEducation::SetAllVentrelSeatStatus() {
    if (m_bSeatStatusInitialised) return;
    std::vector<CVentrelSeat*> seated;
    std::vector<uint32_t> uids;
    for (auto& s : m_seats)
        if (s->pMemberInfo) {
            // The two lists grow together, so entry i of one belongs to entry i of the other, and
            // the reply is matched to the seats by that same index.
            seated.push_back(s.get());
            uids.push_back(s->pMemberInfo->unUid);
        }
    if (uids.empty()) return;
    std::vector<uint8_t> status;
    if (!ServerGetMembersControlStatus(uids, &status)) return;
    // A reply shorter than the request updates the seats it covers and leaves the rest as they
    // were.
    for (size_t i = 0; i < seated.size() && i < status.size(); ++i) {
        CVentrelSeat* seat = seated[i];
        SetSeatControlStatus(seat, &status[i]);
        const uint8_t s = status[i];
        KRLOG("SetAllVentrelSeatStatus", 0,
              "name: %s, \t\t\t\t\t\t\t\tpGuestStatus->byAudioSelf = %d pGuestStatus->byAudioStatus = %d "
              "pGuestStatus->byVedioSelf = %d pGuestStatus->byVedioStatus = %d \t\t\t\t\t\t\t\tpSeat->bAudioON = "
              "%d, pSeat->bVideoON = %d, \n",
              seat->pMemberInfo ? seat->pMemberInfo->strNickName.c_str() : "", (s >> 1) & 1, s & 1, (s >> 3) & 1,
              (s >> 2) & 1, seat->IsAudioOn() ? 1 : 0, seat->IsVideoOn() ? 1 : 0);
    }
}

// Gives a member of kind MEMBER_KIND_LEFT_SEAT the first waiting seat that is empty or held by an
// inactive member. It enters without notify, so nothing is sent to the server from here. False
// means the member was refused or no waiting seat could be had.
bool CVentrelInfoEducation::BindWaitSeatMember(CRoomMember* member) {
    if (!member) {
        KRLOG("BindWaitSeatMember", 6, " pMember == NULL\n");
        return false;
    }
    // Someone who has just left a waiting seat is not put back until the guard time has run out.
    // LeaveSeat records that departure only when it is called with notify.
    if (GuardActive(member->unUid, m_unLastLeftWaitUid, m_dwLastLeftWaitTick)) {
        KRLOG("BindWaitSeatMember", 6, " pMember->unUid = %d \n", static_cast<int>(member->unUid));
        return false;
    }
    if (member->byKind != MEMBER_KIND_LEFT_SEAT) return false;
    for (size_t i = 1; i < m_seats.size(); ++i) {
        CVentrelSeat* seat = m_seats[i].get();
        if (seat->byKind != CVentrelSeat::SEAT_WAITING) continue;
        if (!seat->pMemberInfo || !seat->pMemberInfo->IsActive()) return EnterSeat(member, seat, false);
    }
    return false;
}

// Seats a member and first clears whatever stands in the way: the seat's holder and, where needed,
// the member's own seat. If both already hold seats of the same kind, the two are exchanged or
// left alone, and the answer is false even after an exchange. True comes from EnterSeat.
bool CVentrelInfoEducation::BindSeatMember(CVentrelSeat* seat, CRoomMember* member, bool notify) {
    if (!seat || !member || seat->pMemberInfo == member) {
        KRLOG("BindSeatMember", 6, " pSeat =%d  pMember = %d\n", seat ? 1 : 0, member ? 1 : 0);
        return false;
    }
    // The guard holds back calls without notify, so a stale update cannot reseat a student who has
    // just left. A call with notify passes.
    if (!notify && seat->byKind == CVentrelSeat::SEAT_STUDENT &&
        GuardActive(member->unUid, m_unLastLeftStudentUid, m_dwLastLeftStudentTick))
        return false;
    CRoomMember* old = seat->pMemberInfo;
    if (old && member->pSeat && member->pSeat->byKind == seat->byKind) {
        // An exchange needs student seats, notify and two active members. If one of these is
        // missing, both members stay where they are.
        if (seat->byKind == CVentrelSeat::SEAT_STUDENT && notify && member->IsActive() && old->IsActive()) {
            ServerSwitchMemberPosi(member->unUid, old->unUid);
            SwitchSeat(member->pSeat, seat);
        }
        KRLOG("BindSeatMember", 0, " SwitchSeat pMember->unUid = %d, pMemberOld->unUid = %d\n",
              static_cast<int>(member->unUid), static_cast<int>(old->unUid));
        return false;
    }
    auto frontSeat = [](const CVentrelSeat* s) {
        return s && (s->byKind == CVentrelSeat::SEAT_TEACHER || s->byKind == CVentrelSeat::SEAT_STUDENT);
    };
    // A member bound for a waiting seat gives up the present one first, with reason 4 for a
    // teacher or student seat and otherwise 0, which LeaveSeat turns into 2.
    if (seat->byKind == CVentrelSeat::SEAT_WAITING && member->pSeat)
        LeaveSeat(member, frontSeat(member->pSeat) ? 4 : 0, notify);
    // The old holder leaves before the newcomer's own waiting seat is released. When a waiting
    // member takes an occupied student seat, the holder goes with reason 4, the newcomer leaves
    // the waiting seat with reason 0, and then EnterSeat makes the link.
    if (old) LeaveSeat(old, frontSeat(seat) ? 4 : 0, notify);
    if (member->pSeat && member->pSeat->byKind == CVentrelSeat::SEAT_WAITING) LeaveSeat(member, 0, notify);
    return EnterSeat(member, seat, notify);
}

// Links member and seat in both directions and removes the links this replaces, so that a seat's
// member points back to that seat. The member's kind then follows the seat. A member already on
// this seat gives false and changes nothing.
bool CVentrelInfoEducation::EnterSeat(CRoomMember* member, CVentrelSeat* seat, bool notify) {
    if (!member || !seat || member->pSeat == seat) {
        KRLOG("EnterSeat", 0, "pMember =%d pSeat =%d pMember->pSeat =%d\n", member ? 1 : 0, seat ? 1 : 0,
              member && member->pSeat ? 1 : 0);
        return false;
    }
    const bool student = seat->byKind == CVentrelSeat::SEAT_STUDENT;
    if (student) {
        if (seat->pStatic) seat->pStatic->SetMemberName("学员");
        // This test needs the old kind, so it has to run before byKind is overwritten below.
        // LeaveSeat relies on the present flag when it decides whether to stamp a leaving time.
        if (member->byKind == MEMBER_KIND_LEFT_SEAT) {
            member->tEnterSeat = static_cast<uint32_t>(time(nullptr));
            member->SetPresent(true);
        }
    }
    // The displaced holder loses its back pointer only if it still names this seat; one that has
    // moved elsewhere keeps its new seat.
    if (seat->pMemberInfo && seat->pMemberInfo->pSeat == seat) seat->pMemberInfo->pSeat = nullptr;
    // Remembered before the links change. The old seat is emptied only if it still names this
    // member, and is repainted after that so that it draws without them.
    CVentrelSeat* previous = member->pSeat;
    seat->pMemberInfo = member;
    member->pSeat = seat;
    KRLOG("EnterSeat", 0, "pMember =%d pSeat =%d \n", static_cast<int>(member->unUid), seat->byPosition);
    if (previous && previous->pMemberInfo == member) {
        previous->pMemberInfo = nullptr;
        RepaintSeat(previous, true);
    }
    member->NotifyChanged();
    if (seat->pStatic) {
        if (member->IsActive() && member->IsVideoOn()) seat->pStatic->PostFrame(nullptr);
        Invalidate(seat);
    }
    if (student) {
        member->byKind = MEMBER_KIND_STUDENT_SEAT;
        // The server hears of the new kind only with notify; without it the change stays local.
        if (notify) ServerSetUserType(member->unUid, MEMBER_KIND_STUDENT_SEAT, 255);
    } else if (seat->byKind == CVentrelSeat::SEAT_WAITING) {
        // A waiting seat sets this kind, which is also what BindWaitSeatMember demands. The
        // teacher's seat leaves the member's kind as it was.
        member->byKind = MEMBER_KIND_LEFT_SEAT;
    }
    // If the member is the logged-in user, the login type has to follow, so this comes after
    // byKind has its new value.
    if (m_pGuestLoginInfo && member->unUid == GetLoginUserUid()) {
        ChangeLoginUserType(member->byKind);
        if (student) m_pGuestLoginInfo->sceneGuest.bySeatGuestPosi = 1;
    }
    return true;
}

// Frees the member's seat, if any, records the departure and composes a chat line for student
// seats. A member without a seat still goes through the flag and notification steps and gives
// true; only a null member gives false.
bool CVentrelInfoEducation::LeaveSeat(CRoomMember* member, int reason, bool notify) {
    if (!member) return false;
    // After these two checks the reason lies between 1 and 6. Both -1 and 9 become 2, and so does
    // 0, so such calls also take the branch below that marks the member as left.
    if (reason < 0 || reason > 6) reason = 2;
    if (reason == 0) reason = 2;
    std::string text;
    if (CVentrelSeat* seat = member->pSeat) {
        if (seat->byKind == CVentrelSeat::SEAT_STUDENT) {
            const char* why = kReasonTexts[reason];
            // For reason 6, the student returned by GetStudentUidInAsking gets a different text
            // while m_bAskActive is not set.
            if (reason == 6 && GetStudentUidInAsking(false) == member->unUid && !m_bAskActive) why = "切换连接..";
            char buf[128];
            snprintf(buf, sizeof buf, "%s %s %s.", member->GetRoleName().c_str(), member->strNickName.c_str(), why);
            text = buf;
            // Back to the kind that BindWaitSeatMember accepts, so the student can take a waiting
            // seat afterwards.
            if (member->byKind == MEMBER_KIND_STUDENT_SEAT) member->byKind = MEMBER_KIND_LEFT_SEAT;
            const bool present = member->byStatusFlags & CRoomMember::STATUS_PRESENT;
            const bool left = member->byStatusFlags & CRoomMember::STATUS_LEFT;
            // Applies to a member who is present and not yet marked as left, so a repeated
            // departure does not overwrite the time. Reason 6 just makes the member inactive; 2 to
            // 4 stamp the time and set the left flag; 1 and 5 do neither.
            if (present && !left) {
                if (reason == 6) {
                    member->SetActive(false);
                } else if (reason >= 2 && reason <= 4) {
                    member->tLeaveSeat = static_cast<uint32_t>(time(nullptr));
                    member->SetLeft(true);
                }
            }
            // Recorded with or without notify, unlike the waiting seat below. BindSeatMember
            // checks it for calls without notify.
            m_unLastLeftStudentUid = member->unUid;
            m_dwLastLeftStudentTick = TickNow();
            if (notify) {
                ServerSetUserType(member->unUid, MEMBER_KIND_LEFT_SEAT, 255);
                ServerGuestsExitField(member->unUid);
            }
        } else if (seat->byKind == CVentrelSeat::SEAT_WAITING && notify) {
            m_unLastLeftWaitUid = member->unUid;
            m_dwLastLeftWaitTick = TickNow();
        }
        // Both links are cut before the picture is refreshed, so the control finds the seat empty.
        seat->pMemberInfo = nullptr;
        member->pSeat = nullptr;
        KRLOG("LeaveSeat", 0, "pSeat =%d pMember->strNickName = %s\n", seat->byPosition, member->strNickName.c_str());
        if (seat->pStatic) {
            seat->pStatic->PostRefresh();
            Invalidate(seat);
        }
    }
    // Also covers a waiting member or one without a seat, who did not pass through the student
    // branch above.
    if (reason == 6) member->byStatusFlags &= static_cast<uint8_t>(~CRoomMember::STATUS_ACTIVE);
    member->NotifyChanged();
    // Only a composed line reaches the chat.
    if (!text.empty()) {
        // The main window owns the text once the post succeeds; if it fails, the text is still
        // ours and is freed here.
        char* heap = krgui::NewHeapText(text.c_str());
        if (!PostSystemTextToMainWnd(heap)) krgui::FreeHeapText(reinterpret_cast<LPARAM>(heap));
    }
    if (m_pGuestLoginInfo && member->unUid == GetLoginUserUid()) ChangeLoginUserType(member->byKind);
    return true;
}

// True means a redraw was requested. Without force that happens only while the mouse is over the
// picture, but an active member is notified either way.
bool CVentrelInfoEducation::RepaintSeat(CVentrelSeat* seat, bool force) {
    if (!seat) return false;
    if (seat->pMemberInfo && seat->pMemberInfo->IsActive()) seat->pMemberInfo->NotifyChanged();
    if (seat->pStatic && (force || seat->pStatic->IsMouseOverPicture())) {
        Invalidate(seat);
        return true;
    }
    return false;
}

// The pointer is borrowed from the seat and must not be deleted by the caller. Null means the seat
// is missing or empty.
CRoomMember* CVentrelInfoEducation::GetStudent() const {
    CVentrelSeat* seat = GetVentrelSeatByPosition(SEAT_POSITION_STUDENT);
    if (!seat || !seat->pMemberInfo) {
        KRLOG("GetStudent", 0, "m_seats[SEAT_POSITION_STUDENT]->pMemberInfo == NULL\n");
        return nullptr;
    }
    return seat->pMemberInfo;
}

// 0 stands for no student; the JSON readers below refuse records with id 0, which keeps that
// answer distinct for them.
uint32_t CVentrelInfoEducation::GetStudentUid() const {
    CVentrelSeat* seat = GetVentrelSeatByPosition(SEAT_POSITION_STUDENT);
    if (!seat || !seat->pMemberInfo) {
        KRLOG("GetStudentUid", 0, "m_seats[SEAT_POSITION_STUDENT]->pMemberInfo == NULL\n");
        return 0;
    }
    return seat->pMemberInfo->unUid;
}

// Turns one user record into a member. Index 0 is the teacher's place, so an empty list first gets
// an empty entry there, which a teacher fills and DropEmptyTeacherPlace removes otherwise. The
// result is true even when the id is unusable, so it does not tell whether a member was added.
bool CVentrelInfoEducation::ReadVentrelMembersAndBind(const Json::Value& json, bool isTeacher) {
    const bool hadMembers = !m_members.empty();
    if (!hadMembers) {
        ClearMembers();
        m_members.emplace_back(nullptr);
    } else {
        KRLOG("ReadVentrelMembersAndBind", 0, "m_members is not empty()\n");
    }
    const Json::Value& valId = JsonMember(json, "id");
    if (!valId.isString() || valId.asString().empty())
        KRLOG("ReadVentrelMembersAndBind", 6, "value[\"id\"].isString = %d, !valId.empty = %d\n",
              valId.isString() ? 1 : 0, valId.isString() && !valId.asString().empty() ? 1 : 0);
    // The id has to be a non-empty JSON string. A bare number counts as 0, and the reading ends
    // there.
    const uint32_t uid = valId.isString() && !valId.asString().empty() ? JsonToUInt(valId) : 0;
    if (uid == 0) {
        KRLOG("ReadVentrelMembersAndBind", 6, "value[\"id\"] <= 0\n");
        DropEmptyTeacherPlace();
        return true;
    }
    auto m = std::make_unique<CRoomMemberEducation>();
    m->unUid = uid;
    std::string name = Text(JsonMember(json, "username"));
    // The email stands in when the username is empty; EnsureNickName runs after both have been
    // tried.
    if (name.empty()) name = Text(JsonMember(json, "email"));
    if (!name.empty()) m->SetNickName(name.c_str());
    m->EnsureNickName();
    if (JsonMember(json, "sex").isString()) {
        if (JsonMember(json, "sex").asString() == "1") m->byStatusFlags |= CRoomMember::STATUS_MALE;
    }
    if (JsonMember(json, "image").isString()) {
        const std::string url = Text(JsonMember(json, "image"));
        auto item = std::make_shared<CRoomResItem>();
        item->Init(static_cast<int32_t>(uid), 0, 3, nullptr, url.c_str(), 0, static_cast<int32_t>(uid));
        item->SetUrl(url.c_str());
        m->AddResItem(item);
        AddDownloadMediaFileItem(item, false);
    }
    // Taken before the record is moved into the list. The list holds pointers, so this address
    // stays good when the list grows.
    CRoomMember* member = m.get();
    if (isTeacher) {
        // In on-demand mode the teacher's record still goes to index 0, but as a plain student
        // without audio and video flags or a seat.
        m->byKind = IsOnDemandMode() ? MEMBER_KIND_STUDENT : MEMBER_KIND_TEACHER;
        // The record replaced may be the user's own from an earlier reading.
        if (m_pMemberMyself == m_members[0].get()) m_pMemberMyself = nullptr;
        m_members[0] = std::move(m);
        if (!IsOnDemandMode()) {
            member->byAVFlags |= CRoomMember::AV_AUDIO_ON | CRoomMember::AV_VIDEO_ON;
            if (CVentrelSeat* seat = GetVentrelSeatByPosition(SEAT_POSITION_TEACHER)) {
                if (seat->pMemberInfo && seat->pMemberInfo->pSeat == seat) seat->pMemberInfo->pSeat = nullptr;
                seat->pMemberInfo = member;
                member->pSeat = seat;
            }
        }
    } else {
        m->byKind = MEMBER_KIND_STUDENT;
        m_members.push_back(std::move(m));
        DropEmptyTeacherPlace();
    }
    if (m_pGuestLoginInfo && uid == GetLoginUserUid()) m_pMemberMyself = member;
    if (m_pMemberMyself && m_pGuestLoginInfo) {
        auto& g = m_pGuestLoginInfo->sceneGuest;
        // Derives the user's position type from the member's kind. Kinds 7 and 11 and the default
        // leave bySeatGuestPosi untouched. An unexpected kind is logged, yet it is still passed to
        // SetLoginUserType.
        switch (m_pMemberMyself->byKind) {
            case 1: g.byPosiType = 9; g.bySeatGuestPosi = 0; break;
            case 7: g.byPosiType = 9; break;
            case 2: g.byPosiType = 6; g.bySeatGuestPosi = 1; break;
            case 11: g.byPosiType = 3; break;
            default:
                g.byPosiType = 1;
                KRLOG("ReadVentrelMembersAndBind", 0, "m_pMemberMyself->byType =%d is invalid\n", m_pMemberMyself->byKind);
        }
        SetLoginUserType(m_pMemberMyself->byKind);
        KRLOG("ReadVentrelMembersAndBind", 0, "SetLoginUserType byUserType = %d m_pGuestLoginInfo->sceneGuest.unUid = %d \n",
              m_pMemberMyself->byKind, static_cast<int>(g.unUid));
    } else {
        KRLOG("ReadVentrelMembersAndBind", 6, "m_pGuestLoginInfo =%d bMyself= %d\n", m_pGuestLoginInfo ? 1 : 0,
              m_pMemberMyself ? 1 : 0);
    }
    // hadMembers was read before the empty entry was added, so a first reading does not repaint.
    if (hadMembers) RepaintAllSeats();
    return true;
}

// With a teacher seat, [empty, A] becomes [A]; a lone [empty] becomes an empty list. Erasing
// shifts the owning pointers, not the records, so pointers held by seats stay valid.
void CVentrelInfoEducation::DropEmptyTeacherPlace() {
    // The base walks the member list and never expects an empty place, so a
    // place no teacher took does not stay.
    if (!m_members.empty() && !m_members.front() && GetVentrelSeatByPosition(SEAT_POSITION_TEACHER) &&
        m_members.size() > 1)
        m_members.erase(m_members.begin());
    else if (m_members.size() == 1 && !m_members.front())
        m_members.clear();
}

// The low four bits of status replace those of byAVFlags and the high four are kept: flags 0x30
// with status 0xF5 give 0x35. The list is not searched for the same uid first. The list owns the
// record returned.
CRoomMember* CVentrelInfoEducation::AddMember(uint32_t uid, const char* nickname, uint8_t status) {
    auto m = std::make_unique<CRoomMemberEducation>();
    m->unUid = uid;
    m->SetNickName(nickname);
    m->byStatusFlags &= static_cast<uint8_t>(~CRoomMember::STATUS_MALE);
    m->byKind = MEMBER_KIND_STUDENT;
    m->byAVFlags = static_cast<uint8_t>((m->byAVFlags & 0xF0) | (status & 0x0F));
    m_members.push_back(std::move(m));
    return m_members.back().get();
}

// Tries nickname, then username, then email. A value that is not an object, or an id of 0, gives
// null and adds nothing. Otherwise the list owns the record and the caller gets a borrowed
// pointer.
CRoomMember* CVentrelInfoEducation::MakeMemberFromUserJson(const Json::Value& user) {
    if (!user.isObject()) return nullptr;
    const uint32_t uid = JsonToUInt(JsonMember(user, "id"));
    if (uid == 0) return nullptr;
    auto m = std::make_unique<CRoomMemberEducation>();
    m->unUid = uid;
    std::string name = Text(JsonMember(user, "nickname"));
    if (name.empty()) name = Text(JsonMember(user, "username"));
    if (name.empty()) name = Text(JsonMember(user, "email"));
    if (!name.empty()) m->SetNickName(name.c_str());
    m->EnsureNickName();
    const Json::Value& sex = JsonMember(user, "sex");
    if (sex.isString() && sex.asString() == "1") m->byStatusFlags |= CRoomMember::STATUS_MALE;
    m->byKind = MEMBER_KIND_STUDENT;
    CRoomMember* member = m.get();
    if (m_pGuestLoginInfo && uid == GetLoginUserUid()) m_pMemberMyself = member;
    m_members.push_back(std::move(m));
    return member;
}
