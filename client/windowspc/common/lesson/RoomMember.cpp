/*
 * Keeps what is known about people in a room and their resource files, and turns it into the
 * texts, marks and paths that are shown or used. Setters on the room member change bits in its
 * flag bytes and post WM_MEMBER_CHANGED, and the getters work out their text from those bits and
 * the seat at each call. A resource item yields either its present file or a relative cache name
 * built from its ids. The web root comes from a replaceable source function behind a mutex.
 */
#include "RoomMember.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "KRMainWndMsg.h"
#include "VentrelSeat.h"

namespace {

bool Empty(const char* t) { return !t || !*t; }

std::mutex g_webRootMu;
std::function<std::string()> g_webRootSource;

}  // namespace

// MemberRecord ---------------------------------------------------------------

void MemberRecord::FreeStrings() {
    // clear() alone keeps the allocated buffers; shrink_to_fit() asks the library to give them
    // back, though it need not.
    for (std::string* s : {&pszNickName, &pszWebRoot, &pszVcrRoot, &pszEmail, &pszPassword, &pszPswDigest,
                           &pszImage, &pszExtra, &pszCookieName, &pszCookie}) {
        s->clear();
        s->shrink_to_fit();
    }
}

// Null and empty texts leave the old value in place, here and in the setters below, so a field is
// emptied through FreeStrings and not by setting "".
void MemberRecord::SetWebRoot(const char* text) {
    if (!Empty(text)) pszWebRoot = text;
}
void MemberRecord::SetVcrRoot(const char* text) {
    if (!Empty(text)) pszVcrRoot = text;
}
void MemberRecord::SetEmail(const char* text) {
    if (!Empty(text)) pszEmail = text;
}
void MemberRecord::SetImage(const char* text) {
    if (!Empty(text)) pszImage = text;
}
void MemberRecord::SetExtra(const char* text) {
    if (!Empty(text)) pszExtra = text;
}

// Returns the stored length in bytes with the closing zero counted, so "abc" gives 4. A result of
// 0 means that nothing was stored and the old text remains.
static int SetCounted(std::string* field, const char* text) {
    if (Empty(text)) return 0;
    *field = text;
    return static_cast<int>(field->size()) + 1;
}
int MemberRecord::SetNickName(const char* text) { return SetCounted(&pszNickName, text); }
int MemberRecord::SetPassword(const char* text) { return SetCounted(&pszPassword, text); }
int MemberRecord::SetPswDigest(const char* text) { return SetCounted(&pszPswDigest, text); }

void MemberRecord::SetCookie(const char* name, const char* value) {
    // Name and value change together or not at all, so a new name is never paired with an old
    // value.
    if (Empty(name) || Empty(value)) return;
    pszCookieName = name;
    pszCookie = value;
}

void MemberRecord::SetDefaultNickName() {
    // A logged-in guest keeps the present name. For others it is replaced even when one is set:
    // uid 123 becomes "123(未注册)".
    if (sceneGuest.bLogined) return;
    pszNickName = std::to_string(sceneGuest.unUid) + "(未注册)";
}

int MemberRecord::GetSeatGuestPosi() const {
    // Held as an int so that the subtraction is signed. For types 4 and 5 a position of 6 gives 2;
    // for other types 6 stays 6.
    const int posi = sceneGuest.bySeatGuestPosi;
    return sceneGuest.byType == 4 || sceneGuest.byType == 5 ? posi - 4 : posi;
}

// CRoomResItem ---------------------------------------------------------------

void CRoomResItem::Init(int32_t id_, uint16_t count_, uint8_t kind_, const char* name_, const char* path_,
                        uint32_t subId_, int32_t owner_) {
    id = id_;
    count = count_;
    kind = kind_;
    subId = subId_;
    owner = owner_;
    // An item that is set up again counts as not present until the flag is set anew. A null name
    // or path keeps the earlier text, and url is not touched.
    flags = 0;
    if (name_) name = name_;
    if (path_) path = path_;
}

void CRoomResItem::FreeStrings() {
    name.clear();
    path.clear();
    url.clear();
}

// Only null is ignored here; unlike the MemberRecord setters, an empty text does clear the field.
void CRoomResItem::SetName(const char* text) {
    if (text) name = text;
}
void CRoomResItem::SetPath(const char* text) {
    if (text) path = text;
}
void CRoomResItem::SetUrl(const char* text) {
    if (text) url = text;
}

std::string CRoomResItem::GetFileName() const {
    // Both kinds of slash count, so "a\b/c.png" gives "c.png". A path that ends in a slash gives
    // an empty name.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CRoomResItem::GetExtension() const {
    // Looks in the file name alone, so a dot in a folder is not mistaken for one: "v1.2/readme"
    // has no extension, and "a.tar.gz" has "gz".
    const std::string file = GetFileName();
    const size_t dot = file.rfind('.');
    return dot == std::string::npos ? std::string() : file.substr(dot + 1);
}

