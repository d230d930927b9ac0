// The lesson-information base: data model, accessors, members and seats,
// resources and ads. The worker queues are in VentrelInfoQueues.cpp.
#include "VentrelInfoBase.h"

#include <QImage>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <thread>

#include "AppConfig.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "VideoStatic.h"
#include "WebWait.h"

// Holds the live state of a lesson room: the logged-in user's record, the members, the seats, the
// media items and the resource URLs. Members and seats point at each other without owning each
// other, so code that removes or moves one side must also mend the other side's pointer. Status
// bytes change the switches of a seat and its member, and messages or panel calls then bring the
// windows up to date. Resource and ad data arrive as JSON, become shared items, and the ones to
// fetch go to the download queue, which can keep an item alive after its list is cleared.
CVentrelInfoBase* g_pVentrel = nullptr;

namespace {

// Null and "" count as the same; the null test must come first because the second test reads
// through the pointer.
bool Empty(const char* t) {
    return !t || !*t;
}

// The format must hold exactly one conversion that takes an int, since a single value is passed. A
// result longer than 511 bytes is cut to fit the buffer.
std::string Format(const char* fmt, int value) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

}  // namespace

// Members, seats and the rest ---------------------------------------------------

void CVentrelInfoBase::OnSetGuestLoginInfo() {
    KRLOG("OnSetGuestLoginInfo", 0, "do nothing\n");
}

// Of the media lists this drops just the one selected by 2 (m_vecVcrItems); sounds and gifs stay.
// The login record is not touched either.
void CVentrelInfoBase::ClearAll() {
    ClearWebAccessQueue();
    ClearMediaFileLists(2);
    ClearMembers();
    ClearSeats();
}

void CVentrelInfoBase::SetRealStartTime(uint32_t t) {
    m_unRealStartTime = t;
    OnSetRealStartTime();
}

void CVentrelInfoBase::SetRealEndTime(uint32_t t) {
    m_unRealEndTime = t;
    OnSetRealEndTime();
}

bool CVentrelInfoBase::IsRoomInClass() const {
    const uint8_t s = GetRoomStatus();
    return s == 2 || s == 3 || s == 4;
}

// The status lives in the low four bits of m_byRoomStatus and the high four bits are kept: a
// stored 0x31 with a new status of 2 becomes 0x32.
void CVentrelInfoBase::SetRoomStatus(uint8_t status) {
    if (GetRoomStatus() == (status & 0x0F)) {
        KRLOG("SetRoomStatus", 0, "byRoomStatus = %d is equal to m_byRoomStatus\n", status);
        return;
    }
    m_byRoomStatus = static_cast<uint8_t>((m_byRoomStatus & 0xF0) | (status & 0x0F));
    // Asked after the new status is stored, so the answer can depend on it. A value of 0 means
    // that no message is posted.
    const int notice = RoomStatusNoticeValue();
    if (notice != 0) PostMsgWndMessage(WM_ROOM_STATUS_CHANGED, static_cast<WPARAM>(notice), status);
}

// The pointer is kept and the record is not copied, so the record must stay valid for as long as
// it is set here. Null is allowed: the getters below then answer with defaults such as 0, an empty
// text or seat 255.
void CVentrelInfoBase::SetGuestLoginInfo(MemberRecord* record) {
    m_pGuestLoginInfo = record;
    OnSetGuestLoginInfo();
}

uint32_t CVentrelInfoBase::GetLoginUserUid() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->sceneGuest.unUid : 0;
}
uint8_t CVentrelInfoBase::GetLoginUserType() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->sceneGuest.byType : 0;
}
void CVentrelInfoBase::SetLoginUserType(uint8_t type) {
    if (m_pGuestLoginInfo) m_pGuestLoginInfo->sceneGuest.byType = type;
}
std::string CVentrelInfoBase::GetLoginUserNickName() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->pszNickName : std::string();
}
// Returns the password digest, not the password text that the record also holds.
std::string CVentrelInfoBase::GetLoginUserPsw() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->pszPswDigest : std::string();
}
uint8_t CVentrelInfoBase::GetLoginUserPosiType() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->sceneGuest.byPosiType : 0;
}
// Gives the seat field as stored, while GetLoginUserSeatGuestPosi goes through the record's own
// conversion; the two can differ for some user types.
uint8_t CVentrelInfoBase::GetLoginUserSeatValue() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->sceneGuest.bySeatGuestPosi : 255;
}
bool CVentrelInfoBase::IsLoginUserLogined() const {
    return m_pGuestLoginInfo && m_pGuestLoginInfo->sceneGuest.bLogined;
}
std::string CVentrelInfoBase::GetLoginUserWebRoot() const {
    return m_pGuestLoginInfo ? m_pGuestLoginInfo->pszWebRoot : std::string();
}

int CVentrelInfoBase::GetLoginUserSeatGuestPosi() const {
    if (!m_pGuestLoginInfo) {
        KRLOG("GetLoginUserSeatGuestPosi", 6, "m_pGuestLoginInfo == NULL\n");
        return 255;
    }
    return m_pGuestLoginInfo->GetSeatGuestPosi();
}

