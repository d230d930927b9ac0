#pragma once
// The people and files of a lesson room: the logged-in user's record, the
// room's members and the media files with the rule that names their copy in
// the local cache. Texts are UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CVentrelSeat;

// Kinds of room members (the lesson client uses 1, 2, 9 and 11).
enum MemberKind : uint8_t {
    MEMBER_KIND_TEACHER = 1,
    MEMBER_KIND_STUDENT_SEAT = 2,
    MEMBER_KIND_STUDENT = 9,
    MEMBER_KIND_GUEST_WAITING = 10,
    MEMBER_KIND_LEFT_SEAT = 11,
};

// The logged-in user. Texts that are not set are empty.
struct MemberRecord {
    struct SceneGuest {
        uint32_t unUid = 0;
        uint8_t byType = 0;           // MemberKind
        uint8_t bLogined = 0;         // 1: logged in with an account; 0 guest
        uint8_t bySeatGuestPosi = 255;  // 255: no seat
        uint8_t byPosiType = 0;
    } sceneGuest;
    std::string pszNickName;
    uint32_t dwLoginTime = 0;
    uint32_t dwLastLoginTime = 0;
    std::string pszWebRoot;
    std::string pszVcrRoot;
    std::string pszEmail;
    std::string pszPassword;   // in memory only
    std::string pszPswDigest;  // never logged in clear
    std::string pszImage;
    uint8_t byUserFlags = 0;  // bit 0 in the test waiting area, bit 1 male
    uint8_t byLevel = 0;
    std::string pszExtra;
    std::string pszCookieName;
    std::string pszCookie;

    void FreeStrings();
    // Null or empty texts are ignored.
    void SetWebRoot(const char* text);
    void SetVcrRoot(const char* text);
    void SetEmail(const char* text);
    void SetImage(const char* text);
    void SetExtra(const char* text);
    // The same; the length + 1, or 0 when ignored.
    int SetNickName(const char* text);
    int SetPassword(const char* text);
    int SetPswDigest(const char* text);
    // Both texts or neither: ignored unless both are non-empty.
    void SetCookie(const char* name, const char* value);
    // A guest's nickname becomes "<uid>(未注册)"; a logged-in user keeps his.
    void SetDefaultNickName();
    // The seat value, 4 less for user types 4 and 5.
    int GetSeatGuestPosi() const;
};

// One media file of the room.
struct CRoomResItem {
    enum Flag : uint8_t {
        FLAG_PRESENT = 0x01,      // the local copy exists; `path` is its path
        FLAG_NOTIFY = 0x02,       // post WM_MEDIA_FILE_DOWNLOADED when done
        FLAG_QUEUE_OWNED = 0x04,  // the download queue owns the item
    };
    int32_t id = 0;
    uint32_t subId = 0;
    uint16_t count = 0;  // an ad's "times"
    uint8_t kind = 0;    // 1 music, 2 member file by id, 3 by name, 4/5 ad, 6 gift, 7 song
    uint8_t flags = 0;
    std::string name;
    std::string path;
    std::string url;
    int32_t owner = 0;

    void Init(int32_t id, uint16_t count, uint8_t kind, const char* name, const char* path, uint32_t subId,
              int32_t owner);
    void FreeStrings();
    void SetName(const char* text);  // null ignored
    void SetPath(const char* text);
    void SetUrl(const char* text);
    // The text after the last '.' of the path's file name; empty without one.
    std::string GetExtension() const;
    // The path's text after its last '/' or '\'; the whole path without one.
    std::string GetFileName() const;
    // The cache path of the item's copy relative to the cache root, with '/'
    // separators ("member/1001/7_3.mp3"). With the local copy present, the
    // path field as it is. False (and `out` untouched) for a kind without a
    // cache place and for a server name that is not a plain file name: "."
    // or "..", or an extension that is not 1 to 10 letters and digits. So a
    // name from a server can never lead out of the cache.
    bool GetLocalPath(std::string* out) const;
};