// An empty extension passes. The cast is needed because isalnum is undefined for negative values,
// which bytes of non-ASCII text can be where char is signed.
static bool SafeExtension(const std::string& ext) {
    if (ext.size() > 10) return false;
    for (char c : ext)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool CRoomResItem::GetLocalPath(std::string* out) const {
    if (!out) return false;
    // Once the file is present, path already is the answer. Otherwise the result is a relative
    // name, and on each false return *out is left as it was.
    if (flags & FLAG_PRESENT) {
        *out = path;
        return true;
    }
    // The server names the file; only its last component and a plain
    // extension may reach the cache name.
    const std::string file = GetFileName();
    const std::string ext = GetExtension();
    // These kinds are named by their ids and take only the extension from the server; the others
    // keep the file name as well.
    const bool byId = kind == 1 || kind == 2 || kind == 7;
    if (byId) {
        // A missing extension is allowed (the name then ends in '.').
        if (!SafeExtension(ext)) return false;
    } else {
        if (file.empty() || file == "." || file == ".." || (file.find('.') != std::string::npos && !SafeExtension(ext)))
            return false;
    }
    // Kind 1 with id 12, subId 3 and a path ending in "a.mp3" gives "music/12_3.mp3". Kind 3 with
    // id 12 and "a.png" gives "pic/12_a.png", or "member/55/12_a.png" for owner 55.
    const std::string idSub = std::to_string(id) + "_" + std::to_string(subId);
    switch (kind) {
        case 1: *out = "music/" + idSub + "." + ext; return true;
        case 2: *out = "member/" + std::to_string(owner) + "/" + idSub + "." + ext; return true;
        case 3:
            *out = owner != 0 ? "member/" + std::to_string(owner) + "/" + std::to_string(id) + "_" + file
                              : "pic/" + std::to_string(id) + "_" + file;
            return true;
        case 4:
        case 5: *out = "ad/" + std::to_string(id) + "_" + file; return true;
        case 6: *out = "pic/gift/" + std::to_string(id) + "_" + file; return true;
        case 7: *out = "song/" + idSub + "." + ext; return true;
        default: return false;
    }
}

// CRoomMember ----------------------------------------------------------------

CRoomMember::CRoomMember() = default;
CRoomMember::~CRoomMember() = default;

void CRoomMember::AddResItem(std::shared_ptr<CRoomResItem> item) {
    if (item) resItems.push_back(std::move(item));
}

void CRoomMember::EnsureNickName() {
    if (strNickName.empty() && unUid != 0) strNickName = std::to_string(unUid);
}

void CRoomMember::SetNickName(const char* text) {
    if (text) strNickName = text;
}

// Posts even when the bit already had that value. The message carries the raw address of this
// object, neither a copy nor a counted reference.
void CRoomMember::SetStatusBit(uint8_t bit, bool b) {
    byStatusFlags = b ? (byStatusFlags | bit) : (byStatusFlags & ~bit);
    PostMsgWndMessage(WM_MEMBER_CHANGED, unUid, reinterpret_cast<LPARAM>(this));
}

void CRoomMember::SetPresent(bool b) {
    // Coming back cancels an earlier leave. It is done before SetStatusBit so that one message
    // covers both changes; setting false leaves the left bit alone.
    if (b) byStatusFlags &= ~STATUS_LEFT;
    SetStatusBit(STATUS_PRESENT, b);
}
void CRoomMember::SetLeft(bool b) { SetStatusBit(STATUS_LEFT, b); }
void CRoomMember::SetHandInHand(bool b) { SetStatusBit(STATUS_HAND_IN_HAND, b); }
void CRoomMember::SetKicked(bool b) { SetStatusBit(STATUS_KICKED, b); }
void CRoomMember::SetActive(bool b) { SetStatusBit(STATUS_ACTIVE, b); }

void CRoomMember::SetDeviceTestState(int n) {
    // The state sits in bits 4 and 5 and the other flags stay as they are: 2 is stored as 0x20.
    // Only the low two bits of n count, which keeps the table lookups in the getters within their
    // four entries.
    byAVFlags = static_cast<uint8_t>((byAVFlags & ~0x30) | ((n & 3) << 4));
    PostMsgWndMessage(WM_MEMBER_CHANGED, unUid, reinterpret_cast<LPARAM>(this));
}

void CRoomMember::NotifyChanged() {
    PostMsgWndMessage(WM_MEMBER_CHANGED, unUid, reinterpret_cast<LPARAM>(this));
    PostMainWndMessage(WM_MEMBER_CHANGED, unUid, reinterpret_cast<LPARAM>(this));
}

// The first resource item serves as the avatar, so the order of AddResItem calls matters. The
// pointer is borrowed from resItems and null when there are none.
CRoomResItem* CRoomMember::GetAvatarItem() const { return resItems.empty() ? nullptr : resItems.front().get(); }

bool CRoomMember::IsAvatarLocal() const {
    const CRoomResItem* item = GetAvatarItem();
    return item && (item->flags & CRoomResItem::FLAG_PRESENT);
}

std::string CRoomMember::GetAvatarPath() const {
    const CRoomResItem* item = GetAvatarItem();
    return item ? item->path : std::string();
}

const char* CRoomMember::GetKindName() const { return ::GetKindName(byKind); }

std::string CRoomMember::GetRoleName() const {
    // The caption of the seat goes before the name of the kind; without a seat or a caption the
    // kind is used.
    const char* caption = pSeat ? pSeat->GetPanelCaption() : nullptr;
    return caption ? caption : GetKindName();
}

const char* CRoomMember::GetPresenceText() const {
    // Several bits may be set at once, so the order decides: SetLeft does not clear the present
    // bit, and a member with both must read as gone.
    if (pSeat && pSeat->IsWaitingSeat()) return "在测试区";
    if (byStatusFlags & STATUS_HAND_IN_HAND) return "牵手成功";
    if (byStatusFlags & STATUS_KICKED) return "被踢出场";
    if (byStatusFlags & STATUS_LEFT) return "已退场";
    if (byStatusFlags & STATUS_PRESENT) return "在场";
    return "";
}

const char* CRoomMember::GetActiveMark() const { return IsActive() ? "★" : ""; }

const char* CRoomMember::AvMark(bool memberOn, uint8_t seatFlag) const {
    if (!pSeat) return "";
    if (pSeat->IsWaitingSeat()) return "◇";
    // The check mark needs both sides: the member's own device on and the seat's flag set.
    return memberOn && (pSeat->byFlags & seatFlag) ? "√" : "×";
}
const char* CRoomMember::GetAudioMark() const { return AvMark(IsAudioOn(), CVentrelSeat::FLAG_AUDIO_ON); }
const char* CRoomMember::GetVideoMark() const { return AvMark(IsVideoOn(), CVentrelSeat::FLAG_VIDEO_ON); }

const char* CRoomMember::GetSeatMark() const {
    if (!pSeat || pSeat->IsWaitingSeat()) return "";
    return (pSeat->byFlags & CVentrelSeat::FLAG_CONTROLLED) ? "●" : "◎";
}

const char* CRoomMember::GetDeviceTestText() const {
    static const char* const kTexts[] = {"未测试", "测试中", "不通过", "通过"};
    return kTexts[(byAVFlags >> 4) & 3];
}

const char* CRoomMember::GetDeviceTestMark() const {
    static const char* const kMarks[] = {"", "…", "×", "√"};
    return kMarks[(byAVFlags >> 4) & 3];
}

std::string CRoomMemberEducation::GetTipText() const {
    return "昵称：" + strNickName + "\r\n性别：" + ((byStatusFlags & STATUS_MALE) ? "男" : "女");
}

std::string CRoomMemberEducation::GetProfileUrl() const {
    std::string root = GetMainWebRootUrl();
    if (root.size() > 256) root.resize(256);  // the root's buffer holds 257 bytes
    // Only the first four letters are compared, in any case, so a root starting with "HTTPS" is
    // used unchanged as well. The root is shortened before a scheme is put in front.
    const bool http = root.size() >= 4 && strncasecmp(root.c_str(), "http", 4) == 0;
    return (http ? root : "http://" + root) + "/index/index.php?s=/singer/per/id/" + std::to_string(unUid);
}

// Free functions ---------------------------------------------------------------

const char* GetKindName(int kind) {
    static const char* const kNames[] = {"未知类型", "老师", "学员", "学员", "学员", "评委", "歌手",
                                         "老师",     "助理", "学员", "候场嘉宾", "学员"};
    // Zero, negative numbers and those above 11 share the first entry, the text for an unknown
    // kind.
    return kind >= 1 && kind <= 11 ? kNames[kind] : kNames[0];
}

const char* GetOnlineStateName(int state) {
    static const char* const kNames[] = {"离线", "在线", "正忙", "吃饭", "工作", "隐身", "登录中"};
    return state >= 0 && state <= 6 ? kNames[state] : "未知";
}

std::string FormatMemberDisplayName(const CRoomMember* member, const char* text, const char* separator) {
    // The given text is used only when there is no member; otherwise it is ignored, and a null
    // separator joins role and name directly.
    if (!member) return text ? text : "";
    return member->GetRoleName() + (separator ? separator : "") + member->strNickName;
}

std::string GetMemberFolderPrefix() { return "member/"; }
// Uid 55 gives "member/55/", the same folder form that GetLocalPath builds for an item's owner.
std::string GetMemberFolder(uint32_t uid) { return GetMemberFolderPrefix() + std::to_string(uid) + "/"; }

void SetMainWebRootSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lk(g_webRootMu);
    g_webRootSource = std::move(source);
}

std::string GetMainWebRootUrl() {
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> lk(g_webRootMu);
        // Copied under the lock and called after it is released, so a slow source blocks nobody
        // and one that calls SetMainWebRootSource does not deadlock. Until a source is set the
        // result is empty.
        source = g_webRootSource;
    }
    return source ? source() : std::string();
}