// Without a record the user counts as a spectator, and LoginGuestInScene answers false to match.
// Position types 2 to 5 are neither spectator nor in scene.
bool CVentrelInfoBase::LoginGuestIsSpectator() const {
    if (!m_pGuestLoginInfo) {
        KRLOG("LoginGuestIsSpectator", 6, "m_pGuestLoginInfo == NULL\n");
        return true;
    }
    return m_pGuestLoginInfo->sceneGuest.byPosiType < 2;
}

bool CVentrelInfoBase::LoginGuestInScene() const {
    if (!m_pGuestLoginInfo) {
        KRLOG("LoginGuestInScene", 6, "m_pGuestLoginInfo == NULL\n");
        return false;
    }
    return m_pGuestLoginInfo->sceneGuest.byPosiType > 5;
}

bool CVentrelInfoBase::IsInTestArea() const {
    return m_pGuestLoginInfo && (m_pGuestLoginInfo->byUserFlags & 1);
}

void CVentrelInfoBase::SetInTestArea(bool b) {
    if (m_pGuestLoginInfo)
        m_pGuestLoginInfo->byUserFlags =
            static_cast<uint8_t>((m_pGuestLoginInfo->byUserFlags & ~1) | (b ? 1 : 0));
    // Both switches of the own member are turned on whether the test area is entered or left, and
    // no change message is posted for it.
    if (m_pMemberMyself) m_pMemberMyself->byAVFlags |= CRoomMember::AV_AUDIO_ON | CRoomMember::AV_VIDEO_ON;
}

// Keeps the user type and the position type in step, which SetLoginUserType does not do. Type 9
// gets position 1, so LoginGuestIsSpectator becomes true; type 4 gets position 6, so
// LoginGuestInScene becomes true; type 10 gets 3 and is neither.
void CVentrelInfoBase::ChangeLoginUserType(uint8_t type) {
    uint8_t posi;
    switch (type) {
        case 1:
        case 7:
        case 8:
            posi = 9;
            break;
        case 2:
        case 3:
            posi = 8;
            break;
        case 4:
        case 5:
        case 6:
            posi = 6;
            break;
        case 9:
            posi = 1;
            break;
        case 10:
        case 11:
            posi = 3;
            break;
        default:
            // An unknown type leaves the record as it was and posts nothing.
            return;
    }
    if (!m_pGuestLoginInfo) return;
    m_pGuestLoginInfo->sceneGuest.byType = type;
    m_pGuestLoginInfo->sceneGuest.byPosiType = posi;
    PostMainWndMessage(WM_LESSON_INFO_CHANGED, 0, 0);
}

CVentrelSeat* CVentrelInfoBase::GetVentrelSeatByPosition(size_t position) const {
    if (position >= m_seats.size()) {
        KRLOG("GetVentrelSeatByPosition", 6, "byPosition >= m_seats.size()\n");
        return nullptr;
    }
    return m_seats[position].get();
}

CVentrelSeat* CVentrelInfoBase::GetVentrelSeatMyself() const {
    if (!m_pMemberMyself) {
        KRLOG("GetVentrelSeatMyself", 6, "m_pMemberMyself == NULL\n");
        return nullptr;
    }
    return m_pMemberMyself->pSeat;
}

// The first place in the list stands for the director, so the order of m_members carries meaning.
// The list keeps ownership; the pointer is good until that member is removed or the list is
// cleared.
CRoomMember* CVentrelInfoBase::GetDirector() const {
    if (m_members.empty()) {
        KRLOG("GetDirector", 6, "m_members.size() <= 0\n");
        return nullptr;
    }
    return m_members[0].get();
}

CRoomMember* CVentrelInfoBase::GetSecondMember() const {
    return m_members.size() < 2 ? nullptr : m_members[1].get();
}

CRoomMember* CVentrelInfoBase::GetMemberInfoByIndex(size_t index) const {
    if (index >= m_members.size()) {
        KRLOG("GetMemberInfoByIndex", 6, "byIndex >= m_members.size()\n");
        return nullptr;
    }
    return m_members[index].get();
}

bool CVentrelInfoBase::IsOnlineDirctor() const {
    if (m_members.empty()) {
        KRLOG("IsOnlineDirctor", 0, "m_members is empty\n");
        return false;
    }
    return m_members[0]->IsActive();
}

// An empty value is ignored and the earlier prefix stays, so a configuration entry without a value
// cannot erase it.
void CVentrelInfoBase::SetWebUpdateUrlPrefix(const char* url) {
    if (Empty(url)) {
        KRLOG("SetWebUpdateUrlPrefix", 6, "strUrl = %d\n", url ? 1 : 0);
        return;
    }
    m_pszWebUpdateUrlPrefix = url;
}

void CVentrelInfoBase::SetWebDownloadNewUrl(const char* url) {
    if (Empty(url)) {
        KRLOG("SetWebDownloadNewUrl", 6, "strUrl = %d\n", url ? 1 : 0);
        return;
    }
    m_pszWebDownloadNewUrl = url;
}