// A room member. The lesson client makes CRoomMemberEducation.
class CRoomMember {
public:
    enum StatusFlag : uint8_t {
        STATUS_MALE = 0x01,
        STATUS_ACTIVE = 0x02,
        STATUS_PRESENT = 0x10,
        STATUS_LEFT = 0x20,
        STATUS_KICKED = 0x40,
        STATUS_HAND_IN_HAND = 0x80,
    };
    enum AVFlag : uint8_t {
        AV_AUDIO_ON = 0x40,
        AV_VIDEO_ON = 0x80,
    };

    CRoomMember();
    virtual ~CRoomMember();
    CRoomMember(const CRoomMember&) = delete;
    CRoomMember& operator=(const CRoomMember&) = delete;

    virtual std::string GetTipText() const = 0;
    virtual std::string GetProfileUrl() const = 0;

    uint32_t unUid = 0;
    std::string strNickName;
    uint8_t byKind = MEMBER_KIND_STUDENT;
    uint8_t byAVFlags = AV_AUDIO_ON | AV_VIDEO_ON;
    uint8_t byStatusFlags = 0;
    uint32_t unValue1 = 16;
    uint32_t unValue2 = 160;
    uint32_t tEnterSeat = 0;
    uint32_t tLeaveSeat = 0;
    // The member's files; the first one is the portrait. Shared, as the
    // download queue may still hold one when the member goes.
    std::vector<std::shared_ptr<CRoomResItem>> resItems;
    CVentrelSeat* pSeat = nullptr;  // not owned

    bool IsActive() const { return (byStatusFlags & STATUS_ACTIVE) != 0; }
    bool IsAudioOn() const { return (byAVFlags & AV_AUDIO_ON) != 0; }
    bool IsVideoOn() const { return (byAVFlags & AV_VIDEO_ON) != 0; }

    void AddResItem(std::shared_ptr<CRoomResItem> item);
    void EnsureNickName();
    void SetNickName(const char* text);  // null ignored

    // Each of these posts WM_MEMBER_CHANGED (uid, this member) to the
    // message window.
    void SetPresent(bool b);  // setting it also clears "has left"
    void SetLeft(bool b);
    void SetHandInHand(bool b);
    void SetKicked(bool b);
    void SetActive(bool b);
    void SetDeviceTestState(int n);  // 0 to 3
    // Posts WM_MEMBER_CHANGED to the message window, then to the main window.
    void NotifyChanged();

    CRoomResItem* GetAvatarItem() const;
    bool IsAvatarLocal() const;
    // Empty without items.
    std::string GetAvatarPath() const;

    const char* GetKindName() const;
    // The caption of the seat's video panel when it has one, else the kind name.
    std::string GetRoleName() const;
    const char* GetPresenceText() const;
    const char* GetActiveMark() const;
    const char* GetAudioMark() const;
    const char* GetVideoMark() const;
    const char* GetSeatMark() const;
    const char* GetDeviceTestText() const;
    const char* GetDeviceTestMark() const;

private:
    void SetStatusBit(uint8_t bit, bool b);
    const char* AvMark(bool memberOn, uint8_t seatFlag) const;
};

class CRoomMemberEducation : public CRoomMember {
public:
    // "昵称：<nickname>\r\n性别：男" (or "女").
    std::string GetTipText() const override;
    // The member's page below the main web root.
    std::string GetProfileUrl() const override;
};

// Names of kinds and online states for texts.
const char* GetKindName(int kind);
const char* GetOnlineStateName(int state);
// "<role><separator><nickname>", or `text` as it is without a member.
std::string FormatMemberDisplayName(const CRoomMember* member, const char* text, const char* separator);
// "member/" and "member/<uid>/".
std::string GetMemberFolderPrefix();
std::string GetMemberFolder(uint32_t uid);

// The root of the main web site, as the lesson-information object answers
// it; that object sets the source when it is made. Without one, empty.
void SetMainWebRootSource(std::function<std::string()> source);
std::string GetMainWebRootUrl();