CVentrelInfoBase::ItemList* CVentrelInfoBase::GetAdList(int position) {
    auto it = m_mapAdLists.find(position);
    if (it == m_mapAdLists.end()) {
        // A position asked for the first time is entered with a null list, so the keys of the map
        // can include positions that were never read. ReadAdListsFromWeb later replaces the null.
        m_mapAdLists.emplace(position, nullptr);
        return nullptr;
    }
    return it->second.get();
}

// Returns the logo as packed 3-byte BGR pixels, or null when there is none; width and height are
// then left unset. The data belongs to this object, and the caller must not free it.
const uint8_t* CVentrelInfoBase::GetBitmapLogoData(uint32_t* width, uint32_t* height) {
    if (!m_logoTried) {
        // Set before loading, so a missing or unreadable picture is tried once and not again on
        // each call.
        m_logoTried = true;
        QImage img(QString::fromStdString(m_programFolder + "/skin/default/logo.jpg"));
        // Both sides are cut down to a multiple of 16 and the cut is centred. A 1000 x 70 picture
        // becomes 992 x 64, taken from offset (4, 3). A side under 16 gives 0 and no logo.
        const int w = img.width() - img.width() % 16;
        const int h = img.height() - img.height() % 16;
        if (!img.isNull() && w > 0 && h > 0) {
            const QImage cut = img.copy((img.width() % 16) / 2, (img.height() % 16) / 2, w, h)
                                   .convertToFormat(QImage::Format_BGR888);
            m_pBitmapLogoData.resize(static_cast<size_t>(w) * h * 3);
            // Copied row by row, because the rows of a QImage may be padded while the target has
            // none.
            for (int y = 0; y < h; ++y)
                memcpy(m_pBitmapLogoData.data() + static_cast<size_t>(y) * w * 3, cut.constScanLine(y),
                       static_cast<size_t>(w) * 3);
            m_logoWidth = static_cast<uint32_t>(w);
            m_logoHeight = static_cast<uint32_t>(h);
        }
    }
    if (m_pBitmapLogoData.empty()) return nullptr;
    if (width) *width = m_logoWidth;
    if (height) *height = m_logoHeight;
    return m_pBitmapLogoData.data();
}

CRoomResItem* CVentrelInfoBase::GetGifItem(size_t index) const {
    return index < m_vecGifItems.size() ? m_vecGifItems[index].get() : nullptr;
}

// Looks the member up and, with `create`, makes a missing one. A new member is appended at the end
// without going through InsertMember, so neither its placing by kind nor OnInsertMemberSucceed
// applies. Null means not found, no JSON reader, or no member made.
CRoomMember* CVentrelInfoBase::GetMemberInfoByUid(uint32_t uid, bool create) {
    for (auto& m : m_members)
        if (m->unUid == uid) return m.get();
    if (!create || !m_pHttpJsonReader) return nullptr;
    std::unique_ptr<CRoomMember> member = NewMemberForUid(uid);
    if (!member) return nullptr;
    FillNewMember(member.get());
    m_members.push_back(std::move(member));
    return m_members.back().get();
}

// Takes ownership on success only: after false the caller's pointer still holds the member. Kinds
// 6 and 11 go to the end and kinds 5 and 10 before them; other kinds are refused.
bool CVentrelInfoBase::InsertMember(std::unique_ptr<CRoomMember>& member) {
    if (!member) return false;
    const uint8_t kind = member->byKind;
    if (kind == 5 || kind == 10) {
        // After the last member that is neither kind 6 nor 11; the first
        // member (the teacher's place) is not examined.
        for (size_t i = m_members.size(); i-- > 1;) {
            const uint8_t k = m_members[i]->byKind;
            if (k != 6 && k != 11) {
                // With kinds 1, 9, 11 in the list, the search stops at index 1, so a member of
                // kind 10 goes in at index 2 and the order becomes 1, 9, 10, 11.
                m_members.insert(m_members.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(member));
                OnInsertMemberSucceed(m_members[i + 1].get());
                return true;
            }
        }
        return false;
    }
    if (kind == 6 || kind == 11) {
        m_members.push_back(std::move(member));
        OnInsertMemberSucceed(m_members.back().get());
        return true;
    }
    return false;
}

bool CVentrelInfoBase::RemoveMember(uint32_t uid) {
    auto it =
        std::find_if(m_members.begin(), m_members.end(), [&](const auto& m) { return m->unUid == uid; });
    if (it == m_members.end()) return false;
    // Moved out of the list before erasing, so the member outlives its list entry: the hook below
    // sees a list without it but can still read the member and its seat. It is destroyed on
    // return, and pointers to it are then dead.
    std::unique_ptr<CRoomMember> member = std::move(*it);
    m_members.erase(it);
    if (m_pMemberMyself == member.get()) m_pMemberMyself = nullptr;
    OnRemoveMemberSucceed(member.get());
    // The seat is freed only if it still names this member; by now it may hold someone else.
    if (member->pSeat && member->pSeat->pMemberInfo == member.get()) member->pSeat->pMemberInfo = nullptr;
    return true;
}

void CVentrelInfoBase::ClearMembers() {
    m_pMemberMyself = nullptr;
    // Seats must not point at members that are gone.
    for (auto& s : m_seats)
        if (s) s->pMemberInfo = nullptr;
    m_members.clear();
}

// Breaks the links from both sides but keeps the members and the seats themselves, unlike
// ClearMembers and ClearSeats.
void CVentrelInfoBase::UnbindAllSeats() {
    for (auto& m : m_members) {
        if (!m->pSeat) continue;
        m->pSeat->pMemberInfo = nullptr;
        m->pSeat = nullptr;
    }
}

void CVentrelInfoBase::ClearSeats() {
    // The members outlive the seats here, so their seat pointers must go before the seats are
    // destroyed.
    for (auto& m : m_members) m->pSeat = nullptr;
    m_seats.clear();
}

std::vector<uint32_t> CVentrelInfoBase::GetActiveMemberUids() const {
    std::vector<uint32_t> out;
    for (const auto& m : m_members)
        if (m->IsActive()) out.push_back(m->unUid);
    return out;
}

// Sets the active bit for the listed uids and does not clear it for the others. With
// GetActiveMemberUids it can carry the active marks over a rebuilt member list; uids no longer
// present are passed over.
void CVentrelInfoBase::MarkActiveMembers(const std::vector<uint32_t>& uids) {
    for (auto& m : m_members)
        if (std::find(uids.begin(), uids.end(), m->unUid) != uids.end())
            m->byStatusFlags |= CRoomMember::STATUS_ACTIVE;
    // The bits were set directly, without SetActive, so no WM_MEMBER_CHANGED goes out per member;
    // one message to each of the two windows covers the whole change.
    PostMsgWndMessage(WM_MEMBERS_MARKED, 255, 0);
    PostMainWndMessage(WM_MEMBERS_MARKED, 255, 0);
}

bool CVentrelInfoBase::SetMemberStatus(uint32_t uid, const uint8_t* status) {
    if (!status || uid == 0) {
        KRLOG("SetMemberStatus", 6, "pGuestStatus = %d unUid = %d\n", status ? 1 : 0, static_cast<int>(uid));
        return false;
    }
    CRoomMember* m = GetMemberInfoByUid(uid, false);
    if (!m) return false;
    // A seated member takes the seat path, which also sets the seat's switches and updates the
    // panel; the code below serves members without a seat.
    if (m->pSeat) {
        SetSeatControlStatus(m->pSeat, status);
        return true;
    }
    const uint8_t before = m->byAVFlags;
    // Clears both switches, then sets those the status asks for, leaving the other bits alone.
    // From 0xC0 with just GUEST_AUDIO_SELF set the result is 0x40, which differs and is therefore
    // announced.
    m->byAVFlags =
        static_cast<uint8_t>((m->byAVFlags & ~(CRoomMember::AV_AUDIO_ON | CRoomMember::AV_VIDEO_ON)) |
                             ((*status & GUEST_AUDIO_SELF) ? CRoomMember::AV_AUDIO_ON : 0) |
                             ((*status & GUEST_VIDEO_SELF) ? CRoomMember::AV_VIDEO_ON : 0));
    if (m->byAVFlags != before) m->NotifyChanged();
    return true;
}

// Chooses by the seat's own video switch and does not look at the member's. A seat without a panel
// is skipped.
void CVentrelInfoBase::PanelUpdate(CVentrelSeat* seat) {
    if (!seat || !seat->pStatic) return;
    if (seat->IsVideoOn())
        seat->pStatic->PostFrame(nullptr);
    else
        seat->pStatic->PostRefresh();
}

// One status byte carries two pairs of switches: the STATUS bits are for the seat, the SELF bits
// for the member sitting there. The seat may be empty, in which case just its own switches and
// flag change.
bool CVentrelInfoBase::SetSeatControlStatus(CVentrelSeat* seat, const uint8_t* status) {
    if (!seat || !status) {
        KRLOG("SetSeatControlStatus", 6, "pSeat = %d pGuestStatus = %d\n", seat ? 1 : 0, status ? 1 : 0);
        return false;
    }
    const uint8_t s = *status;
    const uint8_t seatBefore = seat->byFlags;
    seat->SetAudioOn(s & GUEST_AUDIO_STATUS);
    seat->SetVideoOn(s & GUEST_VIDEO_STATUS);
    // Compared before FLAG_CONTROLLED is written below, so that flag cannot pass for an audio or
    // video change.
    bool avChanged = (seat->byFlags != seatBefore);
    CRoomMember* m = seat->pMemberInfo;
    if (m) {
        const uint8_t before = m->byAVFlags;
        m->byAVFlags =
            static_cast<uint8_t>((m->byAVFlags & ~(CRoomMember::AV_AUDIO_ON | CRoomMember::AV_VIDEO_ON)) |
                                 ((s & GUEST_AUDIO_SELF) ? CRoomMember::AV_AUDIO_ON : 0) |
                                 ((s & GUEST_VIDEO_SELF) ? CRoomMember::AV_VIDEO_ON : 0));
        avChanged = avChanged || m->byAVFlags != before;
    }
    const bool flagBefore = seat->byFlags & CVentrelSeat::FLAG_CONTROLLED;
    // AcceptSeatFlag is asked only when the status carries the bit, and can turn it down; a
    // cleared bit is taken without asking.
    const bool flagNow = (s & GUEST_SEAT_FLAG) && AcceptSeatFlag(1, seat);
    seat->SetFlag(CVentrelSeat::FLAG_CONTROLLED, flagNow);
    const bool flagChanged = flagBefore != flagNow;
    // For the user's own seat the main window gets the lamp state. It follows the status bit
    // itself, not the accepted flag, and is posted even without a change. A control id of 0 means
    // no lamp.
    if (m && m == m_pMemberMyself) {
        const int id = GetCloseLampControlId();
        if (id != 0)
            PostMainWndMessage(WM_ROOM_STATUS_CHANGED, static_cast<WPARAM>(id),
                               (s & GUEST_SEAT_FLAG) ? 1 : 0);
    }
    if (avChanged) PanelUpdate(seat);
    // The title depends on the controlled flag alone, while the button tips depend on the switches
    // as well.
    if (seat->pStatic) {
        if (flagChanged) seat->pStatic->InvalidateTitle();
        if (avChanged || flagChanged) seat->pStatic->RefreshButtonTips();
    }
    return true;
}

// Swaps the members of two occupied seats; an empty seat on either side is refused and nothing
// changes.
bool CVentrelInfoBase::SwitchSeat(CVentrelSeat* seat1, CVentrelSeat* seat2) {
    if (!seat1) {
        KRLOG("SwitchSeat", 6, "pSeat1 == NULL\n");
        return false;
    }
    if (!seat1->pMemberInfo || !seat2 || !seat2->pMemberInfo) {
        KRLOG("SwitchSeat", 6, "pSeat1 = %d pSeat1->pMemberInfo =%d pSeat2 = %d\n", 1,
              seat1->pMemberInfo ? 1 : 0, seat2 ? 1 : 0);
        return false;
    }
    std::swap(seat1->pMemberInfo, seat2->pMemberInfo);
    // After the swap each seat already names its new member, so the back pointers are set from the
    // seats.
    seat1->pMemberInfo->pSeat = seat1;
    seat2->pMemberInfo->pSeat = seat2;
    for (CVentrelSeat* s : {seat1, seat2})
        if (s->pStatic) s->pStatic->SetDisplayMode(CVideoStatic::MODE_PICTURE);
    return true;
}

// Writes a line of system text about the control. The seat's switches change only when `byPerson`
// is set; otherwise the text is all that happens. `self` picks the wording between done by oneself
// and done by the teacher.
void CVentrelInfoBase::AudioVideoControl(CRoomMember* member, uint8_t control, bool byPerson, bool self) {
    if (!member) {
        KRLOG("AudioVideoControl", 6, "pMI == NULL\n");
        return;
    }
    static const char* const kNames[] = {"未知控制", "关闭麦克风", "打开麦克风", "关闭摄像头", "打开摄像头"};
    // Entry 0 is the text for an unknown control, so it also serves values beyond the table.
    const char* name = control <= 4 ? kNames[control] : kNames[0];
    char line[100];
    if (!byPerson) {
        snprintf(line, sizeof line, "%s %s %s.", member->GetRoleName().c_str(), member->strNickName.c_str(),
                 name);
    } else {
        OuterControlAV(member, control);
        const std::string actor = self ? "自己" : "被老师";
        snprintf(line, sizeof line, "%s %s%s%s.", member->GetRoleName().c_str(), member->strNickName.c_str(),
                 actor.c_str(), name);
    }
    char* text = krgui::NewHeapText(line);
    // Once posted, the text belongs to the receiver; if posting fails nobody will take it, so it
    // is freed here.
    if (!PostSystemTextToMainWnd(text)) krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
}

// Opening turns on both the seat's switch and the member's own. Closing turns off just the seat's
// switch and leaves the member's as it was.
void CVentrelInfoBase::OuterControlAV(CRoomMember* member, uint8_t control) {
    if (!member || !member->pSeat) {
        KRLOG("OuterControlAV", 6, "pMI = %d\n", member ? 1 : 0);
        return;
    }
    CVentrelSeat* seat = member->pSeat;
    switch (control) {
        case AV_CTRL_CLOSE_A:
            seat->SetAudioOn(false);
            break;
        case AV_CTRL_OPEN_A:
            seat->SetAudioOn(true);
            member->byAVFlags |= CRoomMember::AV_AUDIO_ON;
            break;
        case AV_CTRL_CLOSE_V:
            seat->SetVideoOn(false);
            break;
        case AV_CTRL_OPEN_V:
            seat->SetVideoOn(true);
            member->byAVFlags |= CRoomMember::AV_VIDEO_ON;
            break;
        default:
            break;
    }
    member->NotifyChanged();
    PanelUpdate(seat);
}

// Refreshes the panels whose member has a local portrait; the others would have no new picture to
// show.
void CVentrelInfoBase::RefreshSeatPictures() {
    for (auto& s : m_seats)
        if (s && s->pStatic && s->pMemberInfo && s->pMemberInfo->IsAvatarLocal()) s->pStatic->PostRefresh();
}

void CVentrelInfoBase::RepaintAllSeats() {
    for (auto& s : m_seats)
        if (s && s->pStatic) s->pStatic->SetDisplayMode(CVideoStatic::MODE_PICTURE);
}

void CVentrelInfoBase::DisplayGuestIcon(CRoomMember* member) {
    if (!member) {
        KRLOG("DisplayGuestIcon", 6, "pMember == NULL\n");
    } else if (!member->pSeat) {
        KRLOG("DisplayGuestIcon", 6, "pMember->pSeat = NULL\n");
    } else if (!member->pSeat->pStatic) {
        KRLOG("DisplayGuestIcon", 6, "pMember->pSeat->pStatic == NULL\n");
    } else {
        member->pSeat->pStatic->PostRefresh();
    }
}

// Media-file lists, resources and ads ----------------------------------------------

CRoomResItem* CVentrelInfoBase::FindVcrItem(int32_t id, int32_t owner) const {
    for (const auto& i : m_vecVcrItems)
        if (i->id == id && i->owner == owner) return i.get();
    return nullptr;
}

CRoomResItem* CVentrelInfoBase::FindSoundItem(uint8_t kind, int32_t id) const {
    for (const auto& i : m_vecSoundItems)
        if (i->kind == kind && i->id == id) return i.get();
    return nullptr;
}

// 1, 2 and 6 select a single list; any other value clears all three. The ad lists are separate and
// are cleared by ClearAdMap.
void CVentrelInfoBase::ClearMediaFileLists(int which) {
    switch (which) {
        case 1:
            ClearMediaFileItemList(&m_vecSoundItems);
            break;
        case 2:
            ClearMediaFileItemList(&m_vecVcrItems);
            break;
        case 6:
            ClearMediaFileItemList(&m_vecGifItems);
            break;
        default:
            ClearMediaFileItemList(&m_vecSoundItems);
            ClearMediaFileItemList(&m_vecVcrItems);
            ClearMediaFileItemList(&m_vecGifItems);
            break;
    }
}

void CVentrelInfoBase::ClearMediaFileItemList(ItemList* list) {
    if (!list) {
        KRLOG("ClearMediaFileItemList", 6, "pListMFI == NULL\n");
        return;
    }
    // An item still queued for download lives on with the queue.
    list->clear();
}

// Reads the resource table and appends its entries to m_vecResourceUrls. True means that the
// document was read, even if it was not an array and gave no entries.
bool CVentrelInfoBase::ReadResourceUrlConfig(const char* path) {
    if (!m_pHttpJsonReader) return false;
    const KRTimingProfile t = KRGetTiming();
    Json::Value value;
    bool ok = false;
    // The tries together stay within one request's total limit, and run off
    // the GUI thread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(1, t.webTotalMs));
    // Up to four tries share one deadline. With 10000 ms in total and 4000 ms per try, a try that
    // starts after 9000 ms gets just the remaining 1000 ms. The pause comes between tries and not
    // after the last one.
    const bool done = CWebWait::Run(*m_pHttpJsonReader, [&](CHttpJsonReader& reader) {
        for (int i = 0; i < 4 && !ok && !reader.Cancelled(); ++i) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) break;
            value = Json::Value();
            ok = reader.ReadJson(path, value, static_cast<int>(std::min<long long>(t.infoResConfigTimeoutMs, left)));
            if (!ok && i < 3 && !reader.Cancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(t.infoResConfigRetryMs));
        }
    });
    // A run that did not finish counts as a failure whatever the last try reported.
    if (!done) ok = false;
    if (!ok) {
        KRLOG("ReadResourceUrlConfig", 6, "failed bSucceed = %d\n", 0);
        return false;
    }
    if (value.isNull() || !value.isArray()) {
        KRLOG("ReadResourceUrlConfig", 0, "!value.isNull() = %d  value.isArray() = %d\n", !value.isNull(),
              value.isArray());
        return true;
    }
    for (const Json::Value& e : value) {
        if (!e.isObject()) continue;
        std::string name, val;
        JsonGetString(JsonMember(e, "name"), name, true);
        JsonGetString(JsonMember(e, "val"), val, true);
        if (strcasecmp(name.c_str(), "UpdateUrlPrefix") == 0) SetWebUpdateUrlPrefix(val.c_str());
        // This entry only sets the download address and is not stored in the table, while
        // UpdateUrlPrefix is both applied and stored.
        if (strcasecmp(name.c_str(), "DownloadNewUrl") == 0) {
            SetWebDownloadNewUrl(val.c_str());
            continue;
        }
        ResourceUrlItem item;
        item.key = static_cast<int32_t>(JsonToUInt(JsonMember(e, "mediaType")));
        item.name = name;
        item.value = val;
        item.version = static_cast<uint16_t>(JsonToUInt(JsonMember(e, "ver")));
        item.localVersion = static_cast<uint16_t>(GetResVersion(static_cast<unsigned>(item.key)));
        m_vecResourceUrls.push_back(std::move(item));
    }
    RefreshDownloadBases();
    return true;
}

// Builds the address for the first entry with this key and a value. `out` is cleared first, so it
// is empty after a failure. `changed` is set to true but never to false, so the caller must
// initialise it.
bool CVentrelInfoBase::GetResourceUrl(int key, std::string* out, bool* changed) {
    if (out) out->clear();
    auto it = std::find_if(m_vecResourceUrls.begin(), m_vecResourceUrls.end(),
                           [&](const ResourceUrlItem& r) { return r.key == key && !r.value.empty(); });
    if (it == m_vecResourceUrls.end() || !out) return false;
    // A value with "://" is a full address and is used as it is; anything else is taken as a page
    // below the local html folder.
    if (it->value.find("://") != std::string::npos)
        *out = it->value;
    else
        GetLocalPageUrl(out, it->value.c_str());
    // The new version is recorded at once, so `changed` is reported on the first call after a
    // version change and not on later ones. The version then ends the address: "a.html" with
    // version 3 gives "a.html?_tv=3", and "a.html?x=1" gives "a.html?x=1&_tv=3".
    if (it->version != it->localVersion) {
        it->localVersion = it->version;
        SetResVersion(static_cast<unsigned>(key), it->version);
        if (changed) *changed = true;
    }
    *out += out->find('?') != std::string::npos ? "&" : "?";
    *out += "_tv=" + std::to_string(it->localVersion);
    return true;
}

// Takes the first entry with the key even if its value is empty, unlike GetResourceUrl. The
// pointer leads into the table, so do not keep it across a change of the table.
const char* CVentrelInfoBase::GetResourceUrlValue(int key) const {
    for (const ResourceUrlItem& r : m_vecResourceUrls)
        if (r.key == key) return r.value.c_str();
    return nullptr;
}

// Backslashes become slashes and leading ones are dropped, as the root already ends in one:
// "\a\b.html" becomes "a/b.html" below the html folder. The root is built on first use and then
// kept.
void CVentrelInfoBase::GetLocalPageUrl(std::string* out, const char* relPath) {
    if (!out) return;
    if (m_pszHtmlRootUrl.empty()) m_pszHtmlRootUrl = "file://" + m_programFolder + "/html/";
    std::string rel = relPath ? relPath : "";
    std::replace(rel.begin(), rel.end(), '\\', '/');
    size_t start = 0;
    while (start < rel.size() && rel[start] == '/') ++start;
    *out = m_pszHtmlRootUrl + rel.substr(start);
}

bool CVentrelInfoBase::GetMainWebRootUrl(std::string* out) const {
    if (!out || !m_pGuestLoginInfo || !m_pHttpJsonReader) {
        KRLOG("GetMainWebRootUrl", 6, "strMainWebRootUrl =%d m_pGuestLoginInfo =%d m_pHttpJsonReader =%d\n",
              out ? 1 : 0, m_pGuestLoginInfo ? 1 : 0, m_pHttpJsonReader ? 1 : 0);
        return false;
    }
    *out = !m_pGuestLoginInfo->pszWebRoot.empty() ? m_pGuestLoginInfo->pszWebRoot
                                                  : std::string("http://") + m_pHttpJsonReader->GetServer();
    // One trailing separator is removed so that callers can append a path starting with '/'.
    if (!out->empty() && (out->back() == '/' || out->back() == '\\')) out->pop_back();
    return true;
}

// Accepts the flag for any seat; with this answer the status bit alone decides in
// SetSeatControlStatus.
bool CVentrelInfoBase::AcceptSeatFlag(int value, CVentrelSeat* seat) {
    (void)value;
    (void)seat;
    return true;
}

void CVentrelInfoBase::OnMfiDownloadCompleted(CRoomResItem* item, int result) {
    (void)item;
    (void)result;
    KRLOG("OnMfiDownloadCompleted", 0, "nothing to do\n");
}

// Matches the item's kind against the keys of the table; kinds 2 to 4 are turned away before the
// search. The result points into the table and must not be kept while entries are added.
const ResourceUrlItem* CVentrelInfoBase::GetResUrlByMFI(const CRoomResItem* item) const {
    if (!item) {
        KRLOG("GetResUrlByMFI", 6, "failed pMFI == NULL\n");
        return nullptr;
    }
    if (item->kind >= 2 && item->kind <= 4) {
        KRLOG("GetResUrlByMFI", 1, "failed pMFI->byType = %d\n", item->kind);
        return nullptr;
    }
    for (const ResourceUrlItem& r : m_vecResourceUrls)
        if (r.key == item->kind) return &r;
    return nullptr;
}

// Appends the usable entries to `items` and returns how many were added. Entries that are skipped
// do not count towards `maximum`, and a maximum of 0 means no limit.
int CVentrelInfoBase::ReadAdListFromWeb(const char* path, ItemList& items, int maximum, uint8_t kind) {
    Json::Value value;
    if (!m_pHttpJsonReader || !m_pHttpJsonReader->ReadJson(path, value)) {
        KRLOG("ReadAdListFromWeb", 6, "bSucceed == false\n");
        return 0;
    }
    if (!value.isArray()) {
        KRLOG("ReadAdListFromWeb", 6, "value.isArray() == false\n");
        return 0;
    }
    int n = 0;
    for (const Json::Value& e : value) {
        const Json::Value& idText = JsonMember(e, "id");
        // The id is expected as text: "12" gives 12, while a JSON number, or a text such as "abc"
        // that converts to 0, drops the entry.
        if (!idText.isString() || !JsonMember(e, "path").isString()) continue;
        const int id = atoi(idText.asCString());
        if (id == 0) continue;
        auto item = std::make_shared<CRoomResItem>();
        item->id = id;
        item->kind = kind;
        JsonGetString(JsonMember(e, "path"), item->path, true);
        JsonGetString(JsonMember(e, "url"), item->url, true);
        JsonGetString(JsonMember(e, "des"), item->name, true);
        const Json::Value& times = JsonMember(e, "times");
        if (times.isString()) item->count = static_cast<uint16_t>(atoi(times.asCString()));
        items.push_back(std::move(item));
        ++n;
        if (maximum != 0 && n >= maximum) break;
    }
    return n;
}

// Reads one list per position and returns the total number of items. `format` must take one int,
// the position.
int CVentrelInfoBase::ReadAdListsFromWeb(const char* format, const std::vector<int>& positions, int appCode) {
    if (positions.empty() || !format) return 0;
    int total = 0;
    for (int pos : positions) {
        std::string path = Format(format, pos);
        if (appCode > 0) path += "&appCode=" + std::to_string(appCode);
        auto list = std::make_unique<ItemList>();
        total += ReadAdListFromWeb(path.c_str(), *list, 0, 5);
        // Only the first ad of a position is queued for download here.
        if (!list->empty()) AddDownloadMediaFileItem(list->front(), false);
        // A list it replaces is freed; its items live on while queued.
        m_mapAdLists[pos] = std::move(list);
    }
    return total;
}

// Takes at most one item per type. Types without an item leave no gap: if the second of three
// types fails, the third type's item follows the first directly, so an index for GetGifItem is not
// an index into `types`.
int CVentrelInfoBase::ReadAnimationGifListFromWeb(const char* format, const std::vector<uint32_t>& types) {
    if (!format) {
        KRLOG("ReadAnimationGifListFromWeb", 6, "pstrUrlFormat = %d is punAdTypes = %d\n", 0, 1);
        return 0;
    }
    int n = 0;
    for (uint32_t type : types) {
        ItemList one;
        if (ReadAdListFromWeb(Format(format, static_cast<int>(type)).c_str(), one, 1, 5) < 1) continue;
        m_vecGifItems.push_back(one.front());
        AddDownloadMediaFileItem(one.front(), false);
        ++n;
    }
    return n;
}

void CVentrelInfoBase::ClearAdMap() {
    m_mapAdLists.clear();
}

// Audio/video controls through the terminal -------------------------------------------

void CVentrelInfoBase::SwitchAVControl(void* target, bool isSeat, int which) {
    if (!target) {
        KRLOG("SwitchAVControl", 6, "pPara == NULL\n");
        return;
    }
    CRoomMember* member;
    uint8_t control = 0;
    if (isSeat) {
        CVentrelSeat* seat = static_cast<CVentrelSeat*>(target);
        member = seat->pMemberInfo;
        if (!member) return;
        // From a seat, a device counts as on only when both the seat's and the member's switch are
        // on; in any other state the request is to open it.
        if (which == 1)
            control = seat->IsAudioOn() && member->IsAudioOn() ? AV_CTRL_CLOSE_A : AV_CTRL_OPEN_A;
        else if (which == 2)
            control = seat->IsVideoOn() && member->IsVideoOn() ? AV_CTRL_CLOSE_V : AV_CTRL_OPEN_V;
    } else {
        member = static_cast<CRoomMember*>(target);
        CVentrelSeat* seat = member->pSeat;
        if (!seat) return;
        // From a member, the seat's switch must be on already; if it is off, nothing is sent. The
        // member's own switch then decides between closing and opening.
        if (which == 1 && seat->IsAudioOn())
            control = member->IsAudioOn() ? AV_CTRL_CLOSE_A : AV_CTRL_OPEN_A;
        else if (which == 2 && seat->IsVideoOn())
            control = member->IsVideoOn() ? AV_CTRL_CLOSE_V : AV_CTRL_OPEN_V;
    }
    // Zero means that `which` was neither 1 nor 2, or that the seat's switch was off, so there is
    // nothing to send.
    if (control == 0) return;
    SendControlAV(member->unUid, control);
    KRLOG("SwitchAVControl", 0, "IFace_ControlAV uid = %d bytCtrlType = %d \n",
          static_cast<int>(member->unUid), control);
}

// Collects the members of kinds 4 to 6 and sends one request for them together; the list may be
// empty when it is passed on.
int CVentrelInfoBase::ControlAVOfGuests(uint8_t control) {
    std::vector<uint32_t> uids;
    for (const auto& m : m_members)
        if (m->byKind >= 4 && m->byKind <= 6) uids.push_back(m->unUid);
    return SendControlAVs(control, uids);
}

